// cabinet_request against loopback servers: the method rule, the headers in order, the body on any method,
// any status resolved, the token kept from another origin, failures unprefixed.
#include "network/cabinet.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "support/http_server.hpp"
#include "support/loopback_sockets.hpp"
#include "support/proxy_env.hpp"
#include "support/task_app.hpp"
#include "support/tls_certs.hpp"

namespace qv::network {
namespace {

using test::HttpServer;
using test::ScriptedResponse;
using Opt = std::optional<std::string>;

// Tests send a request through call(), then compare the returned result with what the loopback
// server recorded. The app is a member, so it is built anew for each test.
class Cabinet : public ::testing::Test {
  protected:
    void SetUp() override {
        test::clear_proxy_env();
        std::signal(SIGPIPE, SIG_IGN);
    }
    // For method, token and body, nullopt means absent and an empty string means present but
    // empty. The difference matters for the body, where an empty one still brings its content
    // type.
    Result<CabinetResponse> call(const std::string& url, Opt method, Opt token, Opt body) {
        return test::run(app,
                         cabinet_request(app, url, std::move(method), std::move(token), std::move(body)));
    }
    // Header names as they went out, in order.
    static std::vector<std::string> names(const test::RecordedRequest& r) {
        std::vector<std::string> out;
        // The list keeps the spelling and any repeats, so a header sent twice or in another case
        // would fail a comparison.
        for (const auto& [name, value] : r.headers) out.push_back(name);
        return out;
    }
    platform::App app = test::make_task_app();
};

TEST_F(Cabinet, MethodRule) {
    HttpServer server;
    // The method is upper-cased and then matched whole against POST, PUT, PATCH and DELETE;
    // anything else goes out as GET. Nothing is trimmed, so " post" with its leading space becomes
    // GET, and so does "posts".
    const std::vector<std::pair<Opt, std::string>> cases = {
        {"post", "POST"},   {"PaTcH", "PATCH"},    {"put", "PUT"}, {"Delete", "DELETE"}, {"head", "GET"},
        {"options", "GET"}, {std::nullopt, "GET"}, {"", "GET"},    {"GET", "GET"},       {"posts", "GET"},
        {" post", "GET"},   {"po\u017ft", "POST"},  // long s upper-cases to S
    };
    for (const auto& [method, sent] : cases) {
        SCOPED_TRACE(method.value_or("(null)"));
        ASSERT_TRUE(call(server.url("/m"), method, std::nullopt, std::nullopt).has_value());
        // The server keeps the requests of earlier rows, so the last one belongs to this row.
        EXPECT_EQ(server.requests().back().method, sent);
    }
}

TEST_F(Cabinet, HeadersInOrderWithTokenAndBody) {
    HttpServer server;
    server.route("/api", ScriptedResponse::text("{\"ok\":true}", {{"content-type", "application/json"}}));
    // The token has spaces inside and at both ends to show that it is sent unchanged: "Bearer "
    // followed by " tok en " gives the two spaces expected below.
    const auto r = call(server.url("/api"), "post", " tok en ", "{\"a\":1}");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":true}");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, "{\"a\":1}");
    // Searching the raw bytes checks order, lower-case names and exact spacing in one go, and the
    // CRLF at each end makes sure that no other header stands between these four.
    EXPECT_NE(req.raw.find("\r\naccept: application/json\r\nauthorization: Bearer  tok en \r\n"
                           "content-type: application/json\r\nuser-agent: QUORVATIDE/2.0\r\n"),
              std::string::npos)
        << req.raw;
}

TEST_F(Cabinet, TokenAndBodyPresence) {
    HttpServer server;
    struct Case {
        Opt method, token, body;
        std::vector<std::string> headers;  // after Host
        std::string method_sent;
    };
    // A token of nothing but whitespace counts as absent, and that includes Unicode whitespace
    // such as the ideographic space U+3000. Only this blank test ignores spaces; a token that
    // passes it keeps its own.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, {"accept", "user-agent"}, "GET"},
        {std::nullopt, "", std::nullopt, {"accept", "user-agent"}, "GET"},
        {std::nullopt, "   ", std::nullopt, {"accept", "user-agent"}, "GET"},
        {std::nullopt, "\u3000\t", std::nullopt, {"accept", "user-agent"}, "GET"},
        {std::nullopt, "t", std::nullopt, {"accept", "authorization", "user-agent"}, "GET"},
        // A present body, even empty, goes out with its content type, whatever the method.
        {"post", std::nullopt, "", {"accept", "content-type", "user-agent", "Content-Length"}, "POST"},
        {"get", std::nullopt, "{}", {"accept", "content-type", "user-agent", "Content-Length"}, "GET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.token.value_or("(null)") << " / " << c.body.value_or("(null)"));
        ASSERT_TRUE(call(server.url("/p"), c.method, c.token, c.body).has_value());
        const auto req = server.requests().back();
        auto got = names(req);
        // Erasing the first element of an empty vector is undefined, so the test stops here if no
        // headers were recorded.
        ASSERT_FALSE(got.empty());
        got.erase(got.begin());  // Host
        EXPECT_EQ(got, c.headers);
        EXPECT_EQ(req.method, c.method_sent);
        // An absent body and an empty one both expect no bytes here; the header list above is what
        // tells them apart.
        EXPECT_EQ(req.body, c.body.value_or(""));
    }
}

TEST_F(Cabinet, EveryStatusResolves) {
    HttpServer server;
    ScriptedResponse unauthorized;
    unauthorized.status = 401;
    unauthorized.body = "{\"error\":\"token expired\"}";
    unauthorized.headers = {{"content-type", "application/json"}};
    server.route("/401", unauthorized);
    ScriptedResponse no_content;
    no_content.status = 204;
    server.route("/204", no_content);
    ScriptedResponse failed;
    failed.status = 503;
    failed.body = "down";
    server.route("/503", failed);
    // Six bytes in windows-1251, one per letter. The body must come back as UTF-8, decoded by the
    // charset in the content type: 0xCF becomes U+041F, the first letter expected below.
    server.route("/cp1251", ScriptedResponse::text("\xcf\xf0\xe8\xe2\xe5\xf2",
                                                   {{"content-type", "text/plain; charset=windows-1251"}}));

    struct Case {
        std::string path;
        std::uint16_t status;
        std::string body;
    };
    for (const auto& c :
         {Case{"/401", 401, "{\"error\":\"token expired\"}"}, Case{"/204", 204, ""},
          Case{"/503", 503, "down"}, Case{"/cp1251", 200, "\u041f\u0440\u0438\u0432\u0435\u0442"}}) {
        SCOPED_TRACE(c.path);
        // A token is sent along, yet a 401 still has to come back as a normal result with its
        // body, leaving the caller to read the status.
        const auto r = call(server.url(c.path), std::nullopt, "t", std::nullopt);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
}

TEST_F(Cabinet, ResultKeepsStatusFirst) {
    // ordered_json keeps keys in the order they were inserted, while plain json sorts them and
    // would put body first.
    nlohmann::ordered_json j = CabinetResponse{401, "x"};
    EXPECT_EQ(j.dump(), "{\"status\":401,\"body\":\"x\"}");
}

TEST_F(Cabinet, NoTokenToAnotherOriginOnARedirect) {
    // Two servers listening at the same time have different ports, which is enough to make them
    // different origins even on one host.
    HttpServer other;
    other.route("/landing", ScriptedResponse::text("there"));
    HttpServer first;
    // A 307 asks the client to repeat the request with the same method and body, so the POST
    // itself is sent again and only the token has to stay behind.
    first.route("/start", ScriptedResponse::redirect(307, other.url("/landing")));
    const auto r = call(first.url("/start"), "post", "secret", "{}");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->body, "there");
    ASSERT_EQ(first.requests().size(), 1u);
    // The first server must have received the token; otherwise its absence at the second would
    // prove nothing.
    EXPECT_EQ(first.requests()[0].header("authorization"), "Bearer secret");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].header("authorization"), std::nullopt);
}

TEST_F(Cabinet, FailuresAreTheClientsOwnText) {
    test::RefusingPort refusing;
    const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
    const auto unreachable = call(url, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(unreachable.has_value());
    // The message names the full URL and has no prefix from the command in front of it.
    EXPECT_TRUE(unreachable.error().starts_with("request to " + url + " failed: ")) << unreachable.error();

    // A token with a line break makes no header value: nothing is sent.
    HttpServer server;
    // A CRLF ends a header line, so this value sent as it stands would turn into a second header,
    // x-injected.
    const auto bad_token = call(server.url("/x"), std::nullopt, "a\r\nx-injected: 1", std::nullopt);
    ASSERT_FALSE(bad_token.has_value());
    EXPECT_FALSE(bad_token.error().starts_with("Failed to build client")) << bad_token.error();
    EXPECT_TRUE(server.requests().empty());

    // Certificates are checked here, unlike the latency probe's own client.
    HttpServer tls(&test::TestPki::get().self_signed);
    // A self-signed certificate has no trusted issuer, so the handshake fails before any HTTP is
    // sent and the server records no request.
    const auto untrusted = call(tls.url("/x"), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_TRUE(tls.requests().empty());

    // An unsupported scheme, a missing scheme and plain text that is no URL fail with the same
    // opening words as a refused connection.
    for (const std::string bad : {"ftp://127.0.0.1/x", "127.0.0.1/x", "not a url"}) {
        SCOPED_TRACE(bad);
        const auto r = call(bad, std::nullopt, std::nullopt, std::nullopt);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with("request to ")) << r.error();
    }
}

}  // namespace
}  // namespace qv::network
