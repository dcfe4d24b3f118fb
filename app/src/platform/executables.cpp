/*
 * Builds a shipped executable's path from the program's own folder and the platform's file name;
 * an empty folder is refused, since joining it would give a bare relative name.
 */
#include "platform/executables.hpp"

#include "text/result.hpp"

namespace qv::platform {

std::string executable_file_name(std::string_view name) {
#ifdef _WIN32
    if (!name.ends_with(".exe")) return std::string(name) + ".exe";
#endif
    return std::string(name);
}

Result<std::filesystem::path> resolve_executable(const platform::App& app, std::string_view name) {
    if (app.folders.exe_dir.empty())
        return std::unexpected(std::string("cannot determine the program's own path"));
    return app.folders.exe_dir / executable_file_name(name);
}

}  // namespace qv::platform
