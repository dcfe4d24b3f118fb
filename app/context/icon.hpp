// The program's 128 x 128 RGBA icon, carried as one PNG file (used for the tray and the windows).
#pragma once

#include <cstdint>
#include <span>

namespace qv::context {

// Defined by the generated source of the program's build, beside the page's assets.
std::span<const std::uint8_t> tray_icon_png();

}  // namespace qv::context
