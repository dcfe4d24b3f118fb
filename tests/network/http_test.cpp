#include "network/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "support/http_server.hpp"
#include "support/proxy_env.hpp"
#include "support/test_app.hpp"
#include "support/tls_certs.hpp"
#include "text/result.hpp"

namespace qv::network::http {
namespace {

using test::HttpProxy;
using test::HttpServer;
using test::ScriptedResponse;

class Http : public testing::Test {
  protected:
    void SetUp() override { test::clear_proxy_env(); }

    Client client(ClientOptions o = {}) {
        if (!o.ca_file) o.ca_file = test::TestPki::get().write_ca(dir_.path());
        auto c = Client::build(std::move(o));
        EXPECT_TRUE(c.has_value()) << c.error();
        return std::move(*c);
    }

    static Request get(std::string url, Headers headers = {}) {
        Request r;
        r.url = std::move(url);
        r.headers = std::move(headers);
        return r;
    }

    test::ScratchDir dir_;
};

TEST_F(Http, SendsExactlyTheGivenHeadersInOrderThenTheUserAgent) {
    HttpServer server;
    server.route("/p?q=1", ScriptedResponse::text("ok"));
    ClientOptions o;
    o.user_agent = "Agent/1";
    auto r = client(o).send(
        get(server.url("/p?q=1"), {{"x-b", "2"}, {"accept", "*/*"}, {"x-empty", ""}, {"x-tab", "a\tb"}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->bytes(), "ok");
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(server.requests()[0].raw,
              fmt::format("GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nx-b: 2\r\naccept: */*\r\nx-empty:\r\n"
                          "x-tab: a\tb\r\nuser-agent: Agent/1\r\n\r\n",
                          server.port()));
}

TEST_F(Http, BodyRequestsCarryNoHeadersOfLibcurlsOwn) {
    HttpServer server;
    server.route("/post", ScriptedResponse::text("done"));
    Request r = get(server.url("/post"), {{"accept", "application/json"}});
    r.method = "PUT";
    r.body = std::string(2000, 'x');
    auto resp = client().send(r);
    ASSERT_TRUE(resp) << resp.error();
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.body, std::string(2000, 'x'));
    EXPECT_EQ(seen.header("content-type"), std::nullopt);
    EXPECT_EQ(seen.header("expect"), std::nullopt);
    EXPECT_EQ(seen.header("user-agent"), std::nullopt);
    EXPECT_EQ(seen.headers.size(), 3U);  // host, accept, content-length
}

TEST_F(Http, MethodsAndBodies) {
    HttpServer server;
    server.route("/", ScriptedResponse::text("x"));
    struct Case {
        const char* method;
        std::optional<std::string> body;
        const char* length;  // the content-length the server sees, if any
    };
    for (const Case& c : {Case{"GET", std::nullopt, nullptr}, Case{"GET", "{}", "2"}, Case{"POST", "", "0"},
                          Case{"PATCH", "p", "1"}, Case{"DELETE", std::nullopt, nullptr},
                          Case{"HEAD", std::nullopt, nullptr}}) {
        Request r = get(server.url("/"));
        r.method = c.method;
        r.body = c.body;
        auto resp = client().send(r);
        ASSERT_TRUE(resp) << c.method << ": " << resp.error();
        EXPECT_EQ(resp->bytes(), std::string(c.method) == "HEAD" ? "" : "x");
        const auto seen = server.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, c.body.value_or(""));
        EXPECT_EQ(seen.header("content-length"),
                  c.length ? std::optional<std::string>(c.length) : std::nullopt)
            << c.method;
    }
}

struct GuardCase {
    const char* name;
    std::string url;  // "{}" is the server's port
    Headers headers;
};

void PrintTo(const GuardCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpGuard : public Http, public testing::WithParamInterface<GuardCase> {};

TEST_P(HttpGuard, RefusesBeforeSendingAnything) {
    HttpServer server;
    const std::string url = fmt::format(fmt::runtime(GetParam().url), server.port());
    auto r = client().send(get(url, GetParam().headers));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(url), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find('\n'), std::string::npos);
    EXPECT_EQ(server.connections(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpGuard,
    testing::Values(GuardCase{"file_scheme", "file:///etc/passwd", {}},
                    GuardCase{"ftp_scheme", "ftp://127.0.0.1:{}/", {}},
                    GuardCase{"websocket_scheme", "ws://127.0.0.1:{}/", {}},
                    GuardCase{"no_scheme", "127.0.0.1:{}/sub", {}},
                    GuardCase{"no_scheme_host_only", "localhost", {}},
                    GuardCase{"crlf_in_value", "http://127.0.0.1:{}/", {{"x-a", "v\r\nx-injected: 1"}}},
                    GuardCase{"lf_in_value", "http://127.0.0.1:{}/", {{"x-a", "v\nx"}}},
                    GuardCase{"nul_in_value", "http://127.0.0.1:{}/", {{"x-a", std::string("v\0x", 3)}}},
                    GuardCase{"del_in_value", "http://127.0.0.1:{}/", {{"x-a", "v\x7f"}}},
                    GuardCase{"c0_in_value", "http://127.0.0.1:{}/", {{"x-a", "\x01"}}},
                    GuardCase{"space_in_name", "http://127.0.0.1:{}/", {{"x a", "v"}}},
                    GuardCase{"colon_in_name", "http://127.0.0.1:{}/", {{"x:a", "v"}}}),
    [](const testing::TestParamInfo<GuardCase>& p) { return std::string(p.param.name); });

TEST_F(Http, UserAgentWithControlByteFailsTheBuild) {
    for (const char* ua : {"a\r\nb", "a\x01", "\x7f"}) {
        ClientOptions o;
        o.user_agent = ua;
        EXPECT_FALSE(Client::build(o)) << ua;
    }
    ClientOptions ok;
    ok.user_agent = "a\tb";
    EXPECT_TRUE(Client::build(ok));
}

TEST_F(Http, KeepsOnlyTheFinalResponsesHeadersAcrossRedirects) {
    HttpServer server;
    auto hop = [](int status, std::string to) {
        auto r = ScriptedResponse::redirect(status, std::move(to));
        r.headers.emplace_back("X-Hop", "yes");
        return r;
    };
    server.route("/a", hop(302, "/b"));
    server.route("/b", hop(301, server.url("/c")));
    server.route("/c", hop(307, "d"));
    server.route("/d", hop(308, "/e"));
    server.route("/e", ScriptedResponse::text("end", {{"X-Final", "1"}}));
    auto r = client().send(get(server.url("/a")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->url(), server.url("/e"));
    EXPECT_EQ(find_header(r->headers(), "x-hop"), nullptr);
    ASSERT_NE(find_header(r->headers(), "X-FINAL"), nullptr);
    EXPECT_EQ(r->bytes(), "end");
    EXPECT_EQ(server.requests().size(), 5U);
}

TEST_F(Http, IgnoresInformationalResponsesHeaders) {
    HttpServer server;
    ScriptedResponse raw;
    raw.raw =
        "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: "
        "2\r\n\r\nok";
    server.route("/", raw);
    auto r = client().send(get(server.url("/")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(find_header(r->headers(), "link"), nullptr);
    EXPECT_NE(find_header(r->headers(), "x-final"), nullptr);
    EXPECT_EQ(r->headers().size(), 2U);
}

TEST_F(Http, FollowsTenRedirectsAndRefusesTheEleventh) {
    HttpServer server;
    server.set_handler([&](const test::RecordedRequest& req) {
        const int n = std::stoi(req.path().substr(1));
        return n == 0 ? ScriptedResponse::text("arrived")
                      : ScriptedResponse::redirect(302, fmt::format("/{}", n - 1));
    });
    auto ten = client().send(get(server.url("/10")));
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ(ten->bytes(), "arrived");
    EXPECT_EQ(server.requests().size(), 11U);

    auto eleven = client().send(get(server.url("/11")));
    ASSERT_FALSE(eleven);
    EXPECT_NE(eleven.error().find("redirect"), std::string::npos) << eleven.error();
    EXPECT_EQ(server.requests().size(), 22U);  // the eleventh target is never asked
}

TEST_F(Http, RefusesRedirectsToOtherSchemes) {
    HttpServer server;
    server.route("/file", ScriptedResponse::redirect(302, "file:///etc/passwd"));
    server.route("/ftp", ScriptedResponse::redirect(301, "ftp://127.0.0.1/x"));
    for (const char* path : {"/file", "/ftp"}) {
        auto r = client().send(get(server.url(path)));
        EXPECT_FALSE(r) << path;
    }
    EXPECT_EQ(server.requests().size(), 2U);
}

TEST_F(Http, AuthorizationStaysWithinTheOrigin) {
    HttpServer a;
    HttpServer b;
    a.route("/same", ScriptedResponse::redirect(302, "/final"));
    a.route("/final", ScriptedResponse::text("a"));
    a.route("/other", ScriptedResponse::redirect(302, b.url("/final")));
    a.route("/other-host", ScriptedResponse::redirect(302, a.url("/final", "localhost")));
    b.route("/final", ScriptedResponse::text("b"));
    const Headers auth = {{"authorization", "Bearer t"}, {"x-keep", "1"}};

    ASSERT_TRUE(client().send(get(a.url("/same"), auth)));
    EXPECT_EQ(a.requests().back().header("authorization"), "Bearer t");

    ASSERT_TRUE(client().send(get(a.url("/other"), auth)));
    EXPECT_EQ(b.requests().back().header("authorization"), std::nullopt);
    EXPECT_EQ(b.requests().back().header("x-keep"), "1");

    ASSERT_TRUE(client().send(get(a.url("/other-host"), auth)));
    EXPECT_EQ(a.requests().back().header("authorization"), std::nullopt);
}

TEST_F(Http, SeeOtherTurnsAPostIntoAGetWithoutBody) {
    HttpServer server;
    server.route("/form", ScriptedResponse::redirect(303, "/result"));
    server.route("/keep", ScriptedResponse::redirect(307, "/result"));
    server.route("/result", ScriptedResponse::text("r"));
    Request r = get(server.url("/form"), {{"content-type", "application/json"}});
    r.method = "POST";
    r.body = "{}";
    ASSERT_TRUE(client().send(r));
    auto seen = server.requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(seen.header("content-type"), std::nullopt);

    r.url = server.url("/keep");
    ASSERT_TRUE(client().send(r));
    seen = server.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "{}");
}

TEST_F(Http, ReturnsAtTheHeadersWithoutWaitingForTheBody) {
    HttpServer server;
    ScriptedResponse stalled;
    stalled.raw = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npartial";
    stalled.hold = std::chrono::minutes(5);  // the body never completes while the test runs
    server.route("/", stalled);
    auto r = client().send(get(server.url("/")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status(), 500);
}

TEST_F(Http, TheTimeLimitEndsAStalledRequest) {
    HttpServer server;
    ScriptedResponse slow = ScriptedResponse::text("late");
    slow.delay = std::chrono::minutes(5);
    server.route("/", slow);
    ClientOptions o;
    o.timeout = std::chrono::milliseconds(200);
    auto r = client(o).send(get(server.url("/")));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

// The program's end does not wait for transfers: one under way on the runtime's blocking pool, waiting for
// its headers or for the rest of its body, ends when the runtime is asked to stop, and one started after
// that ends before it connects.
TEST_F(Http, TransfersOnTheBlockingPoolEndWhenTheProgramEnds) {
    HttpServer server;
    ScriptedResponse silent = ScriptedResponse::text("late");
    silent.delay = std::chrono::minutes(5);
    server.route("/headers", silent);
    ScriptedResponse stalled;
    stalled.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
    stalled.hold = std::chrono::minutes(5);
    server.route("/body", stalled);
    ClientOptions o;
    o.timeout = std::chrono::seconds(20);  // what ends them without the stop
    const Client c = client(o);

    platform::Runtime rt(1, 4);
    std::promise<std::string> headers;
    std::promise<std::string> body;
    std::promise<void> reading;
    rt.spawn_blocking([&] {
        auto r = c.send(get(server.url("/headers")));
        headers.set_value(r ? std::string("answered") : r.error());
    });
    rt.spawn_blocking([&] {
        auto r = c.send(get(server.url("/body")));
        if (!r) {
            reading.set_value();
            body.set_value(r.error());
            return;
        }
        reading.set_value();
        auto read = r->bytes();
        body.set_value(read ? std::string("read") : read.error());
    });
    reading.get_future().wait();
    while (server.requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    rt.request_stop();
    EXPECT_EQ(headers.get_future().get(),
              fmt::format("request to {} failed: the program is ending", server.url("/headers")));
    EXPECT_EQ(body.get_future().get(),
              fmt::format("error reading the body of {}: the program is ending", server.url("/body")));

    const auto connections = server.connections();
    std::promise<std::string> later;
    rt.spawn_blocking([&] {
        auto r = c.send(get(server.url("/body")));
        later.set_value(r ? std::string("answered") : r.error());
    });
    EXPECT_EQ(later.get_future().get(),
              fmt::format("request to {} failed: the program is ending", server.url("/body")));
    EXPECT_EQ(server.connections(), connections);
    rt.shutdown();
}

TEST_F(Http, ReadsTheBodyInPiecesAndStopsOnASinkError) {
    HttpServer server;
    server.route("/", ScriptedResponse::text(std::string(300'000, 'z')));
    auto r = client().send(get(server.url("/")));
    ASSERT_TRUE(r);
    std::size_t total = 0;
    EXPECT_TRUE(r->read([&](std::string_view piece) -> Result<void> {
        total += piece.size();
        return {};
    }));
    EXPECT_EQ(total, 300'000U);

    auto again = client().send(get(server.url("/")));
    ASSERT_TRUE(again);
    auto failed = again->read([](std::string_view) -> Result<void> { return std::unexpected("disk full"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "disk full");
}

TEST_F(Http, DecodesTheBodyByTheContentTypeCharset) {
    HttpServer server;
    server.route("/1251", ScriptedResponse::text("\xCF\xF0\xE8",
                                                 {{"Content-Type", "text/plain; charset=windows-1251"}}));
    server.route("/latin1",
                 ScriptedResponse::text("\x80", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}));
    server.route("/bom", ScriptedResponse::text("\xEF\xBB\xBF"
                                                "abc",
                                                {{"Content-Type", "text/plain; charset=koi8-r"}}));
    server.route("/none", ScriptedResponse::text("\xCF"));
    EXPECT_EQ(client().send(get(server.url("/1251")))->text(), "При");
    EXPECT_EQ(client().send(get(server.url("/latin1")))->text(), "€");
    EXPECT_EQ(client().send(get(server.url("/bom")))->text(), "abc");
    EXPECT_EQ(client().send(get(server.url("/none")))->text(), "\xEF\xBF\xBD");
}

struct TlsCase {
    const char* name;
    const test::TlsIdentity* (*identity)();
    const char* host;
    bool verify;
    bool ok;
};

void PrintTo(const TlsCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpTls : public Http, public testing::WithParamInterface<TlsCase> {};

TEST_P(HttpTls, ChecksTheServerCertificate) {
    const TlsCase& c = GetParam();
    HttpServer server(c.identity());
    server.route("/", ScriptedResponse::text("secret"));
    ClientOptions o;
    o.verify_tls = c.verify;
    auto r = client(o).send(get(server.url("/", c.host)));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (r) {
        EXPECT_EQ(r->bytes(), "secret");
    }
    EXPECT_EQ(server.requests().size(), c.ok ? 1U : 0U);
}

const test::TlsIdentity* leaf() {
    return &test::TestPki::get().leaf;
}
const test::TlsIdentity* self_signed() {
    return &test::TestPki::get().self_signed;
}
const test::TlsIdentity* expired() {
    return &test::TestPki::get().expired;
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpTls,
                         testing::Values(TlsCase{"trusted_ip", leaf, "127.0.0.1", true, true},
                                         TlsCase{"trusted_name", leaf, "localhost", true, true},
                                         TlsCase{"self_signed", self_signed, "127.0.0.1", true, false},
                                         TlsCase{"expired", expired, "127.0.0.1", true, false},
                                         TlsCase{"self_signed_unchecked", self_signed, "127.0.0.1", false,
                                                 true},
                                         TlsCase{"expired_unchecked", expired, "localhost", false, true}),
                         [](const testing::TestParamInfo<TlsCase>& p) { return std::string(p.param.name); });

TEST_F(Http, AnExplicitProxyIsNeverBypassed) {
    HttpServer server;
    HttpServer tls(&test::TestPki::get().leaf);
    HttpProxy proxy;
    server.route("/x", ScriptedResponse::text("plain"));
    tls.route("/y", ScriptedResponse::text("tunnelled", {{"X-Origin", "1"}}));
    ::setenv("NO_PROXY", "*", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ClientOptions o;
    o.proxy = proxy.url();

    auto plain = client(o).send(get(server.url("/x")));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->bytes(), "plain");
    EXPECT_EQ(server.requests().at(0).target, server.url("/x"));  // absolute form: it came through the proxy

    auto tunnelled = client(o).send(get(tls.url("/y", "localhost")));
    ASSERT_TRUE(tunnelled) << tunnelled.error();
    EXPECT_EQ(tunnelled->bytes(), "tunnelled");
    EXPECT_EQ(find_header(tunnelled->headers(), "x-proxy-answer"), nullptr);  // the CONNECT answer's
    EXPECT_NE(find_header(tunnelled->headers(), "x-origin"), nullptr);

    const auto lines = proxy.request_lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], fmt::format("GET {} HTTP/1.1", server.url("/x")));
    EXPECT_EQ(lines[1], fmt::format("CONNECT localhost:{} HTTP/1.1", tls.port()));
    test::clear_proxy_env();
}

TEST_F(Http, ProxyAddresses) {
    EXPECT_EQ(parse_proxy_url("127.0.0.1:8080"), "http://127.0.0.1:8080/");
    EXPECT_TRUE(parse_proxy_url("socks5h://127.0.0.1:1080"));
    EXPECT_FALSE(parse_proxy_url("http://127.0.0.1:abc"));
    EXPECT_FALSE(parse_proxy_url("ftp://127.0.0.1:21"));
    ClientOptions o;
    o.proxy = "http://127.0.0.1:port";
    EXPECT_FALSE(Client::build(o));
}

TEST_F(Http, ReasonPhrases) {
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(301), "Moved Permanently");
    EXPECT_EQ(reason_phrase(418), "I'm a teapot");
    EXPECT_EQ(reason_phrase(599), "");
}

}  // namespace
}  // namespace qv::network::http

namespace qv::network::http {
namespace {

TEST(NoProxy, Entries) {
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* list;
        bool bypass;
    };
    const Case cases[] = {
        {"subs.example", 443, "subs.example", true},
        {"a.subs.example", 443, ".subs.example", true},
        {"bs.example", 443, "s.example", false},
        // An entry with a port holds for that port only.
        {"subs.example", 8080, "subs.example:8080", true},
        {"subs.example", 443, "subs.example:8080", false},
        {"a.subs.example", 8080, ".subs.example:8080", true},
        {"10.1.2.3", 80, "10.1.2.3:80", true},
        {"[::1]", 8080, "[::1]:8080", true},
        {"[::1]", 8081, "[::1]:8080", false},
        {"[::1]", 8080, "::1", true},
        {"subs.example", 8080, "subs.example:x", false},
        // Entries with nothing in them are skipped, whatever surrounds them.
        {"subs.example", 443, "[],:8080, [] ,subs.example", true},
        {"subs.example", 443, "[]", false},
        {"subs.example", 443, "[]:443", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(no_proxy_matches(c.host, c.port, c.list), c.bypass)
            << c.host << " " << c.port << " " << c.list;
    }
}

}  // namespace
}  // namespace qv::network::http
