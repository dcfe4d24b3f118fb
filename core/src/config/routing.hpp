// The routing and DNS sections built from the user's routing settings, and the private-network list that
// every configuration routes direct.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "config/records.hpp"

namespace qv::config {

// The ten private networks, in the order the rule lists them.
nlohmann::json private_networks();

// {"domainStrategy", "rules"}: the private-network rule, the block/proxy/direct groups in the order of
// `routeOrder`, then the catch-all rule. Rules point at the tags "proxy", "direct" and "block".
nlohmann::json build_routing_section(const XrayOpts& opts);

// {"servers", "hosts"} when the options carry DNS settings; nothing otherwise.
std::optional<nlohmann::json> build_dns_section(const XrayOpts& opts);

}  // namespace qv::config
