// A slow network never holds up another command: with two workers, a subscription download (a blocking
// body on a worker, as the dispatcher runs it) and a connectivity check both stuck on a silent server, a
// latency probe to a live listener still answers.
#include <gtest/gtest.h>

#include <csignal>

#include "network/check_connection.hpp"
#include "network/subscription.hpp"
#include "ping/probes.hpp"
#include "support/http_server.hpp"
#include "support/loopback_sockets.hpp"
#include "support/task_app.hpp"
#include "support/temp_dir.hpp"

namespace qv::ping {
namespace {

using namespace std::chrono_literals;

TEST(Starvation, AProbeAnswersWhileOthersWait) {
    test::clear_proxy_env();
    std::signal(SIGPIPE, SIG_IGN);
    platform::App app = test::make_task_app(2);

    // Declared after the app, so it stops first and lets the stuck transfers end.
    test::HttpServer silent;
    silent.set_handler([](const test::RecordedRequest&) {
        test::ScriptedResponse r = test::ScriptedResponse::text("late");
        r.delay = 60s;  // cut short when the server stops
        return r;
    });

    auto download = std::make_shared<std::promise<void>>();
    auto download_done = download->get_future();
    app.runtime->spawn([url = silent.url("/sub"), download] {
        network::SubscriptionEnv env;
        env.device = [] { return network::DeviceValues{"hw", "os", "model"}; };
        (void)network::fetch_subscription(env, url, false, std::nullopt);
        download->set_value();
    });
    auto check = test::start(app, network::check_connection(app, std::to_string(silent.port())));
    ASSERT_TRUE(test::eventually([&] { return silent.requests().size() >= 2; }));

    test::TcpListener live("127.0.0.1");
    EXPECT_TRUE(test::run(app, tcp_ping(app, "127.0.0.1", live.port())).has_value());
    // The answer came while both were still on their first request: the check had not yet reached its
    // per-attempt limit and tried again, and the download was still waiting.
    EXPECT_EQ(silent.requests().size(), 2u);
    EXPECT_EQ(download_done.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(check.wait_for(0s), std::future_status::timeout);
}

}  // namespace
}  // namespace qv::ping
