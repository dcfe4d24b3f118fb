// The signals that end the program reach it through the main loop; one it was started to ignore does not.
#include "shell/exit_signals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

namespace qv::shell {
namespace {

void (*disposition(int sig))(int) {
    struct sigaction now{};
    sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

TEST(ExitSignals, ComeThroughTheLoopUnlessIgnoredAtStart) {
    std::signal(SIGHUP, SIG_IGN);  // as under nohup
    std::vector<int> seen;
    {
        const ExitSignals signals([&seen](int sig) { seen.push_back(sig); });
        // (the ignored one first: were it taken, it would come before the others)
        for (const int sig : {SIGHUP, SIGTERM, SIGINT}) std::raise(sig);
        while (seen.size() < 2) g_main_context_iteration(nullptr, TRUE);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    EXPECT_THAT(seen, ::testing::UnorderedElementsAre(SIGTERM, SIGINT));
    // Once the loop is done with them, they act as before.
    EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
    EXPECT_EQ(disposition(SIGINT), SIG_DFL);
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    std::signal(SIGHUP, SIG_DFL);
}

}  // namespace
}  // namespace qv::shell
