// A fresh temporary folder, removed with everything in it when the object goes.
#pragma once

#include <filesystem>

namespace qv::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Removes the proxy variables (http_proxy, HTTPS_PROXY, no_proxy, ... in both letter cases) from this
// process's environment, so that a machine's own proxy settings do not reach a test.
void clear_proxy_env();

}  // namespace qv::test
