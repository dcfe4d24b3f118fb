#include "platform/folders.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "text/result.hpp"

namespace qv::platform {

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

namespace {

std::filesystem::path env_path(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return {};
    return std::filesystem::path(v);
}

std::filesystem::path home_dir() {
    if (auto h = env_path("HOME"); !h.empty()) return h;
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        entry.pw_dir != nullptr)
        return entry.pw_dir;
    return {};
}

// Writes everything, retrying short writes and interrupted calls.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result<void> write_fd_file(const std::filesystem::path& file, std::string_view data, bool private_file,
                           int extra_flags = 0, bool flush = false) {
    const mode_t mode = private_file ? 0600 : 0666;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, mode);
    if (fd < 0) return std::unexpected(errno_text(errno));
    // An existing file keeps its mode on open; secrets must not stay readable by others.
    if (private_file && ::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(errno_text(err));
    }
    if (!write_all(fd, data) || (flush && ::fsync(fd) != 0)) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(errno_text(err));
    }
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno_text(errno));
    return {};
}

Result<std::string> read_fd_file(const std::filesystem::path& file, int extra_flags) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
    if (fd < 0) return std::unexpected(errno_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(errno_text(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

Folders folders_from_environment() {
    Folders f;
    std::filesystem::path data = env_path("XDG_DATA_HOME");
    // Relative values are invalid by the XDG rules and are ignored.
    if (data.empty() || data.is_relative()) {
        const auto home = home_dir();
        data = home.empty() ? std::filesystem::path() : home / ".local" / "share";
    }
    if (!data.empty()) f.app_data = data / std::string(kAppIdentifier);

    f.temp = env_path("TEMP");
    if (f.temp.empty()) f.temp = env_path("TMPDIR");
    // Never the shared /tmp itself: other users could plant or read the program's files there.
    if (f.temp.empty()) {
        if (auto run = env_path("XDG_RUNTIME_DIR"); !run.empty() && run.is_absolute()) f.temp = run;
    }
    if (f.temp.empty()) f.temp = private_temp_dir("/tmp");
    if (f.temp.empty() && !f.app_data.empty()) {
        f.temp = f.app_data / "tmp";
        (void)ensure_private_dir(f.temp);
    }

    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        f.exe_dir = exe.parent_path();
        // The resources ship in the executable's own folder (assets/geo, wintun.dll).
        f.resource_dir = f.exe_dir;
    }
    return f;
}

std::filesystem::path private_temp_dir(const std::filesystem::path& base) {
    auto dir = base / ("quorvatide-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st{};
    // Ours only if it is a real folder (not a link) that we own; then nobody else may enter it.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return {};
    return dir;
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
    return {};
}

Result<void> write_file(const std::filesystem::path& file, std::string_view data, bool private_file) {
    return write_fd_file(file, data, private_file);
}

Result<void> write_file_replacing(const std::filesystem::path& target, const std::filesystem::path& temp_name,
                                  std::string_view data, Replacing how) {
    const std::filesystem::path temp = temp_name.is_absolute() ? temp_name : target.parent_path() / temp_name;
    auto drop_temp = [&] {
        if (how.keep_failed_temp) return;
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
    };
    // A leftover of an interrupted write, or something planted in its place: made anew, so that nothing is
    // written through a link or into a FIFO.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
    if (auto r = write_fd_file(temp, data, how.private_file, O_EXCL | O_NOFOLLOW, how.flush); !r) {
        drop_temp();
        return r;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        drop_temp();
        return std::unexpected(errno_text(err));
    }
    return {};
}

Result<void> write_file_replacing(const std::filesystem::path& target, const std::filesystem::path& temp_name,
                                  std::string_view data, bool private_file) {
    return write_file_replacing(target, temp_name, data, Replacing{.private_file = private_file});
}

Result<void> write_file_no_follow(const std::filesystem::path& file, std::string_view data,
                                  bool private_file) {
    return write_fd_file(file, data, private_file, O_NOFOLLOW);
}

Result<std::string> read_file_no_follow(const std::filesystem::path& file) {
    return read_fd_file(file, O_NOFOLLOW);
}

Result<std::string> read_file(const std::filesystem::path& file) {
    return read_fd_file(file, 0);
}

Result<std::string> read_bounded_file(const std::filesystem::path& file, std::size_t limit) {
    // Not blocking: a FIFO opens at once (and is then refused) rather than waiting for a writer.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(errno_text(errno));
    auto fail = [fd](std::string why) {
        ::close(fd);
        return std::unexpected(std::move(why));
    };
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
    // A folder gets the text any read of one gets.
    if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    const std::string too_long = "longer than " + std::to_string(limit) + " bytes";
    if (std::cmp_greater(st.st_size, limit)) return fail(too_long);
    // Room for the size it has, and one byte more to tell a file that has grown since; a grown file is read
    // on, but never past one byte more than the bound.
    std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (got > limit) break;
            out.resize(std::min(limit + 1, std::max(out.size() * 2, std::size_t{65536})));
        }
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > limit) return std::unexpected(too_long);
    out.resize(got);
    return out;
}

}  // namespace qv::platform
