// http_ping against loopback TLS servers (trusted by nothing, self-signed, expired, slow), a TCP listener
// that speaks no TLS, and a refusing port.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "ping/probes.hpp"
#include "support/http_server.hpp"
#include "support/loopback_sockets.hpp"
#include "support/proxy_env.hpp"
#include "support/task_app.hpp"
#include "support/tls_certs.hpp"

namespace qv::ping {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::ScriptedResponse;
using test::TestPki;

// A peer's count once its own thread has caught up with connects the client already saw complete.
long settled(const std::function<long()>& count, long expected) {
    test::eventually([&] { return count() >= expected; });
    return count();
}

class HttpPing : public ::testing::Test {
  protected:
    void SetUp() override {
        test::clear_proxy_env();
        // The loopback server may still write to a connection this probe gave up on.
        std::signal(SIGPIPE, SIG_IGN);
    }
    Result<std::uint64_t> ping(const std::string& host, std::uint16_t port,
                               const std::string& method = "GET") {
        return test::run(app, http_ping(app, host, port, method));
    }
    platform::App app = test::make_task_app();
};

TEST_F(HttpPing, AnyCertificateAndAnyStatusGiveAFigure) {
    const auto& pki = TestPki::get();
    struct Case {
        const test::TlsIdentity* identity;
        int status;
    };
    // The leaf's CA is trusted by no one here; the others fail any check on their own.
    for (const Case c : {Case{&pki.leaf, 200}, Case{&pki.self_signed, 404}, Case{&pki.expired, 500}}) {
        SCOPED_TRACE(c.status);
        HttpServer server(c.identity);
        ScriptedResponse answer;
        answer.status = c.status;
        answer.body = std::string(100000, 'x');  // never read
        server.route("/", answer);
        EXPECT_TRUE(ping(" 127.0.0.1 ", server.port()).has_value());
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].target, "/");
        EXPECT_EQ(server.requests()[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(settled([&] { return static_cast<long>(server.connections()); }, 1),
                  1);  // no fall-back connect
    }
}

TEST_F(HttpPing, MethodIsHeadOnlyForHead) {
    HttpServer server(&TestPki::get().self_signed);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HEAD", "HEAD"}, {"Head", "HEAD"},   {"head", "HEAD"}, {"hEaD", "HEAD"}, {"get", "GET"},
        {"GET", "GET"},   {"options", "GET"}, {"", "GET"},      {"heads", "GET"}, {" head", "GET"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [method, sent] = cases[i];
        SCOPED_TRACE(method);
        EXPECT_TRUE(ping("127.0.0.1", server.port(), method).has_value());
        // A probe that fell back to a bare connect (a slow machine) sent no request: nothing to read then.
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), i + 1) << "the HTTP request did not arrive within the probe's limit";
        EXPECT_EQ(requests.back().method, sent);
    }
}

TEST_F(HttpPing, FallsBackToTcpWithoutTls) {
    // Accepts and closes: the TLS handshake fails, the second connect is the fall-back.
    test::TcpListener plain("127.0.0.1");
    EXPECT_TRUE(ping("127.0.0.1", plain.port()).has_value());
    EXPECT_EQ(settled([&] { return static_cast<long>(plain.accepted()); }, 2), 2);
}

TEST_F(HttpPing, FallsBackToTcpWhenHeadersComeTooLate) {
    HttpServer server(&TestPki::get().self_signed);
    ScriptedResponse late = ScriptedResponse::text("late");
    late.delay = 4000ms;
    server.route("/", late);
    EXPECT_TRUE(ping("127.0.0.1", server.port()).has_value());
    EXPECT_EQ(settled([&] { return static_cast<long>(server.connections()); }, 2), 2);
}

TEST_F(HttpPing, AHostThatMakesNoUrlFallsBackToTcp) {
    // "https://::1:port/" is no URL; the connect to "::1:port" still works.
    test::TcpListener v6("::1");
    if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback";
    EXPECT_TRUE(ping("::1", v6.port()).has_value());
    EXPECT_EQ(settled([&] { return static_cast<long>(v6.accepted()); }, 1), 1);
}

TEST_F(HttpPing, NothingThere) {
    test::RefusingPort refusing;
    EXPECT_EQ(ping("127.0.0.1", refusing.port()), std::unexpected(std::string("no http/tcp reply")));
}

}  // namespace
}  // namespace qv::ping
