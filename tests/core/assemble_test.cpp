/*
 * Turns nodes and user options into complete Xray configurations and compares the resulting JSON,
 * in part or as a whole, with expected text. Small helpers build a node from a link, assemble it
 * with fixed local ports and pick out the proxy outbound, which comes first, before "direct",
 * "block" and the optional "fragment". The tests go from user options through details taken from
 * the link to routing, DNS, observatory and full configurations supplied by a provider. Failures
 * are checked by their exact text or prefix, so changing a message means changing these tests.
 */
#include "config/assemble.hpp"

#include <gtest/gtest.h>

#include "config/routing.hpp"
#include "engine_support.hpp"

namespace qv::config {
namespace {

using json = nlohmann::json;
using testing::opts_from;

// Starts from the node made for an unsupported link and replaces only its type, so a test can pair
// any type with any link. Stored outbounds and provider fields are filled in afterwards by the
// tests that need them.
Node link_node(std::string type, std::string link) {
    Node n = unsupported_link_node("t", link);
    n.type = std::move(type);
    return n;
}

// An `api` of 0 means no statistics API. On failure the error is recorded and null JSON is
// returned, so the caller carries on and its own comparisons fail as well.
json assemble_ok(const Node& n, const char* opts = "{}", std::uint16_t api = 0,
                 const char* listen = "127.0.0.1") {
    auto config = assemble_xray_config(n, 10808, 10809, listen, api, opts_from(opts));
    EXPECT_TRUE(config) << n.rawLink << ": " << (config ? "" : config.error());
    return config ? *config : json();
}

// The reverse of assemble_ok: success is the failure here, and it returns an empty string that
// cannot equal or begin with an expected message.
std::string assemble_error(const Node& n) {
    auto config = assemble_xray_config(n, 10808, 10809, "127.0.0.1", 10085, XrayOpts{});
    EXPECT_FALSE(config) << n.rawLink;
    return config ? std::string() : config.error();
}

// Relies on the proxy outbound being at index 0.
json proxy_of(const std::string& type, const std::string& link, const char* opts = "{}") {
    return assemble_ok(link_node(type, link), opts)["outbounds"][0];
}

const char* kVless = "vless://id@127.0.0.1:443";
// Takes its addresses from private_networks(), so the expected rule follows that list and needs no
// second copy here.
const json kPrivateRule{{"type", "field"}, {"outboundTag", "direct"}, {"ip", private_networks()}};
const json kApiRule = json::parse(R"({"type":"field","inboundTag":["api"],"outboundTag":"api"})");

TEST(Assemble, IsTrueCi) {
    for (const char* yes : {"true", "TRUE", "True", "tRuE"}) EXPECT_TRUE(is_true_ci(yes)) << yes;
    // The last entry begins with a two-byte UTF-8 letter that looks like "t" with a mark. Only
    // ASCII case is folded, so it must not count as "t".
    for (const char* no : {"tru", "truee", "yes", "1", "t rue", "\xC5\xA3rue"})
        EXPECT_FALSE(is_true_ci(no)) << no;
}

TEST(Assemble, StatisticsApiAndLocalInbounds) {
    // With port 0, the API inbound and its "stats", "api" and "policy" members are left out
    // altogether. The empty listen address is passed on as it is, not replaced by a default.
    const json without = assemble_ok(link_node("vless", kVless), "{}", 0, "");
    EXPECT_EQ(without["inbounds"], json::parse(R"([
        {"tag":"socks-in","protocol":"socks","port":10808,"listen":"","settings":{"auth":"noauth","udp":true},
         "sniffing":{"enabled":true,"destOverride":["http","tls"]}},
        {"tag":"http-in","protocol":"http","port":10809,"listen":"","settings":{},
         "sniffing":{"enabled":true,"destOverride":["http","tls"]}}])"));
    EXPECT_FALSE(without.contains("stats") || without.contains("api") || without.contains("policy"));
    EXPECT_EQ(without["routing"]["rules"][0], kPrivateRule);
    EXPECT_EQ(without["log"], json({{"loglevel", "warning"}}));

    const json with = assemble_ok(link_node("vless", kVless), "{}", 10085, "0.0.0.0");
    ASSERT_EQ(with["inbounds"].size(), 3u);
    EXPECT_EQ(with["inbounds"][0]["listen"], "0.0.0.0");
    EXPECT_EQ(with["inbounds"][2],
              json::parse(R"({"tag":"api","protocol":"dokodemo-door","port":10085,"listen":"127.0.0.1",
        "settings":{"address":"127.0.0.1"}})"));
    // Xray takes the first rule that matches, so the API rule must stand ahead of the address rule
    // or API traffic could be sent elsewhere.
    EXPECT_EQ(with["routing"]["rules"][0], kApiRule);
    EXPECT_EQ(with["routing"]["rules"][1], kPrivateRule);
    EXPECT_EQ(with["stats"], json::object());
    EXPECT_EQ(with["api"], json::parse(R"({"tag":"api","services":["StatsService"]})"));
    EXPECT_EQ(with["policy"], json::parse(R"({"system":{"statsInboundUplink":true,"statsInboundDownlink":true,
        "statsOutboundUplink":true,"statsOutboundDownlink":true}})"));
}

TEST(Assemble, DirectOutboundFollowsIpPreference) {
    // The preference is compared with case: "IPv4" is not recognised and falls back to "AsIs",
    // just like "auto" or no setting.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"{}", "AsIs"},
        {R"({"ipPref":"ipv4"})", "UseIPv4"},
        {R"({"ipPref":"ipv6"})", "UseIPv6"},
        {R"({"ipPref":"IPv4"})", "AsIs"},
        {R"({"ipPref":"auto"})", "AsIs"},
    };
    for (const auto& [opts, strategy] : cases) {
        const json outbounds = assemble_ok(link_node("vless", kVless), opts)["outbounds"];
        ASSERT_EQ(outbounds.size(), 3u);
        EXPECT_EQ(
            outbounds[1],
            json({{"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", strategy}}}}));
        EXPECT_EQ(outbounds[2], json({{"tag", "block"}, {"protocol", "blackhole"}}));
    }
}

TEST(Assemble, MuxAndFragment) {
    json proxy = proxy_of("vless", kVless, R"({"mux":false})");
    EXPECT_EQ(proxy["tag"], "proxy");
    // Switched off means the members are absent, not present with a false value.
    EXPECT_FALSE(proxy.contains("mux") || proxy["streamSettings"].contains("sockopt"));
    EXPECT_EQ(proxy_of("vless", kVless, R"({"mux":true})")["mux"],
              json({{"concurrency", 8}, {"enabled", true}}));

    struct Case {
        const char* fragment;
        const char* settings;
    };
    // Empty strings in the array form are replaced by the defaults 1-3, 50-100 and 10-20. In the
    // object form the values are passed on unchecked, even a single space or "x".
    const std::vector<Case> cases = {
        {R"(["","",""])", R"({"fragment":{"packets":"1-3","length":"50-100","interval":"10-20"}})"},
        {R"({"packets":" ","length":"100-200","interval":"x"})",
         R"({"fragment":{"packets":" ","length":"100-200","interval":"x"}})"},
    };
    for (const Case& c : cases) {
        const json config = assemble_ok(link_node("vless", kVless),
                                        (std::string(R"({"fragment":)") + c.fragment + "}").c_str());
        // The fragment outbound is added as the fourth, after "block", and takes effect only
        // because the proxy's socket options name it as their dialer.
        ASSERT_EQ(config["outbounds"].size(), 4u);
        EXPECT_EQ(
            config["outbounds"][3],
            json({{"tag", "fragment"}, {"protocol", "freedom"}, {"settings", json::parse(c.settings)}}));
        EXPECT_EQ(config["outbounds"][0]["streamSettings"]["sockopt"], json({{"dialerProxy", "fragment"}}));
    }

    // The expected stream holds nothing but the dialer, so the socket options must be added even
    // where the link brings no transport settings of its own.
    const char* fragment = R"({"fragment":["","",""]})";
    EXPECT_EQ(proxy_of("shadowsocks", "ss://YQ@127.0.0.1:8388", fragment)["streamSettings"],
              json::parse(R"({"sockopt":{"dialerProxy":"fragment"}})"));

    // A stored outbound's own socket options stay beside the dialer; a stream that is not an object is left.
    Node stored = link_node("vless", kVless);
    // A stored outbound is used in place of one built from the link: its protocol survives,
    // although the link is VLESS. The tag is forced to "proxy", `mark` is kept and the old
    // `dialerProxy` is overwritten.
    stored.outbound =
        R"({"protocol":"freedom","tag":"old","streamSettings":{"sockopt":{"mark":255,"dialerProxy":"x"}}})";
    EXPECT_EQ(
        assemble_ok(stored, fragment)["outbounds"][0],
        json::parse(
            R"({"protocol":"freedom","tag":"proxy","streamSettings":{"sockopt":{"mark":255,"dialerProxy":"fragment"}}})"));
    // A string cannot hold socket options, so "raw" stays and the proxy is not tied to the dialer,
    // yet the fragment outbound is still added. The stored `mux` gives way to the user's setting.
    stored.outbound = R"({"streamSettings":"raw","mux":{"enabled":false}})";
    const json config = assemble_ok(stored, R"({"fragment":["","",""],"mux":true})");
    EXPECT_EQ(
        config["outbounds"][0],
        json::parse(R"({"streamSettings":"raw","tag":"proxy","mux":{"enabled":true,"concurrency":8}})"));
    EXPECT_EQ(config["outbounds"].size(), 4u);
}

TEST(Assemble, RefinesCredentialsFromTheLink) {
    struct Case {
        const char* type;
        const char* link;
        const char* pointer;
        json value;
    };
    // Values are percent-decoded: "a%2Bb" becomes "a+b", and the stray byte FF after a valid euro
    // sign becomes U+FFFD instead of breaking the JSON. Without an encryption parameter the value
    // is "none". An empty packetEncoding is kept as an empty string.
    const std::vector<Case> cases = {
        {"vless", "vless://a%2Bb@127.0.0.1:443", "/settings/vnext/0/users/0/id", "a+b"},
        {"vless", "vless://%E2%82%AC%FF@127.0.0.1:443", "/settings/vnext/0/users/0/id", "\u20AC\uFFFD"},
        {"vless", "vless://id@127.0.0.1:443", "/settings/vnext/0/users/0/encryption", "none"},
        {"vless", "vless://id@127.0.0.1:443?encryption=mlkem768x25519plus",
         "/settings/vnext/0/users/0/encryption", "mlkem768x25519plus"},
        {"vless", "vless://id@127.0.0.1:443?flow=abc", "/settings/vnext/0/users/0/flow", "abc"},
        {"vless", "vless://id@127.0.0.1:443?packetEncoding=xudp", "/settings/packetEncoding", "xudp"},
        {"vless", "vless://id@127.0.0.1:443?packetEncoding=", "/settings/packetEncoding", ""},
        {"trojan", "trojan://p%2Fss@127.0.0.1:443", "/settings/servers/0/password", "p/ss"},
    };
    for (const Case& c : cases) {
        // at() throws when the path does not exist, so a member that was never written fails the
        // test instead of being compared as null.
        EXPECT_EQ(proxy_of(c.type, c.link).at(json::json_pointer(c.pointer)), c.value) << c.link;
    }
    // Unlike packetEncoding, an empty flow is dropped.
    EXPECT_FALSE(
        proxy_of("vless", "vless://id@127.0.0.1:443?flow=")["settings"]["vnext"][0]["users"][0].contains(
            "flow"));
    EXPECT_FALSE(proxy_of("vless", kVless)["settings"].contains("packetEncoding"));
}

TEST(Assemble, TlsExtras) {
    struct Case {
        const char* query;
        const char* tls;  // the whole tlsSettings object
    };
    // ALPN is split at commas with no trimming and no skipping: "a,,b," gives "a", "", "b", "",
    // and an empty value gives one empty string. If allowInsecure is present, it decides alone,
    // even when empty, and insecure is read only in its absence. "1" and "true" in any case turn
    // it on; "yes" or a leading space do not. An ech parameter is written even when empty.
    const std::vector<Case> cases = {
        {"", R"({"serverName":"127.0.0.1","fingerprint":"chrome"})"},
        {"&alpn=a,b", R"({"serverName":"127.0.0.1","fingerprint":"chrome","alpn":["a","b"]})"},
        {"&alpn=a,%20b", R"({"serverName":"127.0.0.1","fingerprint":"chrome","alpn":["a"," b"]})"},
        {"&alpn=a,,b,", R"({"serverName":"127.0.0.1","fingerprint":"chrome","alpn":["a","","b",""]})"},
        {"&alpn=", R"({"serverName":"127.0.0.1","fingerprint":"chrome","alpn":[""]})"},
        {"&allowInsecure=TRUE", R"({"serverName":"127.0.0.1","fingerprint":"chrome","allowInsecure":true})"},
        {"&allowInsecure=0&insecure=1",
         R"({"serverName":"127.0.0.1","fingerprint":"chrome","allowInsecure":false})"},
        {"&insecure=1", R"({"serverName":"127.0.0.1","fingerprint":"chrome","allowInsecure":true})"},
        {"&allowInsecure=yes", R"({"serverName":"127.0.0.1","fingerprint":"chrome","allowInsecure":false})"},
        {"&allowInsecure=&insecure=true",
         R"({"serverName":"127.0.0.1","fingerprint":"chrome","allowInsecure":false})"},
        {"&allowInsecure=%20true",
         R"({"serverName":"127.0.0.1","fingerprint":"chrome","allowInsecure":false})"},
        {"&ech=AEX%2B", R"({"serverName":"127.0.0.1","fingerprint":"chrome","echConfigList":"AEX+"})"},
        {"&ech=", R"({"serverName":"127.0.0.1","fingerprint":"chrome","echConfigList":""})"},
    };
    for (const Case& c : cases) {
        // VLESS and Trojan must give the same result. The whole object is compared, so an
        // unexpected extra member fails too.
        for (const char* type : {"vless", "trojan"}) {
            const std::string link = std::string(type) + "://id@127.0.0.1:443?security=tls" + c.query;
            EXPECT_EQ(proxy_of(type, link)["streamSettings"]["tlsSettings"], json::parse(c.tls)) << link;
        }
    }
    // REALITY: only the verification key is taken; the TLS extras do not apply.
    const json stream = proxy_of(
        "vless",
        "vless://id@127.0.0.1:443?security=reality&pqv=KEY&alpn=h2&allowInsecure=1&ech=E")["streamSettings"];
    // The stream is const and is read by member name, so the first check also depends on REALITY
    // settings having been built from this link.
    EXPECT_EQ(stream["realitySettings"]["mldsa65Verify"], "KEY");
    EXPECT_FALSE(stream.contains("tlsSettings"));
    EXPECT_FALSE(stream["realitySettings"].contains("alpn") ||
                 stream["realitySettings"].contains("allowInsecure"));
    // The other direction: a verification key on a plain TLS link must not bring REALITY settings
    // into being.
    EXPECT_FALSE(
        proxy_of("vless", "vless://id@127.0.0.1:443?security=tls&pqv=KEY")["streamSettings"].contains(
            "realitySettings"));
}

TEST(Assemble, TransportRefinement) {
    struct Case {
        const char* query;
        const char* member;
        const char* value;  // JSON of the member, or null for absent
    };
    // For gRPC, `multiMode` appears only if the link has a mode parameter, and is true only for
    // "multi"; an empty mode still writes false. For XHTTP, an empty extra is ignored, while an
    // object with whitespace around it is accepted. Transport names are matched with case, so
    // "GRPC" gets no gRPC settings.
    const std::vector<Case> cases = {
        {"?type=grpc&mode=gun", "grpcSettings", R"({"serviceName":"","multiMode":false})"},
        {"?type=grpc&mode=multi&serviceName=s&authority=a.test", "grpcSettings",
         R"({"serviceName":"s","multiMode":true,"authority":"a.test"})"},
        {"?type=grpc", "grpcSettings", R"({"serviceName":""})"},
        {"?type=grpc&mode=", "grpcSettings", R"({"serviceName":"","multiMode":false})"},
        {"?type=xhttp&extra=%7B%22x%22%3A%5B1%5D%7D&host=h.test", "xhttpSettings",
         R"({"host":"h.test","path":"/","mode":"auto","extra":{"x":[1]}})"},
        {"?type=xhttp&extra=", "xhttpSettings", R"({"host":"","path":"/","mode":"auto"})"},
        {"?type=xhttp&extra=%0A%20%7B%7D%09", "xhttpSettings",
         R"({"host":"","path":"/","mode":"auto","extra":{}})"},
        {"?type=splithttp&path=%2Fp&mode=stream-one", "xhttpSettings",
         R"({"host":"","path":"/p","mode":"stream-one"})"},
        {"?type=httpupgrade&host=h.test", "httpupgradeSettings", R"({"host":"h.test","path":"/"})"},
        {"?type=GRPC&mode=multi", "grpcSettings", nullptr},
    };
    for (const Case& c : cases) {
        const std::string link = std::string("vless://id@127.0.0.1:443") + c.query;
        const json stream = proxy_of("vless", link)["streamSettings"];
        if (c.value) {
            EXPECT_EQ(stream[c.member], json::parse(c.value)) << link;
        } else {
            EXPECT_FALSE(stream.contains(c.member)) << link;
        }
    }
    // "splithttp" shares the XHTTP settings member, but the network name from the link is kept and
    // not rewritten to "xhttp".
    EXPECT_EQ(proxy_of("vless", "vless://id@127.0.0.1:443?type=splithttp")["streamSettings"]["network"],
              "splithttp");
    EXPECT_EQ(
        proxy_of("trojan",
                 "trojan://p@127.0.0.1:443?type=xhttp&mode=packet-up")["streamSettings"]["xhttpSettings"],
        json::parse(R"({"host":"","path":"/","mode":"packet-up"})"));

    // Decoded, these are an array, a bare word, a JSON string, an unclosed brace, an object after
    // a byte order mark and an object followed by more text. One message covers both invalid JSON
    // and valid JSON of the wrong kind.
    for (const char* extra : {"%5B1%5D", "nope", "%22text%22", "%7B", "%EF%BB%BF%7B%7D", "%7B%7D%20x"}) {
        const auto out = assemble_xray_config(
            link_node("vless", std::string("vless://id@127.0.0.1:443?type=xhttp&extra=") + extra), 10808,
            10809, "127.0.0.1", 0, XrayOpts{});
        ASSERT_FALSE(out) << extra;
        EXPECT_EQ(out.error(), "XHTTP extra должен быть JSON-объектом");
    }
}

TEST(Assemble, ProviderRouting) {
    struct Case {
        const char* routing;
        const char* expected;  // with "P" standing for the private-network rule
    };
    const std::vector<Case> cases = {
        {R"({"rules":["text",{"outboundTag":"direct","ip":["192.0.2.0/24"]},{"type":"","x":1},null,[1]],"domainStrategy":"Whatever"})",
         R"({"domainStrategy":"Whatever","rules":["P",{"type":"field"},{"outboundTag":"direct","ip":["192.0.2.0/24"],"type":"field"},
            {"type":"","x":1},{"type":"field"},{"type":"field"}]})"},
        {R"({"domainStrategy":"","domainMatcher":"","balancers":[],"extra":1})",
         R"({"domainStrategy":"IPIfNonMatch","rules":["P"],"balancers":[]})"},
        {R"({"domainMatcher":"hybrid","balancers":[{"tag":"b"}],"rules":{}})",
         R"({"domainStrategy":"IPIfNonMatch","rules":["P"],"domainMatcher":"hybrid","balancers":[{"tag":"b"}]})"},
        {R"([{"type":"field"}])", R"({"domainStrategy":"IPIfNonMatch","rules":["P"]})"},
        {R"("text")", R"({"domainStrategy":"IPIfNonMatch","rules":["P"]})"},
        {R"({})", R"({"domainStrategy":"IPIfNonMatch","rules":["P"]})"},
    };
    for (const Case& c : cases) {
        Node n = link_node("vless", kVless);
        n.providerRouting = c.routing;
        json expected = json::parse(c.expected);
        // Index 0 holds the "P" placeholder in every expected text, so it can be swapped for the
        // real rule without searching.
        expected["rules"][0] = kPrivateRule;
        EXPECT_EQ(assemble_ok(n)["routing"], expected) << c.routing;
        // With the API on, the section must differ only by the API rule placed in front, ahead of
        // the private rule.
        expected["rules"].insert(expected["rules"].begin(), kApiRule);
        EXPECT_EQ(assemble_ok(n, "{}", 10085)["routing"], expected) << c.routing;
    }
    // Empty values count as no provider routing: the user's routing is built.
    for (const char* empty : {"null", "false", "0", R"("")", "{broken"}) {
        Node n = link_node("vless", kVless);
        n.providerRouting = empty;
        // The expected value comes from build_routing_section with the same options. This works
        // because assemble_ok leaves the API off here, so no API rule is put in front.
        EXPECT_EQ(assemble_ok(n, R"({"routing":{"globalProxy":false}})")["routing"],
                  build_routing_section(opts_from(R"({"routing":{"globalProxy":false}})")))
            << empty;
    }
}

TEST(Assemble, ProviderDnsAndObservatory) {
    struct Case {
        std::optional<std::string> dns;
        const char* opts;
        std::optional<json> expected;
    };
    // A provider value that counts as set is copied whole, even the plain string "text", and wins
    // over the user's remoteDns. A null value counts as unset and lets the user's server through.
    // If neither side gives anything, no "dns" member is written.
    const std::vector<Case> cases = {
        {R"("text")", "{}", json("text")},
        {R"({"servers":["localhost"]})", R"({"routing":{"remoteDns":"127.0.0.1"}})",
         json::parse(R"({"servers":["localhost"]})")},
        {"null", R"({"routing":{"remoteDns":"127.0.0.1"}})",
         json::parse(R"({"servers":["127.0.0.1"],"hosts":{}})")},
        {std::nullopt, "{}", std::nullopt},
        {"0", "{}", std::nullopt},
    };
    for (const Case& c : cases) {
        Node n = link_node("vless", kVless);
        n.providerDns = c.dns;
        const json config = assemble_ok(n, c.opts);
        // The optional keeps a missing member apart from one that is present but null.
        EXPECT_EQ(config.contains("dns") ? std::optional<json>(config["dns"]) : std::nullopt, c.expected)
            << c.dns.value_or("-");
    }

    struct Obs {
        const char* text;
        const char* members;  // the two members as they end up in the configuration
    };
    // The two members are judged separately, by rules like JavaScript truthiness: an empty object
    // is copied, while null, false and an empty string are not. Other members are ignored, and an
    // array or a plain true yields nothing.
    const std::vector<Obs> observatories = {
        {R"({"observatory":{},"burstObservatory":null})", R"({"observatory":{}})"},
        {R"({"observatory":{"subjectSelector":["proxy"]},"burstObservatory":{"pingConfig":{}},"other":1})",
         R"({"observatory":{"subjectSelector":["proxy"]},"burstObservatory":{"pingConfig":{}}})"},
        {R"({"observatory":false,"burstObservatory":""})", "{}"},
        {R"([{"observatory":{}}])", "{}"},
        {R"(true)", "{}"},
    };
    for (const Obs& o : observatories) {
        Node n = link_node("vless", kVless);
        n.providerObservatory = o.text;
        const json config = assemble_ok(n);
        json found = json::object();
        // Only these two keys are gathered, so the rest of the configuration cannot affect the
        // comparison.
        for (const char* key : {"observatory", "burstObservatory"}) {
            if (config.contains(key)) found[key] = config[key];
        }
        EXPECT_EQ(found, json::parse(o.members)) << o.text;
    }
}

TEST(Assemble, ProviderConfigChecks) {
    struct Case {
        const char* config;
        const char* error;  // nullptr: reaches the merge and succeeds
    };
    const char* missing = "В полном конфиге провайдера отсутствуют outbounds";
    // The outbounds must be a non-empty array, but its elements are not required to be objects: 5
    // and null both get through to the merge and assemble successfully.
    const std::vector<Case> cases = {
        {"[]", missing},
        {"{}", missing},
        {R"({"outbounds":{}})", missing},
        {R"({"outbounds":[]})", missing},
        {"null", missing},
        {R"({"outbounds":[5]})", nullptr},
        {R"({"outbounds":[null]})", nullptr},
    };
    for (const Case& c : cases) {
        // The link is empty and two of the cases still succeed, so a node with a full provider
        // configuration does not need a usable link.
        Node n = link_node("hysteria2", "");
        n.providerConfig = c.config;
        const auto out = assemble_xray_config(n, 10808, 10809, "127.0.0.1", 10085, XrayOpts{});
        if (c.error) {
            ASSERT_FALSE(out) << c.config;
            EXPECT_EQ(out.error(), c.error) << c.config;
        } else {
            EXPECT_TRUE(out) << c.config << ": " << (out ? "" : out.error());
        }
    }
    // In turn: cut off, followed by extra text, empty, holding a number too large for a double,
    // and starting with a byte order mark. Each must fail as damaged input, even where the
    // outbounds themselves could be read.
    for (const char* broken :
         {"{", R"({"outbounds":[1]} x)", "", R"({"outbounds":[1e400]})", "\xEF\xBB\xBF{\"outbounds\":[1]}"}) {
        Node n = link_node("vless", kVless);
        n.providerConfig = broken;
        const std::string error = assemble_error(n);
        EXPECT_TRUE(error.starts_with("Повреждён полный конфиг провайдера: ")) << error;
        // Some detail has to follow the prefix, and the JSON library's own "[json.exception" tag
        // must have been removed from it.
        EXPECT_GT(error.size(), std::string("Повреждён полный конфиг провайдера: ").size()) << error;
        EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
    }
    Node deep = link_node("vless", kVless);
    // Very deep nesting must end in an error instead of exhausting the stack. The text before the
    // brackets is 21 characters, so column 148 is the 127th bracket; with the outer object that
    // makes a depth of 128.
    deep.providerConfig = R"({"outbounds":[1],"x":)" + std::string(500000, '[');
    EXPECT_EQ(
        assemble_error(deep),
        "Повреждён полный конфиг провайдера: parse error at line 1, column 148: recursion limit exceeded");
    // Merge errors pass through unchanged.
    Node n = link_node("vless", kVless);
    // This text parses and has an outbound, so the failure comes from the later merge: the rule
    // names an inbound "x" that the assembled configuration does not support. The message must
    // therefore come without the "damaged configuration" prefix.
    n.providerConfig = R"({"outbounds":[{}],"routing":{"rules":[{"inboundTag":["x"]}]}})";
    EXPECT_EQ(
        assemble_error(n),
        "Правило ссылается на неподдерживаемый локальный inbound \"x\". Настройте SOCKS/HTTP вход профиля.");
}

}  // namespace
}  // namespace qv::config
