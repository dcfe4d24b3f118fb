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

// True when `tasklist` output (any case) has the line of a sing-box.exe process with this pid.
bool tasklist_lists_singbox(std::string_view tasklist_output, std::uint32_t pid);

// Reads the pid file in the temporary folder and asks `tasklist` (found through app.programs) whether a
// sing-box.exe with that id runs. A missing or unparsable pid file, or a tasklist that cannot start, gives
// false. Waits for tasklist on the calling thread.
bool tun_process_alive(const platform::App& app);

}  // namespace qv::tun
