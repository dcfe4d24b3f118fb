/*
 * Fixes the list of folders when it is built, then probes the disk afresh for each name, so a
 * program installed into a listed folder later is found but a later change of PATH is not seen.
 */
#include "platform/programs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qv::platform {

ProgramSearch ProgramSearch::standard(const std::filesystem::path& exe_dir) {
    std::vector<std::filesystem::path> dirs;
    if (!exe_dir.empty()) dirs.push_back(exe_dir / "host");
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        std::string_view rest(path);
        while (true) {
            // For the last entry find gives npos, so substr takes all that is left;
            // "/usr/bin::/bin" yields two folders.
            const auto colon = rest.find(':');
            const auto part = rest.substr(0, colon);
            // An empty entry means the current folder; a program is never looked up there.
            if (!part.empty()) dirs.emplace_back(std::string(part));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return ProgramSearch(std::move(dirs));
}

std::filesystem::path ProgramSearch::resolve(std::string_view name) const {
    for (const auto& dir : dirs_) {
        const auto candidate = dir / std::string(name);
        struct stat st{};
        // Folders usually pass X_OK as well, so the regular-file test keeps a folder of that name
        // from being returned.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::filesystem::path(std::string(name));
}

}  // namespace qv::platform
