#include "support/netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace qv::test {
namespace {

constexpr const char* kMarker = "QV_TEST_LOOPBACK_NETNS";
constexpr int kUnavailable = 77;

bool write_text(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto len = static_cast<ssize_t>(std::strlen(text));
    const bool ok = ::write(fd, text, static_cast<std::size_t>(len)) == len;
    ::close(fd);
    return ok;
}

bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::memcpy(req.ifr_name, "lo", 3);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool in_loopback_netns() {
    return std::getenv(kMarker) != nullptr;
}

std::optional<int> run_self_in_loopback_netns(std::string_view gtest_filter) {
    // Everything the child needs is prepared here: after fork only system calls are safe.
    const std::string filter = "--gtest_filter=" + std::string(gtest_filter);
    const std::string uid_map = "0 " + std::to_string(::geteuid()) + " 1";
    const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1";
    const std::string marker = std::string(kMarker) + "=1";
    std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                               nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(marker.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
            write_text("/proc/self/setgroups", "deny");
            if (!write_text("/proc/self/uid_map", uid_map.c_str()) ||
                !write_text("/proc/self/gid_map", gid_map.c_str())) {
                ::_exit(kUnavailable);
            }
        } else if (::unshare(CLONE_NEWNET) != 0) {
            ::_exit(kUnavailable);
        }
        if (!loopback_up()) ::_exit(kUnavailable);
        ::execve("/proc/self/exe", argv.data(), envp.data());
        ::_exit(kUnavailable);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == kUnavailable) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace qv::test
