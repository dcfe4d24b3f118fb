// The geo data cache: geoip.dat and geosite.dat from a routing profile's download addresses, kept per
// address pair in <app data>/geo-cache/<key>, with the shipped copies standing in for failed downloads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace qv::cores {

// SipHash-1-3 with both keys 0.
std::uint64_t siphash13(std::string_view data);

// The cache folder name for an address pair (each given only when it counts): 16 lower-case hex digits.
std::string geo_cache_key(const std::optional<std::string>& geoip_url,
                          const std::optional<std::string>& geosite_url);

// What the cache works with; the application fills it from its folders, tests from temporary ones.
struct GeoEnv {
    std::filesystem::path app_data;                // empty: unknown
    std::optional<std::filesystem::path> shipped;  // the shipped geo folder
    std::optional<std::filesystem::path> ca_file;  // tests' CA
};

// Makes sure both files are in the cache folder for this pair and returns the folder (or the shipped
// folder when no address counts).
std::expected<std::string, std::string> ensure_geo_assets(const GeoEnv& env,
                                                          const std::optional<std::string>& geoip_url,
                                                          const std::optional<std::string>& geosite_url);

// The command body.
std::expected<std::string, std::string> ensure_geo_assets(platform::App& app,
                                                          const std::optional<std::string>& geoip_url,
                                                          const std::optional<std::string>& geosite_url);

}  // namespace qv::cores
