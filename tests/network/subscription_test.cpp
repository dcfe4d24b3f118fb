#include "network/subscription.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "support/proxy_env.hpp"
#include "support/test_app.hpp"
#include "support/tls_certs.hpp"
#include "text/result.hpp"

namespace qv::network {
namespace {

using test::HttpServer;
using test::RecordedRequest;
using test::ScriptedResponse;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Subscription : public testing::Test {
  protected:
    void SetUp() override {
        test::clear_proxy_env();
        env_.device = [this] {
            ++device_reads_;
            return device_;
        };
    }

    Result<std::string> fetch(const std::string& url, std::optional<bool> hwid = std::nullopt,
                              std::optional<std::string> ua = std::nullopt) {
        return fetch_subscription(env_, url, hwid, std::move(ua));
    }

    static nlohmann::ordered_json parsed(const Result<std::string>& r) {
        EXPECT_TRUE(r) << r.error();
        return r ? nlohmann::ordered_json::parse(*r) : nlohmann::ordered_json();
    }

    SubscriptionEnv env_;
    DeviceValues device_{"hw-1", "Windows 11 Pro 23H2", "Box 9"};
    int device_reads_ = 0;
};

struct RequestCase {
    const char* name;
    std::optional<bool> send_hwid;
    DeviceValues device;
    std::string expected_headers;  // after the Host line
};

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class SubscriptionRequest : public Subscription, public testing::WithParamInterface<RequestCase> {};

TEST_P(SubscriptionRequest, SendsTheseBytes) {
    test::ScratchDir dir;
    env_.ca_file = test::TestPki::get().write_ca(dir.path());
    HttpServer server(&test::TestPki::get().leaf);
    server.route("/sub", ScriptedResponse::text("{}"));
    device_ = GetParam().device;
    ASSERT_TRUE(fetch(server.url("/sub"), GetParam().send_hwid));
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(server.requests()[0].raw, fmt::format("GET /sub HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n",
                                                    server.port(), GetParam().expected_headers));
}

const std::string kBase = "accept: */*\r\nconnection: keep-alive\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SubscriptionRequest,
    testing::Values(
        RequestCase{"device_headers_by_default",
                    std::nullopt,
                    {"hw-1", "Windows 11 Pro 23H2", "Box 9"},
                    kBase + "x-hwid: hw-1\r\nx-device-os: Windows\r\nx-ver-os: Windows 11 Pro 23H2\r\n"
                            "x-device-model: Box 9\r\nuser-agent: QUORVATIDE/1.0\r\n"},
        RequestCase{"device_headers_on",
                    true,
                    {"qrvt-100-7", "", ""},
                    kBase + "x-hwid: qrvt-100-7\r\nx-device-os: Windows\r\nuser-agent: QUORVATIDE/1.0\r\n"},
        RequestCase{
            "model_only",
            true,
            {"id", "", "M"},
            kBase +
                "x-hwid: id\r\nx-device-os: Windows\r\nx-device-model: M\r\nuser-agent: QUORVATIDE/1.0\r\n"},
        RequestCase{
            "device_headers_off", false, {"hw-1", "W", "M"}, kBase + "user-agent: QUORVATIDE/1.0\r\n"}),
    [](const testing::TestParamInfo<RequestCase>& p) { return std::string(p.param.name); });

// The device headers go only to the origin that was asked, and only over https.
TEST_F(Subscription, DeviceHeadersStayWithTheAskedOriginOverHttps) {
    test::ScratchDir dir;
    env_.ca_file = test::TestPki::get().write_ca(dir.path());
    HttpServer asked(&test::TestPki::get().leaf);
    HttpServer other(&test::TestPki::get().leaf);  // another port: another origin
    HttpServer plain;
    const auto list = ScriptedResponse::text("{}");
    asked.route("/final", list);
    asked.route("/same", ScriptedResponse::redirect(302, "/final"));
    asked.route("/other", ScriptedResponse::redirect(302, other.url("/final")));
    asked.route("/there-and-back", ScriptedResponse::redirect(307, other.url("/back")));
    other.route("/back", ScriptedResponse::redirect(302, asked.url("/final")));
    other.route("/final", list);
    asked.route("/to-http", ScriptedResponse::redirect(302, plain.url("/final")));
    plain.route("/final", list);

    struct Case {
        std::string url;
        // Who answered, in order, and whether that request carried the device headers.
        std::vector<std::pair<const HttpServer*, bool>> hops;
    };
    const std::vector<Case> cases{
        {asked.url("/final"), {{&asked, true}}},
        {asked.url("/same"), {{&asked, true}, {&asked, true}}},
        {asked.url("/other"), {{&asked, true}, {&other, false}}},
        {asked.url("/there-and-back"), {{&asked, true}, {&other, false}, {&asked, false}}},
        {asked.url("/to-http"), {{&asked, true}, {&plain, false}}},
        {plain.url("/final"), {{&plain, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::map<const HttpServer*, std::size_t> seen;
        for (const auto& [server, _] : c.hops) seen.emplace(server, server->requests().size());
        ASSERT_TRUE(fetch(c.url, true, "custom"));
        for (const auto& [server, with_device] : c.hops) {
            const auto requests = server->requests();
            ASSERT_LT(seen[server], requests.size());
            const RecordedRequest& r = requests[seen[server]++];
            for (const char* name : {"x-hwid", "x-device-os", "x-ver-os", "x-device-model"})
                EXPECT_EQ(r.header(name).has_value(), with_device) << r.path() << " " << name;
            EXPECT_EQ(r.header("accept"), "*/*");
        }
        for (const auto& [server, count] : seen) EXPECT_EQ(server->requests().size(), count);
    }
}

TEST_F(Subscription, DeviceValuesAreReadOnlyWhenSent) {
    HttpServer server;
    server.route("/", ScriptedResponse::text("[]"));
    ASSERT_TRUE(fetch(server.url("/"), false));
    EXPECT_EQ(device_reads_, 0);
    ASSERT_TRUE(fetch(server.url("/"), true));
    EXPECT_EQ(device_reads_, 1);
}

TEST_F(Subscription, BodyWithoutHeadersGivesAllNullsInOrder) {
    HttpServer server;
    server.route("/", ScriptedResponse::text("abc"));
    auto r = fetch(server.url("/"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(
        *r, R"({"body":"abc","profile_title":null,"profile_logo":null,"user_info":null,"support_url":null,)"
            R"("web_page_url":null,"public_url":null,"bot_url":null,"update_interval":null,"announce":null,)"
            R"("announcement":null,"announcement_image":null,"theme":null,"autoserver":null,"routing":null,)"
            R"("stories":null,"cabinet_url":null})");
}

struct CaptureCase {
    const char* name;
    HeaderList headers;
    const char* field;
    std::optional<std::string> value;
};

void PrintTo(const CaptureCase& c, std::ostream* os) {
    *os << c.name;
}

class SubscriptionCapture : public Subscription, public testing::WithParamInterface<CaptureCase> {};

TEST_P(SubscriptionCapture, TakesTheField) {
    HttpServer server;
    server.route("/", ScriptedResponse::text("{}", GetParam().headers));
    const auto j = parsed(fetch(server.url("/")));
    const auto& v = j.at(GetParam().field);
    if (GetParam().value) {
        EXPECT_EQ(v, *GetParam().value);
    } else {
        EXPECT_TRUE(v.is_null()) << v;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubscriptionCapture,
    testing::Values(
        CaptureCase{"plain", {{"profile-title", "My VPN"}}, "profile_title", "My VPN"},
        CaptureCase{"name_case_ignored",
                    {{"Subscription-Userinfo", "upload=1; download=2"}},
                    "user_info",
                    "upload=1; download=2"},
        CaptureCase{"utf8_rejected", {{"profile-title", "Мой"}}, "profile_title", std::nullopt},
        CaptureCase{
            "base64_passes", {{"profile-title", "base64:0JzQvtC5"}}, "profile_title", "base64:0JzQvtC5"},
        CaptureCase{"empty_is_empty", {{"profile-title", ""}}, "profile_title", ""},
        CaptureCase{"tab_kept", {{"announcement", "a\tb"}}, "announcement", "a\tb"},
        CaptureCase{"del_rejected", {{"announcement", "a\x7f"}}, "announcement", std::nullopt},
        CaptureCase{"first_occurrence", {{"stories", "one"}, {"Stories", "two"}}, "stories", "one"},
        CaptureCase{
            "alias_used_when_first_missing", {{"announce-url", "https://a"}}, "announce", "https://a"},
        CaptureCase{"rejected_blocks_alias",
                    {{"announce", "Привет"}, {"announce-url", "https://a"}},
                    "announce",
                    std::nullopt},
        CaptureCase{"first_name_wins", {{"app-theme", "b"}, {"profile-theme", "a"}}, "theme", "a"},
        CaptureCase{"image_alias", {{"announcement-img", "i"}}, "announcement_image", "i"},
        CaptureCase{"autoserver_alias", {{"auto-server", "1"}}, "autoserver", "1"},
        CaptureCase{"routing_alias", {{"profile-routing", "r"}}, "routing", "r"},
        CaptureCase{"cabinet_trimmed", {{"cabinet-url", "\t https://c \t"}}, "cabinet_url", "https://c"},
        CaptureCase{"cabinet_blank_blocks_alias",
                    {{"cabinet-url", " "}, {"profile-cabinet-url", "https://p"}},
                    "cabinet_url",
                    std::nullopt},
        CaptureCase{"cabinet_third_name", {{"profile-cabinet-url", "https://p"}}, "cabinet_url", "https://p"},
        CaptureCase{"cabinet_first_name",
                    {{"profile-cabinet-url", "https://p"}, {"x-cabinet-url", "https://x"}},
                    "cabinet_url",
                    "https://x"},
        CaptureCase{"interval", {{"profile-update-interval", "12"}}, "update_interval", "12"}),
    [](const testing::TestParamInfo<CaptureCase>& p) { return std::string(p.param.name); });

TEST_F(Subscription, HeadersComeFromTheFinalResponseOfARedirect) {
    HttpServer server;
    auto moved = ScriptedResponse::redirect(301, "/real");
    moved.headers.emplace_back("profile-title", "from-redirect");
    moved.headers.emplace_back("support-url", "https://s");
    server.route("/old", moved);
    server.route("/real", ScriptedResponse::text("[]", {{"profile-title", "final"}}));
    const auto j = parsed(fetch(server.url("/old")));
    EXPECT_EQ(j["profile_title"], "final");
    EXPECT_TRUE(j["support_url"].is_null());
}

struct SecondCase {
    const char* name;
    std::optional<std::string> user_agent;
    ScriptedResponse first;
    std::optional<ScriptedResponse> second;  // none: no second request expected
    const char* winner;                      // profile-title of the returned result
};

void PrintTo(const SecondCase& c, std::ostream* os) {
    *os << c.name;
}

ScriptedResponse titled(std::string title, std::string body, HeaderList more = {}) {
    more.emplace_back("profile-title", std::move(title));
    return ScriptedResponse::text(std::move(body), std::move(more));
}

class SubscriptionSecond : public Subscription, public testing::WithParamInterface<SecondCase> {};

TEST_P(SubscriptionSecond, DecidesTheResult) {
    const SecondCase& c = GetParam();
    HttpServer server;
    std::vector<std::string> agents;
    server.set_handler([&](const RecordedRequest& req) {
        agents.push_back(req.header("user-agent").value_or(""));
        return agents.size() == 1 ? c.first : c.second.value_or(ScriptedResponse{});
    });
    const auto j = parsed(fetch(server.url("/"), std::nullopt, c.user_agent));
    EXPECT_EQ(j["profile_title"], c.winner);
    ASSERT_EQ(agents.size(), c.second ? 2U : 1U);
    if (c.second) {
        EXPECT_EQ(agents[1], "Happ/2.0 (QUORVATIDE 3.0.5)");
    }
}

const std::string kList = "dmxlc3M6Ly9hQGI6NDQz";

INSTANTIATE_TEST_SUITE_P(
    Cases, SubscriptionSecond,
    testing::Values(
        SecondCase{"json_second_wins", std::nullopt, titled("first", kList), titled("second", " \n{\"a\":1}"),
                   "second"},
        SecondCase{"routing_second_wins", std::nullopt, titled("first", kList),
                   titled("second", kList, {{"routing", "r"}}), "second"},
        SecondCase{"same_list_keeps_first", std::nullopt, titled("first", kList), titled("second", kList),
                   "first"},
        SecondCase{"failed_second_keeps_first", std::nullopt, titled("first", kList),
                   [] {
                       auto r = titled("second", "{}");
                       r.status = 500;
                       return r;
                   }(),
                   "first"},
        SecondCase{"html_second_keeps_first", std::nullopt, titled("first", kList),
                   titled("second", "<html>[]</html>"), "first"},
        SecondCase{"empty_routing_is_present", std::nullopt, titled("first", kList, {{"routing", ""}}),
                   std::nullopt, "first"},
        SecondCase{"json_first_needs_none", std::nullopt, titled("first", " [1]"), std::nullopt, "first"},
        SecondCase{"custom_agent_needs_none", " my agent ", titled("first", kList), std::nullopt, "first"},
        SecondCase{"blank_agent_is_default", " \t", titled("first", kList), titled("second", "{}"), "second"},
        SecondCase{"empty_agent_is_default", "", titled("first", kList), titled("second", "{}"), "second"},
        SecondCase{"no_content_is_a_list", std::nullopt,
                   [] {
                       auto r = titled("first", "");
                       r.status = 204;
                       r.reason = "No Content";
                       return r;
                   }(),
                   titled("second", kList), "first"}),
    [](const testing::TestParamInfo<SecondCase>& p) { return std::string(p.param.name); });

TEST_F(Subscription, CustomAgentIsSentUnchanged) {
    HttpServer server;
    server.route("/", ScriptedResponse::text(kList));
    ASSERT_TRUE(fetch(server.url("/"), false, " my agent "));
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_NE(server.requests()[0].raw.find("\r\nuser-agent:  my agent \r\n"), std::string::npos);
}

struct FailureCase {
    const char* name;
    ScriptedResponse response;
    std::string error;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class SubscriptionFailure : public Subscription, public testing::WithParamInterface<FailureCase> {};

ScriptedResponse status(int code, std::string body = "ignored") {
    ScriptedResponse r = ScriptedResponse::text(std::move(body));
    r.status = code;
    return r;
}

const std::string kHtml =
    "Server returned an HTML page instead of the subscription config. This usually happens when the firewall "
    "blocks the request or requires a browser challenge.";

TEST_P(SubscriptionFailure, EndsWithTheText) {
    HttpServer server;
    server.route("/", GetParam().response);
    auto r = fetch(server.url("/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
    EXPECT_EQ(server.requests().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubscriptionFailure,
    testing::Values(
        FailureCase{"not_found", status(404), "Server returned error: 404 Not Found"},
        FailureCase{"teapot", status(418), "Server returned error: 418 I'm a teapot"},
        FailureCase{"bad_gateway", status(502), "Server returned error: 502 Bad Gateway"},
        FailureCase{"unknown_status", status(599), "Server returned error: 599 <unknown status code>"},
        FailureCase{"redirect_without_location", status(302), "Server returned error: 302 Found"},
        FailureCase{"not_modified", status(304, ""), "Server returned error: 304 Not Modified"},
        FailureCase{"doctype_upper", ScriptedResponse::text("<!DOCTYPE HTML>\n<p>hi"), kHtml},
        FailureCase{"html_in_comment", ScriptedResponse::text("vless://a@b:1\n# <HtMl lang=en>\n"), kHtml},
        FailureCase{"html_in_json", ScriptedResponse::text("{\"x\":\"<html\"}"), kHtml}),
    [](const testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

TEST_F(Subscription, ErrorStatusStopsBeforeTheBody) {
    HttpServer server;
    ScriptedResponse stalled;
    stalled.raw = "HTTP/1.1 403 Forbidden\r\nContent-Length: 1000\r\n\r\n<html>";
    stalled.hold = std::chrono::minutes(5);
    server.route("/", stalled);
    auto r = fetch(server.url("/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Server returned error: 403 Forbidden");
}

TEST_F(Subscription, BrokenBodyIsAReadFailure) {
    HttpServer server;
    ScriptedResponse cut;
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nshort";
    server.route("/", cut);
    auto r = fetch(server.url("/"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to read response: ")) << r.error();
}

TEST_F(Subscription, BodyAboveTheLimitIsRefusedUnread) {
    const std::string error = "Failed to read response: the body is larger than 32 MiB (33554432 bytes)";
    constexpr std::uint64_t kOffered = std::uint64_t{128} << 20;
    HttpServer server;
    // A stated length above the limit: refused at once, though the server holds the body back.
    ScriptedResponse stated;
    stated.raw = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\nvless://", kOffered);
    stated.hold = std::chrono::minutes(5);
    server.route("/stated", stated);
    // No stated length: the read stops once the limit is passed, while the server would go on sending.
    ScriptedResponse endless;
    endless.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    endless.filler = kOffered;
    server.route("/endless", endless);
    ScriptedResponse chunked = endless;
    chunked.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    chunked.filler = 0;
    std::string body;
    for (int i = 0; i < 40; ++i) body += fmt::format("100000\r\n{}\r\n", std::string(1 << 20, 'a'));
    chunked.raw += body;  // 40 MiB and no end: the read has to stop by itself
    chunked.hold = std::chrono::minutes(5);
    server.route("/chunked", chunked);

    for (const char* path : {"/stated", "/endless", "/chunked"}) {
        SCOPED_TRACE(path);
        auto r = fetch(server.url(path));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error);
    }
    EXPECT_LT(server.filler_sent(), kOffered);

    // Exactly at the limit is still a subscription.
    server.route("/full", ScriptedResponse::text(std::string(kMaxSubscriptionBody, 'a')));
    auto full = fetch(server.url("/full"), false, "custom");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(parsed(full)["body"].get<std::string>().size(), kMaxSubscriptionBody);
}

TEST_F(Subscription, RefusedBeforeSending) {
    HttpServer server;
    struct Case {
        std::string url;
        std::optional<std::string> ua;
        DeviceValues device;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/", std::nullopt, device_,
         "Request failed after send: "},
        {"127.0.0.1:" + std::to_string(server.port()) + "/", std::nullopt, device_,
         "Request failed after send: "},
        {server.url("/"), std::nullopt, {"id\r\nx-evil: 1", "", ""}, "Request failed after send: "},
        {server.url("/"), std::nullopt, {"id", "Win\x01", ""}, "Request failed after send: "},
        {server.url("/"), "agent\n", device_, "Failed to build client: "},
    };
    for (const Case& c : cases) {
        device_ = c.device;
        auto r = fetch(c.url, true, c.ua);
        ASSERT_FALSE(r) << c.url;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
        if (c.prefix.starts_with("Request")) {
            EXPECT_TRUE(r.error().ends_with(" (URL: " + c.url + ")")) << r.error();
        }
    }
    EXPECT_EQ(server.connections(), 0U);
}

TEST_F(Subscription, DecodesTheBodyAndWritesItUnescaped) {
    HttpServer server;
    server.route("/", ScriptedResponse::text("\xEF\xBB\xBF[\"Привет\"]",
                                             {{"Content-Type", "text/plain; charset=koi8-r"}}));
    server.route("/1251", ScriptedResponse::text("[\"\xCF\xF0\xE8\"]",
                                                 {{"Content-Type", "text/plain;charset=cp1251"}}));
    EXPECT_EQ(parsed(fetch(server.url("/")))["body"], "[\"Привет\"]");
    auto r = fetch(server.url("/1251"));
    ASSERT_TRUE(r);
    EXPECT_NE(r->find(R"("body":"[\"При\"]")"), std::string::npos) << *r;
}

TEST_F(Subscription, WorksOverTrustedTls) {
    test::ScratchDir dir;
    env_.ca_file = test::TestPki::get().write_ca(dir.path());
    HttpServer server(&test::TestPki::get().leaf);
    server.route("/s", ScriptedResponse::text("{}"));
    EXPECT_EQ(parsed(fetch(server.url("/s")))["body"], "{}");

    HttpServer untrusted(&test::TestPki::get().self_signed);
    auto r = fetch(untrusted.url("/s"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Request failed after send: ")) << r.error();
}

TEST(LooksLikeJson, Table) {
    EXPECT_TRUE(looks_like_json("{}"));
    EXPECT_TRUE(looks_like_json(" \t\n["));
    EXPECT_TRUE(looks_like_json("\u3000\u00A0{"));
    EXPECT_FALSE(looks_like_json(""));
    EXPECT_FALSE(looks_like_json("  "));
    EXPECT_FALSE(looks_like_json("x{"));
    EXPECT_FALSE(looks_like_json("\xEF\xBB\xBF{"));  // a byte-order mark is no white space
}

}  // namespace
}  // namespace qv::network
