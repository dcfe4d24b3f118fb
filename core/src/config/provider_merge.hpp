// Adapting a provider's complete configuration to the local core: local inbounds, statistics API, DNS and
// routing from the user's lists where the provider gives none.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "config/records.hpp"
#include "text/result.hpp"

namespace qv::config {

// Whether the core's configuration reader takes the object key `key` for its field `name` (ASCII).
bool core_key_matches(std::string_view key, std::string_view name);

// Keeps the provider's outbounds, routing, DNS and other sections; replaces its inbounds by the local
// SOCKS/HTTP (and API) inbounds. Drops what would let the provider listen beyond them, write files or reach
// into this machine, and, where the merge reads or guards a section, every key that the core would read as
// one of its names under another spelling. Fails with one text when the configuration cannot be run locally.
Result<nlohmann::json> merge_provider_config(nlohmann::json provider, std::uint16_t socksPort,
                                             std::uint16_t httpPort, std::string_view listenAddr,
                                             std::uint16_t apiPort, const XrayOpts& opts);

}  // namespace qv::config
