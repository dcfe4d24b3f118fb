// Finding the sing-box executable beside the program, and putting the Wintun library next to it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/folders.hpp"

namespace qv::tun {

// In the executable's folder: "sing-box", else "sing-box.exe", else the first entry of the listing whose
// name begins with "sing-box". Only regular files (links followed) count.
std::optional<std::filesystem::path> locate_sing_box(const platform::Folders& folders);

// The image name `tasklist` knows the located sing-box by: its file name ("sing-box.exe" when none is
// found).
std::string sing_box_image_name(const platform::Folders& folders);

// Copies the first "wintun.dll" found (resource folder, its bin, executable's folder, its bin) into the
// sing-box folder when that folder has none. Never fails: without the library sing-box fails later.
void ensure_wintun_dll(const platform::Folders& folders, const std::filesystem::path& sing_box_dir);

}  // namespace qv::tun
