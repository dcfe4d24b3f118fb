/*
 * Yields the resource folder's assets/geo path as text, or nothing when that folder is unset or
 * geoip.dat is not found there.
 */
#include "xray/geo_asset_dir.hpp"

#include <filesystem>
#include <system_error>

namespace qv::xray {

std::optional<std::string> geo_asset_dir(const platform::App& app) {
    if (app.folders.resource_dir.empty()) return std::nullopt;
    const std::filesystem::path dir = app.folders.resource_dir / "assets" / "geo";
    std::error_code ec;
    if (std::filesystem::exists(dir / "geoip.dat", ec)) return dir.string();
    return std::nullopt;
}

}  // namespace qv::xray
