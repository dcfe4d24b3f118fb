/*
 * Starts child programs with their three standard streams on pipes, and either collects their
 * output to the end or streams it as events. Both run and spawn go through start, which hands back
 * a pidfd and our pipe ends. run then does everything in one poll loop on the caller's thread.
 * spawn instead leaves a detached watcher thread with two pipe readers, which feed a shared queue
 * that the caller empties through QueueStream, while ChildImpl serves kill and standard input. On
 * either path the child must be waited for exactly once, and a kill goes before any wait that
 * could otherwise last forever.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/folders.hpp"
#include "text/result.hpp"

namespace qv::platform {
namespace {

// Sole owner of a descriptor, closed on destruction; -1 means empty, and 0 counts as a real
// descriptor. Moving leaves the source at -1, so no number is closed twice.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // Without this check a self-move would close the descriptor it is meant to keep.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Keeps our pipe ends off 0..2, so that the child's dup2 onto its standard streams never meets one of them
// (a process started with a closed standard stream would otherwise hand that number to a pipe).
std::expected<Fd, int> lift(int fd) {
    if (fd >= 3) return Fd(fd);
    const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (lifted < 0) return std::unexpected(err);
    return Fd(lifted);
}

struct Pipe {
    Fd read;
    Fd write;
};

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    // Both ends are lifted before either result is checked, so each raw number already has an
    // owner or is closed when the other one fails. With fds {0, 5}, the 0 becomes a free number
    // from 3 up and the 5 stays.
    auto r = lift(fds[0]);
    auto w = lift(fds[1]);
    if (!r) return std::unexpected(r.error());
    if (!w) return std::unexpected(w.error());
    return Pipe{std::move(*r), std::move(*w)};
}

// The flag belongs to one end of a pipe only, so the child's end stays blocking as ordinary
// programs expect; asking pipe2 for it would have changed both ends. The other flags are read
// first and kept.
void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A write to a pipe whose reader is gone must fail with EPIPE rather than end this process with SIGPIPE,
// without changing the process-wide disposition: block it in this thread and consume what the write raised.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE that was pending before the write is not ours to consume. Standard signals do not
    // queue, so ours would merge with it, and taking one would take both.
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    if (n < 0 && err == EPIPE && !already_pending) {
        // A zero timeout makes this a poll: it takes the signal if it is there and never waits for
        // one.
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Callers decide by errno after a failed write, and the signal calls above may have changed
    // it.
    errno = err;
    return n;
}

// The descriptor stays tied to this one process, so a later kill through it cannot hit a stranger
// that was given the same pid.
int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_kill(int pidfd) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

// Returns the raw wait status, or -1 with errno set. A successful call reaps the child, so a
// second call for the same pid would fail.
int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Sets one of the two and leaves the other empty: on Linux, raw status 768 (3 << 8) gives exit
// code 3, and raw status 9 gives signal 9.
void decode_status(int status, std::optional<int>& code, std::optional<int>& sig) {
    if (WIFEXITED(status))
        code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        sig = WTERMSIG(status);
}

struct Started {
    pid_t pid = -1;
    Fd pidfd;
    Fd in;   // our end of the child's standard input
    Fd out;  // our end of its standard output
    Fd err;  // our end of its standard error
};

std::vector<std::string> build_environment(const Command& cmd) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : cmd.env) {
        // The "=" belongs to the match, so that changing "PATH" leaves "PATHEXT=..." alone. A name
        // without a value is only removed, and for a repeated name the later entry wins.
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
        if (value) env.push_back(prefix + *value);
    }
    return env;
}

// Ties the two C objects to a scope, so that each return from start frees them; a copy would free
// the same memory twice.
class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
};

Result<Started> start(const Command& cmd) {
    const std::string program = cmd.program.string();
    // A bare name is never looked up here (that is ProgramSearch's job), nor taken from the working folder.
    if (!program.contains('/')) return std::unexpected(errno_text(ENOENT));

    auto in = make_pipe();
    if (!in) return std::unexpected(errno_text(in.error()));
    auto out = make_pipe();
    if (!out) return std::unexpected(errno_text(out.error()));
    auto err = make_pipe();
    if (!err) return std::unexpected(errno_text(err.error()));

    std::vector<std::string> args;
    args.reserve(cmd.args.size() + 1);
    args.push_back(program);
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    // argv and envp hold pointers into the strings of args and env, so neither vector may change
    // until posix_spawn has returned.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env = build_environment(cmd);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    SpawnSetup setup;
    // The copies made by dup2 lose close-on-exec and survive into the new program, while the pipe
    // ends they came from do not.
    posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
    // Descriptors other libraries opened without close-on-exec must not reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    const std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();
    // This takes effect before the exec, so a relative program path such as "./tool" is looked up
    // from the new folder.
    if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
    // The child starts with no blocked signals and default handlers (this process may ignore SIGPIPE).
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // The action of these two signals cannot be changed, so they are left out of the set.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // glibc reports a failed exec (or chdir) of the child as the result of posix_spawn itself.
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(errno_text(rc));

    Started s;
    s.pid = pid;
    const int pfd = pidfd_open(pid);
    if (pfd < 0) {
        const int e = errno;
        ::kill(pid, SIGKILL);  // not reaped yet, so the pid is still ours
        wait_child(pid);
        return std::unexpected(errno_text(e));
    }
    s.pidfd = Fd(pfd);
    // Only our ends are moved out; the child's ends close with the Pipe objects on return. If we
    // kept a write end of its output open, reading would never reach end of file.
    s.in = std::move(in->write);
    s.out = std::move(out->read);
    s.err = std::move(err->read);
    return s;
}

}  // namespace

Result<Output> run(const Command& cmd, std::optional<std::chrono::milliseconds> limit,
                   std::string_view input) {
    auto started = start(cmd);
    if (!started) return std::unexpected(started.error());
    Started& s = *started;
    // With blocking descriptors, waiting on one pipe could deadlock with a child stuck on another
    // that is full, for instance one that writes much to standard error before it reads its input.
    set_nonblocking(s.out.get());
    set_nonblocking(s.err.get());
    set_nonblocking(s.in.get());
    // The child sees end of file at once instead of waiting for input that never comes.
    if (input.empty()) s.in.reset();

    Output result;
    const auto deadline =
        limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point{};
    bool exited = false;
    char buf[65536];

    auto drain = [&](Fd& fd, std::string& into) {
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                into.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // Also takes the pipe out of the poll set, where a hung-up descriptor would be
            // reported ready again and again.
            fd.reset();  // end of file or a read error
            return;
        }
    };

    // Both outputs must have ended and the child must have exited: it may close its outputs and
    // run on, or exit while a grandchild still writes to them.
    while (s.out.valid() || s.err.valid() || !exited) {
        pollfd fds[4];
        nfds_t count = 0;
        // Slots are handed out anew each round as pipes close: with only standard output and the
        // pidfd left they are 0 and 1, and -1 marks what is not polled.
        int idx_out = -1, idx_err = -1, idx_in = -1, idx_pid = -1;
        if (s.out.valid()) {
            idx_out = static_cast<int>(count);
            fds[count++] = {s.out.get(), POLLIN, 0};
        }
        if (s.err.valid()) {
            idx_err = static_cast<int>(count);
            fds[count++] = {s.err.get(), POLLIN, 0};
        }
        if (s.in.valid()) {
            idx_in = static_cast<int>(count);
            fds[count++] = {s.in.get(), POLLOUT, 0};
        }
        if (!exited) {
            idx_pid = static_cast<int>(count);
            fds[count++] = {s.pidfd.get(), POLLIN, 0};
        }
        int timeout = -1;
        if (limit) {
            // Rounded up, since 0.4 ms cut to 0 would report a timeout early. A deadline already
            // past is clamped to 0, because poll takes a negative value as waiting forever.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
        }
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            pidfd_kill(s.pidfd.get());
            wait_child(s.pid);
            return std::unexpected(errno_text(e));
        }
        if (ready == 0) {
            // Only a child still running counts as timed out; one that ended while a grandchild kept its
            // pipes open has its own status.
            result.timed_out = !exited;
            break;
        }
        // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and it
        // takes a read to find the end of file.
        if (idx_out >= 0 && fds[idx_out].revents != 0) drain(s.out, result.out);
        if (idx_err >= 0 && fds[idx_err].revents != 0) drain(s.err, result.err);
        if (idx_in >= 0 && fds[idx_in].revents != 0) {
            const ssize_t n = write_no_sigpipe(s.in.get(), input.data(), input.size());
            if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
            // A child that stops reading just loses the rest of its input.
            if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || input.empty()) s.in.reset();
        }
        // Only noted here; the child is reaped after the loop, so its pidfd and pid remain usable
        // until then.
        if (idx_pid >= 0 && fds[idx_pid].revents != 0) exited = true;
    }

    s.in.reset();
    s.out.reset();
    s.err.reset();
    // The kill must precede the wait, or a child that ignores its limit would hold us here. Output
    // read so far is still returned, normally with signal 9 and no exit code.
    if (result.timed_out) pidfd_kill(s.pidfd.get());
    const int status = wait_child(s.pid);
    if (status < 0) return std::unexpected(errno_text(errno));
    decode_status(status, result.exit_code, result.signal);
    return result;
}

namespace {

// Events travel from the watcher threads to the stream's reader.
struct EventQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<ChildEvent> events;
    bool abandoned = false;  // the stream is gone: output is read and dropped

    void push(ChildEvent ev) {
        {
            std::lock_guard lock(mutex);
            if (abandoned) return;
            events.push_back(std::move(ev));
        }
        // Notified after the lock is released, so the woken reader does not run straight into it.
        cv.notify_all();
    }
};

class QueueStream final : public EventStream {
  public:
    explicit QueueStream(std::shared_ptr<EventQueue> q) : queue_(std::move(q)) {}
    // Does not stop the child: the pipe readers go on emptying its output, so it never blocks on a
    // full pipe, and push drops what they bring.
    ~QueueStream() override {
        std::lock_guard lock(queue_->mutex);
        queue_->abandoned = true;
        queue_->events.clear();
    }
    QueueStream(const QueueStream&) = delete;
    QueueStream& operator=(const QueueStream&) = delete;
    // Blocks until an event arrives, and relies on Terminated being pushed last: after handing
    // that out it returns nothing instead of waiting forever. done_ is used outside the lock, so
    // only one thread at a time may call this.
    std::optional<ChildEvent> next() override {
        if (done_) return std::nullopt;
        std::unique_lock lock(queue_->mutex);
        queue_->cv.wait(lock, [&] { return !queue_->events.empty(); });
        ChildEvent ev = std::move(queue_->events.front());
        queue_->events.pop_front();
        if (ev.kind == ChildEvent::Kind::Terminated) done_ = true;
        return ev;
    }

  private:
    std::shared_ptr<EventQueue> queue_;
    bool done_ = false;
};

// Destroying this closes the child's standard input but neither kills nor reaps the child; reaping
// is the watcher's task.
class ChildImpl final : public Child {
  public:
    ChildImpl(pid_t pid, std::shared_ptr<Fd> pidfd, Fd in)
        : pid_(pid), pidfd_(std::move(pidfd)), in_(std::move(in)) {}
    [[nodiscard]] int pid() const override { return pid_; }
    Result<void> kill() override {
        // ESRCH means the child is already gone, which counts as success. No lock is taken, so a
        // kill gets through even while write_stdin is blocked on a full pipe.
        if (pidfd_kill(pidfd_->get()) == 0 || errno == ESRCH) return {};
        return std::unexpected(errno_text(errno));
    }
    Result<void> write_stdin(std::string_view data) override {
        // Held for the whole text, so that two callers' data cannot mix. The pipe is blocking
        // here, so the call lasts until the child has taken enough; after close_stdin it fails
        // with EPIPE.
        std::lock_guard lock(in_mutex_);
        if (!in_.valid()) return std::unexpected(errno_text(EPIPE));
        while (!data.empty()) {
            const ssize_t n = write_no_sigpipe(in_.get(), data.data(), data.size());
            if (n < 0) return std::unexpected(errno_text(errno));
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    void close_stdin() override {
        std::lock_guard lock(in_mutex_);
        in_.reset();
    }

  private:
    pid_t pid_;
    std::shared_ptr<Fd> pidfd_;
    std::mutex in_mutex_;
    Fd in_;
};

// Reads one pipe until end of file; once `stop` fires (the child has been reaped) it takes what is still
// buffered and ends, so a grandchild holding the pipe open cannot keep the stream from terminating.
void read_pipe(Fd fd, int stop, ChildEvent::Kind kind, EventQueue& queue) {
    set_nonblocking(fd.get());
    char buf[65536];
    bool stopping = false;
    for (;;) {
        if (!stopping) {
            pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                queue.push({ChildEvent::Kind::Error, errno_text(errno), {}, {}});
                return;
            }
            // The eventfd is never read, so it stays readable and one write stops both readers.
            // From here on poll is skipped and the reads alone decide when to end.
            if (fds[1].revents != 0) stopping = true;
        }
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            queue.push({kind, std::string(buf, static_cast<std::size_t>(n)), {}, {}});
            continue;
        }
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // An empty pipe after the reaping means that everything the child itself wrote has
            // been passed on.
            if (stopping) return;
            continue;
        }
        queue.push({ChildEvent::Kind::Error, errno_text(errno), {}, {}});
        return;
    }
}

}  // namespace

Result<Spawned> spawn(const Command& cmd) {
    auto started = start(cmd);
    if (!started) return std::unexpected(started.error());
    Started& s = *started;
    const pid_t pid = s.pid;
    auto pidfd = std::make_shared<Fd>(std::move(s.pidfd));
    auto queue = std::make_shared<EventQueue>();

    // A counter starting at 0; the watcher's write of 1 makes it readable.
    const int stop_raw = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_raw < 0) {
        const int e = errno;
        pidfd_kill(pidfd->get());
        wait_child(pid);
        return std::unexpected(errno_text(e));
    }
    auto stop = std::make_shared<Fd>(stop_raw);

    // The watcher starts the readers, reaps the child, and reports its end as the last event.
    auto watch = [pid, pidfd, stop, queue](Fd out, Fd err) {
        const std::uint64_t one = 1;
        std::thread out_reader, err_reader;
        // An exception leaving a thread's function would end the whole program. A reader that did
        // start is still joined below, and the kill lets wait_child return.
        try {
            out_reader = std::thread(read_pipe, std::move(out), stop->get(), ChildEvent::Kind::Stdout,
                                     std::ref(*queue));
            err_reader = std::thread(read_pipe, std::move(err), stop->get(), ChildEvent::Kind::Stderr,
                                     std::ref(*queue));
        } catch (const std::system_error& e) {
            queue->push({ChildEvent::Kind::Error, e.what(), {}, {}});
            pidfd_kill(pidfd->get());
        }
        const int status = wait_child(pid);
        // The order matters: reap, signal stop, join, then push Terminated. Joining before the
        // signal could wait forever on a grandchild's open pipe, and pushing before the joins
        // could put output behind the last event.
        [[maybe_unused]] const auto w = ::write(stop->get(), &one, sizeof one);
        if (out_reader.joinable()) out_reader.join();
        if (err_reader.joinable()) err_reader.join();
        ChildEvent ev{ChildEvent::Kind::Terminated, {}, {}, {}};
        // If the wait failed, the event still goes out with neither code nor signal, so that the
        // reader of the stream is released.
        if (status >= 0) decode_status(status, ev.exit_code, ev.signal);
        queue->push(std::move(ev));
    };
    try {
        // Nobody joins this thread; its copies of the shared pointers keep the pidfd, eventfd and
        // queue alive even after the caller has dropped both halves of Spawned.
        std::thread(watch, std::move(s.out), std::move(s.err)).detach();
    } catch (const std::system_error& e) {
        // With no watcher running, nobody else would reap the child, so it is ended and waited for
        // here.
        pidfd_kill(pidfd->get());
        wait_child(pid);
        return std::unexpected(std::string(e.what()));
    }

    Spawned result;
    result.child = std::make_shared<ChildImpl>(pid, pidfd, std::move(s.in));
    result.events = std::make_unique<QueueStream>(queue);
    return result;
}

}  // namespace qv::platform
