/*
 * Finds the sing-box executable in the program's own folder and sees that wintun.dll lies beside
 * it. Each call searches the disk again and nothing is cached, so the image name follows whatever
 * file is there at that moment. File system errors are taken as "not there" through error codes
 * instead of exceptions.
 */
#include "tun/sing_box_files.hpp"

#include <vector>

#include "text/text.hpp"

namespace fs = std::filesystem;

namespace qv::tun {

namespace {

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<fs::path> locate_sing_box(const platform::Folders& folders) {
    const fs::path& dir = folders.exe_dir;
    if (dir.empty()) return std::nullopt;
    for (const char* name : {"sing-box", "sing-box.exe"}) {
        if (is_regular(dir / name)) return dir / name;
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A listing that cannot be opened or continued sets ec and ends the search with no result.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (!text::utf8_lossy(p.filename().string()).starts_with("sing-box")) continue;
        if (is_regular(p)) return p;
    }
    return std::nullopt;
}

std::string sing_box_image_name(const platform::Folders& folders) {
    const auto found = locate_sing_box(folders);
    return found ? text::utf8_lossy(found->filename().string()) : std::string("sing-box.exe");
}

void ensure_wintun_dll(const platform::Folders& folders, const fs::path& sing_box_dir) {
    std::error_code ec;
    const fs::path target = sing_box_dir / "wintun.dll";
    // A library already in place is kept as it is, whatever its version.
    if (fs::exists(target, ec)) return;
    std::vector<fs::path> candidates;
    for (const fs::path* base : {&folders.resource_dir, &folders.exe_dir}) {
        // An empty base would turn into the relative path "wintun.dll" and be looked up in the
        // current directory.
        if (base->empty()) continue;
        candidates.push_back(*base / "wintun.dll");
        candidates.push_back(*base / "bin" / "wintun.dll");
    }
    for (const auto& candidate : candidates) {
        if (!fs::exists(candidate, ec)) continue;
        // A failed copy is not retried with another candidate: sing-box reports the missing library.
        fs::copy_file(candidate, target, fs::copy_options::overwrite_existing, ec);
        return;
    }
}

}  // namespace qv::tun
