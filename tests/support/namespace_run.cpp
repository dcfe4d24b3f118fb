#include "support/namespace_run.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

}  // namespace

NamespaceRun rerun_in_namespace(const std::vector<std::string>& unshare_flags, std::string_view setup,
                                const std::vector<std::string>& args, std::string_view gtest_filter) {
    NamespaceRun out;
    // A namespace the machine refuses (no user namespaces, no unshare program) means the caller skips.
    std::vector<std::string> probe{"unshare"};
    probe.insert(probe.end(), unshare_flags.begin(), unshare_flags.end());
    probe.emplace_back("true");
    if (run_and_wait(probe, {}) != 0) return out;
    out.available = true;

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> argv{"unshare"};
    argv.insert(argv.end(), unshare_flags.begin(), unshare_flags.end());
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
