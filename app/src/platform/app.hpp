// The application handle the commands receive: folders, the program search list, the async runtime, the
// event sink towards the page, and the registry of process-wide state objects. The shell builds the real
// one; tests build one with a temporary folder set and recorders.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "platform/folders.hpp"
#include "platform/programs.hpp"
#include "platform/runtime.hpp"

namespace qv::platform {

// Events to the page ("xray://exited", ...). Implementations are thread-safe.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
};

// One object per type; a second registration of a type is discarded and the first object stays.
class StateRegistry {
  public:
    template <class T>
    bool manage(std::shared_ptr<T> obj) {  // NOLINT(performance-unnecessary-value-param): moved in
        std::lock_guard lock(mutex_);
        return objects_.try_emplace(std::type_index(typeid(T)), std::move(obj)).second;
    }
    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        const auto it = objects_.find(std::type_index(typeid(T)));
        if (it == objects_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::any> objects_;
};

// Desktop services that commands use; the shell implements them, tests record.
class Desktop {
  public:
    virtual ~Desktop() = default;
    // Shows a desktop notification; failures are dropped.
    virtual void notify(std::string_view title, std::string_view body) = 0;
};

struct App {
    Folders folders;
    ProgramSearch programs;
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<EventSink> events;
    std::shared_ptr<StateRegistry> states;
    std::shared_ptr<Desktop> desktop;  // may be null (headless driver, tests)
};

}  // namespace qv::platform
