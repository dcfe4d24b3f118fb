/*
 * Checks how the sing-box executable is found in the program's folder and how wintun.dll is put
 * beside it. The tests build real files, folders and links in a ScratchDir, and the table tests
 * take a new one for each case, so nothing carries over. folders_at() sets just the executable and
 * resource folders; an empty resource path stands for having none.
 */
#include "tun/sing_box_files.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/test_app.hpp"

namespace fs = std::filesystem;

namespace qv::tun {
namespace {

platform::Folders folders_at(const fs::path& exe, const fs::path& resources = {}) {
    platform::Folders f;
    f.exe_dir = exe;
    f.resource_dir = resources;
    return f;
}

TEST(LocateSingBox, FixtureFolders) {
    struct Case {
        std::vector<const char*> files;
        std::vector<const char*> dirs;
        std::optional<const char*> found;
    };
    // The plain name wins over sing-box.exe, which wins over longer names that start with
    // sing-box. Letter case counts and the name must start that way, so SING-BOX and xsing-box
    // find nothing.
    const Case cases[] = {
        {{"sing-box", "sing-box.exe"}, {}, "sing-box"},
        {{"sing-box.exe", "sing-box-1.10.exe"}, {}, "sing-box.exe"},
        {{"sing-box-windows-amd64.exe", "xray.exe"}, {}, "sing-box-windows-amd64.exe"},
        {{"sing-box.exe"}, {"sing-box"}, "sing-box.exe"},  // a folder is not the executable
        {{}, {"sing-box", "sing-box.exe", "sing-box-1.10"}, std::nullopt},
        {{"Sing-Box.exe", "SING-BOX", "xsing-box", "sing-bo"}, {}, std::nullopt},
        {{}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        test::ScratchDir root;
        const platform::Folders folders = folders_at(root.path());
        for (const char* f : c.files) test::write_bytes(root.path() / f, "binary");
        for (const char* d : c.dirs) fs::create_directories(root.path() / d);
        const auto found = locate_sing_box(folders);
        if (c.found) {
            EXPECT_EQ(found, root.path() / *c.found) << *c.found;
            // The image name is the file name of what was found; with nothing found it falls back
            // to sing-box.exe, as the other branch expects.
            EXPECT_EQ(sing_box_image_name(folders), *c.found);
        } else {
            EXPECT_EQ(found, std::nullopt) << (c.files.empty() ? "" : c.files[0]);
            EXPECT_EQ(sing_box_image_name(folders), "sing-box.exe");
        }
    }
}

TEST(LocateSingBox, FollowsLinksAndNeedsAFolder) {
    test::ScratchDir root;
    test::write_bytes(root.path() / "elsewhere" / "real", "binary");
    fs::create_directories(root.path() / "exe");
    fs::create_symlink(root.path() / "elsewhere" / "real", root.path() / "exe" / "sing-box");
    // This link leads nowhere. The expected result below is the path of the working link itself,
    // not of the file it points to.
    fs::create_symlink(root.path() / "nowhere", root.path() / "exe" / "sing-box.exe");
    EXPECT_EQ(locate_sing_box(folders_at(root.path() / "exe")), root.path() / "exe" / "sing-box");

    EXPECT_EQ(locate_sing_box(folders_at(root.path() / "missing")), std::nullopt);
    // An empty executable folder gives no result, just like a folder that does not exist.
    EXPECT_EQ(locate_sing_box(folders_at({})), std::nullopt);
}

TEST(EnsureWintunDll, CandidatesInOrder) {
    // Each case places libraries (folder relative to the root, content) and names the content that ends up
    // beside sing-box (in "sb"), or none.
    struct Case {
        std::vector<std::pair<const char*, const char*>> dlls;
        std::optional<const char*> result;
        bool has_resource_dir = true;
    };
    // The cases fix the order: a library already in sb is kept, then res, res/bin, exe and exe/bin
    // are tried. With res/bin and exe both filled, for example, res-bin is copied. The case marked
    // false has a library in res but passes no resource folder, so exe/bin supplies it.
    const Case cases[] = {
        {{{"sb", "own"}, {"res", "res"}}, "own"},
        {{{"exe/bin", "exe-bin"}}, "exe-bin"},
        {{{"res", "res"}, {"res/bin", "res-bin"}, {"exe", "exe"}, {"exe/bin", "exe-bin"}}, "res"},
        {{{"res/bin", "res-bin"}, {"exe", "exe"}}, "res-bin"},
        {{{"exe", "exe"}, {"exe/bin", "exe-bin"}}, "exe"},
        {{{"res", "res"}, {"exe/bin", "exe-bin"}}, "exe-bin", false},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        test::ScratchDir root;
        const platform::Folders folders =
            folders_at(root.path() / "exe", c.has_resource_dir ? root.path() / "res" : fs::path());
        // The target folder is made here because a case without a library in sb would otherwise
        // lack it.
        fs::create_directories(root.path() / "sb");
        for (const auto& [dir, content] : c.dlls)
            test::write_bytes(root.path() / dir / "wintun.dll", content);
        ensure_wintun_dll(folders, root.path() / "sb");
        const fs::path target = root.path() / "sb" / "wintun.dll";
        if (c.result) {
            EXPECT_EQ(test::read_bytes(target), *c.result);
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

TEST(EnsureWintunDll, AFailedCopyTriesNoOtherCandidate) {
    test::ScratchDir root;
    // The first candidate is a folder, which cannot be copied as a file.
    fs::create_directories(root.path() / "res" / "wintun.dll");
    // This library could be copied, so its absence from sb shows that the search ended at the
    // failed candidate instead of moving on.
    test::write_bytes(root.path() / "exe" / "wintun.dll", "exe");
    fs::create_directories(root.path() / "sb");
    ensure_wintun_dll(folders_at(root.path() / "exe", root.path() / "res"), root.path() / "sb");
    EXPECT_FALSE(fs::exists(root.path() / "sb" / "wintun.dll"));
}

}  // namespace
}  // namespace qv::tun
