// Recording stand-ins for the shell's services, for tests that build a platform::App.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/app.hpp"

namespace qv::test {

class RecordingEventSink final : public platform::EventSink {
  public:
    void emit(std::string_view name, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(name), payload);
    }
    [[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

class RecordingDesktop final : public platform::Desktop {
  public:
    void notify(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mutex_);
        notifications_.emplace_back(std::string(title), std::string(body));
    }
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> notifications() const {
        std::lock_guard lock(mutex_);
        return notifications_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> notifications_;
};

}  // namespace qv::test
