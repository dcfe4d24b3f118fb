// Whether the TUN sing-box named by the pid file is running.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/app.hpp"

namespace qv::tun {

inline constexpr std::string_view kTunPidFile = "quorvatide_tun.pid";

// The pid file's text, white space trimmed, as an unsigned 32-bit decimal (one leading '+' allowed).
std::optional<std::uint32_t> parse_tun_pid(std::string_view text);

// True when `tasklist` output (any case) has the line of a process with this image name and pid.
bool tasklist_lists_process(std::string_view tasklist_output, std::string_view image, std::uint32_t pid);

// The same for the image name "sing-box.exe".
inline bool tasklist_lists_singbox(std::string_view tasklist_output, std::uint32_t pid) {
    return tasklist_lists_process(tasklist_output, "sing-box.exe", pid);
}

// Reads the pid file in the temporary folder and asks `tasklist` (found through app.programs) whether the
// sing-box that locate_sing_box finds runs with that id, by that file's image name (a versioned file name
// runs under its own name, not as "sing-box.exe"). A missing or unparsable pid file, or a tasklist that
// cannot start, gives false. Waits for tasklist on the calling thread.
bool tun_process_alive(const platform::App& app);

}  // namespace qv::tun
