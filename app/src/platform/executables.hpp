// The executables shipped beside the program (xray, sing-box, tavrinoxel-client): found by name in the
// folder of the program's own executable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "text/result.hpp"

namespace qv::platform {

// The platform's file name for a shipped executable: ".exe" appended on Windows unless already there.
std::string executable_file_name(std::string_view name);

// The executable's folder joined with the platform's file name. Fails only when the program's own folder
// is unknown; it does not check that the file exists (starting it then fails).
Result<std::filesystem::path> resolve_executable(const platform::App& app, std::string_view name);

}  // namespace qv::platform
