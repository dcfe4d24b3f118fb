#include "window_colour.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <iostream>

#include "platform/folders.hpp"

namespace qv::shell {

namespace {

bool is_hex_colour(std::string_view s) {
    return s.size() == 7 && s[0] == '#' &&
           std::ranges::all_of(s.substr(1), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

void skip_spaces(std::string_view& s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
}

}  // namespace

std::optional<std::string> window_colour_from_css(std::string_view css) {
    if (is_hex_colour(css)) return lower(css);
    const bool alpha = css.starts_with("rgba(");
    if (!alpha && !css.starts_with("rgb(")) return std::nullopt;
    std::string_view rest = css.substr(alpha ? 5 : 4);
    std::array<int, 3> rgb{};
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        skip_spaces(rest);
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), rgb[i]);
        if (ec != std::errc() || rgb[i] < 0 || rgb[i] > 255) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        skip_spaces(rest);
        const char want = i + 1 < rgb.size() || alpha ? ',' : ')';
        if (rest.empty() || rest.front() != want) return std::nullopt;
        rest.remove_prefix(1);
    }
    if (alpha) {
        skip_spaces(rest);
        if (rest != "1)") return std::nullopt;
    } else if (!rest.empty()) {
        return std::nullopt;
    }
    return fmt::format("#{:02x}{:02x}{:02x}", rgb[0], rgb[1], rgb[2]);
}

std::string recorded_window_colour(const std::filesystem::path& app_data) {
    // It holds "#rrggbb"; the start waits for this read, so anything else (a link, a FIFO, a device, a
    // longer file) is no record rather than something to follow, wait for or read whole.
    constexpr std::size_t kMaxRecord = 64;
    if (auto text = platform::read_bounded_file(app_data / kWindowColourFile, kMaxRecord);
        text && is_hex_colour(*text))
        return lower(*text);
    return std::string(kDefaultWindowColour);
}

void record_window_colour(const std::filesystem::path& app_data, std::string_view hex) {
    // Only a nicer first frame depends on it: a failure is reported and the start goes on.
    if (auto ok = platform::write_file_replacing(app_data / kWindowColourFile,
                                                 std::string(kWindowColourFile) + ".tmp", hex, true);
        !ok)
        std::cerr << "window colour: " << ok.error() << "\n";
}

}  // namespace qv::shell
