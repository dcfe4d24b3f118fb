// A slow network never holds up another command: with a single worker, a subscription download and a
// connectivity check both stuck on a silent server, a latency probe to a live listener still answers.
#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include "commands/dispatch.hpp"
#include "support/loopback_sockets.hpp"
#include "support/proxy_env.hpp"
#include "support/test_state.hpp"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::future<CommandResult> start(commands::AppState& state, std::string_view name, const json& args) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    dispatch_command(state, name, args, [promise](CommandResult r) { promise->set_value(std::move(r)); });
    return future;
}

TEST(Starvation, AProbeAnswersWhileOthersWait) {
    test::clear_proxy_env();
    std::signal(SIGPIPE, SIG_IGN);
    test::TestState t;
    t.fake_program_printing("reg", "");
    t.app.runtime = std::make_shared<platform::Runtime>(1, 8);

    // Declared after the app, so it stops first and lets the stuck transfers end.
    test::SilentListener silent;
    const std::string port = std::to_string(silent.port());

    auto download =
        start(t.state, "fetch_subscription_native", {{"url", "http://127.0.0.1:" + port + "/sub"}});
    auto check = start(t.state, "check_connection", {{"httpPort", port}});
    ASSERT_TRUE(test::eventually([&] { return silent.accepted() >= 2; }));

    test::TcpListener live("127.0.0.1");
    const auto ping = start(t.state, "tcp_ping", {{"host", "127.0.0.1"}, {"port", live.port()}}).get();
    EXPECT_TRUE(ping.has_value()) << ping.error();
    // The answer came while both were still waiting on their first request: neither had given up on it.
    EXPECT_EQ(silent.closed_by_peer(), 0);
    EXPECT_EQ(silent.accepted(), 2);
    EXPECT_EQ(download.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(check.wait_for(0s), std::future_status::timeout);
}

}  // namespace
}  // namespace qv::commands
