// The application handle the services receive: folders, the program search list, the async runtime, the
// event sink towards the page and the desktop services. It lives in the program's state (built once by each
// entry point); tests build one with a temporary folder set and recorders.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/folders.hpp"
#include "platform/programs.hpp"
#include "platform/runtime.hpp"

namespace qv::platform {

// The answer of a start that the program's exit overtook.
inline constexpr std::string_view kClosingText = "the program is shutting down";

// Events to the page ("xray://exited", ...). Implementations are thread-safe.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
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
    std::shared_ptr<Desktop> desktop;  // may be null (headless driver, tests)

    // The runtime, made on first use; only from the one event-loop thread.
    Runtime& runtime_now() {
        if (!runtime) runtime = std::make_shared<Runtime>();
        return *runtime;
    }
};

}  // namespace qv::platform
