/*
 * Gives the host programs shared text helpers, unbuffered output and access to host files below a
 * movable root. Letter case is folded for ASCII only, so the result does not depend on the locale.
 */
#include "common.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/folders.hpp"

namespace qv::host {

std::string lower_ascii(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

bool iequals(std::string_view a, std::string_view b) {
    return lower_ascii(a) == lower_ascii(b);
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

namespace {
void write_all(int fd, std::string_view text) {
    // write may take only part of the text, so the rest is offered again. A signal causes a retry;
    // any other error drops the remainder silently.
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

void out(std::string_view text) {
    write_all(1, text);
}
void err(std::string_view text) {
    write_all(2, text);
}

std::filesystem::path host_root() {
    const char* root = std::getenv("QV_HOST_ROOT");
    return (root != nullptr && *root != '\0') ? std::filesystem::path(root) : std::filesystem::path("/");
}

std::string read_host_file(std::string_view absolute_path) {
    // relative_path drops the leading slash; joining an absolute path would discard the root. With
    // root "/tmp/fx", "/etc/machine-id" becomes "/tmp/fx/etc/machine-id".
    auto r = platform::read_file(host_root() / std::filesystem::path(absolute_path).relative_path());
    return r ? *r : std::string();
}

}  // namespace qv::host
