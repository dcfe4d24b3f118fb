// The geo data folder shipped with the program.
#pragma once

#include <optional>
#include <string>

#include "platform/app.hpp"

namespace qv::cores {

// <resource folder>/assets/geo when it holds geoip.dat, else none (defined with the core process).
std::optional<std::string> geo_asset_dir(const platform::App& app);

}  // namespace qv::cores
