#include "config/share_link.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>

namespace qv::config {
namespace {

using json = nlohmann::json;

// Every row of the shared fixture: the node fields a link must give. The page's own link reader is held
// to the same file; a row's "page" object holds the page's values where JavaScript cannot read the link as
// the engine does, and is not read here.
TEST(ShareLink, FixtureRows) {
    std::ifstream in(std::string(QV_FIXTURES_DIR) + "/share_links.json");
    ASSERT_TRUE(in) << "missing fixture";
    const json rows = json::parse(in);
    ASSERT_GT(rows.size(), 20U);
    for (const auto& row : rows) {
        const std::string link = row.at("link").get<std::string>();
        const Node n = parse_share_link(link, "id-7");
        EXPECT_EQ(n.id, "id-7") << link;
        EXPECT_EQ(n.rawLink, link);
        EXPECT_EQ(n.name, row.at("name").get<std::string>()) << link;
        EXPECT_EQ(n.address, row.at("address").get<std::string>()) << link;
        EXPECT_EQ(n.port, row.at("port").get<int>()) << link;
        EXPECT_EQ(n.type, row.at("type").get<std::string>()) << link;
        const json& t = row.at("transport");
        if (t.is_null()) {
            EXPECT_FALSE(n.transport.has_value()) << link << ": " << n.transport.value_or("");
        } else {
            EXPECT_EQ(n.transport, t.get<std::string>()) << link;
        }
        if (n.type == "unknown") {
            EXPECT_EQ(n, unsupported_link_node("id-7", link)) << link;
        }
        if (n.type != "tavrinoxel") {
            EXPECT_FALSE(n.tavrin.has_value()) << link;
        }
        EXPECT_FALSE(n.outbound || n.providerConfig || n.providerDns || n.providerRouting ||
                     n.providerObservatory);
    }
}

TEST(ShareLink, TransportLabels) {
    struct Case {
        std::optional<std::string> net, sec;
        const char* label;
    };
    const Case cases[] = {
        {"ws", "reality", "WS"},
        {"websocket", std::nullopt, "WS"},
        {"WebSocket", "tls", "WS"},
        {"h2", std::nullopt, "HTTP/2"},
        {"h2c", "tls", "HTTP/2"},
        {"HTTP", "", "HTTP/2"},
        {"kcp", "", "mKCP"},
        {"mKCP", "tls", "mKCP"},
        {"GRPC", "none", "gRPC"},
        {"xhttp", "", "XHTTP"},
        {"SplitHTTP", "", "XHTTP"},
        {"tcp", "tls", "TLS"},
        {std::nullopt, "XTLS", "TLS"},
        {std::nullopt, "REALITY", "Reality"},
        {std::nullopt, std::nullopt, "TCP"},
        {"", "", "TCP"},
        {"quic", "none", "TCP"},
        {"raw", "reality", "Reality"},
        {" ws", "tls", "TLS"},
        {"tcp", " tls", "TCP"},
        // Full Unicode lower-casing: the Kelvin sign lower-cases to "k".
        {"\xE2\x84\xAA"
         "cp",
         "", "mKCP"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transport_label(c.net, c.sec), c.label)
            << c.net.value_or("<none>") << "/" << c.sec.value_or("<none>");
    }
}

TEST(ShareLink, EngineParameters) {
    struct Case {
        const char* link;
        TavrinoxelParams want;
    };
    const Case cases[] = {
        {"tavrinoxel://tok@127.0.0.1?cc=CUBIC&brutal_bps=100",
         {"tok", "127.0.0.1", "cubic", 256, std::nullopt}},
        {"tavrinoxel://tok@127.0.0.1?brutal_bps=100", {"tok", "127.0.0.1", "brutal", 256, 100}},
        {"tavrinoxel://tok@127.0.0.1?cc=&brutal_bps=%2B18446744073709551615",
         {"tok", "127.0.0.1", "brutal", 256, std::numeric_limits<std::uint64_t>::max()}},
        {"tavrinoxel://tok@127.0.0.1?brutal_bps=18446744073709551616",
         {"tok", "127.0.0.1", "brutal", 256, std::nullopt}},
        {"tavrinoxel://tok@127.0.0.1?cc=bbr&brutal_bps=0", {"tok", "127.0.0.1", "brutal", 256, std::nullopt}},
        {"tavrinoxel://tok@127.0.0.1?max_streams=0", {"tok", "127.0.0.1", "brutal", 256, std::nullopt}},
        {"tavrinoxel://tok@127.0.0.1?max_streams=&streams=8",
         {"tok", "127.0.0.1", "brutal", 256, std::nullopt}},
        {"tavrinoxel://tok@127.0.0.1?streams=8", {"tok", "127.0.0.1", "brutal", 8, std::nullopt}},
        {"tavrinoxel://tok@127.0.0.1?max_streams=%2B12", {"tok", "127.0.0.1", "brutal", 12, std::nullopt}},
        {"tavrinoxel://tok@127.0.0.1?max_streams=12abc", {"tok", "127.0.0.1", "brutal", 256, std::nullopt}},
        {"tavrinoxel://tok@127.0.0.1?max_streams=-1", {"tok", "127.0.0.1", "brutal", 256, std::nullopt}},
        {"tavrinoxel://tok@127.0.0.1?max_streams=4294967295",
         {"tok", "127.0.0.1", "brutal", 4294967295U, std::nullopt}},
        {"tavrinoxel://tok@127.0.0.1?max_streams=4294967296",
         {"tok", "127.0.0.1", "brutal", 256, std::nullopt}},
        {"tavrinoxel://tok@127.0.0.1?sni=", {"tok", "", "brutal", 256, std::nullopt}},
        {"tavrinoxel://tok@Server.Test?sni=Other.Test", {"tok", "Other.Test", "brutal", 256, std::nullopt}},
        {"tavrinoxel://t%C3%B6k%20a:pass@127.0.0.1",
         {"t\xC3\xB6k a", "127.0.0.1", "brutal", 256, std::nullopt}},
        {"tavrinoxel://a=b@127.0.0.1", {"a=b", "127.0.0.1", "brutal", 256, std::nullopt}},
        {"tavrinoxel://127.0.0.1:8443", {"", "127.0.0.1", "brutal", 256, std::nullopt}},
    };
    for (const auto& c : cases) {
        const Node n = parse_share_link(c.link, "");
        ASSERT_TRUE(n.tavrin.has_value()) << c.link;
        EXPECT_EQ(*n.tavrin, c.want) << c.link << " -> " << n.tavrin->token << "|" << n.tavrin->sni << "|"
                                     << n.tavrin->cc << "|" << n.tavrin->max_streams << "|"
                                     << n.tavrin->brutal_bps.value_or(0);
    }
}

TEST(ShareLink, UrlReading) {
    // parse_share_link refuses the cased prefix; the builders' reading takes it.
    const std::string cased = "VLESS://id@Example.COM:443?type=ws#n";
    EXPECT_EQ(parse_share_link(cased, "x").type, "unknown");
    auto url = share_link_url(cased);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->host, "example.com");
    EXPECT_EQ(url->port, 443);
    EXPECT_EQ(url->username, "id");

    url = share_link_url("TroJan://a=b:c@127.0.0.1:80");
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->username, "a%3Db");
    EXPECT_EQ(url->port, 80);  // the server's port, not http's default

    url = share_link_url("ss://m@[::ffff:127.0.0.1]:");
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->host, "[::ffff:7f00:1]");
    EXPECT_FALSE(url->port.has_value());

    // Links without one of the three prefixes are read whole (a "hy2://" link has "hy2" as its host).
    url = share_link_url("hy2://pw@127.0.0.1:9000");
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->host, "hy2");

    struct Failure {
        const char* link;
        const char* error;
    };
    const Failure failures[] = {
        {"vless://id@127.0.0.1:70000", "invalid port number"},
        {"vless://id@127.0.0.1:65536", "invalid port number"},
        {"vless://id@127.0.0.1:4a3", "invalid port number"},
        {"vless://id@:443", "empty host"},
        {"trojan://", "empty host"},
        {"", "empty host"},
        {"vless://id@[::1", "invalid IPv6 address"},
        {"vless://id@a<b", "invalid domain character"},
        {"vless://id@1.2.3.256", "invalid IPv4 address"},
        {"vless://id@xn--a", "invalid international domain name"},
    };
    for (const auto& f : failures) {
        const auto r = share_link_url(f.link);
        ASSERT_FALSE(r.has_value()) << f.link;
        EXPECT_EQ(r.error(), f.error) << f.link;
    }
}

TEST(ShareLink, QueryParameters) {
    const auto url =
        share_link_url("vless://id@127.0.0.1:443?type=ws&a=x+y&b=x%2By&&c&type=grpc&%74ype=h2&=v&fp=#f");
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(link_query_param(*url, "type"), "ws");
    EXPECT_EQ(link_query_param(*url, "a"), "x y");
    EXPECT_EQ(link_query_param(*url, "b"), "x+y");
    EXPECT_EQ(link_query_param(*url, "c"), "");
    EXPECT_EQ(link_query_param(*url, "TYPE"), std::nullopt);
    EXPECT_EQ(link_query_param(*url, "f"), std::nullopt);  // the fragment is not query

    const QueryMap q = link_query_map(*url);
    EXPECT_EQ(q, (QueryMap{{"type", "h2"}, {"a", "x y"}, {"b", "x+y"}, {"c", ""}, {"", "v"}, {"fp", ""}}));
    EXPECT_EQ(query_param_or(q, "fp", "chrome"), "chrome");
    EXPECT_EQ(query_param_or(q, "missing", "d"), "d");
    EXPECT_EQ(query_param_or(q, "a", "d"), "x y");

    const auto bare = share_link_url("vless://id@127.0.0.1");
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(link_query_map(*bare).empty());
    EXPECT_EQ(link_query_param(*bare, ""), std::nullopt);

    const QueryMap both{{"insecure", "1"}};
    EXPECT_EQ(insecure_param_fallback(std::string(), both), "");
    EXPECT_EQ(insecure_param_fallback(std::string("0"), both), "0");
    EXPECT_EQ(insecure_param_fallback(std::nullopt, both), "1");
    EXPECT_EQ(insecure_param_fallback(std::nullopt, QueryMap{}), std::nullopt);
}

TEST(ShareLink, VmessPayload) {
    auto v = decode_vmess_payload("vmess://eyJhIjoxfQ");  // {"a":1}, URL-safe, no padding
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(*v, json::parse(R"({"a":1})"));

    v = decode_vmess_payload("vmess://eyJhIjo\nvmess://xfQ==");
    EXPECT_FALSE(v.has_value());
    v = decode_vmess_payload("vmess://eyJhIjovmess://xfQ==");  // every occurrence is removed
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(*v, json::parse(R"({"a":1})"));

    v = decode_vmess_payload("vmess://IFsxXQkNCg");  // " [1]\t\r\n": surrounding white space, not an object
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(*v, json::parse("[1]"));

    v = decode_vmess_payload("vmess://eyJhIjo");  // {"a":
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().find("line 1, column 6"), std::string::npos) << v.error();

    v = decode_vmess_payload("vmess://77u/e30=");  // a byte order mark before {}
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().find("line 1, column 1"), std::string::npos) << v.error();
    EXPECT_EQ(parse_share_link("vmess://77u/e30=", "").type, "unknown");

    v = decode_vmess_payload("vmess://eyJhIjoxfQ==\n");
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), "Invalid padding");
    v = decode_vmess_payload("vmess://eyJhIjoxfQ\n");
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), "Invalid symbol 10, offset 10");
}

TEST(ShareLink, LenientIntegers) {
    struct Case {
        const char* in;
        std::optional<std::int64_t> out;
    };
    const Case cases[] = {
        {"  42abc", 42},
        {"+7", 7},
        {"-7", -7},
        {"00012", 12},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775807", -std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"\xE3\x80\x80"
         "5",
         5},                          // ideographic space
        {"\xC2\x85\t\n\v\f\r 6", 6},  // NEL and ASCII white space
        {"\xE2\x80\x8B"
         "5",
         std::nullopt},  // zero-width space is not White_Space
        {"\xC2\xA0-3 ", -3},
        {"5 6", 5},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+ 7", std::nullopt},
        {"--7", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\xEF\xBC\x95", std::nullopt},  // a full-width digit is not an ASCII digit
    };
    for (const auto& c : cases) EXPECT_EQ(parse_int_lenient(c.in), c.out) << c.in;
}

TEST(ShareLink, JsonReaders) {
    struct Case {
        const char* value;
        std::int64_t out;
    };
    const Case cases[] = {
        {"2", 2},
        {"\"2\"", 2},
        {"-3", -3},
        {"\"-3\"", -3},
        {"2.9", 2},
        {"-2.9", -2},
        {"-0.0", 0},
        {"true", 0},
        {"null", 0},
        {"[1]", 0},
        {"{}", 0},
        {"\"\"", 0},
        {"\"x\"", 0},
        {"\" 12px\"", 12},
        {"18446744073709551615", std::numeric_limits<std::int64_t>::max()},
        {"1e30", std::numeric_limits<std::int64_t>::max()},
        {"-1e30", std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        const json v = json::parse(c.value);
        EXPECT_EQ(json_to_i64(&v), c.out) << c.value;
    }
    EXPECT_EQ(json_to_i64(nullptr), 0);

    const json space = " ", empty = "", number = 5, text = "ws";
    EXPECT_EQ(json_str_or(&space, "d"), " ");
    EXPECT_EQ(json_str_or(&text, "d"), "ws");
    EXPECT_EQ(json_str_or(&empty, "d"), "d");
    EXPECT_EQ(json_str_or(&number, "d"), "d");
    EXPECT_EQ(json_str_or(nullptr, "d"), "d");
}

}  // namespace
}  // namespace qv::config
