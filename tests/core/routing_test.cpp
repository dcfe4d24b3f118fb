/*
 * Builds the routing and DNS sections from option texts and compares them with complete expected
 * JSON, so an extra, missing or misplaced rule fails a test. The expected rule list has a fixed
 * frame: the private-network rule comes first, the block, proxy and direct groups follow in the
 * configured order, and a rule for all tcp and udp traffic closes it. The constants and the rule()
 * helper supply these pieces to the tests. The DNS section is optional and is compared as such.
 */
#include "config/routing.hpp"

#include <gtest/gtest.h>

#include "engine_support.hpp"

namespace qv::config {
namespace {

using json = nlohmann::json;
using testing::opts_from;
using testing::routing_opts;

// JSON arrays compare element by element, so the order of the addresses matters as well as their
// presence.
const json kPrivateRule =
    json::parse(R"({"type":"field","outboundTag":"direct","ip":["127.0.0.0/8","10.0.0.0/8",
  "172.16.0.0/12","192.168.0.0/16","169.254.0.0/16","224.0.0.0/4","255.255.255.255","::1/128","fc00::/7","fe80::/10"]})");

// The matcher is the key under which the value is stored: "domain", "ip" or "network". The value's
// JSON type is kept, so a caller picks between text and array.
json rule(const char* tag, const char* matcher, json value) {
    return json{{"type", "field"}, {"outboundTag", tag}, {matcher, std::move(value)}};
}

// The network value is one comma-separated string, not an array. globalProxy selects which of
// these two rules ends the list.
const json kFinalProxy = rule("proxy", "network", "tcp,udp");
const json kFinalDirect = rule("direct", "network", "tcp,udp");

TEST(PrivateNetworks, TenEntriesInOrder) {
    // kPrivateRule is const, so [] can't insert a key; "ip" has to exist in it.
    EXPECT_EQ(private_networks(), kPrivateRule["ip"]);
    EXPECT_EQ(private_networks().size(), 10u);
}

// The group rules between the private-network rule and the final rule, by route order and lists.
TEST(RoutingSection, GroupsFollowTheRouteOrder) {
    // Spliced into a routing object after routeOrder. It has no proxyIp, so the proxy group yields
    // one rule where block and direct yield two.
    const char* lists = R"("blockSites":["ads.test"],"blockIp":["203.0.113.9/32"],"proxySites":["p.test"],
        "directSites":["d.test","d2.test"],"directIp":["198.51.100.0/24"])";
    // Braces around a single text make a one-element JSON array, not a string.
    const json block_domain = rule("block", "domain", {"ads.test"});
    const json block_ip = rule("block", "ip", {"203.0.113.9/32"});
    const json proxy_domain = rule("proxy", "domain", {"p.test"});
    const json direct_domain = rule("direct", "domain", {"d.test", "d2.test"});
    const json direct_ip = rule("direct", "ip", {"198.51.100.0/24"});
    struct Case {
        const char* order;
        std::vector<json> groups;
    };
    // The order behaves as names between hyphens, matched exactly. Empty pieces are skipped, so
    // "-block--direct-" gives block then direct. " block-proxy" gives proxy alone because of the
    // leading blank, and a repeated name emits its group twice. Groups not named are left out, and
    // within a group the domain rule precedes the ip rule.
    const std::vector<Case> cases = {
        {"block-proxy-direct", {block_domain, block_ip, proxy_domain, direct_domain, direct_ip}},
        {"", {block_domain, block_ip, proxy_domain, direct_domain, direct_ip}},
        {"direct-proxy", {direct_domain, direct_ip, proxy_domain}},
        {"proxy-proxy", {proxy_domain, proxy_domain}},
        {"Block-Proxy-Direct", {}},
        {"-block--direct-", {block_domain, block_ip, direct_domain, direct_ip}},
        {" block-proxy", {proxy_domain}},
        {"direct", {direct_domain, direct_ip}},
        {"---", {}},
    };
    for (const Case& c : cases) {
        const json section = build_routing_section(
            routing_opts(std::string(R"({"routeOrder":")") + c.order + "\"," + lists + "}"));
        // json::array makes the one-element list explicit; plain braces around a single json value
        // could be taken as a copy of it.
        json expected = json::array({kPrivateRule});
        for (const json& g : c.groups) expected.push_back(g);
        expected.push_back(kFinalProxy);
        EXPECT_EQ(section["rules"], expected) << "order '" << c.order << "'";
        // The section holds only rules and domainStrategy.
        EXPECT_EQ(section.size(), 2u);
    }
}

TEST(RoutingSection, EmptyListsAndGlobalSwitch) {
    struct Case {
        const char* opts;
        json rules;
    };
    const std::vector<Case> cases = {
        {"{}", {kPrivateRule, kFinalProxy}},
        {R"({"routing":{}})", {kPrivateRule, kFinalProxy}},
        {R"({"routing":{"globalProxy":true,"routeOrder":"block-proxy-direct","directSites":[],"directIp":[],
           "proxySites":[],"proxyIp":[],"blockSites":[],"blockIp":[]}})",
         {kPrivateRule, kFinalProxy}},
        {R"({"routing":{"globalProxy":false}})", {kPrivateRule, kFinalDirect}},
        // A non-empty site list with an empty IP list gives the domain rule alone.
        {R"({"routing":{"blockSites":["x.test"]}})",
         {kPrivateRule, rule("block", "domain", {"x.test"}), kFinalProxy}},
        {R"({"routing":{"proxyIp":["192.0.2.1"],"globalProxy":false}})",
         {kPrivateRule, rule("proxy", "ip", {"192.0.2.1"}), kFinalDirect}},
        // Entries are used as given: duplicates, blanks and empty texts stay.
        {R"({"routing":{"directSites":[" a ","a",""]}})",
         {kPrivateRule, rule("direct", "domain", {" a ", "a", ""}), kFinalProxy}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_routing_section(opts_from(c.opts))["rules"], c.rules) << c.opts;
    }
}

// Three exact spellings are accepted, and other texts fall back to IPIfNonMatch. Neither case nor
// blanks are normalised: "asis" and "AsIs " both fall back.
TEST(RoutingSection, DomainStrategy) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"{}", "IPIfNonMatch"},
        {R"({"routing":{"domainStrategy":"AsIs"}})", "AsIs"},
        {R"({"routing":{"domainStrategy":"IPOnDemand"}})", "IPOnDemand"},
        {R"({"routing":{"domainStrategy":"IPIfNonMatch"}})", "IPIfNonMatch"},
        {R"({"routing":{"domainStrategy":"asis"}})", "IPIfNonMatch"},
        {R"({"routing":{"domainStrategy":""}})", "IPIfNonMatch"},
        {R"({"routing":{"domainStrategy":"AsIs "}})", "IPIfNonMatch"},
    };
    for (const auto& [opts, strategy] : cases) {
        EXPECT_EQ(build_routing_section(opts_from(opts))["domainStrategy"], strategy) << opts;
    }
}

TEST(DnsSection, PresentOnlyWithServersOrHosts) {
    struct Case {
        const char* opts;
        // Without a value, no DNS section is expected at all, rather than an empty one.
        std::optional<json> dns;
    };
    // Direct sites alone don't create a section. Once there is one, it carries both servers and
    // hosts, even if one of them is empty. In the last case the remote server comes first and the
    // domestic one becomes an object limited to the direct sites, in their given order.
    const std::vector<Case> cases = {
        {"{}", std::nullopt},
        {R"({"routing":{}})", std::nullopt},
        {R"({"routing":{"directSites":["d.test"],"remoteDns":null}})", std::nullopt},
        {R"({"routing":{"remoteDns":""}})", json::parse(R"({"servers":[""],"hosts":{}})")},
        {R"({"routing":{"dnsHosts":{"a.test":"127.0.0.1"}}})",
         json::parse(R"({"servers":[],"hosts":{"a.test":"127.0.0.1"}})")},
        {R"({"routing":{"domesticDns":"127.0.0.53"}})",
         json::parse(R"({"servers":["127.0.0.53"],"hosts":{}})")},
        {R"({"routing":{"domesticDns":"127.0.0.53","remoteDns":"https://127.0.0.1/dns-query","directSites":["b.test","a.test"]}})",
         json::parse(
             R"({"servers":["https://127.0.0.1/dns-query",{"address":"127.0.0.53","domains":["b.test","a.test"]}],"hosts":{}})")},
    };
    for (const Case& c : cases) {
        // Two empty optionals compare equal, so the absent cases need no branch of their own.
        EXPECT_EQ(build_dns_section(opts_from(c.opts)), c.dns) << c.opts;
    }
}

}  // namespace
}  // namespace qv::config
