// The complete xray configuration for one node: built around the node's proxy outbound, or merged from the
// provider's complete configuration when the node carries one.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "config/records.hpp"
#include "text/result.hpp"

namespace qv::config {

// `apiPort` 0 means no statistics API.
Result<nlohmann::json> assemble_xray_config(const Node& node, std::uint16_t socksPort, std::uint16_t httpPort,
                                            std::string_view listenAddr, std::uint16_t apiPort,
                                            const XrayOpts& opts);

// "true" with ASCII letters folded; the caller checks that the text has four bytes.
bool is_true_ci(std::string_view s);

}  // namespace qv::config
