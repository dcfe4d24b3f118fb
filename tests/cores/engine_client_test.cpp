/*
 * Checks how the engine's parameters become its command line, and how the start and stop commands
 * treat a running engine. The table test calls engine_args directly and starts no process. The
 * others go through the dispatcher to the fake core, whose log gives the arguments and pid of each
 * run, so they can tell a replaced engine from one left alone.
 */
#include "cores/engine_client.hpp"

#include "cores/cores_support.hpp"

namespace qv::test {
namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

// Fixes the fields that the table does not vary, so a row shows just the congestion control, the
// rate and the server name.
cores::EngineParams params(std::string cc, std::optional<std::uint64_t> bps, std::string server_name = "") {
    return {"srv:443", "tok", std::move(server_name), std::move(cc), 256, bps, "127.0.0.1:10820"};
}

// Only the exact text "cubic" selects cubic; other case, a trailing space or an empty value falls
// back to brutal. The rate is passed on only with brutal and above zero, after the server name. A
// name of two spaces is passed unchanged, while an empty one adds no option.
TEST(EngineArgs, Table) {
    const Args base = {"-listen", "127.0.0.1:10820", "-server", "srv:443", "-token",
                       "tok",     "-max-streams",    "256",     "-cc"};
    auto with = [&](std::initializer_list<std::string> tail) {
        Args a = base;
        a.insert(a.end(), tail);
        return a;
    };
    struct Case {
        cores::EngineParams p;
        Args expected;
    };
    const std::vector<Case> cases = {
        {params("cubic", std::nullopt), with({"cubic"})},
        {params("Cubic", std::nullopt), with({"brutal"})},
        {params("cubic ", std::nullopt), with({"brutal"})},
        {params("", std::nullopt), with({"brutal"})},
        {params("cubic", 100000000), with({"cubic"})},
        {params("brutal", 0), with({"brutal"})},
        {params("brutal", std::nullopt), with({"brutal"})},
        {params("brutal", 100000000), with({"brutal", "-brutal-bps", "100000000"})},
        {params("bbr", 18446744073709551615ULL), with({"brutal", "-brutal-bps", "18446744073709551615"})},
        {params("cubic", std::nullopt, "  "), with({"cubic", "-server-name", "  "})},
        {params("brutal", 5, "sni.example"),
         with({"brutal", "-server-name", "sni.example", "-brutal-bps", "5"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p.cc + "|" + c.p.server_name);
        EXPECT_EQ(cores::engine_args(c.p), c.expected);
    }
    // Zero streams is still written out, not dropped like a zero rate. Index 7 is the value that
    // follows "-max-streams".
    auto zero = params("cubic", std::nullopt);
    zero.max_streams = 0;
    EXPECT_EQ(cores::engine_args(zero)[7], "0");
}

const json kBrutal = {{"server", "203.0.113.5:8443"},
                      {"token", "secret-token"},
                      {"serverName", "edge.example"},
                      {"cc", "brutal"},
                      {"maxStreams", 256},
                      {"brutalBps", 100000000},
                      {"listen", "127.0.0.1:10820"}};

TEST_F(CoreTest, EngineStartsWithTheFullCommandLineAndIsReplacedByTheNextStart) {
    ASSERT_EQ(call("start_tavrinoxel", kBrutal), nullptr);
    ASSERT_EQ(started("tavrinoxel-client", 1).size(), 1U);
    const auto first = runs("tavrinoxel-client")[0];
    EXPECT_EQ(first["args"], json({"-listen", "127.0.0.1:10820", "-server", "203.0.113.5:8443", "-token",
                                   "secret-token", "-max-streams", "256", "-cc", "brutal", "-server-name",
                                   "edge.example", "-brutal-bps", "100000000"}));
    // The fake logs "unset" when XRAY_LOCATION_ASSET is absent from its environment.
    EXPECT_EQ(first["asset"], "unset");

    auto cubic = kBrutal;
    cubic["brutalBps"] = nullptr;
    cubic["cc"] = "cubic";
    ASSERT_EQ(call("start_tavrinoxel", cubic), nullptr);
    // No stop was sent in between, so it is the second start that must have ended the first
    // process.
    EXPECT_TRUE(wait_gone(first["pid"].get<int>()));
    const int second = started("tavrinoxel-client", 2).at(1)["pid"].get<int>();
    EXPECT_TRUE(process_alive(second));
    EXPECT_EQ(call("stop_tavrinoxel"), nullptr);
    EXPECT_TRUE(wait_gone(second));
    EXPECT_EQ(call("stop_tavrinoxel"), nullptr);  // nothing running
    finish();
    EXPECT_TRUE(t.events->events().empty());  // the engine never reports to the page
}

TEST_F(CoreTest, RefusedArgumentsLeaveTheRunningEngineAlive) {
    ASSERT_EQ(call("start_tavrinoxel", kBrutal), nullptr);
    const int pid = started("tavrinoxel-client", 1).at(0)["pid"].get<int>();
    // A negative number, 2^32 (one more than 32 unsigned bits can hold) and a number given as a
    // string. Each round changes a fresh copy, so maxStreams is the only bad argument.
    for (const json& bad : {json(-1), json(4294967296ULL), json("256")}) {
        auto args = kBrutal;
        args["maxStreams"] = bad;
        const auto answer = call("start_tavrinoxel", args);
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with("invalid args `maxStreams` for command `start_tavrinoxel`: "))
            << answer.error();
    }
    // The same pid alive and still a single logged run show that the arguments are refused before
    // the old engine is touched.
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(runs("tavrinoxel-client").size(), 1U);
}

// Two failures with different texts: with the file gone the start reports the system's error, and
// with no executable folder the engine is not found at all.
TEST_F(CoreTest, EngineFailures) {
    std::filesystem::remove(t.app.folders.exe_dir / "tavrinoxel-client");
    auto answer = call("start_tavrinoxel", kBrutal);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Не удалось запустить tavrinoxel-client: No such file or directory");
    t.app.folders.exe_dir.clear();
    answer = call("start_tavrinoxel", kBrutal);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Не найден движок tavrinoxel-client: ")) << answer.error();
}

}  // namespace
}  // namespace qv::test
