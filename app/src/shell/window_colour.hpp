// The colour the window and its web view paint before the page has drawn: the page's background colour
// as the page last told it (it follows the theme), kept in the app data folder for the next start. Without
// a record it is the page's default dark background, so a start never shows a light window first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::shell {

inline constexpr std::string_view kDefaultWindowColour = "#0a0a12";
inline constexpr std::string_view kWindowColourFile = "window-colour";

// "#rrggbb" for a CSS colour as a page's computed style gives it ("rgb(r, g, b)", "rgba(r, g, b, a)" with
// a = 1) or "#rrggbb"; nothing for anything else (a see-through colour would show the desktop).
std::optional<std::string> window_colour_from_css(std::string_view css);

// The recorded colour, or the default when there is none or it does not read (a link, not a regular file,
// too long for a colour, not "#rrggbb").
std::string recorded_window_colour(const std::filesystem::path& app_data);

// Records the colour ("#rrggbb") for the next start, replacing the record (never writing through a link in
// its place or in its temporary file's).
void record_window_colour(const std::filesystem::path& app_data, std::string_view hex);

}  // namespace qv::shell
