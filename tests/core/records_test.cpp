/*
 * Turns JSON values into option records and checks either the resulting record or the exact error
 * text. Most tests run a table of inputs through one reader: the JSON text is parsed, the reader
 * returns a value or an error string, and the record is compared with one built by hand.
 * XrayOpts{} and routing_config_default() serve as baselines, so a field that is left out is
 * checked along with those that are given. The wording tested for describe_json_value has the same
 * form as the value part of the "invalid type" errors. The tests share no state and can run in any
 * order.
 */
#include "config/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::config {
namespace {

using json = nlohmann::json;

// Id and raw link come from the arguments, while name, type and port are fixed.
TEST(Records, UnsupportedLinkNode) {
    const Node n = unsupported_link_node("a", "");
    EXPECT_EQ(n.id, "a");
    EXPECT_EQ(n.name, "Unsupported Link");
    EXPECT_EQ(n.type, "unknown");
    EXPECT_EQ(n.address, "");
    EXPECT_EQ(n.port, 0);
    EXPECT_EQ(n.rawLink, "");
    // Joined with || so that one set member is enough to fail the check.
    EXPECT_FALSE(n.transport || n.tavrin || n.outbound || n.providerDns || n.providerRouting ||
                 n.providerObservatory || n.providerConfig);
    EXPECT_EQ(unsupported_link_node("x", "foo://bar").rawLink, "foo://bar");
}

// ArrayForm and ObjectForm build their expected routing records from this same function, so a
// changed default must be reflected here first.
TEST(Records, RoutingDefaults) {
    const RoutingConfig r = routing_config_default();
    EXPECT_TRUE(r.globalProxy);
    EXPECT_EQ(r.domainStrategy, "IPIfNonMatch");
    EXPECT_EQ(r.routeOrder, "block-proxy-direct");
    EXPECT_TRUE(r.directSites.empty() && r.directIp.empty() && r.proxySites.empty() && r.proxyIp.empty() &&
                r.blockSites.empty() && r.blockIp.empty() && r.dnsHosts.empty());
    // These four are absent, which is a different state from holding a text.
    EXPECT_FALSE(r.geoipUrl || r.geositeUrl || r.remoteDns || r.domesticDns);
}

// Options that fail, with the exact text; the reading order decides which violation is reported.
TEST(Records, OptionErrors) {
    struct Case {
        const char* opts;
        const char* error;
    };
    // An object is read in sorted key order, because nlohmann::json sorts keys while parsing. In
    // {"mux": 1, "ipPref": 2} the error is therefore about the 2, and in the serverIp/resolved
    // case about the 3. Missing Fragment fields are reported in the order packets, length,
    // interval. Arrays are limited to 7 elements for the options and 14 for routing, and Fragment
    // needs exactly 3.
    const Case cases[] = {
        {"null", "invalid type: null, expected struct XrayOpts"},
        {"5", "invalid type: integer `5`, expected struct XrayOpts"},
        {"-5", "invalid type: integer `-5`, expected struct XrayOpts"},
        {"18446744073709551615", "invalid type: integer `18446744073709551615`, expected struct XrayOpts"},
        {"1.5", "invalid type: floating point `1.5`, expected struct XrayOpts"},
        {"2.0", "invalid type: floating point `2.0`, expected struct XrayOpts"},
        {"true", "invalid type: boolean `true`, expected struct XrayOpts"},
        {R"("a\"b\\c\n\u0001")", R"(invalid type: string "a\"b\\c\n\u{1}", expected struct XrayOpts)"},
        {R"({"routing": {"globalProxy": null}})", "invalid type: null, expected a boolean"},
        {R"({"routing": {"directSites": null}})", "invalid type: null, expected a sequence"},
        {R"({"routing": {"directSites": ["a", 1]}})", "invalid type: integer `1`, expected a string"},
        {R"({"routing": {"domainStrategy": null}})", "invalid type: null, expected a string"},
        {R"({"routing": {"dnsHosts": []}})", "invalid type: sequence, expected a map"},
        {R"({"routing": {"dnsHosts": {"a": false}}})", "invalid type: boolean `false`, expected a string"},
        {R"({"routing": "x"})", R"(invalid type: string "x", expected struct RoutingConfig)"},
        {R"({"routing": 0})", "invalid type: integer `0`, expected struct RoutingConfig"},
        {R"({"mux": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"mux": "true"})", R"(invalid type: string "true", expected a boolean)"},
        {R"({"resolved": {"a": 1}})", "invalid type: integer `1`, expected a string"},
        {R"({"deadDns": {}})", "invalid type: map, expected a sequence"},
        {R"({"mux": 1, "ipPref": 2})", "invalid type: integer `2`, expected a string"},
        {R"({"serverIp": [], "resolved": 3})", "invalid type: integer `3`, expected a map"},
        {R"({"fragment": true})", "invalid type: boolean `true`, expected struct Fragment"},
        {R"({"fragment": {"packets": "1-3", "length": "50-100"}})", "missing field `interval`"},
        {R"({"fragment": {}})", "missing field `packets`"},
        {R"({"fragment": {"packets": "1-3", "interval": "1"}})", "missing field `length`"},
        {R"({"fragment": {"packets": 1}})", "invalid type: integer `1`, expected a string"},
        {R"({"fragment": ["1-3", "50-100"]})", "invalid length 2, expected struct Fragment with 3 elements"},
        {R"({"fragment": []})", "invalid length 0, expected struct Fragment with 3 elements"},
        {R"({"fragment": ["1-3", 5]})", "invalid type: integer `5`, expected a string"},
        {R"({"fragment": ["a", "b", "c", "d"]})", "invalid length 4, expected fewer elements in array"},
        {R"(["ipv4", null, null, true, null, null, null, 1])",
         "invalid length 8, expected fewer elements in array"},
        // A bad member inside an over-long array is reported before the length.
        {R"(["ipv4", null, null, 5, null, null, null, 1])", "invalid type: integer `5`, expected a boolean"},
        {R"([null, [true, "a", "b", [], [], [], [], [], [], null, null, null, null, {}, 1]])",
         "invalid length 15, expected fewer elements in array"},
        {R"([null, [1]])", "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        const auto r = deserialize_xray_opts(json::parse(c.opts));
        // Stops the test if the input was accepted, since error() may be read only when there is
        // no value.
        ASSERT_FALSE(r.has_value()) << c.opts;
        EXPECT_EQ(r.error(), c.error) << c.opts;
    }
}

// Unknown keys are skipped whatever they hold, and names are case-sensitive: "Mux": 5 passes here,
// while a number under "mux" is an error. Null inside the object leaves a field at its default,
// although null in place of the whole object is rejected.
TEST(Records, EmptyOptionForms) {
    for (const char* text : {"{}", "[]", R"({"foo": {"bar": [1, 2]}, "Mux": 5})",
                             R"({"ipPref": null, "routing": null, "fragment": null, "mux": null,
                                 "serverIp": null, "deadDns": null, "resolved": null})"}) {
        const auto r = deserialize_xray_opts(json::parse(text));
        // The message is evaluated only when the assertion fails, so error() isn't called on a
        // successful result.
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
        EXPECT_EQ(*r, XrayOpts{}) << text;
    }
}

// In array form the position selects the field: ipPref, routing, fragment, mux, serverIp, deadDns,
// resolved. Null holds a place without setting anything, so the fourth element here reaches mux,
// and the three positions after it may be left off.
TEST(Records, ArrayForm) {
    auto r = deserialize_xray_opts(json::parse(R"(["ipv4", null, null, true])"));
    ASSERT_TRUE(r.has_value()) << r.error();
    XrayOpts want;
    want.ipPref = "ipv4";
    want.mux = true;
    EXPECT_EQ(*r, want);

    // The nested routing array is positional too: "ads" is its eighth element and lands in
    // blockSites, "g1" is the tenth and lands in geoipUrl, and the host map is the fourteenth.
    // Moving a field in the reader's order would shift the values after it.
    r = deserialize_xray_opts(json::parse(
        R"([null, [false, "AsIs", "proxy-direct-block", ["d"], ["1.1.1.1"], [], [], ["ads"], [],
                   "g1", null, "1.1.1.1", null, {"h": "127.0.0.1"}],
            ["1", "2", "3"], false, "127.0.0.2", ["8.8.8.8"], {"a": "b"}])"));
    ASSERT_TRUE(r.has_value()) << r.error();
    // Must hold before the lines below dereference routing.
    ASSERT_TRUE(r->routing.has_value());
    EXPECT_FALSE(r->routing->globalProxy);
    EXPECT_EQ(r->routing->domainStrategy, "AsIs");
    EXPECT_EQ(r->routing->routeOrder, "proxy-direct-block");
    EXPECT_EQ(r->routing->directSites, std::vector<std::string>{"d"});
    EXPECT_EQ(r->routing->directIp, std::vector<std::string>{"1.1.1.1"});
    EXPECT_EQ(r->routing->blockSites, std::vector<std::string>{"ads"});
    // An empty optional is unequal to any text, so this also proves that the value is present.
    EXPECT_EQ(r->routing->geoipUrl, "g1");
    EXPECT_FALSE(r->routing->geositeUrl);
    EXPECT_EQ(r->routing->remoteDns, "1.1.1.1");
    EXPECT_EQ(r->routing->dnsHosts, (std::map<std::string, std::string>{{"h", "127.0.0.1"}}));
    EXPECT_EQ(r->fragment, (Fragment{"1", "2", "3"}));
    EXPECT_EQ(r->mux, false);
    EXPECT_EQ(r->serverIp, "127.0.0.2");
    EXPECT_EQ(r->deadDns, std::vector<std::string>{"8.8.8.8"});
    EXPECT_EQ(r->resolved, (std::map<std::string, std::string>{{"a", "b"}}));

    // A short routing array keeps the defaults for the rest.
    r = deserialize_xray_opts(json::parse(R"([null, [false]])"));
    ASSERT_TRUE(r.has_value()) << r.error();
    // Only the first of the 14 routing positions is given, so a single field differs from the
    // default record.
    RoutingConfig rc = routing_config_default();
    rc.globalProxy = false;
    EXPECT_EQ(r->routing, rc);
}

// An empty routing object yields a present record full of defaults, whereas null leaves routing
// absent.
TEST(Records, ObjectForm) {
    auto r = deserialize_xray_opts(json::parse(R"({"routing": {}})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->routing, routing_config_default());

    r = deserialize_xray_opts(json::parse(
        R"({"routing": {"directSites": ["b", "a", "", "b", " c "], "remoteDns": null, "routeOrder": "x",
                        "dnsHosts": {}}, "fragment": {"packets": "", "length": "", "interval": ""},
            "mux": false, "ipPref": "ipv6", "other": null})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    // Lists are kept as given: order, duplicates, empty and untrimmed entries.
    EXPECT_EQ(r->routing->directSites, (std::vector<std::string>{"b", "a", "", "b", " c "}));
    // Null is accepted for this optional field, but is an error for globalProxy, domainStrategy
    // and the lists.
    EXPECT_FALSE(r->routing->remoteDns);
    // The reader doesn't check the route order against known names; an unknown word is stored as
    // it is.
    EXPECT_EQ(r->routing->routeOrder, "x");
    EXPECT_EQ(r->fragment, (Fragment{"", "", ""}));
    EXPECT_EQ(r->mux, false);
    EXPECT_EQ(r->ipPref, "ipv6");
}

// The result has two layers: the outer one tells success from error, the inner one tells whether a
// fragment was given. Null is a success without a fragment.
TEST(Records, FragmentReader) {
    auto f = deserialize_fragment(json(nullptr));
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(f->has_value());
    // The keys are in reverse order to show that they are matched by name, not by position.
    f = deserialize_fragment(
        json::parse(R"({"interval": "10-20", "length": "50-100", "packets": "tlshello"})"));
    ASSERT_TRUE(f.has_value()) << f.error();
    // The first star unwraps the result, the second the optional inside it.
    EXPECT_EQ(**f, (Fragment{"tlshello", "50-100", "10-20"}));
}

TEST(Records, ValueDescriptions) {
    struct Case {
        json value;
        const char* text;
    };
    const Case cases[] = {
        {json(nullptr), "null"},
        {json(false), "boolean `false`"},
        {json::parse("-9223372036854775808"), "integer `-9223372036854775808`"},
        {json::parse("1e2"), "floating point `100.0`"},
        {json::parse("-0.5"), "floating point `-0.5`"},
        {json::parse("0.1"), "floating point `0.1`"},
        {json::parse("1e21"), "floating point `1000000000000000000000.0`"},
        {json::parse("2.5e-7"), "floating point `0.00000025`"},
        {json::parse("[]"), "sequence"},
        {json::parse("{}"), "map"},
        {json("\x7f\t\xc2\x85\xc3\xa9"), "string \"\\u{7f}\\t\\u{85}\xc3\xa9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_json_value(c.value), c.text) << c.value.dump();
}

// Absent input, malformed text and values such as null, false and zero in any spelling all give no
// value, so callers can't tell these cases apart.
TEST(Records, ParseJsonField) {
    EXPECT_FALSE(parse_json_field(std::nullopt));
    // Text after a complete value, as in "{} x", invalidates the whole input. The last entry
    // starts with a UTF-8 byte order mark, which nlohmann's own parser would skip, so relying on
    // that parser alone would fail this case.
    for (const char* absent : {"null", "false", "0", "0.0", "-0.0", "-0", "\"\"", "", "not json", "{} x", "{",
                               " 0e5 ", "\xEF\xBB\xBF{}"}) {
        EXPECT_FALSE(parse_json_field(std::string(absent))) << absent;
    }
    struct Case {
        const char* text;
        json value;
    };
    // Empty arrays and objects count as present, unlike zero or false. Whitespace around the value
    // is ignored.
    const Case present[] = {
        {"[]", json::array()},
        {"{}", json::object()},
        {"true", json(true)},
        {"1", json(1)},
        {" \"x\" ", json("x")},
        {"-0.1", json(-0.1)},
        {"\n{\"a\":null}\t", json::parse(R"({"a":null})")},
    };
    for (const auto& c : present) {
        const auto v = parse_json_field(std::string(c.text));
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(*v, c.value) << c.text;
    }
}

}  // namespace
}  // namespace qv::config
