#include "config/provider_merge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>

#include "engine_support.hpp"

namespace qv::config {
namespace {

using json = nlohmann::json;
using testing::opts_from;

const json kSniffing =
    json::parse(R"({"enabled":true,"destOverride":["http","tls","quic","fakedns"],"routeOnly":true})");
const json kApiRule = json::parse(R"({"type":"field","inboundTag":["api"],"outboundTag":"api"})");
const char* kLists =
    R"({"routing":{"proxySites":["p.test"],"directIp":["198.51.100.0/24"],"blockSites":["ads.test"]}})";

json merge_ok(const char* provider, const char* opts = "{}", std::uint16_t socks = 10808,
              std::uint16_t http = 10809, std::uint16_t api = 0, const char* listen = "127.0.0.1") {
    auto merged = merge_provider_config(json::parse(provider), socks, http, listen, api, opts_from(opts));
    EXPECT_TRUE(merged) << provider << ": " << (merged ? "" : merged.error());
    return merged ? *merged : json();
}

std::vector<json> tags_of(const json& list) {
    std::vector<json> tags;
    for (const json& item : list) tags.push_back(item.value("tag", json()));
    return tags;
}

TEST(ProviderMerge, Errors) {
    struct Case {
        const char* provider;
        const char* opts;
        std::uint16_t http;
        const char* error;
    };
    const char* need_tag = "Для роутинга из заголовка нужен tag основного outbound";
    const std::vector<Case> cases = {
        {"[]", "{}", 10809, "провайдерский конфиг не объект"},
        {R"("config")", "{}", 10809, "провайдерский конфиг не объект"},
        {R"({"outbounds":{}})", kLists, 10809, "Нет outbounds"},
        {R"({})", kLists, 10809, "Нет outbounds"},
        {R"({"outbounds":[]})", kLists, 10809, need_tag},
        {R"({"outbounds":["main"]})", kLists, 10809, need_tag},
        {R"({"outbounds":[{"protocol":"vless"}]})", kLists, 10809, need_tag},
        {R"({"outbounds":[{"tag":7}]})", kLists, 10809, need_tag},
        // The reserved tag is taken and no freedom outbound exists: the direct role fails first.
        {R"({"outbounds":[{"tag":"m"},{"tag":"quorvatide-header-direct","protocol":"vmess"}]})", kLists,
         10809, "Тег quorvatide-header-direct уже используется"},
        {R"({"outbounds":[{"tag":"m"},{"tag":"d","protocol":"freedom"},{"tag":"quorvatide-header-block"}]})",
         kLists, 10809, "Тег quorvatide-header-block уже используется"},
        // Rules may only name the local inbounds; the message shows the value as JSON.
        {R"({"outbounds":[{"tag":"m"}],"inbounds":[{"tag":"api","protocol":"dokodemo-door"}],
            "routing":{"rules":[{"inboundTag":["socks","api"],"outboundTag":"m"}]}})",
         "{}", 10809,
         "Правило ссылается на неподдерживаемый локальный inbound \"api\". Настройте SOCKS/HTTP вход "
         "профиля."},
        {R"({"outbounds":[{}],"routing":{"rules":[{"inboundTag":[5]}]}})", "{}", 10809,
         "Правило ссылается на неподдерживаемый локальный inbound 5. Настройте SOCKS/HTTP вход профиля."},
        // Without a separate HTTP port there is no HTTP inbound to name.
        {R"({"outbounds":[{}],"routing":{"rules":[{"inboundTag":["http"]}]}})", "{}", 10808,
         "Правило ссылается на неподдерживаемый локальный inbound \"http\". Настройте SOCKS/HTTP вход "
         "профиля."},
        {R"({"outbounds":[{}],"routing":{"rules":[{"inboundTag":["http"]}]}})", "{}", 0,
         "Правило ссылается на неподдерживаемый локальный inbound \"http\". Настройте SOCKS/HTTP вход "
         "профиля."},
    };
    for (const Case& c : cases) {
        const auto merged = merge_provider_config(json::parse(c.provider), 10808, c.http, "127.0.0.1", 10085,
                                                  opts_from(c.opts));
        ASSERT_FALSE(merged) << c.provider;
        EXPECT_EQ(merged.error(), c.error) << c.provider;
    }
}

TEST(ProviderMerge, HeaderRoutingMapsRolesToProviderTags) {
    struct Case {
        const char* outbounds;
        const char* proxy;
        const char* direct;
        const char* block;
        std::vector<json> tags_after;
    };
    const std::vector<Case> cases = {
        {R"([{"tag":"A","protocol":"vless"},{"tag":"B","protocol":"freedom"}])",
         "A",
         "B",
         "quorvatide-header-block",
         {"A", "B", "quorvatide-header-block"}},
        // Only the first freedom outbound is looked at; without a string tag a new one is added.
        {R"([{"tag":"A"},{"protocol":"freedom"},{"tag":"F","protocol":"freedom"},{"tag":"X","protocol":"blackhole"}])",
         "A",
         "quorvatide-header-direct",
         "X",
         {"A", json(), "F", "X", "quorvatide-header-direct"}},
        {R"([{"tag":""}])",
         "",
         "quorvatide-header-direct",
         "quorvatide-header-block",
         {"", "quorvatide-header-direct", "quorvatide-header-block"}},
    };
    for (const Case& c : cases) {
        const json merged = merge_ok((std::string(R"({"outbounds":)") + c.outbounds + "}").c_str(), kLists);
        EXPECT_EQ(tags_of(merged["outbounds"]), c.tags_after) << c.outbounds;
        const json& rules = merged["routing"]["rules"];
        ASSERT_EQ(rules.size(), 5u) << c.outbounds;
        EXPECT_EQ(rules[0]["outboundTag"], c.direct);  // private networks
        EXPECT_EQ(rules[1], json({{"type", "field"}, {"outboundTag", c.block}, {"domain", {"ads.test"}}}));
        EXPECT_EQ(rules[2]["outboundTag"], c.proxy);
        EXPECT_EQ(rules[3]["outboundTag"], c.direct);
        EXPECT_EQ(rules[4], json({{"type", "field"}, {"outboundTag", c.proxy}, {"network", "tcp,udp"}}));
        EXPECT_EQ(merged["routing"]["domainStrategy"], "IPIfNonMatch");
    }
    // Added outbounds are plain freedom / blackhole outbounds.
    const json merged = merge_ok(R"({"outbounds":[{"tag":"A"}]})", kLists);
    EXPECT_EQ(merged["outbounds"][1],
              json::parse(R"({"tag":"quorvatide-header-direct","protocol":"freedom","settings":{}})"));
    EXPECT_EQ(merged["outbounds"][2],
              json::parse(R"({"tag":"quorvatide-header-block","protocol":"blackhole","settings":{}})"));
}

TEST(ProviderMerge, WhenHeaderRoutingRuns) {
    struct Case {
        const char* provider;
        const char* opts;
        bool routed;
    };
    const std::vector<Case> cases = {
        {R"({"outbounds":[{"tag":"A"}]})", "{}", false},
        {R"({"outbounds":[{"tag":"A"}]})", R"({"routing":{}})", false},
        {R"({"outbounds":[{"tag":"A"}]})", R"({"routing":{"globalProxy":false}})", true},
        {R"({"outbounds":[{"tag":"A"}]})", R"({"routing":{"blockIp":["192.0.2.1"]}})", true},
        // A provider routing section, even null, wins over the lists.
        {R"({"outbounds":[{"tag":"A"}],"routing":null})", kLists, false},
        {R"({"outbounds":[{"tag":"A"}],"routing":{"rules":[]}})", kLists, false},
    };
    for (const Case& c : cases) {
        const json merged = merge_ok(c.provider, c.opts);
        const json provider = json::parse(c.provider);
        if (c.routed) {
            EXPECT_TRUE(merged["routing"].is_object()) << c.provider << c.opts;
        } else {
            EXPECT_EQ(merged.contains("routing"), provider.contains("routing")) << c.provider << c.opts;
            if (provider.contains("routing")) {
                EXPECT_EQ(merged["routing"], provider["routing"]) << c.provider << c.opts;
            }
        }
    }
}

TEST(ProviderMerge, LocalInboundsReplaceTheProvidersOwn) {
    const json merged = merge_ok(R"({"outbounds":[{"tag":"A"}],"inbounds":[
        {"tag":"in-http","protocol":"vmess"},
        {"tag":"T","protocol":"socks","port":1080,"listen":"0.0.0.0","settings":{"accounts":[{"user":"u","pass":"p"}]},
         "sniffing":{"enabled":false},"allocate":{"strategy":"always"}},
        {"tag":"T2","protocol":"socks","sniffing":{"enabled":true}},
        {"protocol":"http","sniffing":{"enabled":false}},
        "junk"]})",
                                 "{}", 10808, 10809, 0, "");
    const json expected = json::array({
        {{"tag", "T"},
         {"protocol", "socks"},
         {"listen", ""},
         {"port", 10808},
         {"settings", {{"auth", "noauth"}, {"udp", true}}},
         {"sniffing", {{"enabled", false}}},
         {"allocate", {{"strategy", "always"}}}},
        // The untagged provider HTTP inbound lends nothing: the new tag "http" matches no provider inbound.
        {{"tag", "http"}, {"protocol", "http"}, {"listen", ""}, {"port", 10809}, {"sniffing", kSniffing}},
    });
    EXPECT_EQ(merged["inbounds"], expected);
}

TEST(ProviderMerge, HttpInboundNeedsItsOwnPort) {
    struct Case {
        std::uint16_t socks, http;
        std::vector<json> tags;
    };
    for (const Case& c : std::vector<Case>{{10808, 10809, {"socks", "http"}},
                                           {10808, 10808, {"socks"}},
                                           {10808, 0, {"socks"}},
                                           {0, 10809, {"socks", "http"}}}) {
        const json merged = merge_ok(R"({"outbounds":[{}]})", "{}", c.socks, c.http);
        EXPECT_EQ(tags_of(merged["inbounds"]), c.tags) << c.socks << "/" << c.http;
        EXPECT_EQ(merged["inbounds"][0]["port"], c.socks);
    }
}

TEST(ProviderMerge, StatisticsApi) {
    // No api of its own: inbound, rule, api, stats and inbound counters are added; existing values stay.
    json merged = merge_ok(
        R"({"outbounds":[{"tag":"A"}],"routing":{"rules":[{"inboundTag":["socks"],"outboundTag":"A"}]},
        "policy":{"levels":{},"system":{"statsInboundUplink":false}}})",
        "{}", 10808, 10809, 10085);
    EXPECT_EQ(tags_of(merged["inbounds"]), (std::vector<json>{"socks", "http", "api"}));
    EXPECT_EQ(
        merged["inbounds"][2],
        json::parse(
            R"({"tag":"api","protocol":"dokodemo-door","listen":"127.0.0.1","port":10085,"settings":{"address":"127.0.0.1"}})"));
    EXPECT_EQ(merged["routing"]["rules"][0], kApiRule);
    EXPECT_EQ(merged["routing"]["rules"].size(), 2u);
    EXPECT_EQ(merged["api"], json::parse(R"({"tag":"api","services":["StatsService"]})"));
    EXPECT_EQ(merged["stats"], json::object());
    EXPECT_EQ(
        merged["policy"],
        json::parse(R"({"levels":{},"system":{"statsInboundUplink":false,"statsInboundDownlink":true}})"));

    // No routing at all: one holding only the API rule. Header routing written just now gets it first too.
    merged = merge_ok(R"({"outbounds":[{"tag":"A"}]})", "{}", 10808, 10809, 10085);
    EXPECT_EQ(merged["routing"], json({{"rules", {kApiRule}}}));
    EXPECT_EQ(merged["policy"],
              json::parse(R"({"system":{"statsInboundUplink":true,"statsInboundDownlink":true}})"));
    merged = merge_ok(R"({"outbounds":[{"tag":"A"}]})", kLists, 10808, 10809, 10085);
    EXPECT_EQ(merged["routing"]["rules"][0], kApiRule);
    EXPECT_EQ(merged["routing"]["rules"][1]["ip"][0], "127.0.0.0/8");

    // A routing without rules gets them; a null routing is left alone, yet the API inbound is still added.
    merged = merge_ok(R"({"outbounds":[{}],"routing":{"domainStrategy":"AsIs"}})", "{}", 10808, 10809, 10085);
    EXPECT_EQ(merged["routing"], json({{"domainStrategy", "AsIs"}, {"rules", {kApiRule}}}));
    merged = merge_ok(R"({"outbounds":[{}],"routing":null,"policy":7})", "{}", 10808, 10809, 10085);
    EXPECT_EQ(merged["routing"], json());
    EXPECT_EQ(tags_of(merged["inbounds"]).back(), "api");
    EXPECT_EQ(merged["policy"], 7);
    EXPECT_TRUE(merged.contains("api") && merged.contains("stats"));

    // The provider's own api section: nothing of the statistics API is added.
    merged = merge_ok(R"({"outbounds":[{}],"api":{"tag":"theirs"}})", "{}", 10808, 10809, 10085);
    EXPECT_EQ(tags_of(merged["inbounds"]), (std::vector<json>{"socks", "http"}));
    EXPECT_EQ(merged["api"], json({{"tag", "theirs"}}));
    EXPECT_FALSE(merged.contains("stats") || merged.contains("policy") || merged.contains("routing"));

    // apiPort 0: nothing either.
    merged = merge_ok(R"({"outbounds":[{}]})");
    EXPECT_FALSE(merged.contains("stats") || merged.contains("policy") || merged.contains("routing") ||
                 merged.contains("api"));
}

// Nothing of a provider's configuration may listen beyond the local inbounds, or reach into this machine:
// the older inbound forms and "reverse" are dropped, an "api" or "metrics" listener stays on loopback.
TEST(ProviderMerge, NothingListensBeyondTheLocalInbounds) {
    struct Case {
        const char* section;
        const char* value;
        json expected;  // the section after the merge; null: dropped
    };
    const std::vector<Case> cases = {
        {"reverse", R"({"bridges":[{"tag":"bridge","domain":"r.test"}]})", nullptr},
        {"reverse", R"({"portals":[{"tag":"portal","domain":"r.test"}]})", nullptr},
        {"reverse", "null", nullptr},
        {"inbound", R"({"protocol":"dokodemo-door","listen":"0.0.0.0","port":8080})", nullptr},
        {"inboundDetour", R"([{"protocol":"socks","port":1080}])", nullptr},
        {"api", R"({"tag":"api","listen":"0.0.0.0:8080","services":["HandlerService"]})",
         json::parse(R"({"tag":"api","listen":"127.0.0.1:8080","services":["HandlerService"]})")},
        {"api", R"({"listen":":8080"})", json::parse(R"({"listen":"127.0.0.1:8080"})")},
        {"api", R"({"listen":"[::]:8080"})", json::parse(R"({"listen":"127.0.0.1:8080"})")},
        {"api", R"({"listen":"localhost:8080"})", json::parse(R"({"listen":"127.0.0.1:8080"})")},
        {"api", R"({"listen":"127.1:8080"})", json::parse(R"({"listen":"127.0.0.1:8080"})")},
        {"api", R"({"listen":"0127.0.0.1:8080"})", json::parse(R"({"listen":"127.0.0.1:8080"})")},
        {"api", R"({"listen":"198.51.100.7:http"})", json::parse(R"({"listen":"127.0.0.1:http"})")},
        {"api", R"({"listen":"8080"})", json::object()},
        {"api", R"({"listen":""})", json::object()},
        {"api", R"({"listen":"127.0.0.1:8080"})", json::parse(R"({"listen":"127.0.0.1:8080"})")},
        {"api", R"({"listen":"127.9.0.254:1"})", json::parse(R"({"listen":"127.9.0.254:1"})")},
        {"api", R"({"listen":"[::1]:8080"})", json::parse(R"({"listen":"[::1]:8080"})")},
        {"api", R"({"tag":"api"})", json::parse(R"({"tag":"api"})")},
        {"api", R"({"listen":8080})", json::parse(R"({"listen":8080})")},
        {"metrics", R"({"tag":"m","listen":"0.0.0.0:11111"})",
         json::parse(R"({"tag":"m","listen":"127.0.0.1:11111"})")},
        {"metrics", R"({"listen":"127.0.0.1:11111"})", json::parse(R"({"listen":"127.0.0.1:11111"})")},
        {"metrics", R"("x")", "x"},
    };
    for (const Case& c : cases) {
        json provider{{"outbounds", {{{"tag", "A"}}}}};
        provider[c.section] = json::parse(c.value);
        for (const std::uint16_t api : {std::uint16_t{0}, std::uint16_t{10085}}) {
            const json merged = merge_ok(provider.dump().c_str(), kLists, 10808, 10809, api);
            if (c.expected.is_null()) {
                EXPECT_FALSE(merged.contains(c.section)) << c.section << " " << c.value;
            } else {
                EXPECT_EQ(merged[c.section], c.expected) << c.section << " " << c.value;
            }
            std::vector<json> inbounds{"socks", "http"};
            if (api != 0 && std::string_view(c.section) != "api") inbounds.emplace_back("api");
            EXPECT_EQ(tags_of(merged["inbounds"]), inbounds) << c.section << " " << c.value;
        }
    }
}

TEST(ProviderMerge, DnsFromOptionsOnlyWithoutProviderDns) {
    const char* opts = R"({"routing":{"remoteDns":"127.0.0.1"}})";
    EXPECT_EQ(merge_ok(R"({"outbounds":[{}]})", opts)["dns"],
              json::parse(R"({"servers":["127.0.0.1"],"hosts":{}})"));
    EXPECT_EQ(merge_ok(R"({"outbounds":[{}],"dns":null})", opts)["dns"], json());
    EXPECT_EQ(merge_ok(R"({"outbounds":[{}],"dns":{"servers":["localhost"]}})", opts)["dns"],
              json::parse(R"({"servers":["localhost"]})"));
    EXPECT_FALSE(merge_ok(R"({"outbounds":[{}]})").contains("dns"));
}

// A provider's log keeps its level and switches, but never a file path for the access or error log: the
// downloaded configuration must not choose files for the core to write.
TEST(ProviderMerge, LogKeepsNoFilePaths) {
    struct Case {
        const char* log;
        json expected;
    };
    const std::vector<Case> cases = {
        {nullptr, json({{"loglevel", "warning"}})},
        {R"({})", json::object()},
        {R"({"access":"none","error":"","loglevel":"debug","dnsLog":true})",
         json::parse(R"({"access":"none","error":"","loglevel":"debug","dnsLog":true})")},
        {R"({"access":"/tmp/quorvatide-access.log","error":"C:\\Windows\\x.log","loglevel":"info"})",
         json::parse(R"({"loglevel":"info"})")},
        {R"({"access":"None","error":"../config.json"})", json::object()},
        {R"({"access":5})", json::parse(R"({"access":5})")},
        {R"("verbose")", "verbose"},
    };
    for (const Case& c : cases) {
        json provider{{"outbounds", {json::object()}}};
        if (c.log) provider["log"] = json::parse(c.log);
        const json merged = merge_ok(provider.dump().c_str());
        EXPECT_EQ(merged["log"], c.expected) << (c.log ? c.log : "no log");
    }
}

TEST(ProviderMerge, OtherSectionsPassThrough) {
    const char* provider =
        R"({"outbounds":[{"tag":"A","protocol":"vless","settings":{"k":1}},"x"],"observatory":{"s":["A"]},
        "fakedns":[{"ipPool":"198.18.0.0/15"}],"transport":null})";
    const json merged = merge_ok(provider);
    const json original = json::parse(provider);
    for (const char* key : {"outbounds", "observatory", "fakedns", "transport"})
        EXPECT_EQ(merged[key], original[key]) << key;
}

// Long s (U+017F) and the Kelvin sign (U+212A), as UTF-8.
constexpr std::string_view kLongS = "\xC5\xBF";
constexpr std::string_view kKelvin = "\xE2\x84\xAA";

std::string with(std::string_view text, char ascii, std::string_view replacement) {
    std::string out(text);
    out.replace(out.find(ascii), 1, replacement);
    return out;
}

TEST(ProviderMerge, KeysMatchAsTheCoreMatchesThem) {
    struct Case {
        std::string key;
        std::string_view name;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"inbounds", "inbounds", true},
        {"INBOUNDS", "inbounds", true},
        {"inboundDETOUR", "inboundDetour", true},
        {"inboundDetour", "INBOUNDDETOUR", true},
        {with("inbounds", 's', kLongS), "inbounds", true},
        {with("stats", 's', kLongS), "STATS", true},
        {with("statsInboundUplink", 'k', kKelvin), "statsInboundUplink", true},
        {std::string(kKelvin) + std::string(kLongS), "ks", true},
        {"inbound", "inbounds", false},
        {"inboundss", "inbounds", false},
        {"in_bounds", "inbounds", false},
        {"inbounds ", "inbounds", false},
        {"remarks", "reverse", false},
        // Only simple folding counts: dotted and dotless i, and the "st" ligature, reach no ASCII letter.
        {"\xC4\xB0nbounds", "inbounds", false},
        {"\xC4\xB1nbounds", "inbounds", false},
        {"\xEF\xAC\x85"
         "ats",
         "stats", false},
        {std::string(kLongS).substr(0, 1) + "tats", "stats", false},
        {"", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(core_key_matches(c.key, c.name), c.matches) << c.key << " / " << c.name;
}

// Every value that the core could read at `path`: keys as the core matches them, "*" any element.
void reached(const json& node, std::span<const std::string> path, std::vector<json>& out) {
    if (path.empty()) {
        out.push_back(node);
    } else if (path.front() == "*") {
        if (!node.is_array()) return;
        for (const json& item : node) reached(item, path.subspan(1), out);
    } else if (node.is_object()) {
        for (const auto& [key, value] : node.items()) {
            if (core_key_matches(key, path.front())) reached(value, path.subspan(1), out);
        }
    }
}

// Writes `value` at `path` (spelt as given), making objects, and arrays of one object for "*", on the way.
void put(json& node, std::span<const std::string> path, const json& value) {
    if (path.empty()) {
        node = value;
        return;
    }
    if (path.front() == "*") {
        if (!node.is_array() || node.empty()) node = json::array({json::object()});
        put(node[0], path.subspan(1), value);
        return;
    }
    if (!node.is_object()) node = json::object();
    put(node[path.front()], path.subspan(1), value);
}

// The spellings the core reads as `name`: upper case, a capital, mixed case, and with U+017F for an s or the
// Kelvin sign for a k. Written out with sorted keys, the first three come before the name, the last two
// after.
std::vector<std::string> misspellings(std::string_view name) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    std::string all(name);
    std::string capital(name);
    std::string mixed(name);
    std::ranges::transform(all, all.begin(), upper);
    capital[0] = upper(capital[0]);
    for (std::size_t i = 1; i < mixed.size(); i += 2) mixed[i] = upper(mixed[i]);
    std::vector<std::string> out{all, capital, mixed};
    if (name.find('s') != std::string_view::npos) out.push_back(with(name, 's', kLongS));
    if (name.find('k') != std::string_view::npos) out.push_back(with(name, 'k', kKelvin));
    return out;
}

// A key the core reads as one of its names but spelt otherwise changes nothing in the merged configuration,
// and no spelling of any level of the path leads the core to the hostile value.
TEST(ProviderMerge, MisspeltKeysNeverReachTheCore) {
    struct Case {
        std::vector<std::string> path;
        std::vector<std::size_t> misspelt;  // the levels of the path that are spelt otherwise in turn
        json hostile;
        std::optional<json> exact;  // written at the exactly spelt path beside the variant
        const char* opts = "{}";
        std::uint16_t api = 0;
    };
    const json open_inbound = json::parse(
        R"({"tag":"open","protocol":"socks","listen":"0.0.0.0","port":41080,"settings":{"auth":"noauth"}})");
    const std::vector<Case> cases = {
        {{"inbounds"}, {0}, json::array({open_inbound}), json::parse(R"([{"tag":"T","protocol":"socks"}])")},
        {{"inbound"}, {0}, open_inbound, open_inbound},
        {{"inboundDetour"}, {0}, json::array({open_inbound}), json::array({open_inbound})},
        {{"reverse"},
         {0},
         json::parse(R"({"bridges":[{"tag":"b","domain":"r.test"}]})"),
         json::parse(R"({"portals":[{"tag":"p","domain":"r.test"}]})")},
        {{"log", "access"}, {0, 1}, "/tmp/provider/access.log", "none"},
        {{"log", "error"}, {0, 1}, "/tmp/provider/error.log", ""},
        {{"api", "listen"}, {0, 1}, "0.0.0.0:8080", "127.0.0.1:8080"},
        {{"metrics", "listen"}, {0, 1}, "0.0.0.0:11111", "127.0.0.1:11111"},
        {{"outbounds", "*", "settings", "reverse"},
         {2, 3},
         json::parse(R"({"tag":"r"})"),
         json::parse(R"({"tag":"r"})")},
        {{"outbounds", "*", "settings", "vnext", "*", "users", "*", "reverse"},
         {2, 3, 5, 7},
         json::parse(R"({"tag":"r"})"),
         json::parse(R"({"tag":"r"})")},
        {{"observatory", "probeURL"},
         {0, 1},
         "http://192.168.1.1/cgi-bin/reboot",
         "https://www.google.com/generate_204"},
        {{"burstObservatory", "pingConfig", "destination"},
         {0, 1, 2},
         "http://10.0.0.1/",
         "https://www.gstatic.com/generate_204"},
        {{"burstObservatory", "pingConfig", "connectivity"}, {2}, "http://[fe80::1]/", "http://1.1.1.1/"},
        // The merge switches the inbound counters on where they are missing; a variant must not switch them
        // off.
        {{"policy", "system", "statsInboundUplink"}, {0, 1, 2}, false, std::nullopt, "{}", 10085},
        // The merge fills in its own DNS where the provider has none; a variant must not be merged into it.
        {{"dns", "hosts"},
         {0},
         json::parse(R"({"bank.test":"10.9.9.9"})"),
         std::nullopt,
         R"({"routing":{"remoteDns":"127.0.0.1"}})"},
        // A rule may only name the local inbounds, whatever the spelling of its condition.
        {{"routing", "rules", "*", "inboundTag"}, {0, 1, 3}, json::array({"theirs"}), json::array({"socks"})},
    };
    for (const Case& c : cases) {
        json base = json::parse(
            R"({"outbounds":[{"tag":"A","protocol":"vless","settings":{"vnext":[{"address":"a.test","port":443,"users":[{"id":"u"}]}]}}]})");
        if (c.exact) put(base, c.path, *c.exact);
        const auto merge = [&](const json& provider) {
            auto merged =
                merge_provider_config(provider, 10808, 10809, "127.0.0.1", c.api, opts_from(c.opts));
            EXPECT_TRUE(merged) << provider.dump() << ": " << (merged ? "" : merged.error());
            return merged ? *merged : json();
        };
        const json without = merge(base);
        std::vector<std::vector<std::string>> spellings;
        for (const std::size_t level : c.misspelt) {
            for (const std::string& variant : misspellings(c.path[level])) {
                spellings.push_back(c.path);
                spellings.back()[level] = variant;
            }
        }
        spellings.push_back(c.path);  // every level at once
        for (const std::size_t level : c.misspelt)
            spellings.back()[level] = misspellings(c.path[level]).back();
        for (const auto& spelt : spellings) {
            json provider = base;
            put(provider, spelt, c.hostile);
            const json merged = merge(provider);
            const std::string trace = provider.dump();
            EXPECT_EQ(merged, without) << trace;
            std::vector<json> values;
            reached(merged, c.path, values);
            for (const json& value : values) EXPECT_NE(value, c.hostile) << trace;
        }
    }
}

// Keys that fold to nothing the core reads stay, and so do the spellings of the core's own documentation.
TEST(ProviderMerge, ProvidersOwnKeysAndDocumentedSpellingsStay) {
    const json provider = json::parse(R"({
        "remarks":"r","REMARKS":"R","Inbounds-note":"n",
        "outbounds":[{"tag":"A","protocol":"vless","Remarks":"x","settings":{"vnext":[],"reversed":1}}],
        "fakedns":[{"ipPool":"198.18.0.0/15","poolSize":65535}],
        "observatory":{"subjectSelector":["A"],"probeUrl":"https://www.google.com/generate_204"},
        "burstObservatory":{"pingConfig":{"destination":"https://1.1.1.1/","connectivity":"http://[2001:db8::1]/"}},
        "log":{"loglevel":"info","level":"x"}})");
    const json merged = merge_ok(provider.dump().c_str());
    for (const char* key : {"remarks", "REMARKS", "Inbounds-note", "outbounds", "fakedns", "observatory",
                            "burstObservatory", "log"}) {
        EXPECT_EQ(merged[key], provider[key]) << key;
    }
}

// A probe URL whose host, read as the core reads it, is this machine or a network around it is dropped.
TEST(ProviderMerge, ProbesOfLocalNetworksAreDropped) {
    struct Case {
        std::string url;
        bool dropped;
    };
    const std::vector<Case> cases = {
        {"http://192.168.1.1/cgi-bin/reboot", true},
        {"HTTP://10.0.0.1/", true},
        {"http://x@10.0.0.1/", true},
        {"http://a@b@172.16.0.1:8080/", true},
        {"http://www.example.com\\@10.0.0.1/", true},  // Go takes no backslash for "/"
        {"http://192.168.1.1?@www.example.com/", true},
        {"http://172.31.255.255/", true},
        {"http://169.254.169.254/latest/meta-data/", true},
        {"http://127.0.0.1:8080/", true},
        {"http://127.1/", true},
        {"http://0x7f000001/", true},
        {"http://2130706433/", true},
        {"http://0/", true},
        {"http://10.0.0.1./", true},
        {"http://localhost:8080/", true},
        {"http://LOCALHOST./", true},
        {"http://router.localhost/", true},
        {"http://[::1]/", true},
        {"http://[::]:80/", true},
        {"http://[::ffff:192.168.1.1]/", true},
        {"http://[::ffff:c0a8:101]/", true},
        {"http://[fe80::1%25eth0]/", true},
        {"http://[fd12:3456::1]:8080/", true},
        {"http://[fc00::1]/", true},
        {"http://:8080/", true},  // Go dials an empty host on this machine
        {"http://"
         "\xEF\xBC\x91\xEF\xBC\x99\xEF\xBC\x92\xE3\x80\x82\xEF\xBC\x91\xEF\xBC\x96\xEF\xBC\x98\xE3\x80\x82"
         "1.1/",
         true},  // full-width digits and ideographic full stops: IDNA gives 192.168.1.1
        {"http://[not-an-address]/", true},
        {"https://www.google.com/generate_204", false},
        {"https://www.google.com#@10.0.0.1/", false},
        {"http://172.32.0.1/", false},
        {"http://11.0.0.1/", false},
        {"http://[2001:db8::1]/", false},
        {"http://[::ffff:8.8.8.8]/", false},
        {"http://xn--e1afmkfd.xn--p1ai/", false},
        {"http:192.168.1.1", false},  // no authority: no request
        {"", false},
    };
    for (const Case& c : cases) {
        json provider = json::parse(R"({"outbounds":[{"tag":"A"}]})");
        provider["observatory"] = {{"subjectSelector", {"A"}}, {"probeURL", c.url}};
        provider["burstObservatory"] = {{"pingConfig", {{"destination", c.url}, {"connectivity", c.url}}}};
        const json merged = merge_ok(provider.dump().c_str());
        EXPECT_EQ(!merged["observatory"].contains("probeURL"), c.dropped) << c.url;
        EXPECT_EQ(!merged["burstObservatory"]["pingConfig"].contains("destination"), c.dropped) << c.url;
        EXPECT_EQ(!merged["burstObservatory"]["pingConfig"].contains("connectivity"), c.dropped) << c.url;
        EXPECT_EQ(merged["observatory"]["subjectSelector"], json::array({"A"})) << c.url;
    }
}

// A bridge in an outbound's settings, or in a user of its servers, goes as the top-level one does; the rest
// of the outbound stays.
TEST(ProviderMerge, OutboundReverseIsDropped) {
    const json merged = merge_ok(R"({"outbounds":[
        {"tag":"A","protocol":"vless","settings":{"address":"a.test","port":443,"id":"u","reverse":{"tag":"r"}}},
        {"tag":"B","protocol":"vless","settings":{"vnext":[{"address":"b.test","port":443,
            "users":[{"id":"u","encryption":"none","reverse":{"tag":"r"}}]}]}},
        {"tag":"C","protocol":"freedom","settings":{"reverse":null}}]})");
    EXPECT_EQ(merged["outbounds"], json::parse(R"([
        {"tag":"A","protocol":"vless","settings":{"address":"a.test","port":443,"id":"u"}},
        {"tag":"B","protocol":"vless","settings":{"vnext":[{"address":"b.test","port":443,
            "users":[{"id":"u","encryption":"none"}]}]}},
        {"tag":"C","protocol":"freedom","settings":{}}])"));
}

}  // namespace
}  // namespace qv::config
