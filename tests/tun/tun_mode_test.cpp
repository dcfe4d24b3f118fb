#include "tun/tun_mode.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "commands/dispatch.hpp"
#include "platform/process.hpp"
#include "support/test_state.hpp"
#include "tun/tun_alive.hpp"
#include "tun/tun_config.hpp"
#include "tun/watcher_script.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qv::tun {
namespace {

// The tun inbound comes first because the tests read the adapter name from inbounds[0]; the mixed
// one shows that other types stay as they are.
constexpr std::string_view kConfig = R"({"inbounds":[{"type":"tun","auto_route":true},{"type":"mixed"}]})";

// Sets an environment variable for the scope of a test and restores the earlier value.
class ScopedEnv {
  public:
    // A null value removes the variable for the scope, which differs from setting it to an empty
    // string.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string, because the pointer from getenv may stop being
        // valid once the variable is changed.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        // An empty optional means the variable did not exist before, so it is removed again
        // instead of being left behind with an empty value.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, at the end of its own life, and could undo
    // a change made in between.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Just the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Polls until the condition holds, with a deadline far beyond what the road needs.
bool eventually(const std::function<bool()>& done) {
    // The steady clock is used so that a change of the system time can neither shorten nor stretch
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return done();
}

// Turns the callback style of dispatch_command into a blocking call. The callback refers to the
// local promise, which stays alive because get() does not return before the answer has been set; a
// command that did not answer would block the test here.
commands::CommandResult dispatch(commands::AppState& state, std::string_view name,
                                 const nlohmann::json& args = nlohmann::json::object()) {
    std::promise<commands::CommandResult> answer;
    auto future = answer.get_future();
    commands::dispatch_command(state, name, args,
                               [&answer](commands::CommandResult r) { answer.set_value(std::move(r)); });
    return future.get();
}

bool tun_up(commands::AppState& state) {
    const auto r = dispatch(state, "tun_status");
    // An error answer, or a value other than JSON true, counts as not up, so the helper can be
    // polled while a start is still under way.
    return r.has_value() && *r == true;
}

void install_fake_sing_box(const fs::path& file) {
    fs::create_directories(file.parent_path());
    fs::copy_file(QV_FAKE_SING_BOX, file, fs::copy_options::overwrite_existing);
    // This replaces the whole mode, giving the owner read, write and execute, so the copy can be
    // started whatever mode the source file had.
    fs::permissions(file, fs::perms::owner_all);
}

bool present(const fs::path& p) {
    // With an error code, a path that cannot be examined gives false instead of an exception.
    // Links are followed, so a link is judged by its target; tests about the link itself use
    // is_symlink.
    std::error_code ec;
    return fs::exists(p, ec);
}

// A test app whose powershell records its arguments and succeeds (the watcher is not run), with a
// sing-box file beside the program.
struct RecordingLaunch {
    test::TestState t;
    RecordingLaunch() {
        t.fake_program("powershell", "exit 0");
        // The content does not matter, since this program is not run here; a start merely needs a
        // regular file of this name to get past its search.
        test::write_bytes(t.app.folders.exe_dir / "sing-box.exe", "binary");
    }
    fs::path data(std::string_view name) const { return t.app.folders.app_data / name; }
    fs::path temp(std::string_view name) const { return t.app.folders.temp / name; }
};

TEST(StartTun, WritesTheFilesAndRequestsTheLaunch) {
    RecordingLaunch r;
    test::write_bytes(r.t.app.folders.exe_dir / "bin" / "wintun.dll", "wintun");
    // The counter holds the last number handed out, so the coming start gets the next one. It has
    // to be read before the start and is not assumed to be 1, because other tests in the same
    // process also advance it.
    const std::uint64_t run = tun_run_number.load() + 1;
    // Taken before the start, this is a lower bound for the milliseconds that appear in the
    // adapter name.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_TRUE(start_tun(r.t.app, r.t.state.tun, kConfig).has_value());
    r.t.app.runtime->shutdown();  // lets the launch finish

    EXPECT_EQ(test::read_bytes(r.temp("quorvatide_tun.lock")), std::to_string(run));
    // The start copies the library from the bin folder to the folder of the program, which is also
    // the watcher's working directory.
    EXPECT_EQ(test::read_bytes(r.t.app.folders.exe_dir / "wintun.dll"), "wintun");

    const auto config = nlohmann::json::parse(test::read_bytes(r.data("singbox-tun.json")));
    const std::string adapter = config["inbounds"][0]["interface_name"];
    std::smatch m;
    // Group 1 is the time in milliseconds and group 2 the run number; neither may be zero or have
    // leading zeros.
    ASSERT_TRUE(std::regex_match(adapter, m, std::regex("QUORVATIDE-([1-9][0-9]*)-([1-9][0-9]*)")))
        << adapter;
    EXPECT_GE(std::stoll(m[1]), before);
    EXPECT_EQ(m[2], std::to_string(run));
    // Comparing the text as well as the parsed value pins the compact form with sorted keys:
    // auto_route, interface_name, type.
    EXPECT_EQ(test::read_bytes(r.data("singbox-tun.json")),
              R"({"inbounds":[{"auto_route":true,"interface_name":")" + adapter +
                  R"(","type":"tun"},{"type":"mixed"}]})");

    // The expected values are built here from the folders and the run number, so the comparison
    // below proves that start_tun hands each path to the right field. The adapter is taken from
    // the written configuration, which ties the name in the script to the name sing-box will use.
    const WatcherValues values{
        .sing_box = (r.t.app.folders.exe_dir / "sing-box.exe").string(),
        .config = r.data("singbox-tun.json").string(),
        .lock = r.temp("quorvatide_tun.lock").string(),
        .work_dir = r.t.app.folders.exe_dir.string(),
        .token = std::to_string(run),
        .pid_file = r.temp("quorvatide_tun.pid").string(),
        .ready_file = r.temp("quorvatide_tun.ready").string(),
        .adapter = adapter,
        .out_log = r.data("singbox-out.log").string(),
        .err_log = r.data("singbox-err.log").string(),
        .watch_log = r.data("tun-watch.log").string(),
    };
    EXPECT_EQ(test::read_bytes(r.data("tun-watch.ps1")), watcher_script_file(values));
    // There must be exactly one launch, with the launcher command as a single argument after
    // -Command.
    EXPECT_EQ(
        r.t.calls("powershell"),
        (std::vector<std::vector<std::string>>{{"-NoProfile", "-WindowStyle", "Hidden", "-Command",
                                                tun_launcher_command(r.data("tun-watch.ps1").string())}}));
    // A launcher that exits with 0 is reported by silence; the only event these tests expect is
    // the failure one.
    EXPECT_TRUE(r.t.events->events().empty());
}

TEST(StartTun, RunNumbersAcrossAFailedStart) {
    RecordingLaunch r;
    const std::uint64_t first = tun_run_number.load() + 1;
    // The failed start uses up a number too: if it takes 8, the next start writes 9 to both the
    // lock and the adapter name.
    EXPECT_EQ(start_tun(r.t.app, r.t.state.tun, "{}"),
              std::unexpected(std::string("TUN configuration has no inbounds")));
    ASSERT_TRUE(start_tun(r.t.app, r.t.state.tun, kConfig).has_value());
    r.t.app.runtime->shutdown();
    EXPECT_EQ(test::read_bytes(r.temp("quorvatide_tun.lock")), std::to_string(first + 1));
    const auto config = nlohmann::json::parse(test::read_bytes(r.data("singbox-tun.json")));
    EXPECT_TRUE(config["inbounds"][0]["interface_name"].get<std::string>().ends_with(
        "-" + std::to_string(first + 1)));
}

TEST(StartTun, Failures) {
    // One way for a start to fail, together with how far it may have got before failing.
    struct Case {
        const char* what;
        std::string_view config;
        // Changes the prepared app before the start; a null entry makes an empty function, which
        // is skipped.
        std::function<void(test::TestApp&)> arrange;
        const char* error;
        // The configuration is written before sing-box is looked for, so the file exists when just
        // the program is absent, but not when the text or the app data folder is at fault.
        bool config_written;
        bool error_is_prefix = false;  // the parser's message: only its beginning is ours to check
    };
    // The rows follow the order of the steps: reading the text, finding tun inbounds, finding the
    // program, using the app data folder. In the last row a plain file takes the place of the
    // parent folder, so the folder below it cannot be created.
    const Case cases[] = {
        {"invalid JSON", "{\"inbounds\":", nullptr, "[json.exception.parse_error", false, true},
        {"no inbounds", "null", nullptr, "TUN configuration has no inbounds", false},
        {"no sing-box", kConfig, [](test::TestApp& t) { fs::remove(t.app.folders.exe_dir / "sing-box.exe"); },
         "sing-box.exe не найден", true},
        {"only a sing-box folder", kConfig,
         [](test::TestApp& t) {
             fs::remove(t.app.folders.exe_dir / "sing-box.exe");
             // A folder called sing-box must not be taken for the program, so the search has to
             // ask for a file and not just for a name that exists.
             fs::create_directories(t.app.folders.exe_dir / "sing-box");
         },
         "sing-box.exe не найден", true},
        {"app data folder unknown", kConfig, [](test::TestApp& t) { t.app.folders.app_data.clear(); },
         "unknown path", false},
        {"app data folder not creatable", kConfig,
         [](test::TestApp& t) { test::write_bytes(t.app.folders.app_data.parent_path(), "a file"); },
         "Not a directory", false},
    };
    for (const auto& c : cases) {
        RecordingLaunch r;
        if (c.arrange) c.arrange(r.t);
        const auto started = start_tun(r.t.app, r.t.state.tun, c.config);
        // Shutting down first lets pending background work finish, so a launch requested by
        // mistake would be visible in the checks below.
        r.t.app.runtime->shutdown();
        ASSERT_FALSE(started.has_value()) << c.what;
        if (c.error_is_prefix) {
            EXPECT_TRUE(started.error().starts_with(c.error)) << c.what << ": " << started.error();
        } else {
            EXPECT_EQ(started.error(), c.error) << c.what;
        }
        EXPECT_FALSE(started.error().empty()) << c.what;
        // With the app data folder cleared, data() gives a bare file name, so for that row this
        // looks in the current directory.
        EXPECT_EQ(present(r.data("singbox-tun.json")), c.config_written) << c.what;
        // The lock is what keeps a watcher running, so a failed start must not leave one behind.
        EXPECT_FALSE(present(r.temp("quorvatide_tun.lock"))) << c.what;
        EXPECT_FALSE(present(r.data("tun-watch.ps1"))) << c.what;
        EXPECT_TRUE(r.t.calls("powershell").empty()) << c.what;
    }
}

// The lock, pid and ready files sit in a folder others may write to: a link planted in their place is
// neither followed nor believed.
TEST(TunFiles, LinksPlantedInTheirPlaceAreRefused) {
    RecordingLaunch r;
    // Process 77 is listed both with and without the .exe ending, so the check that the pid
    // belongs to sing-box passes under either name.
    r.t.fake_program_printing("tasklist",
                              "\"sing-box.exe\",\"77\",\"Console\",\"1\",\"9 K\"\r\n"
                              "\"sing-box\",\"77\",\"Console\",\"1\",\"9 K\"\r\n");
    const auto planted = r.t.root() / "planted";
    test::write_bytes(planted / "token", "5");
    test::write_bytes(planted / "pid", "77\r\n");
    // Lock and ready share one target because TUN counts as up when both hold the same token, here
    // 5, and the pid names a live sing-box.
    const std::pair<const char*, const char*> files[] = {
        {"quorvatide_tun.lock", "token"}, {"quorvatide_tun.ready", "token"}, {"quorvatide_tun.pid", "pid"}};
    for (const auto& [name, target] : files) {
        SCOPED_TRACE(name);
        for (const auto& [other, other_target] : files) {
            // Removing first turns a link left by the previous round back into a real file;
            // writing straight to the path could go through the link.
            fs::remove(r.temp(other));
            test::write_bytes(r.temp(other), test::read_bytes(planted / other_target));
        }
        EXPECT_TRUE(tun_up(r.t.state));  // the real files make TUN up
        fs::remove(r.temp(name));
        // The link leads to the same bytes as the real file just removed, so the changed answer
        // can come only from its being a link.
        fs::create_symlink(planted / target, r.temp(name));
        EXPECT_FALSE(tun_up(r.t.state));
    }
    // A start does not write through a planted lock.
    fs::remove(r.temp("quorvatide_tun.pid"));
    // With the pid file gone as well, the start has no earlier process to wait for and goes on to
    // the lock.
    fs::remove(r.temp("quorvatide_tun.lock"));
    fs::create_symlink(planted / "token", r.temp("quorvatide_tun.lock"));
    const auto started = start_tun(r.t.app, r.t.state.tun, kConfig);
    r.t.app.runtime->shutdown();
    ASSERT_FALSE(started.has_value());
    // This is the system's text for ELOOP, the error an open gives when it is told not to follow a
    // link and finds one.
    EXPECT_EQ(started.error(), "Too many levels of symbolic links");
    EXPECT_EQ(test::read_bytes(planted / "token"), "5");
}

TEST(StartTun, StopsTheSingBoxOfAnEarlierStartFirst) {
    RecordingLaunch r;
    // The earlier sing-box is seen twice, then it has ended.
    const fs::path count = r.t.root() / "tasklist-count";
    // Each tasklist call is a new process, so the script keeps its count in a file: calls 1 and 2
    // list process 77, call 3 and later report no match.
    r.t.fake_program(
        "tasklist",
        "n=$(cat '" + count.string() + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + count.string() +
            "'\n"
            "if [ $n -le 2 ]; then printf '\"sing-box.exe\",\"77\",\"Console\",\"1\",\"9 K\"\\r\\n'; "
            "else printf 'INFO: No tasks are running which match the specified criteria.\\r\\n'; fi");
    // The number has to match the 77 in the tasklist output, otherwise the start would not see an
    // earlier sing-box at all.
    test::write_bytes(r.temp("quorvatide_tun.pid"), "77\r\n");
    test::write_bytes(r.temp("quorvatide_tun.lock"), "older");
    const std::uint64_t run = tun_run_number.load() + 1;
    ASSERT_TRUE(start_tun(r.t.app, r.t.state.tun, kConfig).has_value());
    r.t.app.runtime->shutdown();
    // Two sightings and one look that finds the process gone make three calls; fewer would mean
    // the start did not wait for the end.
    EXPECT_EQ(r.t.calls("tasklist").size(), 3U);
    EXPECT_EQ(test::read_bytes(r.temp("quorvatide_tun.lock")), std::to_string(run));
    EXPECT_EQ(r.t.calls("powershell").size(), 1U);
}

// The program exits while a start waits for an earlier start's sing-box to end: that start must not write
// its lock (nor launch a watcher) after the exit clean-up, or the watcher would keep TUN up without the
// program.
TEST(StartTun, AStartThatFinishesAfterTheExitCleanUpLeavesNoLock) {
    RecordingLaunch r;
    // The earlier sing-box runs until the test lets it end.
    const fs::path ended = r.t.root() / "earlier-ended";
    // The answer depends on whether a file exists, so the test decides when the earlier process
    // ends and can place the clean-up inside the wait.
    r.t.fake_program("tasklist", "if [ -e '" + ended.string() +
                                     "' ]; then printf 'INFO: No tasks are running which match the specified "
                                     "criteria.\\r\\n'; else printf "
                                     "'\"sing-box.exe\",\"77\",\"Console\",\"1\",\"9 K\"\\r\\n'; fi");
    test::write_bytes(r.temp("quorvatide_tun.pid"), "77\r\n");
    std::promise<commands::CommandResult> answer;
    // The command is sent without the blocking helper, because the test has to act while the start
    // is still waiting.
    commands::dispatch_command(r.t.state, "start_tun", {{"configJson", kConfig}},
                               [&answer](commands::CommandResult res) { answer.set_value(std::move(res)); });
    // A second tasklist call shows that the start has seen the process alive and is polling. Going
    // on earlier could run the clean-up before the start had reached its wait.
    ASSERT_TRUE(eventually([&] { return r.t.calls("tasklist").size() >= 2; }));  // the start waits

    // The order matters: the clean-up comes first and the earlier process ends afterwards, so the
    // start wakes up in a program that is already closing and has to refuse by itself.
    close_tun_for_exit(r.t.state.tun, r.t.app.folders);
    test::write_bytes(ended, "");
    EXPECT_EQ(answer.get_future().get(),
              commands::CommandResult(std::unexpected(std::string("the program is shutting down"))));
    r.t.app.runtime->shutdown();
    EXPECT_FALSE(present(r.temp("quorvatide_tun.lock")));
    EXPECT_TRUE(r.t.calls("powershell").empty());
}

TEST(StopTun, DeletesTheLockAndChecksOnce) {
    // Without a pid file, or with one that holds no number, there is no process to ask about and
    // tasklist is not run; "4242" leads to exactly one query. The lock goes in each of the three
    // cases.
    const std::pair<const char*, std::size_t> cases[] = {{nullptr, 0U}, {"4242\r\n", 1U}, {"letters", 0U}};
    for (const auto& [pid, checks] : cases) {
        test::TestState t;
        t.fake_program_printing("tasklist",
                                "INFO: No tasks are running which match the specified criteria.\r\n");
        test::write_bytes(t.app.folders.temp / "quorvatide_tun.lock", "5");
        if (pid != nullptr) test::write_bytes(t.app.folders.temp / "quorvatide_tun.pid", pid);
        // Success is answered with JSON null.
        EXPECT_EQ(dispatch(t.state, "stop_tun"), commands::CommandResult(nullptr));
        EXPECT_FALSE(present(t.app.folders.temp / "quorvatide_tun.lock"));
        EXPECT_EQ(t.calls("tasklist").size(), checks);
    }
}

// --- the launch outcomes, with the powershell stand-in ----------------------------------------------------

struct StandInApp {
    // This member must stay ahead of the variable below: its folder is needed to build the
    // variable's value, and it is destroyed after the variable has been restored.
    test::TestState t;
    ScopedEnv root;
    explicit StandInApp() : root("QV_HOST_ROOT", (t.root() / "host").c_str()) {
        t.app.programs = platform::ProgramSearch({QV_HOST_DIR});
        fs::create_directories(t.root() / "host" / "proc" / "net");
        // The routing table starts with its header alone, so no adapter has a default route until
        // something adds one.
        test::write_bytes(
            t.root() / "host" / "proc" / "net" / "route",
            "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n");
    }
    fs::path temp(std::string_view name) const { return t.app.folders.temp / name; }
    fs::path data(std::string_view name) const { return t.app.folders.app_data / name; }
};

TEST(TunLaunch, Declined) {
    StandInApp s;
    ScopedEnv decline("QV_HOST_ELEVATION", "decline");
    install_fake_sing_box(s.t.app.folders.exe_dir / "sing-box.exe");
    // The command answers with success once the launch is requested; whether elevation was granted
    // becomes known later and arrives as an event.
    EXPECT_EQ(dispatch(s.t.state, "start_tun", {{"configJson", kConfig}}), commands::CommandResult(nullptr));
    ASSERT_TRUE(eventually([&] { return !s.t.events->events().empty(); }));
    // The lock is checked after the shutdown, when the background work that reports the decline
    // and removes the lock has finished.
    s.t.app.runtime->shutdown();
    EXPECT_EQ(s.t.events->events(),
              (std::vector<std::pair<std::string, nlohmann::json>>{{"tun://auth-failed", nullptr}}));
    EXPECT_FALSE(present(s.temp("quorvatide_tun.lock")));
    EXPECT_FALSE(present(s.temp("quorvatide_tun.pid")));
    EXPECT_FALSE(present(s.data("tun-watch.log")));  // the watcher never ran
    EXPECT_FALSE(tun_up(s.t.state));
}

TEST(TunLaunch, ADeclineOfAnOlderStartLeavesTheNewerLock) {
    StandInApp s;
    ScopedEnv decline("QV_HOST_ELEVATION", "decline");
    test::write_bytes(s.temp("quorvatide_tun.lock"), "8\r\n");
    // The call returns after the launch has ended, so the results can be checked at once. Run 7 is
    // declined while the lock names run 8: reporting it or deleting the lock would break the newer
    // start.
    watch_tun_elevation(s.t.app, tun_launcher_command("/nowhere/tun-watch.ps1"), 7);
    EXPECT_TRUE(s.t.events->events().empty());
    EXPECT_EQ(test::read_bytes(s.temp("quorvatide_tun.lock")), "8\r\n");

    // The same launch for the start the lock names is reported; white space around the token is allowed.
    watch_tun_elevation(s.t.app, tun_launcher_command("/nowhere/tun-watch.ps1"), 8);
    EXPECT_EQ(s.t.events->events().size(), 1U);
    EXPECT_FALSE(present(s.temp("quorvatide_tun.lock")));
}

TEST(TunLaunch, PowerShellMissing) {
    RecordingLaunch r;
    // A launcher that cannot be started at all is a different case from one that starts and fails:
    // no event is sent and the lock stays.
    fs::remove(r.t.programs_dir() / "powershell");
    EXPECT_EQ(dispatch(r.t.state, "start_tun", {{"configJson", kConfig}}), commands::CommandResult(nullptr));
    r.t.app.runtime->shutdown();
    EXPECT_TRUE(r.t.events->events().empty());
    EXPECT_TRUE(present(r.temp("quorvatide_tun.lock")));
}

// A launcher that ends with a failure code or by a signal did not start the watcher: the start that still
// holds the lock is undone and reported.
TEST(TunLaunch, ALauncherThatFailsOrIsKilledIsAFailedLaunch) {
    // The three launchers end with an exit code, with a signal that cannot be caught and with one
    // that can; $$ is the shell's own process id.
    for (const char* launcher : {"exit 1", "kill -KILL $$", "kill -TERM $$"}) {
        SCOPED_TRACE(launcher);
        test::TestApp t;
        t.fake_program("powershell", launcher);
        // The lock holds the same number that is passed below, which makes this launch the current
        // one and its failure worth reporting.
        test::write_bytes(t.app.folders.temp / "quorvatide_tun.lock", "4");
        watch_tun_elevation(t.app, "launcher", 4);
        EXPECT_EQ(t.events->events(),
                  (std::vector<std::pair<std::string, nlohmann::json>>{{"tun://auth-failed", nullptr}}));
        EXPECT_FALSE(present(t.app.folders.temp / "quorvatide_tun.lock"));
    }
}

// A lock planted as a link is not this start's lock, whatever it points to: a failed launch leaves it and
// reports nothing.
TEST(TunLaunch, AFailedLaunchBelievesNoPlantedLock) {
    test::TestApp t;
    t.fake_program("powershell", "exit 1");
    // The link's target holds the matching number 4, so a check that followed links would accept
    // the lock and report a failure.
    test::write_bytes(t.root() / "token", "4");
    fs::create_symlink(t.root() / "token", t.app.folders.temp / "quorvatide_tun.lock");
    watch_tun_elevation(t.app, "launcher", 4);
    EXPECT_TRUE(t.events->events().empty());
    EXPECT_TRUE(fs::is_symlink(t.app.folders.temp / "quorvatide_tun.lock"));
}

TEST(TunLaunch, AFailingLauncherWithoutALockSendsNothing) {
    test::TestApp t;
    t.fake_program("powershell", "exit 1");
    // With no lock there is no start left to undo, as after a stop, so the failure stays silent
    // although the launcher did run.
    watch_tun_elevation(t.app, "launcher", 3);
    EXPECT_TRUE(t.events->events().empty());
    EXPECT_EQ(t.calls("powershell"), (std::vector<std::vector<std::string>>{
                                         {"-NoProfile", "-WindowStyle", "Hidden", "-Command", "launcher"}}));
}

// --- the granted road
// ---------------------------------------------------------------------------------------

// Folders whose names need the quoting: apostrophes of all five kinds, spaces, non-ASCII.
void use_awkward_folders(test::TestApp& t) {
    t.app.folders.app_data = t.root() / "data O'Brien \u2018x\u2019" / "com.quorvatide.app";
    t.app.folders.temp = t.root() / "temp \u201Alow\u201B ''";
    // The text $env:x must stay literal: a script that used double quotes would replace it with
    // the value of a variable.
    t.app.folders.exe_dir = t.root() / "Program Files" / "Квор $env:x";
    t.app.folders.resource_dir = t.app.folders.exe_dir;
    fs::create_directories(t.app.folders.temp);
    fs::create_directories(t.app.folders.exe_dir);
}

std::optional<int> read_pid(const fs::path& file) {
    const auto text = test::read_bytes(file);
    const auto pid = parse_tun_pid(text);
    // The watcher writes the number with a line end, so text without one may be half written and
    // is not accepted as a pid.
    if (!pid || !text.ends_with("\r\n")) return std::nullopt;
    return static_cast<int>(*pid);
}

TEST(TunRoad, GrantedStartRunsAndStops) {
    StandInApp s;
    ScopedEnv granted("QV_HOST_ELEVATION", nullptr);
    ScopedEnv role("QV_FAKE_SING_BOX_ROLE", "tun");
    use_awkward_folders(s.t);
    const fs::path sing_box = s.t.app.folders.exe_dir / "sing-box.exe";
    install_fake_sing_box(sing_box);
    test::write_bytes(s.t.app.folders.exe_dir / "bin" / "wintun.dll", "wintun");

    const std::uint64_t run = tun_run_number.load() + 1;
    EXPECT_EQ(dispatch(s.t.state, "start_tun", {{"configJson", kConfig}}), commands::CommandResult(nullptr));
    ASSERT_TRUE(eventually([&] { return tun_up(s.t.state); })) << test::read_bytes(s.data("tun-watch.log"));

    const auto pid = read_pid(s.temp("quorvatide_tun.pid"));
    ASSERT_TRUE(pid.has_value()) << test::read_bytes(s.temp("quorvatide_tun.pid"));
    // The ready file ends with CRLF because the watcher writes it, while the lock is written by
    // the program as the bare number.
    EXPECT_EQ(test::read_bytes(s.temp("quorvatide_tun.ready")), std::to_string(run) + "\r\n");
    EXPECT_EQ(test::read_bytes(s.temp("quorvatide_tun.lock")), std::to_string(run));
    // Signal 0 delivers nothing and just tests whether the process exists.
    EXPECT_EQ(::kill(*pid, 0), 0);
    // The brackets show where each argument begins and ends: the configuration path has spaces and
    // apostrophes and must still arrive as one argument.
    EXPECT_EQ(test::read_bytes(s.data("singbox-out.log")),
              "args: [run] [-c] [" + s.data("singbox-tun.json").string() +
                  "]\ncwd: " + s.t.app.folders.exe_dir.string() + "\n");
    EXPECT_EQ(test::read_bytes(s.data("singbox-err.log")), "sing-box stand-in started\n");
    // The time has seven fraction digits and an offset, the form given by PowerShell's format "o".
    // wintun=True confirms that the library was in place before the watcher began.
    EXPECT_TRUE(std::regex_match(
        test::read_bytes(s.data("tun-watch.log")),
        std::regex(
            R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}[+-]\d\d:\d\d\] watcher start; wintun=True\r\npid=)" +
            std::to_string(*pid) + "\r\n")))
        << test::read_bytes(s.data("tun-watch.log"));
    s.t.app.runtime->shutdown();
    EXPECT_TRUE(s.t.events->events().empty());

    // The shutdown above ended the old runtime, so the stop command gets a new one to run on.
    s.t.app.runtime = std::make_shared<platform::Runtime>(2, 2);
    EXPECT_EQ(dispatch(s.t.state, "stop_tun"), commands::CommandResult(nullptr));
    // The last log line is awaited along with the files, because the watcher cleans up after the
    // stop command has already answered. exited=False means that the loop ended because of the
    // lock, while sing-box was still running.
    ASSERT_TRUE(eventually([&] {
        return !present(s.temp("quorvatide_tun.pid")) && !present(s.temp("quorvatide_tun.ready")) &&
               test::read_bytes(s.data("tun-watch.log")).ends_with("loop end; exited=False\r\n");
    })) << test::read_bytes(s.data("tun-watch.log"));
    // The process may linger briefly after it was told to end, so its disappearance is polled.
    EXPECT_TRUE(eventually([&] { return ::kill(*pid, 0) != 0; }));
    EXPECT_FALSE(present(s.temp("quorvatide_tun.lock")));
    EXPECT_FALSE(tun_up(s.t.state));
}

TEST(TunRoad, SingBoxThatEndsAtOnce) {
    StandInApp s;
    ScopedEnv granted("QV_HOST_ELEVATION", nullptr);
    ScopedEnv role("QV_FAKE_SING_BOX_ROLE", "fail");
    // The file has no .exe ending here; a start accepts this name as well.
    install_fake_sing_box(s.t.app.folders.exe_dir / "sing-box");
    EXPECT_EQ(dispatch(s.t.state, "start_tun", {{"configJson", kConfig}}), commands::CommandResult(nullptr));
    // exited=True shows that the loop ended because sing-box did. The watcher then removes its own
    // lock, so a dead run does not look like a requested one.
    ASSERT_TRUE(eventually([&] {
        return test::read_bytes(s.data("tun-watch.log")).ends_with("loop end; exited=True\r\n") &&
               !present(s.temp("quorvatide_tun.lock"));
    })) << test::read_bytes(s.data("tun-watch.log"));
    EXPECT_FALSE(present(s.temp("quorvatide_tun.pid")));
    EXPECT_FALSE(present(s.temp("quorvatide_tun.ready")));
    EXPECT_FALSE(tun_up(s.t.state));
}

// The watcher run directly, as the elevated PowerShell would run it.
struct DirectWatcher {
    StandInApp s;
    WatcherValues v;
    fs::path script;
    DirectWatcher() {
        v = WatcherValues{
            .sing_box = (s.t.app.folders.exe_dir / "sing-box").string(),
            .config = s.data("singbox-tun.json").string(),
            .lock = s.temp("quorvatide_tun.lock").string(),
            .work_dir = s.t.app.folders.exe_dir.string(),
            .token = "5",
            .pid_file = s.temp("quorvatide_tun.pid").string(),
            .ready_file = s.temp("quorvatide_tun.ready").string(),
            .adapter = "QUORVATIDE-1-5",
            .out_log = s.data("singbox-out.log").string(),
            .err_log = s.data("singbox-err.log").string(),
            .watch_log = s.data("tun-watch.log").string(),
        };
        // The adapter name has to equal the one in the script, because the watcher looks for the
        // adapter by that name.
        test::write_bytes(s.data("singbox-tun.json"),
                          R"({"inbounds":[{"interface_name":"QUORVATIDE-1-5","type":"tun"}]})");
        script = s.data("tun-watch.ps1");
        test::write_bytes(script, watcher_script_file(v));
        // Without this lock the watcher's loops would end at their first check.
        test::write_bytes(s.temp("quorvatide_tun.lock"), "5");
    }
    // The same arguments the launcher passes, but without the elevation step, so a test receives
    // the watcher's own exit code.
    platform::Command command() const {
        platform::Command cmd;
        cmd.program = fs::path(QV_HOST_DIR) / "powershell";
        cmd.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden",
                    "-File",      script.string()};
        return cmd;
    }
};

TEST(TunWatcher, SingBoxThatCannotStart) {
    DirectWatcher w;  // no sing-box file
    const auto ended = platform::run(w.command());
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->exit_code, 1);
    EXPECT_FALSE(present(w.s.temp("quorvatide_tun.lock")));
    EXPECT_FALSE(present(w.s.temp("quorvatide_tun.pid")));
    const auto log = test::read_bytes(w.s.data("tun-watch.log"));
    // The match covers the whole log: a start line and the error, with no pid line and no loop
    // end, so the script stopped right after the failed start.
    EXPECT_TRUE(std::regex_match(
        log, std::regex(R"(\[[^\]]+\] watcher start; wintun=False\r\nStart-Process : [^\r\n]+\r\n)")))
        << log;
}

TEST(TunWatcher, ANewerStartsFilesStay) {
    DirectWatcher w;
    ScopedEnv role("QV_FAKE_SING_BOX_ROLE", "tun-split");
    install_fake_sing_box(w.s.t.app.folders.exe_dir / "sing-box");
    auto spawned = platform::spawn(w.command());
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    // The token in the ready file shows that the watcher has passed its first loop and is now
    // holding the connection.
    ASSERT_TRUE(eventually([&] { return test::read_bytes(w.s.temp("quorvatide_tun.ready")) == "5\r\n"; }));
    const auto pid = read_pid(w.s.temp("quorvatide_tun.pid"));
    ASSERT_TRUE(pid.has_value());

    // A newer start has taken over: its lock and ready file must survive this watcher's clean-up.
    test::write_bytes(w.s.temp("quorvatide_tun.lock"), "6");
    test::write_bytes(w.s.temp("quorvatide_tun.ready"), "6\r\n");
    std::optional<int> code;
    // Reading the events until there are no more also waits for the watcher to end; the exit code
    // comes with the Terminated event.
    while (auto e = spawned->events->next())
        if (e->kind == platform::ChildEvent::Kind::Terminated) code = e->exit_code;
    EXPECT_EQ(code, 0);
    EXPECT_NE(::kill(*pid, 0), 0);
    // The pid file still belongs to this watcher and goes, while lock and ready file are deleted
    // only if they hold its own token.
    EXPECT_FALSE(present(w.s.temp("quorvatide_tun.pid")));
    EXPECT_EQ(test::read_bytes(w.s.temp("quorvatide_tun.lock")), "6");
    EXPECT_EQ(test::read_bytes(w.s.temp("quorvatide_tun.ready")), "6\r\n");
    EXPECT_TRUE(test::read_bytes(w.s.data("tun-watch.log")).ends_with("loop end; exited=False\r\n"));
}

// The watcher runs elevated: a link planted in the pid file's place is not written through.
TEST(TunWatcher, DoesNotWriteThePidThroughAPlantedLink) {
    DirectWatcher w;
    ScopedEnv role("QV_FAKE_SING_BOX_ROLE", "tun-split");
    install_fake_sing_box(w.s.t.app.folders.exe_dir / "sing-box");
    const fs::path victim = w.s.t.root() / "victim";
    test::write_bytes(victim, "victim");
    fs::create_symlink(victim, w.s.temp("quorvatide_tun.pid"));
    auto spawned = platform::spawn(w.command());
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    // The script writes the pid file before it logs the pid, so once this line appears the attempt
    // on the link has already been made.
    ASSERT_TRUE(eventually(
        [&] { return test::read_bytes(w.s.data("tun-watch.log")).find("\npid=") != std::string::npos; }));
    fs::remove(w.s.temp("quorvatide_tun.lock"));  // ends the watcher
    std::optional<int> code;
    while (auto e = spawned->events->next())
        if (e->kind == platform::ChildEvent::Kind::Terminated) code = e->exit_code;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::read_bytes(victim), "victim");
    // The link itself stays too, so the clean-up does not treat it as the watcher's own pid file.
    EXPECT_TRUE(fs::is_symlink(w.s.temp("quorvatide_tun.pid")));
}

TEST(TunWatcher, RefusesAForeignScript) {
    DirectWatcher w;
    // The byte-order mark is kept, so the refusal is due to the commands and not to the absence of
    // the mark.
    test::write_bytes(w.script,
                      "\xEF\xBB\xBF"
                      "Remove-Item C:\\ -Recurse");
    const auto ended = platform::run(w.command());
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->exit_code, 1);
    // The untouched lock and the absent log show that the script was refused before any step of it
    // was carried out.
    EXPECT_TRUE(present(w.s.temp("quorvatide_tun.lock")));
    EXPECT_FALSE(present(w.s.data("tun-watch.log")));
}

}  // namespace
}  // namespace qv::tun
