#include "support/namespace_run.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

extern char** environ;

namespace qv::test {

namespace {

constexpr const char* kMarker = "QV_TEST_NAMESPACE";

int run_and_wait(std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);

    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool unshare_works(const std::vector<std::string>& flags) {
    std::vector<std::string> probe{"unshare"};
    probe.insert(probe.end(), flags.begin(), flags.end());
    probe.emplace_back("true");
    return run_and_wait(probe, {}) == 0;
}

bool has_shared_mounts() {
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);)
        if (line.find(" shared:") != std::string::npos) return true;
    return false;
}

// The flags as asked, or what gives the same isolation where the kernel refuses them: root needs no user
// namespace (and a chroot may not make one), and inside a chroot the root is no mount point, so its
// propagation cannot be made private; keeping it unchanged is private only where nothing is shared.
std::optional<std::vector<std::string>> usable_flags(const std::vector<std::string>& asked) {
    if (unshare_works(asked)) return asked;
    if (::geteuid() != 0) return std::nullopt;
    std::vector<std::string> flags;
    for (const auto& f : asked)
        if (f != "-r" && f != "--map-root-user" && f != "-U" && f != "--user") flags.push_back(f);
    if (unshare_works(flags)) return flags;
    if (has_shared_mounts()) return std::nullopt;
    flags.emplace_back("--propagation");
    flags.emplace_back("unchanged");
    if (unshare_works(flags)) return flags;
    return std::nullopt;
}

}  // namespace

NamespaceRun rerun_in_namespace(const std::vector<std::string>& unshare_flags, std::string_view setup,
                                const std::vector<std::string>& args, std::string_view gtest_filter) {
    NamespaceRun out;
    // A namespace the machine refuses (no user namespaces, no unshare program) means the caller skips.
    const auto flags = usable_flags(unshare_flags);
    if (!flags) return out;
    out.available = true;

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> argv{"unshare"};
    argv.insert(argv.end(), flags->begin(), flags->end());
    argv.emplace_back("sh");
    argv.emplace_back("-c");
    // The setup's own arguments come first; the last two are the program and its filter.
    argv.push_back(std::string(setup) +
                   "\nset -- \"$QV_NS_SELF\" \"--gtest_filter=$QV_NS_FILTER\"\nexec \"$@\"");
    argv.emplace_back("setup");
    argv.insert(argv.end(), args.begin(), args.end());
    out.exit_code = run_and_wait(argv, {std::string(kMarker) + "=1", "QV_NS_SELF=" + self,
                                        "QV_NS_FILTER=" + std::string(gtest_filter)});
    return out;
}

bool inside_test_namespace() {
    const char* v = std::getenv(kMarker);
    return v != nullptr && std::string_view(v) == "1";
}

}  // namespace qv::test
