#include "config/tun_dns.hpp"

#include <gtest/gtest.h>

namespace qv::config {
namespace {

using json = nlohmann::json;

const json kInbound = json::parse(R"({"tag":"quorvatide-tun-dns","listen":"127.0.0.1","port":10856,
  "protocol":"dokodemo-door","settings":{"address":"1.1.1.1","port":53,"network":"tcp,udp"}})");
const json kOutbound = json::parse(R"({"tag":"quorvatide-tun-dns","protocol":"dns","settings":{}})");
const json kRule =
    json::parse(R"({"type":"field","inboundTag":["quorvatide-tun-dns"],"outboundTag":"quorvatide-tun-dns"})");

TEST(TunDns, AppendsAndPutsTheRuleFirst) {
    json config = json::parse(R"({"inbounds":[{"tag":"socks-in"},{"tag":"api"}],"outbounds":[{"tag":"proxy"}],
      "routing":{"domainStrategy":"AsIs","rules":[{"inboundTag":["api"],"outboundTag":"api","type":"field"}]}})");
    ASSERT_TRUE(inject_tun_dns(config));
    EXPECT_EQ(config["inbounds"], json::array({{{"tag", "socks-in"}}, {{"tag", "api"}}, kInbound}));
    EXPECT_EQ(config["outbounds"], json::array({{{"tag", "proxy"}}, kOutbound}));
    EXPECT_EQ(config["routing"]["domainStrategy"], "AsIs");
    ASSERT_EQ(config["routing"]["rules"].size(), 2u);
    EXPECT_EQ(config["routing"]["rules"][0], kRule);
    EXPECT_EQ(config["routing"]["rules"][1]["outboundTag"], "api");
}

TEST(TunDns, CreatesRoutingAndRules) {
    for (const char* text :
         {R"({"inbounds":[],"outbounds":[]})", R"({"inbounds":[],"outbounds":[],"routing":{}})"}) {
        json config = json::parse(text);
        ASSERT_TRUE(inject_tun_dns(config)) << text;
        EXPECT_EQ(config["routing"], json({{"rules", {kRule}}})) << text;
    }
}

// Tags that are not the reserved text, exactly and as a string, are no collision.
TEST(TunDns, NearMissesAreNoCollision) {
    json config = json::parse(
        R"({"inbounds":[{"tag":"QUORVATIDE-TUN-DNS"},{"tag":["quorvatide-tun-dns"]},"quorvatide-tun-dns",
      {"tag":"quorvatide-tun-dns "}],"outbounds":[{"tag":null},{}]})");
    EXPECT_TRUE(inject_tun_dns(config));
}

TEST(TunDns, Failures) {
    struct Case {
        json config;
        const char* error;
    };
    const char* reserved = "Зарезервированный тег quorvatide-tun-dns уже используется";
    const std::vector<Case> cases = {
        {json::array(), "Не объект"},
        {json(nullptr), "Не объект"},
        {json::parse(R"({"outbounds":[{"tag":"quorvatide-tun-dns"}]})"), reserved},
        {json::parse(R"({"inbounds":[{"tag":"quorvatide-tun-dns"}],"outbounds":{}})"), reserved},
        {json::parse(R"({"outbounds":[]})"), "Нет inbounds"},
        {json::parse(R"({"inbounds":{},"outbounds":[]})"), "Нет inbounds"},
        {json::parse(R"({"inbounds":[]})"), "Нет outbounds"},
        {json::parse(R"({"inbounds":[],"outbounds":null})"), "Нет outbounds"},
        {json::parse(R"({"inbounds":[],"outbounds":[],"routing":null})"), "routing должен быть объектом"},
        {json::parse(R"({"inbounds":[],"outbounds":[],"routing":[]})"), "routing должен быть объектом"},
        {json::parse(R"({"inbounds":[],"outbounds":[],"routing":{"rules":{}}})"),
         "routing.rules должен быть массивом"},
        {json::parse(R"({"inbounds":[],"outbounds":[],"routing":{"rules":null}})"),
         "routing.rules должен быть массивом"},
    };
    for (const Case& c : cases) {
        json config = c.config;
        const auto result = inject_tun_dns(config);
        ASSERT_FALSE(result) << c.config.dump();
        EXPECT_EQ(result.error(), c.error) << c.config.dump();
    }
}

TEST(TunDns, SecondCallCollides) {
    json config = json::parse(R"({"inbounds":[],"outbounds":[]})");
    ASSERT_TRUE(inject_tun_dns(config));
    const json before = config;
    const auto again = inject_tun_dns(config);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Зарезервированный тег quorvatide-tun-dns уже используется");
    EXPECT_EQ(config, before);
}

}  // namespace
}  // namespace qv::config
