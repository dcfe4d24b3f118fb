// icmp_ping with a recording stand-in for ping in a private search folder, and the output parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ping/probes.hpp"
#include "support/task_app.hpp"
#include "support/test_app.hpp"

namespace qv::ping {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PingOutput, TimeTokens) {
    struct Case {
        std::string output;
        std::optional<std::uint64_t> ms;
    };
    const std::vector<Case> cases = {
        {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=12.5 ms", 13},
        {"reply time=0.4", 0},
        {"time=0.5", 1},
        {"time=2.49 ms", 2},
        {"time=7", 7},
        {"time=+3.5", 4},
        {"time=1e1", 10},
        {"time=.5", 1},
        {"time=5.", 5},
        {"time=-3", 0},
        {"time=1e30", UINT64_MAX},
        {"time=12ms", std::nullopt},
        {"time<1ms", std::nullopt},
        {"TIME=5", std::nullopt},
        {"time=", std::nullopt},
        {"time=1,5", std::nullopt},
        {"time=nan", std::nullopt},
        {"time=0x10", std::nullopt},
        {"xtime=5", std::nullopt},
        {"", std::nullopt},
        // the first token whose rest parses wins; broken ones are skipped
        {"time=abc time=3.2 time=9", 3},
        // any Unicode white space separates tokens; invalid UTF-8 does not hide a later token
        {"\xff\xfe\u00a0time=8\u3000ms", 8},
        {"time=8\u00a0ms", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(parse_ping_time(c.output), c.ms);
    }
}

// A stand-in for ping that records its arguments and its pid, prints what the test put beside it on
// standard output (and a decoy on standard error), and exits with 3, or first sleeps as long as told.
class FakePing : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto dir = t.programs_dir().string();
        t.fake_program("ping", "d='" + dir +
                                   "'\n"
                                   "echo $$ > \"$d/ping.pid\"\n"
                                   "[ -f \"$d/ping.out\" ] && cat \"$d/ping.out\"\n"
                                   "echo 'time=99 on stderr' >&2\n"
                                   "[ -f \"$d/ping.sleep\" ] && exec sleep \"$(cat \"$d/ping.sleep\")\"\n"
                                   "exit 3");
    }
    void put(const std::string& name, const std::string& content) {
        test::write_bytes(t.programs_dir() / ("ping." + name), content);
    }
    Result<std::uint64_t> ping(const std::string& host) { return test::run(t.app, icmp_ping(t.app, host)); }

    test::TestApp t;
};

TEST_F(FakePing, ArgumentsAndOutput) {
    // The host goes through untrimmed, as one argument; exit code and standard error are ignored.
    put("out", "PING x\n64 bytes from x: icmp_seq=1 ttl=64 time=12.5 ms\n");
    EXPECT_EQ(ping(" 127.0.0.1 ; x"), 13u);
    EXPECT_EQ(t.calls("ping"),
              (std::vector<std::vector<std::string>>{{"-c", "1", "-t", "2", " 127.0.0.1 ; x"}}));

    put("out", "64 bytes from x: icmp_seq=1 ttl=64 time<1ms\n");
    EXPECT_EQ(ping("127.0.0.1"), std::unexpected(std::string("no ICMP reply")));
}

TEST_F(FakePing, AHostThatLooksLikeAnOptionStartsNothing) {
    EXPECT_EQ(ping("-f"), std::unexpected(std::string("no ICMP reply")));
    EXPECT_TRUE(t.calls("ping").empty());
}

TEST_F(FakePing, MissingProgram) {
    t.app.programs = platform::ProgramSearch({t.root() / "nowhere"});
    const auto r = ping("127.0.0.1");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("ping spawn failed: ")) << r.error();
}

TEST_F(FakePing, TimeLimitLeavesPingToEndAndBeReaped) {
    put("out", "time=1\n");
    put("sleep", "6");
    EXPECT_EQ(ping("127.0.0.1"), std::unexpected(std::string("timeout")));

    std::ifstream pid_file(t.programs_dir() / "ping.pid");
    int pid = 0;
    pid_file >> pid;
    ASSERT_GT(pid, 0);
    // Not stopped by the limit: still there right after it.
    EXPECT_TRUE(fs::exists(fs::path("/proc") / std::to_string(pid)));
    // Once it ends by itself it is reaped (a zombie would keep its /proc entry).
    for (int i = 0; i < 200 && fs::exists(fs::path("/proc") / std::to_string(pid)); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(pid)));
}

}  // namespace
}  // namespace qv::ping
