// The network commands through the dispatcher, as the page calls them: argument rejections before any
// probe starts, answers from a worker thread, and results in their JSON form.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include "commands/dispatch.hpp"
#include "support/dispatch_call.hpp"
#include "support/http_server.hpp"
#include "support/loopback_sockets.hpp"
#include "support/proxy_env.hpp"
#include "support/test_state.hpp"

namespace qv::commands {
namespace {

using nlohmann::json;

using test::Answer;
using test::call;

// Each test gets a new fixture and so its own state t, but the proxy environment and the signal
// setting in SetUp belong to the whole process and outlast the test.
class ProbeCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        test::clear_proxy_env();
        // By default a write to a socket whose peer has closed raises SIGPIPE and ends the
        // process; ignored, the write just fails with EPIPE and the test can report it.
        std::signal(SIGPIPE, SIG_IGN);
    }
    test::TestState t;
};

TEST_F(ProbeCommands, ArgumentsAreRejectedBeforeAnythingStarts) {
    // A real listener, so that a probe started in spite of a bad argument can show up as an
    // accepted connection.
    test::TcpListener listener("127.0.0.1");
    const json host = "127.0.0.1";
    struct Case {
        const char* command;
        json args;
        const char* rejection;  // the start of the answer's text
    };
    // Ports fail on range (70000 is above 65535, -1 is below 0) or on type (a numeric string), and
    // httpPort fails the other way round, as a number where a string is wanted. A rejection that
    // ends in a colon leaves the detail after it unchecked.
    const std::vector<Case> cases = {
        {"tcp_ping", {{"host", host}, {"port", 70000}}, "invalid args `port` for command `tcp_ping`: "},
        {"udp_ping", {{"host", host}, {"port", -1}}, "invalid args `port` for command `udp_ping`: "},
        {"quic_ping",
         {{"host", host}, {"port", std::to_string(listener.port())}},
         "invalid args `port` for command `quic_ping`: "},
        {"http_ping",
         {{"host", host}, {"port", listener.port()}},
         "invalid args `method` for command `http_ping`: command http_ping missing required key method"},
        {"tcp_ping",
         {{"port", listener.port()}},
         "invalid args `host` for command `tcp_ping`: command tcp_ping missing required key host"},
        {"icmp_ping", {{"host", 1}}, "invalid args `host` for command `icmp_ping`: "},
        {"resolve_host", json::object(), "invalid args `host` for command `resolve_host`: "},
        {"check_connection",
         {{"httpPort", 10809}},
         "invalid args `httpPort` for command `check_connection`: "},
        {"cabinet_request", {{"method", "POST"}}, "invalid args `url` for command `cabinet_request`: "},
        {"cabinet_request",
         {{"url", "http://127.0.0.1:1/"}, {"token", 5}},
         "invalid args `token` for command `cabinet_request`: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.command << " " << c.args.dump());
        const auto a = call(t.state, c.command, c.args);
        ASSERT_FALSE(a.result.has_value());
        EXPECT_TRUE(a.result.error().starts_with(c.rejection)) << a.result.error();
        // Even an immediate rejection has to arrive on a thread other than the caller's.
        EXPECT_NE(a.thread, std::this_thread::get_id());
    }
    // The http_ping row and the tcp_ping row without a host carry this listener's port as a valid
    // number, so a count of zero shows that neither got as far as connecting.
    EXPECT_EQ(listener.accepted(), 0);
}

TEST_F(ProbeCommands, ResultsInTheirJsonForm) {
    test::TcpListener listener("127.0.0.1");
    const auto ping = call(t.state, "tcp_ping", {{"host", " 127.0.0.1 "}, {"port", listener.port()}});
    ASSERT_TRUE(ping.result.has_value()) << ping.result.error();
    // This looks at the stored JSON type, not just the value: a signed or floating-point number
    // would fail here even if it were whole and positive.
    EXPECT_TRUE(ping.result->is_number_unsigned());

    // Port 0 is a valid argument; the connect fails.
    const auto zero = call(t.state, "tcp_ping", {{"host", "127.0.0.1"}, {"port", 0}});
    ASSERT_FALSE(zero.result.has_value());
    EXPECT_TRUE(zero.result.error().starts_with("Connection failed: ")) << zero.result.error();

    // An address literal comes back as the answer, without the spaces around it.
    EXPECT_EQ(call(t.state, "resolve_host", {{"host", " 10.0.0.1 "}}).result, json("10.0.0.1"));

    test::HttpServer server;
    test::ScriptedResponse denied;
    denied.status = 401;
    denied.body = "{\"error\":1}";
    server.route("/me", denied);
    // A null method or body is accepted like a missing one, and the 401 arrives as a result, not
    // as an error.
    const auto panel =
        call(t.state, "cabinet_request",
             {{"url", server.url("/me")}, {"method", nullptr}, {"token", "t"}, {"body", nullptr}});
    ASSERT_TRUE(panel.result.has_value()) << panel.result.error();
    // Comparing the dumped text fixes the key order, status before body, and shows that the
    // server's JSON stays a string with its quotes escaped instead of being parsed into the
    // answer.
    EXPECT_EQ(panel.result->dump(), "{\"status\":401,\"body\":\"{\\\"error\\\":1}\"}");

    // A string passes the argument check that the number 10809 fails in the test above, so this
    // error comes from a later step and has its own prefix.
    const auto proxy = call(t.state, "check_connection", {{"httpPort", "1@example.test"}});
    ASSERT_FALSE(proxy.result.has_value());
    EXPECT_TRUE(proxy.result.error().starts_with("Bad proxy: ")) << proxy.result.error();
}

}  // namespace
}  // namespace qv::commands
