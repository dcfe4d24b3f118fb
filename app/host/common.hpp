// Small helpers the host stand-ins share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::host {

std::string lower_ascii(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
std::string_view trim(std::string_view s);

// Writes the whole text to standard output or standard error (the stand-ins print Windows line ends
// themselves).
void out(std::string_view text);
void err(std::string_view text);

// The root under which host files (/etc, /sys) are read: $QV_HOST_ROOT, else "/". Tests point it at a
// fixture tree.
std::filesystem::path host_root();
// A host file's content, or empty when it is missing or unreadable.
std::string read_host_file(std::string_view absolute_path);

}  // namespace qv::host
