/*
 * Builds the routing and DNS sections as JSON from the user's options, without changing the
 * options. The routing rules are laid down in a fixed frame: private networks first, the user's
 * groups in the chosen order, and a catch-all last. Xray uses the first rule that matches, so the
 * order in which rules are appended decides the result.
 */
#include "config/routing.hpp"

#include <string_view>

namespace qv::config {

using nlohmann::json;

namespace {

constexpr std::string_view kDefaultOrder = "block-proxy-direct";

json field_rule(std::string_view tag, std::string_view matcher, json value) {
    return json{{"type", "field"}, {"outboundTag", tag}, {matcher, std::move(value)}};
}

// A group's rules: the domain rule, then the IP rule, each only for a non-empty list.
json group_rules(std::string_view tag, const std::vector<std::string>& sites,
                 const std::vector<std::string>& ips) {
    json rules = json::array();
    if (!sites.empty()) rules.push_back(field_rule(tag, "domain", sites));
    if (!ips.empty()) rules.push_back(field_rule(tag, "ip", ips));
    return rules;
}

bool known_strategy(std::string_view s) {
    return s == "IPIfNonMatch" || s == "IPOnDemand" || s == "AsIs";
}

}  // namespace

json private_networks() {
    return json::array({"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                        "224.0.0.0/4", "255.255.255.255", "::1/128", "fc00::/7", "fe80::/10"});
}

json build_routing_section(const XrayOpts& opts) {
    const RoutingConfig* r = opts.routing ? &*opts.routing : nullptr;

    std::string_view strategy = "IPIfNonMatch";
    // An unknown strategy, also one in other letter case, falls back to the default instead of
    // failing.
    if (r && known_strategy(r->domainStrategy)) strategy = r->domainStrategy;

    json rules = json::array();
    // Standing first, this rule keeps local addresses direct even if a user list or the catch-all
    // would send them elsewhere.
    rules.push_back(field_rule("direct", "ip", private_networks()));

    if (r) {
        const json block = group_rules("block", r->blockSites, r->blockIp);
        const json proxy = group_rules("proxy", r->proxySites, r->proxyIp);
        const json direct = group_rules("direct", r->directSites, r->directIp);
        const std::string_view order =
            r->routeOrder.empty() ? kDefaultOrder : std::string_view(r->routeOrder);
        // Split at every "-", empty pieces included; only the exact words select a group.
        std::size_t start = 0;
        while (true) {
            const std::size_t dash = order.find('-', start);
            const std::string_view piece =
                order.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
            // A group that is not named is left out: "direct-block" drops the proxy lists. A group
            // named twice is inserted twice.
            const json* group = piece == "block"    ? &block
                                : piece == "proxy"  ? &proxy
                                : piece == "direct" ? &direct
                                                    : nullptr;
            if (group) rules.insert(rules.end(), group->begin(), group->end());
            if (dash == std::string_view::npos) break;
            start = dash + 1;
        }
    }

    // Without routing settings, unmatched traffic goes to the proxy.
    const bool global = !r || r->globalProxy;
    rules.push_back(field_rule(global ? "proxy" : "direct", "network", "tcp,udp"));
    return json{{"domainStrategy", strategy}, {"rules", std::move(rules)}};
}

std::optional<json> build_dns_section(const XrayOpts& opts) {
    if (!opts.routing) return std::nullopt;
    const RoutingConfig& r = *opts.routing;
    if (!r.remoteDns && !r.domesticDns && r.dnsHosts.empty()) return std::nullopt;

    json servers = json::array();
    if (r.remoteDns) servers.push_back(*r.remoteDns);
    if (r.domesticDns) {
        // With direct sites the domestic server is tied to those domains; without them it is a
        // plain entry.
        if (r.directSites.empty()) {
            servers.push_back(*r.domesticDns);
        } else {
            servers.push_back(json{{"address", *r.domesticDns}, {"domains", r.directSites}});
        }
    }
    json hosts = json::object();
    // The hosts object is present even when it stays empty.
    for (const auto& [host, value] : r.dnsHosts) hosts[host] = value;
    return json{{"servers", std::move(servers)}, {"hosts", std::move(hosts)}};
}

}  // namespace qv::config
