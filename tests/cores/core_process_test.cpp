#include "cores/core_process.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <sstream>
#include <thread>

#include "cores/cores_support.hpp"
#include "cores/geo_assets.hpp"
#include "support/test_app.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

const json kConfig = R"({"inbounds": [], "log": {"loglevel": "warning"}})"_json;

TEST_F(CoreTest, StartXrayTestsThenRunsWithTheFileAndNoWorkingFolder) {
    const std::string text = "{ \"x\": \"сервер\" }\n";  // kept byte for byte, not reformatted
    ASSERT_EQ(call("start_xray", {{"configJson", text}}), nullptr);
    EXPECT_EQ(read_bytes(config_path("config.json")), text);
    EXPECT_EQ(mode_of(config_path("config.json")), 0600U);
    EXPECT_EQ(mode_of(t.app.folders.app_data), 0700U);

    started("xray", 1);
    const auto log = starts("xray");
    ASSERT_EQ(log.size(), 2U);
    const auto path = config_path("config.json").string();
    EXPECT_EQ(log[0]["args"], json({"run", "-test", "-c", path}));
    EXPECT_EQ(log[1]["args"], json({"run", "-c", path}));
    EXPECT_EQ(log[1]["cwd"], std::filesystem::current_path().string());
    EXPECT_TRUE(process_alive(log[1]["pid"].get<int>()));
    EXPECT_EQ(core.generation.load(), 2U);  // the stop at the start, then the start itself
}

TEST_F(CoreTest, AssetVariableStates) {
    struct Case {
        json asset_arg;  // absent when discarded
        bool shipped_geo;
        std::string state;
        std::string value;
    };
    const auto shipped = (t.app.folders.resource_dir / "assets" / "geo").string();
    const std::vector<Case> cases = {
        {json(json::value_t::discarded), false, "unset", ""},
        {nullptr, false, "unset", ""},
        {"", false, "empty", ""},
        {"", true, "empty", ""},
        {"/opt/geo data", true, "set", "/opt/geo data"},
        {nullptr, true, "set", shipped},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        std::filesystem::remove_all(t.app.folders.resource_dir / "assets");
        if (c.shipped_geo) write_bytes(t.app.folders.resource_dir / "assets" / "geo" / "geoip.dat", "geo");
        std::filesystem::remove(t.app.folders.exe_dir / "xray.log");
        json args = {{"configJson", kConfig.dump()}};
        if (!c.asset_arg.is_discarded()) args["assetDir"] = c.asset_arg;
        ASSERT_EQ(call("start_xray", args), nullptr);
        started("xray", 1);
        const auto log = starts("xray");
        ASSERT_EQ(log.size(), 2U);
        for (const auto& s : log) {  // the test run and the core alike
            EXPECT_EQ(s["asset"], c.state);
            if (c.state != "unset") {
                EXPECT_EQ(s["asset_value"], c.value);
            }
        }
    }
    // sing-box never gets the variable, also with a shipped geo folder present.
    ASSERT_EQ(call("start_singbox", {{"configJson", "{}"}}), nullptr);
    ASSERT_EQ(started("sing-box", 1).size(), 1U);
    EXPECT_EQ(starts("sing-box")[0]["asset"], "unset");
    EXPECT_EQ(starts("sing-box")[0]["args"], json({"run", "-c", config_path("singbox.json").string()}));
}

// The program never takes geo files from the source tree it was built from, even when they are there.
TEST_F(CoreTest, GeoFolderIsNeverTheSourceTrees) {
    const auto planted = std::filesystem::path(QV_SOURCE_DIR) / "app" / "assets";
    ASSERT_FALSE(std::filesystem::exists(planted)) << "the source tree has no geo folder of its own";
    write_bytes(planted / "geo" / "geoip.dat", "geo");
    const auto found = cores::geo_asset_dir(t.app);
    std::filesystem::remove_all(planted);
    EXPECT_EQ(found, std::nullopt);
}

TEST_F(CoreTest, RejectedConfigurationReturnsOutputThenErrorAndStartsNothing) {
    role("xray", {{"test_exit", 23}, {"test_stdout", "Failed to load\n"}, {"test_stderr_hex", "626164ff0a"}});
    const auto answer = call("start_xray", {{"configJson", "rejected text"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Xray не принял конфигурацию: Failed to load\nbad\xEF\xBF\xBD\n");
    EXPECT_EQ(read_bytes(config_path("config.json")), "rejected text");
    EXPECT_EQ(starts("xray").size(), 1U);  // the test run only
    EXPECT_TRUE(runs("xray").empty());
    finish();
    EXPECT_EQ(exited_events(), 0U);
}

TEST_F(CoreTest, MissingExecutables) {
    struct Case {
        std::string command;
        bool unknown_exe_dir;  // the runner cannot resolve any name
        std::string error_prefix;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"start_xray", false, "No such file or directory", "config.json"},
        {"start_singbox", false, "Не удалось запустить sing-box: No such file or directory", "singbox.json"},
        {"start_xray", true, "Не найден движок xray: ", "config.json"},
        {"start_singbox", true, "Не найден движок sing-box: ", "singbox.json"},
    };
    std::filesystem::remove(t.app.folders.exe_dir / "xray");
    std::filesystem::remove(t.app.folders.exe_dir / "sing-box");
    const auto exe_dir = t.app.folders.exe_dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (c.unknown_exe_dir ? " unknown folder" : ""));
        std::filesystem::remove(config_path(c.file));
        t.app.folders.exe_dir = c.unknown_exe_dir ? std::filesystem::path() : exe_dir;
        const auto answer = call(c.command, {{"configJson", "cfg"}});
        ASSERT_FALSE(answer);
        if (c.unknown_exe_dir) {
            EXPECT_TRUE(answer.error().starts_with(c.error_prefix)) << answer.error();
            EXPECT_GT(answer.error().size(), c.error_prefix.size());
        } else {
            EXPECT_EQ(answer.error(), c.error_prefix);
        }
        EXPECT_EQ(read_bytes(config_path(c.file)), "cfg");
    }
    t.app.folders.exe_dir = exe_dir;
}

TEST_F(CoreTest, UnknownAppDataFolderAnswersThePathResolversText) {
    const auto data = t.app.folders.app_data;
    t.app.folders.app_data.clear();
    for (const char* command : {"start_xray", "start_singbox"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command, {{"configJson", "cfg"}}), std::unexpected(std::string("unknown path")));
    }
    t.app.folders.app_data = data;
    EXPECT_TRUE(starts("xray").empty());
}

TEST_F(CoreTest, StopRaisesTheGenerationEvenWithNothingRunning) {
    for (std::uint64_t i = 1; i <= 2; ++i) {
        EXPECT_EQ(call("stop_xray"), nullptr);
        EXPECT_EQ(core.generation.load(), i);
    }
}

TEST_F(CoreTest, StoppedOrReplacedCoresAreNotReported) {
    ASSERT_EQ(call("start_singbox", {{"configJson", "{}"}}), nullptr);
    const int singbox = started("sing-box", 1).at(0)["pid"].get<int>();
    ASSERT_EQ(call("start_xray", {{"configJson", "{}"}}), nullptr);
    EXPECT_TRUE(wait_gone(singbox));  // starting xray stopped sing-box
    const int xray = started("xray", 1).at(0)["pid"].get<int>();
    EXPECT_EQ(call("stop_xray"), nullptr);
    EXPECT_TRUE(wait_gone(xray));
    finish();
    EXPECT_EQ(exited_events(), 0U);
}

TEST_F(CoreTest, CoreEndingByItselfIsReportedOnceAndALaterStopAddsNothing) {
    role("sing-box", {{"exit_after_ms", 0}, {"exit_code", 3}});
    ASSERT_EQ(call("start_singbox", {{"configJson", "{}"}}), nullptr);
    wait_for_exited(1);
    EXPECT_EQ(call("stop_xray"), nullptr);
    finish();
    EXPECT_EQ(exited_events(), 1U);
}

TEST_F(CoreTest, ExitCleanUpKillsWithoutRaisingTheGeneration) {
    ASSERT_EQ(call("start_xray", {{"configJson", "{}"}}), nullptr);
    ASSERT_EQ(call("start_tavrinoxel", {{"server", "127.0.0.1:1"},
                                        {"token", "t"},
                                        {"serverName", ""},
                                        {"cc", "bbr"},
                                        {"maxStreams", 1},
                                        {"listen", "127.0.0.1:10820"}}),
              nullptr);
    const int xray = started("xray", 1).at(0)["pid"].get<int>();
    const int engine_pid = started("tavrinoxel-client", 1).at(0)["pid"].get<int>();
    const auto generation = core.generation.load();
    cores::kill_holders_for_exit(core, engine);
    cores::kill_holders_for_exit(core, engine);  // the second run finds nothing
    EXPECT_EQ(core.generation.load(), generation);
    EXPECT_TRUE(wait_gone(xray));
    EXPECT_TRUE(wait_gone(engine_pid));
    finish();
    EXPECT_EQ(exited_events(), 1U);  // the killed core was still current
}

TEST_F(CoreTest, HeldPortDelaysTheStartAndTheCoreThenFailsAndIsReported) {
    HeldPort held(10809);
    ASSERT_TRUE(held.ok());
    role("xray", {{"bind", {10808, 10809, 10085}}});
    ASSERT_EQ(call("start_xray", {{"configJson", "{}"}}), nullptr);  // started after the wait, regardless
    ASSERT_EQ(started("xray", 1).size(), 1U);
    wait_for_exited(1);
    finish();
    EXPECT_EQ(exited_events(), 1U);
}

// A loopback socket bound as the core binds (address reuse) on 127.0.0.1:port, 0 for any free port.
int reusing_socket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    return fd;
}

std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Whether /proc/net/tcp lists a TIME_WAIT connection whose local end is 127.0.0.1:port.
bool time_wait_on(std::uint16_t port) {
    const std::string wanted = fmt::format("0100007F:{:04X}", port);
    std::istringstream table(read_bytes("/proc/net/tcp"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream row(line);
        std::string slot, local, remote, state;
        row >> slot >> local >> remote >> state;
        if (local == wanted && state == "06") return true;
    }
    return false;
}

// Connections that the stopped core closed first stay in TIME_WAIT on its port for a minute. The next core
// (address reuse) binds there at once, so the check before a start must not wait for them; a port that is
// still listened on does make it wait, every pass.
TEST(WaitPortsFree, TimeWaitLeftByTheLastCoreIsNoWait) {
    const int listener = reusing_socket(0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const std::uint16_t port = local_port(listener);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const int served = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    // The core's side closes first, as a stopped core's connections do; the peer then closes too.
    ::close(listener);
    ::close(served);
    char byte = 0;
    EXPECT_EQ(::read(client, &byte, 1), 0);
    ::close(client);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!time_wait_on(port) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(time_wait_on(port));

    const std::array ports{port};
    EXPECT_EQ(cores::wait_ports_free(ports), 0);

    const int held = reusing_socket(port);
    ASSERT_EQ(::listen(held, 1), 0);
    EXPECT_EQ(cores::wait_ports_free(ports), 40);
    ::close(held);
}

// Starts and stops from several threads at once: every stop must end the core of the start before it, so
// after a final stop no core survives.
TEST_F(CoreTest, OverlappingStartsAndStopsLeaveNoSurvivor) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([this, i] {
            for (int round = 0; round < 8; ++round) {
                if ((round + i) % 3 == 2) {
                    cores::stop_xray(core);
                } else if (i % 2 == 0) {
                    EXPECT_TRUE(cores::start_xray(t.app, core, "{}", std::nullopt));
                } else {
                    EXPECT_TRUE(cores::start_singbox(t.app, core, "{}"));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    cores::stop_xray(core);
    EXPECT_EQ(wait_no_children(), 0U);
    EXPECT_FALSE(starts("xray").empty());
    finish();
    EXPECT_EQ(exited_events(), 0U);
}

}  // namespace
}  // namespace qv::test
