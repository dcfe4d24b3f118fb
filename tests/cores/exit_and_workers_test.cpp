// Quitting while a core is starting, the command driver's exit, and long waits that must not hold a worker.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cores/core_process.hpp"
#include "cores/cores_support.hpp"
#include "platform/process.hpp"
#include "support/loopback_sockets.hpp"
#include "support/test_app.hpp"

namespace qv::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The exit clean-up runs while a start still waits for its ports: the core that start then makes must not
// outlive the program.
TEST_F(CoreTest, ExitDuringAStartEndsTheCoreThatStartMakes) {
    HeldPort held(10809);
    ASSERT_TRUE(held.ok());
    std::promise<commands::CommandResult> answer;
    auto future = answer.get_future();
    commands::dispatch_command(t.state, "start_xray", {{"configJson", "{}"}},
                               [&answer](commands::CommandResult r) { answer.set_value(std::move(r)); });
    // The start is in its port wait (about two seconds) when the program exits.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cores::kill_holders_for_exit(core, engine);
    const auto result = future.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), cores::kClosingText);
    EXPECT_EQ(wait_no_children(), 0U);
    {
        std::lock_guard lock(core.mutex);
        EXPECT_EQ(core.child, nullptr);
    }
    // A start after the exit clean-up starts nothing.
    EXPECT_EQ(call("start_singbox", {{"configJson", "{}"}}),
              commands::CommandResult(std::unexpected(std::string(cores::kClosingText))));
    EXPECT_TRUE(runs("sing-box").empty());
}

// The driver runs the program's exit clean-up when its input ends: a core it started is ended and the driver
// exits instead of waiting for that core forever.
TEST_F(CoreTest, DriverEndsItsCoresWhenInputEnds) {
    t.fake_program("reg", "exit 1");
    platform::Command cmd;
    cmd.program = std::filesystem::path(QV_BIN_DIR) / "quorvatide-cmd";
    cmd.env = {{"XDG_DATA_HOME", (t.root() / "xdg").string()},
               {"TEMP", t.app.folders.temp.string()},
               {"QV_PROGRAM_PATH", t.programs_dir().string()},
               {"QV_EXE_DIR", t.app.folders.exe_dir.string()},
               {"QV_RESOURCE_DIR", t.app.folders.resource_dir.string()}};
    const auto out = platform::run(cmd, std::chrono::seconds(30),
                                   R"({"id":1,"cmd":"start_xray","args":{"configJson":"{}"}})"
                                   "\n");
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->exit_code, 0) << out->err;
    EXPECT_TRUE(out->out.starts_with("{\"id\":1,\"ok\":null}\n")) << out->out;
    // No process is left running with the driver's configuration file on its command line.
    const std::string config = (t.root() / "xdg" / "com.quorvatide.app" / "config.json").string();
    const auto left = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string args = read_bytes(entry.path() / "cmdline");
            if (args.find(config) == std::string::npos) continue;
            const auto pid = std::atoi(entry.path().filename().c_str());
            if (pid > 0 && process_alive(pid)) ++n;
        }
        return n;
    };
    EXPECT_TRUE(eventually([&] { return left() == 0; }));
}

// With a single worker, a core start waiting for busy ports and a TUN start waiting for the sing-box of an
// earlier start to end hold no worker: a tcp_ping dispatched after them answers while both still wait.
TEST_F(CoreTest, WaitingStartsLeaveTheOnlyWorkerFree) {
    t.app.runtime->shutdown();
    t.app.runtime = std::make_shared<platform::Runtime>(1, 8);

    HeldPort held(10809);
    ASSERT_TRUE(held.ok());
    // The earlier TUN sing-box runs for as long as the flag file exists.
    const auto alive_flag = t.root() / "sing-box-alive";
    write_bytes(alive_flag, "");
    t.fake_program("tasklist", "if [ -e '" + alive_flag.string() +
                                   "' ]; then printf '\"sing-box\",\"4242\",\"Console\",\"1\",\"9 K\"\\r\\n"
                                   "\"sing-box.exe\",\"4242\",\"Console\",\"1\",\"9 K\"\\r\\n'; "
                                   "else printf 'INFO: No tasks are running.\\r\\n'; fi");
    t.fake_program("powershell", "exit 0");
    write_bytes(t.app.folders.temp / "quorvatide_tun.pid", "4242\r\n");
    TcpListener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());

    std::mutex mutex;
    std::vector<std::pair<std::string, Clock::time_point>> answered;
    std::vector<std::promise<commands::CommandResult>> promises(3);
    const auto send = [&](std::size_t i, std::string name, json args) {
        commands::dispatch_command(t.state, name, args, [&, i, name](commands::CommandResult r) {
            {
                std::lock_guard lock(mutex);
                answered.emplace_back(name, Clock::now());
            }
            promises[i].set_value(std::move(r));
        });
    };
    const auto begin = Clock::now();
    send(0, "start_xray", {{"configJson", "{}"}});
    send(1, "start_tun", {{"configJson", R"({"inbounds":[]})"}});
    const auto ping_sent = Clock::now();
    send(2, "tcp_ping", {{"host", "127.0.0.1"}, {"port", listener.port()}});

    const auto ping = promises[2].get_future().get();
    const auto ping_done = Clock::now();
    std::vector<std::string> before_ping;
    {
        std::lock_guard lock(mutex);
        for (const auto& [name, when] : answered) before_ping.push_back(name);
    }
    // A second tasklist run means the first one saw the earlier sing-box: the TUN start is in its wait.
    EXPECT_TRUE(eventually([&] { return t.calls("tasklist").size() >= 2; }, std::chrono::seconds(20)));
    std::filesystem::remove(alive_flag);
    const auto tun = promises[1].get_future().get();
    const auto xray = promises[0].get_future().get();
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::lock_guard lock(mutex);
    std::cout << "one worker: tcp_ping answered " << ms(ping_done - ping_sent) << " ms after it was sent;";
    for (const auto& [name, when] : answered)
        std::cout << " " << name << " at " << ms(when - begin) << " ms;";
    std::cout << "\n";

    ASSERT_TRUE(ping.has_value()) << ping.error();
    EXPECT_TRUE(tun.has_value()) << tun.error();
    EXPECT_TRUE(xray.has_value()) << xray.error();
    EXPECT_EQ(before_ping, std::vector<std::string>{"tcp_ping"});
}

}  // namespace
}  // namespace qv::test
