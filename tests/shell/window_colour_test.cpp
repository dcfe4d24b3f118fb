#include "shell/window_colour.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): mkdtemp
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/test_app.hpp"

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

// The start waits for the record: only a small regular file is read. A link (even to a good record), a FIFO
// (which would hold the start until someone writes to it) or a folder in its place is no record.
TEST(WindowColour, OnlyASmallRegularFileIsARecord) {
    const std::vector<std::pair<std::string_view, std::function<void(const fs::path&, const fs::path&)>>>
        rows{
            {"a link to a record",
             [](const fs::path& record, const fs::path& elsewhere) {
                 test::write_bytes(elsewhere, "#f4f4f8");
                 fs::create_symlink(elsewhere, record);
             }},
            {"a FIFO",
             [](const fs::path& record, const fs::path&) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
            {"a folder", [](const fs::path& record, const fs::path&) { fs::create_directory(record); }},
            {"longer than a colour",
             [](const fs::path& record, const fs::path&) {
                 test::write_bytes(record, "#f4f4f8" + std::string(100, ' '));
             }},
        };
    for (const auto& [what, plant] : rows) {
        SCOPED_TRACE(what);
        test::ScratchDir dir;
        plant(dir.path() / kWindowColourFile, dir.path() / "elsewhere");
        EXPECT_EQ(recorded_window_colour(dir.path()), kDefaultWindowColour);
    }
}

// Recording replaces the record through a temporary file made anew: whatever was planted in the record's
// place or the temporary's (a link to another file, a link to nowhere, a FIFO) is replaced, never written
// through or waited on.
TEST(WindowColour, RecordingNeverWritesThroughWhatWasPlanted) {
    const std::string tmp = std::string(kWindowColourFile) + ".tmp";
    enum class Plant : std::uint8_t { LinkToVictim, LinkToNowhere, Fifo };
    const struct {
        std::string_view what;
        std::string name;  // where it is planted
        Plant kind;
    } rows[] = {
        {"the temporary a link to another file", tmp, Plant::LinkToVictim},
        {"the temporary a link to nowhere", tmp, Plant::LinkToNowhere},
        {"the temporary a FIFO", tmp, Plant::Fifo},
        {"the record a link to another file", std::string(kWindowColourFile), Plant::LinkToVictim},
        {"the record a link to nowhere", std::string(kWindowColourFile), Plant::LinkToNowhere},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::ScratchDir dir;
        const fs::path victim = dir.path() / "victim";
        const fs::path planted = dir.path() / row.name;
        if (row.kind == Plant::LinkToVictim) {
            test::write_bytes(victim, "victim");
            fs::create_symlink(victim, planted);
        } else if (row.kind == Plant::LinkToNowhere) {
            fs::create_symlink(victim, planted);
        } else {
            ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        }
        record_window_colour(dir.path(), "#f4f4f8");
        EXPECT_EQ(recorded_window_colour(dir.path()), "#f4f4f8");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / kWindowColourFile)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / tmp)));
        if (row.kind == Plant::LinkToVictim) {
            EXPECT_EQ(test::read_bytes(victim), "victim");
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
        }
    }
}

}  // namespace
}  // namespace qv::shell
