// The elevated TUN watcher on this host. The launcher (`Start-Process powershell ... -Verb RunAs ... -File
// '<script>'`) starts the watcher detached and returns at once; there is no elevation prompt here, so the
// watcher runs with the program's own rights. The watcher reads the values of its script's second line
// and does what the script's remaining lines do: it starts sing-box, writes the pid file, waits for the
// adapter to be up with an IPv4 default route (read from <host root>/sys/class/net and
// <host root>/proc/net/route) and writes the ready file, holds while the lock names its start and sing-box
// lives, then stops sing-box and removes the files that still hold its own values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::host {

// Reads the PowerShell single-quoted literal that begins at `pos` (at any of the five single quotes) and
// moves `pos` past it. A doubled quote stands for one. Nullopt when there is no literal or it never ends.
std::optional<std::string> read_single_quoted(std::string_view text, std::size_t& pos);

// The script path of the program's elevated launcher, or nullopt when `command` is not that launcher.
std::optional<std::string> launcher_script(std::string_view command);

// The values of the watcher script's second line.
struct WatcherJob {
    std::string sing_box, config, lock, work_dir, token, pid_file, ready_file, adapter, out_log, err_log,
        watch_log;
};

// Reads a watcher script file: byte-order mark, thirteen CRLF-separated lines, the first exact, the second
// holding the eleven values. Nullopt for anything else.
std::optional<WatcherJob> read_watcher_script(std::string_view bytes);

// Whether the adapter is up and has an IPv4 route 0.0.0.0/0 or 0.0.0.0/1, read under `root`.
bool adapter_ready(const std::filesystem::path& root, std::string_view adapter);

// Whether the file's lines (as PowerShell's Get-Content gives them) hold `value`, letter case ignored.
bool file_holds(const std::filesystem::path& file, std::string_view value);

// The launcher: starts `powershell -File <script>` detached and answers its exit code at once. With
// QV_HOST_ELEVATION=decline it stands for a user who declines the prompt: a short wait, then exit 1.
int run_launcher(const std::string& script);

// The watcher's whole job; its exit code (1 when sing-box cannot be started).
int run_watcher(const WatcherJob& job);

}  // namespace qv::host
