// The folders the program works in, and small file helpers for them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "text/result.hpp"

namespace qv::platform {

struct Folders {
    std::filesystem::path app_data;  // $XDG_DATA_HOME (else ~/.local/share) / com.quorvatide.app
    std::filesystem::path temp;      // $TEMP, else $TMPDIR, else $XDG_RUNTIME_DIR, else our own owner-only
                                     // /tmp/quorvatide-<uid> (else <app_data>/tmp)
    std::filesystem::path exe_dir;   // the folder of the running executable
    std::filesystem::path resource_dir;  // the folder of the shipped resources (assets/geo, wintun.dll, ...)
};

inline constexpr std::string_view kAppIdentifier = "com.quorvatide.app";

// The folders as the environment gives them. An unknown executable path leaves exe_dir and resource_dir
// empty.
Folders folders_from_environment();

// <base>/quorvatide-<uid>, created owner-only when missing; empty when it is not a folder of this user's
// own (a link, another user's) or cannot be made owner-only.
std::filesystem::path private_temp_dir(const std::filesystem::path& base);

// Creates the folder (and its parents) when missing and makes it owner-only (0700).
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Writes the whole file in place (truncating). `private_file` makes it owner-only (0600).
Result<void> write_file(const std::filesystem::path& file, std::string_view data, bool private_file);

struct Replacing {
    bool private_file = false;  // owner-only (0600)
    bool flush = false;  // on disk before the rename, so that a crash cannot leave an empty file in its place
    bool keep_failed_temp = false;  // a failed write or rename leaves the temporary file (else removed)
};

// Writes the data to `temp_name` (in the target's folder when relative) and renames it over `target`, so
// readers see the old or the new content, never a torn one. The temporary file is made anew (a leftover of
// that name is removed first, a link or a FIFO as well, never written through); a link or a FIFO in the
// target's place is replaced, not written through.
Result<void> write_file_replacing(const std::filesystem::path& target, const std::filesystem::path& temp_name,
                                  std::string_view data, Replacing how);
Result<void> write_file_replacing(const std::filesystem::path& target, const std::filesystem::path& temp_name,
                                  std::string_view data, bool private_file);

// The system's message for an errno value ("No such file or directory").
std::string errno_text(int err);

// Reads the whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& file);

// As write_file and read_file, but a link in the file's place is refused ("Too many levels of symbolic
// links"): for files in a folder that others may write to.
Result<void> write_file_no_follow(const std::filesystem::path& file, std::string_view data,
                                  bool private_file);
Result<std::string> read_file_no_follow(const std::filesystem::path& file);

// A file the program keeps for itself, read only when it is a regular file of at most `limit` bytes: a link
// in its place, a FIFO or a device (opened without following and without blocking, then looked at), or
// anything longer is refused with one text ("Is a directory" for a folder), never waited for or read whole.
Result<std::string> read_bounded_file(const std::filesystem::path& file, std::size_t limit);

}  // namespace qv::platform
