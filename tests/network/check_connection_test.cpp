// check_connection through an in-test HTTP proxy that forwards to a scripted server, and the proxy-address
// rule.
#include "network/check_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "support/http_server.hpp"
#include "support/loopback_sockets.hpp"
#include "support/proxy_env.hpp"
#include "support/task_app.hpp"

namespace qv::network {
namespace {

using test::HttpProxy;
using test::HttpServer;
using test::ScriptedResponse;

class CheckConnection : public ::testing::Test {
  protected:
    void SetUp() override {
        test::clear_proxy_env();
        std::signal(SIGPIPE, SIG_IGN);
    }
    Result<std::uint64_t> check(const std::string& port) {
        return test::run(app, check_connection(app, port));
    }
    static ScriptedResponse status(int code) {
        ScriptedResponse r;
        r.status = code;
        return r;
    }
    platform::App app = test::make_task_app();
};

TEST_F(CheckConnection, ProxyAddressRule) {
    EXPECT_TRUE(local_proxy_url("10809").has_value());
    // Letters make no port; "@" would name another host with the rest as credentials.
    for (const std::string port : {"abc", "99999", "1@example.test", "1@127.0.0.2:8080"}) {
        SCOPED_TRACE(port);
        const auto r = local_proxy_url(port);
        ASSERT_FALSE(r.has_value()) << *r;
        EXPECT_TRUE(r.error().starts_with("Bad proxy: ")) << r.error();
    }
}

TEST_F(CheckConnection, ABadProxySendsNothing) {
    test::TcpListener elsewhere("127.0.0.2");
    ASSERT_TRUE(elsewhere.ok());
    const auto r = check("1@127.0.0.2:" + std::to_string(elsewhere.port()));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Bad proxy: ")) << r.error();
    EXPECT_EQ(elsewhere.accepted(), 0);

    const auto letters = check("http");
    ASSERT_FALSE(letters.has_value());
    EXPECT_TRUE(letters.error().starts_with("Bad proxy: ")) << letters.error();
}

TEST_F(CheckConnection, RetriesUntilTheCoreAnswers) {
    HttpServer origin;
    std::atomic<int> seen{0};
    origin.set_handler([&](const test::RecordedRequest&) { return status(++seen == 1 ? 502 : 204); });
    HttpProxy proxy;
    proxy.set_upstream(origin.port());

    const auto r = check(std::to_string(proxy.port()));
    ASSERT_TRUE(r.has_value()) << r.error();
    // Both attempts and the pause between them are in the figure.
    EXPECT_GE(*r, 500u);
    EXPECT_EQ(origin.requests().size(), 2u);
    const std::string line = "GET " + std::string(kConnectivityCheckUrl) + " HTTP/1.1";
    EXPECT_EQ(proxy.request_lines(), (std::vector<std::string>{line, line}));
}

TEST_F(CheckConnection, AnySuccessStatusAndRedirectTargets) {
    HttpServer origin;
    origin.route("/generate_204", ScriptedResponse::redirect(302, "http://check.test/elsewhere"));
    origin.route("/elsewhere", status(200));
    HttpProxy proxy;
    proxy.set_upstream(origin.port());
    ASSERT_TRUE(check(std::to_string(proxy.port())).has_value());
    ASSERT_EQ(origin.requests().size(), 2u);
    EXPECT_EQ(origin.requests()[1].path(), "/elsewhere");
}

TEST_F(CheckConnection, GivesUpAfterTwentyAttempts) {
    // Run side by side: each takes its twenty attempts and nineteen pauses.
    HttpServer origin;
    origin.set_handler([&](const test::RecordedRequest&) { return status(502); });
    HttpProxy proxy;
    proxy.set_upstream(origin.port());
    test::RefusingPort nothing;

    auto bad_gateway = test::start(app, check_connection(app, std::to_string(proxy.port())));
    auto refused = test::start(app, check_connection(app, std::to_string(nothing.port())));

    EXPECT_EQ(bad_gateway.get(),
              std::unexpected(std::string("Tunnel check failed after retries: status 502")));
    EXPECT_EQ(origin.requests().size(), 20u);

    const auto r = refused.get();
    ASSERT_FALSE(r.has_value());
    const std::string prefix =
        "Tunnel check failed after retries: request to " + std::string(kConnectivityCheckUrl);
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
}

}  // namespace
}  // namespace qv::network
