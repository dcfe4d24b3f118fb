// The elevated watcher script of a TUN start and the command that launches it.
#pragma once

#include <string>
#include <string_view>

namespace qv::tun {

// The values filled into the script, in the order of its second line. Paths are text (invalid Unicode
// already replaced).
struct WatcherValues {
    std::string sing_box;    // $sb
    std::string config;      // $cfg
    std::string lock;        // $lock
    std::string work_dir;    // $wd
    std::string token;       // $tok: the run number in decimal
    std::string pid_file;    // $pidFile
    std::string ready_file;  // $ready
    std::string adapter;     // $ifname
    std::string out_log;     // $out
    std::string err_log;     // $err
    std::string watch_log;   // $wl
};

// A PowerShell single-quoted literal. PowerShell ends such a literal at the ASCII apostrophe and at the
// four typographic single quotes (U+2018 to U+201B); each of them is doubled, which PowerShell reads back
// as the one character. Nothing else is special inside the literal.
std::string powershell_quote(std::string_view text);

// The script text: thirteen lines joined by CRLF, no line end after the last, no byte-order mark.
std::string watcher_script(const WatcherValues& v);

// The bytes of the script file: the UTF-8 byte-order mark, then the script.
std::string watcher_script_file(const WatcherValues& v);

// The unelevated PowerShell command that starts the script elevated and returns at once.
std::string tun_launcher_command(std::string_view script_path);

}  // namespace qv::tun
