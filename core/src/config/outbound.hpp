// The proxy outbound for one server node: VLESS, VMess, Trojan and Shadowsocks from the node's share link,
// or the provider's stored outbound as it is.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "config/records.hpp"
#include "text/result.hpp"

namespace qv::config {

// Reads the node's `type`, `rawLink` and `outbound`. The result has no "tag"; the assembly adds it and
// completes the stream settings from the same link.
Result<nlohmann::json> build_proxy_outbound(const Node& node);

}  // namespace qv::config
