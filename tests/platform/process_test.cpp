/*
 * Runs real child processes through two entry points: run, which waits and returns the whole
 * output with the exit code or signal, and spawn, which hands back a child handle and an event
 * stream. Most children are small shell scripts built by sh(), and spawned ones are mostly read to
 * the end through collect(), which folds the events into one record. Handle and stream can be
 * dropped separately, and some tests check what each of them still does without the other. Several
 * checks read /proc, so they need Linux.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qv::platform {
namespace {

// The script is one argument after -c, so only the shell parses its quotes and spaces. Scripts
// that should be killed directly use exec, which puts the program under the shell's own pid.
Command sh(std::string script) {
    return Command{"/bin/sh", {"-c", std::move(script)}, {}, {}, false};
}

// True when the pid is no child of ours any more, i.e. it has been reaped.
bool reaped(int pid) {
    // WNOWAIT: looking must not reap it in the runner's place.
    siginfo_t info{};
    // waitid returns 0 both for a child still running and for one that has exited but is not yet
    // reaped; only ECHILD says none is left. The pid must have been our child, as a foreign pid
    // gives ECHILD too.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

// code and signal stay empty until a termination event arrives, so a missing end fails a
// comparison instead of passing as exit code 0.
struct Collected {
    std::string out, err;
    std::optional<int> code, signal;
    int terminated = 0;
};

// Blocks until next() returns nothing. Pieces are joined per pipe, so the order between stdout and
// stderr is lost. An Error event fails the test, but the loop still reads the stream to its end.
Collected collect(EventStream& events) {
    Collected c;
    while (auto ev = events.next()) {
        switch (ev->kind) {
            case ChildEvent::Kind::Stdout:
                c.out += ev->data;
                break;
            case ChildEvent::Kind::Stderr:
                c.err += ev->data;
                break;
            case ChildEvent::Kind::Error:
                ADD_FAILURE() << ev->data;
                break;
            case ChildEvent::Kind::Terminated:
                // Counted rather than flagged, so that a second termination is noticed.
                ++c.terminated;
                c.code = ev->exit_code;
                c.signal = ev->signal;
                break;
        }
    }
    return c;
}

TEST(Run, ReportsExitCodesAndSignals) {
    struct Case {
        std::string script;
        std::optional<int> code, signal;
    };
    // Code and signal exclude each other: "exit 3" gives 3 and no signal, while the shell that
    // kills itself gives SIGTERM and no code, not the 143 (128 + 15) a shell would report for it.
    const Case cases[] = {
        {"exit 0", 0, {}},
        {"exit 1", 1, {}},
        {"exit 3", 3, {}},
        {"exit 255", 255, {}},
        {"kill -TERM $$", {}, SIGTERM},
    };
    for (const auto& c : cases) {
        auto r = run(sh(c.script));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->exit_code, c.code) << c.script;
        EXPECT_EQ(r->signal, c.signal) << c.script;
        EXPECT_FALSE(r->timed_out);
    }
}

TEST(Run, StartFailureCarriesTheSystemText) {
    const auto dir = std::filesystem::temp_directory_path() / ("qv-proc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto not_exec = dir / "plain";
    // A file created this way has no execute bit, so exec refuses it with EACCES in spite of its
    // #! line.
    std::ofstream(not_exec) << "#!/bin/sh\n";
    struct Case {
        std::filesystem::path program;
        std::string text;
    };
    const Case cases[] = {
        {"/nonexistent/program", "No such file or directory"},
        {"reg", "No such file or directory"},  // bare names are not looked up
        {not_exec, "Permission denied"},
        {dir, "Permission denied"},
    };
    for (const auto& c : cases) {
        auto r = run(Command{c.program, {}, {}, {}, true});
        ASSERT_FALSE(r) << c.program;
        EXPECT_EQ(r.error(), c.text) << c.program;
        auto s = spawn(Command{c.program, {}, {}, {}, true});
        ASSERT_FALSE(s) << c.program;
        EXPECT_EQ(s.error(), c.text) << c.program;
    }
    std::filesystem::remove_all(dir);
}

// Input must be written while output is read: cat starts reading only after the two heads have
// written 5,000,000 bytes, and a runner that first wrote all its input would block on a full pipe.
TEST(Run, LargeOutputOnBothPipesAndLargeInput) {
    // stderr is filled first: a reader that waits for stdout's end before reading stderr would hang here.
    auto r = run(sh("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; cat"), std::nullopt,
                 std::string(1500000, 'x'));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->err.size(), 3000000u);
    // 2,000,000 zeros from head plus the 1,500,000 input bytes that cat passes on.
    ASSERT_EQ(r->out.size(), 3500000u);
    EXPECT_EQ(r->out.substr(2000000), std::string(1500000, 'x'));
}

TEST(Run, ChildThatIgnoresItsInputDoesNotBreakTheRun) {
    // The shell closes its stdin, so 1 MiB of input (1 << 20) cannot be delivered in full. The
    // broken pipe must neither fail the run nor kill the test program with SIGPIPE.
    auto r = run(sh("exec 0<&-; echo done"), std::nullopt, std::string(1 << 20, 'y'));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "done\n");
    EXPECT_EQ(r->exit_code, 0);
}

TEST(Run, EnvironmentAndWorkingFolder) {
    ::setenv("QV_PROC_REMOVED", "present", 1);
    // ${NAME-unset} gives its default only for a variable that is not set, so a runner that merely
    // emptied it would print "added|" and fail.
    Command cmd = sh("pwd; echo \"${QV_PROC_ADDED}|${QV_PROC_REMOVED-unset}\"");
    cmd.env = {{"QV_PROC_ADDED", "added"}, {"QV_PROC_REMOVED", std::nullopt}};
    cmd.cwd = "/";
    auto r = run(cmd);
    ::unsetenv("QV_PROC_REMOVED");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "/\nadded|unset\n");
}

TEST(Run, TimeLimitKillsAndReaps) {
    // With exec the kill hits sleep itself; otherwise only the shell would die and sleep would go
    // on holding stdout. Output from before the limit must be kept.
    auto r = run(sh("echo started; exec sleep 30"), std::chrono::milliseconds(300));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_EQ(r->out, "started\n");
}

TEST(Run, TimeLimitAlsoHoldsForAChildThatClosedItsOutput) {
    // Both pipes reach end of file long before the child ends, so the 300 ms limit must also cover
    // the wait for the exit.
    auto r = run(sh("exec >&- 2>&-; exec sleep 30"), std::chrono::milliseconds(300));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->signal, SIGKILL);
}

TEST(Run, NoDescriptorLeaksIntoTheChild) {
    // A descriptor opened without close-on-exec (as another library might) must not reach the child.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    auto r = run(Command{"/bin/ls", {"/proc/self/fd"}, {}, {}, false});
    // Both ways of starting a child are tried before the close, while the stray descriptor is
    // open.
    auto s = spawn(Command{"/bin/ls", {"/proc/self/fd"}, {}, {}, false});
    ::close(stray);
    ASSERT_TRUE(r) << r.error();
    // ls itself holds one descriptor (3) for the folder it reads.
    EXPECT_EQ(r->out, "0\n1\n2\n3\n");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(collect(*s->events).out, "0\n1\n2\n3\n");
}

TEST(Run, ChildStartsWithNoSignalBlocked) {
    // The program holds its exit signals in every thread; its children must not inherit that.
    sigset_t held;
    sigemptyset(&held);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&held, sig);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &held, &before), 0);
    // (sed reads its own mask; a shell would clear it at start)
    const Command mask{"/bin/sed", {"-n", "s/^SigBlk:[[:space:]]*//p", "/proc/self/status"}, {}, {}, false};
    auto r = run(mask);
    auto s = spawn(mask);
    // Restored before the checks, since a failing ASSERT leaves the test at once and would leave
    // the signals blocked for later tests.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(r) << r.error();
    // The mask is hexadecimal with bit n-1 for signal n: inherited SIGHUP (1), SIGINT (2) and
    // SIGTERM (15) would show as 4003 at the end.
    EXPECT_EQ(r->out, "0000000000000000\n");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(collect(*s->events).out, "0000000000000000\n");
}

TEST(Run, NoZombiesLeft) {
    auto r = run(sh("exit 0"));
    ASSERT_TRUE(r);
    auto s = spawn(sh("echo x"));
    ASSERT_TRUE(s);
    const int pid = s->child->pid();
    // The end of the stream must mean that the child is already reaped, so the next check does not
    // poll.
    collect(*s->events);
    EXPECT_TRUE(reaped(pid));
}

TEST(Spawn, StreamsOutputThenOneTermination) {
    auto s = spawn(sh("echo out; echo err >&2; head -c 500000 /dev/zero; exit 7"));
    ASSERT_TRUE(s) << s.error();
    const auto c = collect(*s->events);
    EXPECT_EQ(c.terminated, 1);
    EXPECT_EQ(c.code, 7);
    EXPECT_EQ(c.err, "err\n");
    EXPECT_EQ(c.out.size(), 4u + 500000u);
    EXPECT_FALSE(s->events->next());  // nothing after the end
}

TEST(Spawn, KillEndsTheChildAndKillingAgainSucceeds) {
    auto s = spawn(sh("exec sleep 30"));
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->child->kill());
    const auto c = collect(*s->events);
    EXPECT_EQ(c.signal, SIGKILL);
    EXPECT_TRUE(reaped(s->child->pid()));
    // Killing a child that has ended counts as success, so callers need not ask first whether it
    // still runs.
    EXPECT_TRUE(s->child->kill());
}

TEST(Spawn, StdinRoundTripAndDroppingTheHandleClosesInputWithoutKilling) {
    auto s = spawn(sh("read line; echo \"got:$line\"; read rest; echo \"eof:$?\""));
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->child->write_stdin("hello\n"));
    s->child.reset();  // closes stdin; the child reads end of file and ends by itself
    const auto c = collect(*s->events);
    // The second read meets end of file and returns 1, hence "eof:1".
    EXPECT_EQ(c.out, "got:hello\neof:1\n");
    EXPECT_EQ(c.code, 0);
    EXPECT_FALSE(c.signal);
}

TEST(Spawn, WritingToAChildThatIsGoneFailsInsteadOfRaisingSigpipe) {
    auto s = spawn(sh("exec 0<&-; exit 0"));
    ASSERT_TRUE(s) << s.error();
    collect(*s->events);
    // No reader is left on the pipe, so the write must come back as an error. After close_stdin it
    // must fail as well.
    EXPECT_FALSE(s->child->write_stdin("data"));
    s->child->close_stdin();
    EXPECT_FALSE(s->child->write_stdin("data"));
}

TEST(Spawn, GrandchildHoldingThePipesDoesNotDelayTheEnd) {
    // The grandchild inherits stdout; the stream still ends when the child itself has ended.
    auto s = spawn(sh("echo before; (exec sleep 5) & exit 0"));
    ASSERT_TRUE(s) << s.error();
    const auto c = collect(*s->events);
    // Ending early must not cost output: what the child wrote before its exit is still delivered.
    EXPECT_EQ(c.out, "before\n");
    EXPECT_EQ(c.code, 0);
}

}  // namespace
}  // namespace qv::platform

namespace qv::platform {
namespace {

TEST(Spawn, DroppedStreamStillDrainsTheChild) {
    // Far more output than a pipe holds: the child ends only if its output keeps being read.
    auto s = spawn(sh("head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2"));
    ASSERT_TRUE(s) << s.error();
    const int pid = s->child->pid();
    s->events.reset();
    // With no stream to tell the end, the test polls for about 30 seconds at most (3000 times 10
    // ms).
    for (int i = 0; i < 3000 && !reaped(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(reaped(pid));
}

}  // namespace
}  // namespace qv::platform

namespace qv::platform {
namespace {

TEST(Run, ChildThatEndedIsNotTimedOutWhenAGrandchildHoldsThePipes) {
    // The 200 ms limit passes while the grandchild holds the pipes for 3 seconds, but the child
    // itself ended at once, and timed_out speaks of the child.
    auto r = run(sh("echo before; (exec sleep 3) & exit 4"), std::chrono::milliseconds(200));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 4);
    EXPECT_EQ(r->out, "before\n");
}

}  // namespace
}  // namespace qv::platform
