#include "config/provider_merge.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv::config
