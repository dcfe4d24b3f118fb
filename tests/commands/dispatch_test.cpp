/*
 * Drives commands by name through the dispatcher and checks what each one answers and, where it
 * matters, on which thread. Most tests go through call(), whose Answer holds the result along with
 * the answering thread and the number of answers; the store test uses dispatch_command itself,
 * because it needs many commands pending at once. Each test builds its own TestState, and some put
 * fake programs or recording tray items in it to check side effects, including that a refused
 * command had none.
 */
#include "commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "commands/command_table.hpp"
#include "commands/tray_state.hpp"
#include "config/xray_config.hpp"
#include "support/dispatch_call.hpp"
#include "support/test_state.hpp"

namespace qv::commands {
namespace {

using nlohmann::json;

using test::Answer;
using test::call;

// This list is compared with the whole command table, so a command that changes mode, or a new
// synchronous one, has to be changed here as well.
const std::set<std::string> kSyncCommands = {
    "greet",        "notify",          "tun_status",        "update_tray",
    "get_platform", "get_device_hwid", "build_xray_config", "list_installed_apps"};

TEST(Dispatch, UnknownAndCaseChangedNamesAreNotFound) {
    test::TestState t;
    // The lookup is exact: neither case nor a trailing space is forgiven, and the refused name is
    // echoed as it was given.
    for (const char* name : {"Get_platform", "get_platform ", "GET_PLATFORM", "", "nope"}) {
        const auto a = call(t.state, name, json::object());
        ASSERT_FALSE(a.result.has_value()) << name;
        EXPECT_EQ(a.result.error(), std::string("Command ") + name + " not found");
        EXPECT_TRUE(a.before_return);
    }
}

TEST(Dispatch, SyncCommandsAnswerOnTheCallingThreadAndTheRestAreTasks) {
    for (const auto& c : command_table()) {
        // Comparing two booleans checks both directions: a listed command must be Sync and an
        // unlisted one must not be.
        EXPECT_EQ(c.mode == Mode::Sync, kSyncCommands.contains(std::string(c.name))) << c.name;
    }
    test::TestState t;
    const auto a = call(t.state, "get_platform", json::parse(R"({"ignored":1})"));
    EXPECT_EQ(a.result.value(), "windows");
    EXPECT_TRUE(a.before_return);
    EXPECT_EQ(a.thread, std::this_thread::get_id());
    EXPECT_EQ(a.count, 1);
}

TEST(Dispatch, TasksReadTheirArgumentsAndAnswerFromAWorker) {
    test::TestState t;
    // Both programs are faked before the first call, so that the calls to reg can be looked up
    // afterwards.
    t.fake_program("reg", "exit 0");
    t.fake_program("powershell", "exit 0");
    // The ports of this command are texts: numbers are refused by the task itself.
    const auto bad =
        call(t.state, "set_system_proxy", json::parse(R"({"socksPort":10808,"httpPort":"10809"})"));
    EXPECT_EQ(bad.result.error(),
              "invalid args `socksPort` for command `set_system_proxy`: invalid type: integer "
              "`10808`, expected a string");
    EXPECT_NE(bad.thread, std::this_thread::get_id());
    // Arguments are read before the work starts, so a refusal leaves reg uncalled.
    EXPECT_TRUE(t.calls("reg").empty());

    const auto ok =
        call(t.state, "set_system_proxy", json::parse(R"({"socksPort":"10808","httpPort":"10809"})"));
    EXPECT_EQ(ok.result.value(), nullptr);
    EXPECT_NE(ok.thread, std::this_thread::get_id());
    EXPECT_EQ(ok.count, 1);
    EXPECT_FALSE(t.calls("reg").empty());

    const auto cleared = call(t.state, "clear_system_proxy", json::parse("[1]"));
    EXPECT_EQ(cleared.result.value(), nullptr);
    EXPECT_NE(cleared.thread, std::this_thread::get_id());
}

// The store's values run to tens of megabytes, written through to the disk: its commands leave the calling
// (loop) thread, and run in turn there, so that a read sees every write asked before it and the last write
// asked is the one that stays.
TEST(Dispatch, StoreCommandsRunInTurnOffTheCallingThread) {
    test::TestState t;
    // Filled by callbacks on other threads while the test thread waits, so answers and threads are
    // touched only under mutex.
    struct Got {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::pair<std::string, commands::CommandResult>> answers;
        std::set<std::thread::id> threads;
    } got;
    // The name is captured by value because the callback can run after this lambda has returned;
    // got is captured by reference, so the test has to wait for the answers before got goes away.
    const auto dispatch = [&](std::string name, const json& args) {
        commands::dispatch_command(t.state, name, args, [&got, name](commands::CommandResult r) {
            const std::lock_guard lock(got.mutex);
            got.answers.emplace_back(name, std::move(r));
            got.threads.insert(std::this_thread::get_id());
            got.cv.notify_all();
        });
    };
    constexpr int kWrites = 40;
    // Lengths cycle through powers of two, from 1 to 32768 letters, with the index appended to
    // tell values apart. Write 15 is among the longest and write 16 starts again at 1 letter, so a
    // short write could overtake a long one if they did not run in turn.
    for (int i = 0; i < kWrites; ++i)
        dispatch("store_set",
                 {{"key", "k"}, {"value", std::string(std::size_t{1} << (i % 16), 'v') + std::to_string(i)}});
    // Asked without waiting for the writes, so its answer shows whether a read takes its place
    // behind them.
    dispatch("store_get", {{"key", "k"}});
    std::unique_lock lock(got.mutex);
    // wait_for releases the lock while it sleeps, which lets the callbacks in, and holds it again
    // for the checks below. The limit turns a lost answer into a failure instead of a hang.
    ASSERT_TRUE(
        got.cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.answers.size() == kWrites + 1; }));
    for (int i = 0; i < kWrites; ++i) EXPECT_EQ(got.answers[i].first, "store_set") << i;
    ASSERT_EQ(got.answers.back().first, "store_get");
    // The last write has i = 39, and 39 % 16 is 7, so the value is 128 letters followed by 39.
    const std::string last =
        std::string(std::size_t{1} << ((kWrites - 1) % 16), 'v') + std::to_string(kWrites - 1);
    EXPECT_EQ(got.answers.back().second.value(), last);
    EXPECT_FALSE(got.threads.contains(std::this_thread::get_id()));
}

TEST(Dispatch, BuildXrayConfigReadsItsSevenKeysAndAnswersTheEngineResult) {
    test::TestState t;
    const json node = json::parse(
        R"({"type":"vless","rawLink":"vless://11111111-2222-3333-4444-555555555555@127.0.0.1:443?security=none#n"})");
    auto args = [&](const char* patch) {
        json a = {{"node", node},      {"opts", json::object()},    {"socksPort", 10808},
                  {"httpPort", 10809}, {"listenAddr", "127.0.0.1"}, {"apiPort", 10085},
                  {"tunnel", false}};
        const json changes = json::parse(patch);
        for (const auto& [k, v] : changes.items()) a[k] = v;  // null stays a value
        return a;
    };
    const std::string prefix = "invalid args `";
    // The texts begin inside the backquotes, right after prefix. In the last row node and opts are
    // null too, but those keys take any JSON, so socksPort is the first one refused.
    const std::pair<const char*, const char*> rejected[] = {
        {R"({"socksPort":"10808"})",
         R"(socksPort` for command `build_xray_config`: invalid type: string "10808", expected u16)"},
        {R"({"apiPort":65536})",
         "apiPort` for command `build_xray_config`: invalid value: integer `65536`, expected u16"},
        {R"({"apiPort":-1})",
         "apiPort` for command `build_xray_config`: invalid value: integer `-1`, expected u16"},
        {R"({"apiPort":10085.0})",
         "apiPort` for command `build_xray_config`: invalid type: floating point `10085.0`, expected u16"},
        {R"({"tunnel":"true"})",
         R"(tunnel` for command `build_xray_config`: invalid type: string "true", expected a boolean)"},
        {R"({"node":null,"opts":null,"socksPort":null})",
         "socksPort` for command `build_xray_config`: invalid type: null, expected u16"},
    };
    for (const auto& [patch, text] : rejected) {
        EXPECT_EQ(call(t.state, "build_xray_config", args(patch)).result.error(), prefix + text) << patch;
    }
    // Accepted arguments reach the engine unchanged; null is a value for the two any-JSON keys.
    for (const char* patch : {R"({"apiPort":65535})", R"({"tunnel":true})", R"({"node":null})"}) {
        const auto a = args(patch);
        // The engine is called directly with the same values to get the expected outcome, so the
        // test holds no copy of the generated configuration.
        const auto direct = config::make_xray_config(
            a["node"], a["opts"], a["socksPort"].get<std::uint16_t>(), a["httpPort"].get<std::uint16_t>(),
            a["listenAddr"], a["apiPort"].get<std::uint16_t>(), a["tunnel"].get<bool>());
        const auto got = call(t.state, "build_xray_config", a);
        // Whether a null node builds or fails is left to the engine; the dispatched command must
        // agree with it either way.
        ASSERT_EQ(got.result.has_value(), direct.has_value()) << patch;
        if (direct) {
            EXPECT_TRUE(got.result->is_object());
            // Comparing the dumped text is stricter than comparing JSON values, where 1 and 1.0
            // are equal.
            EXPECT_EQ(got.result->dump(), direct->dump()) << patch;
        } else {
            EXPECT_EQ(got.result.error(), direct.error()) << patch;
        }
    }
    EXPECT_TRUE(call(t.state, "build_xray_config", args("{}")).result.has_value());
}

TEST(Dispatch, GreetNamesTheCallerAndRejectsWithTheBorrowedStringKind) {
    test::TestState t;
    const auto ok = call(t.state, "greet", json::parse(R"({"name":"Ada"})"));
    ASSERT_TRUE(ok.result.has_value());
    const auto text = ok.result->get<std::string>();
    EXPECT_NE(text.find("Ada"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const auto bad = call(t.state, "greet", json::parse(R"({"name":1})"));
    EXPECT_EQ(
        bad.result.error(),
        "invalid args `name` for command `greet`: invalid type: integer `1`, expected a borrowed string");
}

TEST(Dispatch, NotifyShowsThroughTheDesktopWhenThereIsOne) {
    test::TestState t;
    EXPECT_EQ(call(t.state, "notify", json::parse(R"({"title":"T","body":"B"})")).result.value(), nullptr);
    EXPECT_EQ(t.desktop->notifications(), (std::vector<std::pair<std::string, std::string>>{{"T", "B"}}));
    // With no desktop the command still answers null, but its arguments are read all the same, so
    // the missing body below is refused.
    t.app.desktop = nullptr;
    EXPECT_EQ(call(t.state, "notify", json::parse(R"({"title":"T","body":"B"})")).result.value(), nullptr);
    const auto bad = call(t.state, "notify", json::parse(R"({"title":"T"})"));
    EXPECT_EQ(bad.result.error(),
              "invalid args `body` for command `notify`: command notify missing required key body");
}

// Writes the texts of the four tray items to one shared log, so the order between items can be
// checked. The log is held by reference and must outlive each call to set_text.
class RecordingItem final : public TrayItem {
  public:
    RecordingItem(std::vector<std::string>& log, std::string id) : log_(log), id_(std::move(id)) {}
    void set_text(std::string_view text) override { log_.push_back(id_ + "=" + std::string(text)); }

  private:
    std::vector<std::string>& log_;
    std::string id_;
};

TEST(Dispatch, UpdateTraySetsTheFourTextsInOrder) {
    test::TestState t;
    const auto args = json::parse(R"({"status":"on","server":"srv","speed":"1 KB","toggleLabel":"Off"})");
    // Without a tray the command does nothing and still answers null.
    EXPECT_EQ(call(t.state, "update_tray", args).result.value(), nullptr);

    std::vector<std::string> log;
    auto& tray = t.state.tray;
    tray.status = std::make_shared<RecordingItem>(log, "status");
    tray.server = std::make_shared<RecordingItem>(log, "server");
    tray.speed = std::make_shared<RecordingItem>(log, "speed");
    tray.toggle = std::make_shared<RecordingItem>(log, "toggle");
    EXPECT_EQ(call(t.state, "update_tray", args).result.value(), nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"status=on", "server=srv", "speed=1 KB", "toggle=Off"}));

    // Keys are read in order: a missing status is reported before the wrong-typed server.
    const auto bad = call(t.state, "update_tray", json::parse(R"({"server":5})"));
    EXPECT_EQ(
        bad.result.error(),
        "invalid args `status` for command `update_tray`: command update_tray missing required key status");
    EXPECT_EQ(log.size(), 4U);
}

TEST(Dispatch, TunStatusComparesTheTrimmedTokensBeforeAskingTasklist) {
    struct Case {
        const char* lock;   // null: no file
        const char* ready;  // null: no file
        bool asks_tasklist;
        bool expected;
    };
    // Surrounding blanks and line ends are trimmed, so " 7\r\n" and "\t7" both compare as 7. A
    // missing file on either side, or a byte that is not UTF-8, gives false just as a plain
    // mismatch does.
    const Case cases[] = {
        {"7", "7\n", true, true},     {" 7\r\n", "\t7", true, true},
        {"7", "8", false, false},     {"7", nullptr, false, false},
        {nullptr, "7", false, false}, {"7", "7\xff", false, false},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lock ? c.lock : "-") + "|" + (c.ready ? c.ready : "-"));
        test::TestState t;
        // The printed process number equals the one in the pid file, and both are set for every
        // row, so only the lock and ready texts decide the answer.
        t.fake_program_printing("tasklist", "\"sing-box.exe\",\"4242\",\"Console\",\"1\",\"10,000 K\"\r\n");
        test::write_bytes(t.app.folders.temp / "quorvatide_tun.pid", "4242\n");
        if (c.lock) test::write_bytes(t.app.folders.temp / "quorvatide_tun.lock", c.lock);
        if (c.ready) test::write_bytes(t.app.folders.temp / "quorvatide_tun.ready", c.ready);
        EXPECT_EQ(call(t.state, "tun_status", json::object()).result.value(), c.expected);
        EXPECT_EQ(t.calls("tasklist").size(), c.asks_tasklist ? 1U : 0U);
    }
}

TEST(Dispatch, GetDeviceHwidAnswersTheStoredIdentifier) {
    test::TestState t;
    // The stored text has blanks and a line end around it, and the answer comes back without them.
    test::write_bytes(t.app.folders.app_data / "device_hwid", " stored-id \n");
    EXPECT_EQ(call(t.state, "get_device_hwid", json::object()).result.value(), "stored-id");
}

}  // namespace
}  // namespace qv::commands
