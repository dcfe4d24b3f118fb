// The engine's single entry: the page's node and options JSON in, one complete xray configuration out.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "text/result.hpp"

namespace qv::config {

// Builds the configuration for the node with the local SOCKS/HTTP inbounds on `listenAddr`, the statistics
// API on `apiPort` (0: none) and, with `tunnel`, the DNS entry point TUN mode sends queries to. Fails with
// one text; never throws.
Result<nlohmann::json> make_xray_config(const nlohmann::json& node, const nlohmann::json& opts,
                                        std::uint16_t socksPort, std::uint16_t httpPort,
                                        const std::string& listenAddr, std::uint16_t apiPort, bool tunnel);

}  // namespace qv::config
