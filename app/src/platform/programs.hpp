// System programs (reg, tasklist, powershell, ping) are started by name through a search list: the
// program's private host folder first, then PATH. Tests replace the list with a folder of fakes.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace qv::platform {

class ProgramSearch {
  public:
    // The default list: <exe_dir>/host, then the folders of PATH.
    static ProgramSearch standard(const std::filesystem::path& exe_dir);
    explicit ProgramSearch(std::vector<std::filesystem::path> dirs) : dirs_(std::move(dirs)) {}

    // The first executable file named `name` in the list, or the bare name when none is found (so that
    // starting it fails with the system's "not found" message).
    [[nodiscard]] std::filesystem::path resolve(std::string_view name) const;
    [[nodiscard]] const std::vector<std::filesystem::path>& dirs() const { return dirs_; }

  private:
    std::vector<std::filesystem::path> dirs_;
};

}  // namespace qv::platform
