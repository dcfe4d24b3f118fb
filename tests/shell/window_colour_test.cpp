#include "shell/window_colour.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): mkdtemp

#include <filesystem>
#include <fstream>

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

TEST(WindowColour, ReadsThePagesComputedColour) {
    const struct {
        std::string_view css;
        std::optional<std::string> hex;
    } cases[] = {
        {"rgb(10, 10, 18)", "#0a0a12"},
        {"rgb(244,244,248)", "#f4f4f8"},
        {"rgba(1, 2, 3, 1)", "#010203"},
        {"#F4F4F8", "#f4f4f8"},
        // see-through, out of range, cut short, trailing text, not a colour
        {"rgba(0, 0, 0, 0)", std::nullopt},
        {"rgba(10, 10, 18, 0.5)", std::nullopt},
        {"rgb(256, 0, 0)", std::nullopt},
        {"rgb(-1, 0, 0)", std::nullopt},
        {"rgb(10, 10)", std::nullopt},
        {"rgb(10, 10, 18) x", std::nullopt},
        {"#0a0a1", std::nullopt},
        {"#0a0a1g", std::nullopt},
        {"transparent", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(window_colour_from_css(c.css), c.hex) << c.css;
}

TEST(WindowColour, RecordedForTheNextStartElseTheDarkDefault) {
    std::string tmpl = (fs::temp_directory_path() / "qv-colour-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    EXPECT_EQ(recorded_window_colour(dir), kDefaultWindowColour);
    record_window_colour(dir, "#f4f4f8");
    EXPECT_EQ(recorded_window_colour(dir), "#f4f4f8");
    EXPECT_EQ(fs::status(dir / kWindowColourFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A record that does not read as a colour is not used.
    std::ofstream(dir / kWindowColourFile) << "url(javascript:x)";
    EXPECT_EQ(recorded_window_colour(dir), kDefaultWindowColour);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::shell
