// The geo data cache: geoip.dat and geosite.dat from a routing profile's download addresses, kept per
// address pair in <app data>/geo-cache/<key>, with the shipped copies standing in for failed downloads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "text/result.hpp"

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
Result<std::string> ensure_geo_assets(const GeoEnv& env, const std::optional<std::string>& geoip_url,
                                      const std::optional<std::string>& geosite_url);

// The command body.
Result<std::string> ensure_geo_assets(platform::App& app, const std::optional<std::string>& geoip_url,
                                      const std::optional<std::string>& geosite_url);

// <resource folder>/assets/geo when it holds geoip.dat; in development builds also the source tree's.
std::optional<std::string> geo_asset_dir(const platform::App& app);

}  // namespace qv::cores
