#include "config/outbound.hpp"

#include <gtest/gtest.h>

#include "config/share_link.hpp"
#include "engine_support.hpp"

namespace qv::config {
namespace {

using json = nlohmann::json;
using testing::vmess_link;

Node node_of(std::string type, std::string link, std::optional<std::string> outbound = std::nullopt) {
    Node n = unsupported_link_node("t", link);
    n.type = std::move(type);
    n.outbound = std::move(outbound);
    return n;
}

json build_ok(const Node& n) {
    auto out = build_proxy_outbound(n);
    EXPECT_TRUE(out) << n.type << " " << n.rawLink << ": " << (out ? "" : out.error());
    return out ? *out : json();
}

json stream_of(const char* type, const std::string& link) {
    return build_ok(node_of(type, link))["streamSettings"];
}

TEST(ProxyOutbound, StoredOutboundWins) {
    const std::string link = "vless://u@127.0.0.1:8443?security=tls";
    struct Case {
        std::optional<std::string> stored;
        const char* type;
        std::optional<json> result;  // nothing: built from the link
    };
    const std::vector<Case> cases = {
        {R"({"protocol":"freedom","tag":"x"})", "hysteria2",
         json::parse(R"({"protocol":"freedom","tag":"x"})")},
        {"{}", "nonsense", json::object()},
        {"[1]", "vless", json::object()},
        {"true", "vless", json::object()},
        {R"("text")", "vless", json::object()},
        {"0", "vless", std::nullopt},
        {"false", "vless", std::nullopt},
        {"null", "vless", std::nullopt},
        {R"("")", "vless", std::nullopt},
        {"{not json", "vless", std::nullopt},
    };
    for (const Case& c : cases) {
        const json out = build_ok(node_of(c.type, link, c.stored));
        if (c.result) {
            EXPECT_EQ(out, *c.result) << *c.stored;
        } else {
            EXPECT_EQ(out["protocol"], "vless") << *c.stored;
        }
    }
}

TEST(ProxyOutbound, Refusals) {
    const char* hysteria =
        "Hysteria2 требует ядра sing-box — этот протокол xray не поддерживает. Выберите сервер VLESS / VMess "
        "/ Trojan / "
        "Shadowsocks.";
    struct Case {
        const char* type;
        std::string link;
        std::string error;
    };
    const std::string bad_vmess = "vmess://@@@";
    const std::vector<Case> cases = {
        {"hysteria2", "hysteria2://p@127.0.0.1:443", hysteria},
        {"VLESS", "vless://u@127.0.0.1:443", "Config generation for VLESS not yet implemented"},
        {"hy2", "hy2://p@127.0.0.1", "Config generation for hy2 not yet implemented"},
        {"", "", "Config generation for  not yet implemented"},
        {"xray", "", "Config generation for xray not yet implemented"},
        {"vless", "", share_link_url("").error()},
        {"trojan", "trojan://p@127.0.0.1:70000", "invalid port number"},
        {"shadowsocks", "ss://x@:8388", "empty host"},
        {"vmess", bad_vmess, decode_vmess_payload(bad_vmess).error()},
        {"vmess", "vmess://" + testing::base64("{\"add\":"),
         decode_vmess_payload("vmess://" + testing::base64("{\"add\":")).error()},
    };
    for (const Case& c : cases) {
        const auto out = build_proxy_outbound(node_of(c.type, c.link));
        ASSERT_FALSE(out) << c.type << " " << c.link;
        EXPECT_EQ(out.error(), c.error) << c.type << " " << c.link;
        EXPECT_FALSE(c.error.empty());
    }
}

TEST(ProxyOutbound, ServerPortDefaults) {
    struct Case {
        const char* type;
        const char* link;
        json port;
    };
    // A written port is the server's, 80 included: the link only borrows http's syntax.
    const std::vector<Case> cases = {
        {"vless", "vless://u@127.0.0.1", 443},           {"vless", "vless://u@127.0.0.1:80", 80},
        {"vless", "vless://u@127.0.0.1:0", 0},           {"vless", "vless://u@127.0.0.1:443", 443},
        {"trojan", "trojan://p@127.0.0.1", 443},         {"trojan", "trojan://p@127.0.0.1:80", 80},
        {"trojan", "trojan://p@127.0.0.1:8443", 8443},   {"trojan", "trojan://p@127.0.0.1:080", 80},
        {"shadowsocks", "ss://YQ@127.0.0.1", nullptr},   {"shadowsocks", "ss://YQ@127.0.0.1:80", 80},
        {"shadowsocks", "ss://YQ@127.0.0.1:8388", 8388}, {"shadowsocks", "ss://YQ@127.0.0.1:443", 443},
    };
    for (const Case& c : cases) {
        const json out = build_ok(node_of(c.type, c.link));
        const char* list = std::string_view(c.type) == "vless" ? "vnext" : "servers";
        EXPECT_EQ(out["settings"][list][0]["port"], c.port) << c.link;
        EXPECT_EQ(out["settings"][list][0]["address"], "127.0.0.1") << c.link;
    }
}

TEST(ProxyOutbound, VlessFlowAndUser) {
    struct Case {
        const char* query;
        std::optional<std::string> flow;
    };
    const std::vector<Case> cases = {
        {"?flow=xtls-rprx-vision", "xtls-rprx-vision"},
        {"?flow=my-vision-x", "my-vision-x"},
        {"?flow=xtls-rprx-direct", std::nullopt},
        {"?flow=XTLS-RPRX-VISION", std::nullopt},
        {"?flow=", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const json user = build_ok(node_of("vless", std::string("vless://a%2Bb@127.0.0.1:443") +
                                                        c.query))["settings"]["vnext"][0]["users"][0];
        json expected{{"id", "a%2Bb"}, {"encryption", "none"}};
        if (c.flow) expected["flow"] = *c.flow;
        EXPECT_EQ(user, expected) << c.query;
    }
}

// Security and transport objects of VLESS and Trojan, by query.
TEST(ProxyOutbound, VlessAndTrojanStreams) {
    struct Case {
        const char* type;
        const char* query;
        const char* stream;
    };
    const std::vector<Case> cases = {
        {"vless", "", R"({"network":"tcp","security":"none","tcpSettings":{"header":{"type":"none"}}})"},
        {"vless", "?type=&headerType=http",
         R"({"network":"tcp","security":"none","tcpSettings":{"header":{"type":"http"}}})"},
        {"vless", "?security=reality",
         R"({"network":"tcp","security":"reality","tcpSettings":{"header":{"type":"none"}},"realitySettings":{"serverName":"h.test",
            "fingerprint":"chrome","show":false,"publicKey":"","shortId":"","spiderX":""}})"},
        {"vless", "?security=reality&sni=s.test&fp=firefox&pbk=K&sid=ab&spx=%2F&type=grpc&serviceName=svc",
         R"({"network":"grpc","security":"reality","grpcSettings":{"serviceName":"svc"},"realitySettings":{"serverName":"s.test",
            "fingerprint":"firefox","show":false,"publicKey":"K","shortId":"ab","spiderX":"/"}})"},
        {"vless", "?security=TLS&type=splithttp", R"({"network":"splithttp","security":"TLS"})"},
        {"vless", "?security=tls&type=ws",
         R"({"network":"ws","security":"tls","tlsSettings":{"serverName":"h.test","fingerprint":"chrome"},
            "wsSettings":{"path":"/","headers":{"Host":""}}})"},
        {"vless", "?type=ws&path=%2Fw&host=cdn.test",
         R"({"network":"ws","security":"none","wsSettings":{"path":"/w","headers":{"Host":"cdn.test"}}})"},
        {"vless", "?type=xhttp",
         R"({"network":"xhttp","security":"none","xhttpSettings":{"host":"","path":"/","mode":"auto"}})"},
        {"vless", "?type=xhttp&extra=%7B%22a%22%3A1%7D&mode=packet-up",
         R"({"network":"xhttp","security":"none","xhttpSettings":{"host":"","path":"/","mode":"packet-up","extra":"{\"a\":1}"}})"},
        {"vless", "?type=h2&security=xtls", R"({"network":"h2","security":"xtls"})"},
        {"trojan", "",
         R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"h.test","fingerprint":"chrome"}})"},
        {"trojan", "?security=none&type=ws",
         R"({"network":"ws","security":"none","wsSettings":{"path":"/","headers":{"Host":""}}})"},
        {"trojan", "?security=&type=grpc",
         R"({"network":"grpc","security":"tls","tlsSettings":{"serverName":"h.test","fingerprint":"chrome"},
            "grpcSettings":{"serviceName":""}})"},
        {"trojan", "?security=reality&type=xhttp&pbk=K",
         R"({"network":"xhttp","security":"reality","realitySettings":{"serverName":"h.test",
            "fingerprint":"chrome","show":false,"publicKey":"K","shortId":"","spiderX":""}})"},
    };
    for (const Case& c : cases) {
        const std::string link = std::string(c.type) + "://user@H.test:443" + c.query;
        EXPECT_EQ(stream_of(c.type, link), json::parse(c.stream)) << link;
    }
    EXPECT_EQ(
        build_ok(node_of("trojan", "trojan://p%2Fss@127.0.0.1:443"))["settings"]["servers"][0]["password"],
        "p%2Fss");
}

TEST(ProxyOutbound, Vmess) {
    struct Case {
        const char* payload;
        const char* outbound;
    };
    const std::vector<Case> cases = {
        {R"({"add":"127.0.0.1","port":"443","id":"uuid","aid":"2","net":"ws","tls":"tls","host":"","path":""})",
         R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":443,"users":[{"id":"uuid","alterId":2,"security":"auto"}]}]},
            "streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"127.0.0.1"},
            "wsSettings":{"path":"/","headers":{"Host":"127.0.0.1"}}}})"},
        // Numeric port copied as it comes; no port, no "port"; a string without digits writes null.
        {R"({"add":"a.test","port":8443.5,"tls":"TLS","sni":"s.test","net":""})",
         R"({"protocol":"vmess","settings":{"vnext":[{"address":"a.test","port":8443.5,"users":[{"alterId":0,"security":"auto"}]}]},
            "streamSettings":{"network":"tcp","security":"none"}})"},
        {R"({"add":"","tls":"tls","port":"x1","aid":-1,"net":"kcp","type":"wechat-video"})",
         R"({"protocol":"vmess","settings":{"vnext":[{"address":"","port":null,"users":[{"alterId":-1,"security":"auto"}]}]},
            "streamSettings":{"network":"kcp","security":"tls","tlsSettings":{"serverName":""},"kcpSettings":{"header":{"type":"wechat-video"}}}})"},
        {R"({"tls":true,"net":"grpc","path":"svc","id":5})",
         R"({"protocol":"vmess","settings":{"vnext":[{"users":[{"id":5,"alterId":0,"security":"auto"}]}]},
            "streamSettings":{"network":"grpc","security":"none","grpcSettings":{"serviceName":"svc"}}})"},
        {R"({"add":"a.test","net":"kcp"})",
         R"({"protocol":"vmess","settings":{"vnext":[{"address":"a.test","users":[{"alterId":0,"security":"auto"}]}]},
            "streamSettings":{"network":"kcp","security":"none","kcpSettings":{"header":{"type":"none"}}}})"},
        {R"([1,2])",
         R"({"protocol":"vmess","settings":{"vnext":[{"users":[{"alterId":0,"security":"auto"}]}]},
            "streamSettings":{"network":"tcp","security":"none"}})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_ok(node_of("vmess", vmess_link(json::parse(c.payload)))), json::parse(c.outbound))
            << c.payload;
    }
}

TEST(ProxyOutbound, ShadowsocksCredentials) {
    struct Case {
        std::string user;  // as written in the link
        const char* method;
        const char* password;
    };
    const std::vector<Case> cases = {
        {testing::base64("chacha20-ietf-poly1305:pa:ss"), "chacha20-ietf-poly1305", "pa:ss"},
        {testing::base64("aes-128-gcm:secret1", false), "aes-128-gcm", "secret1"},
        {"aes-128-gcm%3Asecret", "aes-128-gcm", "secret"},
        {"method:password", "method", ""},  // the user name ends at the first ":"
        {testing::base64(":only-password"), "aes-256-gcm", "only-password"},
        {testing::base64("nocolon"), "nocolon", ""},
    };
    for (const Case& c : cases) {
        const json out = build_ok(node_of("shadowsocks", "ss://" + c.user + "@127.0.0.1:8388#n"));
        EXPECT_EQ(out["settings"]["servers"][0]["method"], c.method) << c.user;
        EXPECT_EQ(out["settings"]["servers"][0]["password"], c.password) << c.user;
        EXPECT_FALSE(out.contains("streamSettings"));
    }
    const json bare = build_ok(node_of("shadowsocks", "ss://127.0.0.1:8388?type=ws"));
    EXPECT_EQ(
        bare,
        json::parse(R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":8388,
        "method":"aes-256-gcm","password":""}]}})"));
}

}  // namespace
}  // namespace qv::config
