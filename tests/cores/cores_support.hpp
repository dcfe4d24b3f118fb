// A test state with the fake core installed as xray, sing-box and tavrinoxel-client in its executable
// folder, and helpers to read what the fakes logged.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.hpp"
#include "cores/holders.hpp"
#include "support/test_state.hpp"

namespace qv::test {

class CoreTest : public ::testing::Test {
  protected:
    CoreTest();
    ~CoreTest() override;

    // Scripts the fake installed as `name` (see the fake core's header for the keys).
    void role(std::string_view name, const nlohmann::json& role);
    // One JSON object per start of the fake `name`, in order.
    [[nodiscard]] std::vector<nlohmann::json> starts(std::string_view name) const;
    // Only the starts whose first arguments are "run", "-c" (the long-running core).
    [[nodiscard]] std::vector<nlohmann::json> runs(std::string_view name) const;
    // Waits (generously) until the fake `name` has logged `count` runs, and returns them: a started core
    // writes its line on its own time.
    std::vector<nlohmann::json> started(std::string_view name, std::size_t count) const;

    // Runs a command through the dispatcher and waits for its answer.
    commands::CommandResult call(std::string_view name,
                                 const nlohmann::json& args = nlohmann::json::object());

    // Kills what the holders keep and waits until every watcher has ended; afterwards the recorded events
    // are final and no command can run.
    void finish();
    [[nodiscard]] std::size_t exited_events() const;
    // Waits (generously) until `count` exit events have been sent.
    void wait_for_exited(std::size_t count) const;

    [[nodiscard]] std::filesystem::path config_path(std::string_view file) const {
        return t.app.folders.app_data / std::string(file);
    }

    TestState t;
    cores::XrayState& core = t.state.xray;
    cores::TavrinoxelState& engine = t.state.engine;

  private:
    bool finished_ = false;
};

// Holds a listening socket on 127.0.0.1:port for its lifetime.
class HeldPort {
  public:
    explicit HeldPort(std::uint16_t port);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }

  private:
    int fd_;
    bool ok_ = false;
};

// True while the process exists and has not ended (a zombie counts as ended).
bool process_alive(int pid);
// Waits (generously) until the process has ended; false if it still runs.
bool wait_gone(int pid);
// Waits (generously) until this process has no running child left; the number still running, which are
// then killed.
std::size_t wait_no_children();

}  // namespace qv::test
