// Runs some of the current test program's tests again inside fresh Linux namespaces (a user namespace plus
// mount and/or network namespaces), after a short setup script that runs there as the namespace's root:
// bind-mounting a hosts file, bringing loopback up, and so on. The tests named by the filter check
// inside_test_namespace() and skip themselves when run directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

struct NamespaceRun {
    bool available = false;  // false: this machine cannot make the namespaces (the caller skips)
    int exit_code = -1;      // the inner test run's exit code
};

// `unshare_flags`: e.g. {"-r", "-m"} or {"-r", "-n"}. `setup`: shell commands run before the tests; `args`
// are given to it as $1, $2, ...
NamespaceRun rerun_in_namespace(const std::vector<std::string>& unshare_flags, std::string_view setup,
                                const std::vector<std::string>& args, std::string_view gtest_filter);

// True inside a run started by rerun_in_namespace.
bool inside_test_namespace();

}  // namespace qv::test
