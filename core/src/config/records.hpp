// The engine's records: a server node, the client options with their routing and fragmentation settings,
// and the strict readers that turn the page's options JSON into them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "text/result.hpp"

namespace qv::config {

// The tunnel engine's parameters, read from a "tavrinoxel://" link.
struct TavrinoxelParams {
    std::string token;
    std::string sni;
    std::string cc;  // "cubic" or "brutal"
    std::uint32_t max_streams = 256;
    std::optional<std::uint64_t> brutal_bps;

    bool operator==(const TavrinoxelParams&) const = default;
};

// One server as the page stores it. The five optional texts are compact JSON serialisations of what the
// node record held under the key of the same name.
struct Node {
    std::string id;
    std::string name;
    std::string address;
    std::uint16_t port = 0;
    std::string type;
    std::optional<std::string> transport;  // display label, set only from a share link
    std::string rawLink;
    std::optional<TavrinoxelParams> tavrin;  // set only from a "tavrinoxel://" link
    std::optional<std::string> outbound;
    std::optional<std::string> providerDns;
    std::optional<std::string> providerRouting;
    std::optional<std::string> providerObservatory;
    std::optional<std::string> providerConfig;

    bool operator==(const Node&) const = default;
};

struct RoutingConfig {
    bool globalProxy = true;
    std::string domainStrategy = "IPIfNonMatch";
    std::string routeOrder = "block-proxy-direct";
    std::vector<std::string> directSites;
    std::vector<std::string> directIp;
    std::vector<std::string> proxySites;
    std::vector<std::string> proxyIp;
    std::vector<std::string> blockSites;
    std::vector<std::string> blockIp;
    std::optional<std::string> geoipUrl;
    std::optional<std::string> geositeUrl;
    std::optional<std::string> remoteDns;
    std::optional<std::string> domesticDns;
    std::map<std::string, std::string> dnsHosts;

    bool operator==(const RoutingConfig&) const = default;
};

// TLS fragmentation; empty texts are kept here and replaced by defaults when the configuration is built.
struct Fragment {
    std::string packets;
    std::string length;
    std::string interval;

    bool operator==(const Fragment&) const = default;
};

// The client options. serverIp, deadDns and resolved are accepted for compatibility and read by nobody.
struct XrayOpts {
    std::optional<std::string> ipPref;
    std::optional<RoutingConfig> routing;
    std::optional<Fragment> fragment;
    std::optional<bool> mux;
    std::optional<std::string> serverIp;
    std::optional<std::vector<std::string>> deadDns;
    std::optional<std::map<std::string, std::string>> resolved;

    bool operator==(const XrayOpts&) const = default;
};

// The node that every request starts from, and what an unusable share link gives.
Node unsupported_link_node(std::string id, std::string link);

RoutingConfig routing_config_default();

// Strict readers. An object is read member by member in ascending key order (unknown keys skipped); an
// array is read positionally in the member order of the record. The first violation is the error text.
Result<XrayOpts> deserialize_xray_opts(const nlohmann::json& value);
Result<RoutingConfig> deserialize_routing_config(const nlohmann::json& value);
// null gives no fragment.
Result<std::optional<Fragment>> deserialize_fragment(const nlohmann::json& value);

// Reads one of a node's stored JSON texts. Absent, unparsable text and empty values (null, false, a zero
// number, the empty string) give nothing; arrays and objects always count.
std::optional<nlohmann::json> parse_json_field(const std::optional<std::string>& text);

// The description of a JSON value used in "invalid type: ..." messages ("integer `5`", "string \"a\"",
// "sequence", "map", ...).
std::string describe_json_value(const nlohmann::json& value);

}  // namespace qv::config
