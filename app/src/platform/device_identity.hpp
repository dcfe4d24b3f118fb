// The device identifier and the machine's descriptive texts, read with the system program `reg`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace qv::platform {

inline constexpr std::string_view kDeviceHwidFile = "device_hwid";

// The identifier: the trimmed content of <app data>/device_hwid when it is usable as a header value (not
// empty, at most 1 KiB, no control byte but tab); else the machine's MachineGuid; else
// "qrvt-<ns since 1970>-<pid>". The file is read only when it is a regular file of at most 64 KiB (a link,
// a FIFO or a device in its place is unusable, not followed or waited for). A computed identifier is stored
// (owner-only) for the next call, replacing an unusable file (a link is replaced, not written through);
// failures to store it are ignored. Never fails.
std::string load_device_hwid(const platform::App& app);

// The MachineGuid value (at least 8 bytes), or nothing.
std::optional<std::string> machine_guid(const platform::ProgramSearch& programs);

// A REG_SZ value under HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion, or the empty text.
std::string reg_query_value(const platform::ProgramSearch& programs, std::string_view name);

// "<ProductName> <DisplayVersion>", trimmed; empty when both are missing.
std::string os_version_string(const platform::ProgramSearch& programs);

// The BIOS SystemProductName, or the empty text.
std::string device_model(const platform::ProgramSearch& programs);

// The parsers behind the readers, over `reg query` output.
std::optional<std::string> parse_machine_guid(std::string_view reg_output);
std::string parse_reg_sz(std::string_view reg_output, std::string_view name);
std::string parse_device_model(std::string_view reg_output);

// "qrvt-<ns>-<pid>" for the current time (in steps of 100 ns; 0 before 1970) and process id.
std::string generated_device_hwid();

}  // namespace qv::platform
