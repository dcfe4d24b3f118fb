// Running test cases inside a network namespace of their own that has only loopback, so a connection to
// anything else fails on this machine without a packet leaving it.
#pragma once

#include <optional>
#include <string_view>

namespace qv::test {

// True inside a test process started by run_self_in_loopback_netns.
bool in_loopback_netns();

// Runs this test program again with `--gtest_filter=<filter>` inside a new user and network namespace in
// which only the loopback interface is up, and waits for it. Returns its exit code, or none when the
// machine allows no such namespace.
std::optional<int> run_self_in_loopback_netns(std::string_view gtest_filter);

}  // namespace qv::test
