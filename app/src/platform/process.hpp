// Child processes: argument vectors (never a shell), pipes, run-to-completion, spawn-and-watch, kill.
// Every descriptor is close-on-exec; kills go through a pidfd so a reused pid is never hit; every child is
// reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text/result.hpp"

namespace qv::platform {

struct Command {
    // A path (absolute, or relative to the working folder when it contains a slash). A bare name is not
    // looked up: it fails with "No such file or directory"; system programs are found with ProgramSearch.
    std::filesystem::path program;
    std::vector<std::string> args;  // argv[1..]
    // Extra variables added to (or replacing in) the inherited environment. A value of nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::filesystem::path> cwd;  // none: inherit the program's
    bool no_console = false;                   // Windows "no console window"; nothing to do on this host
};

struct Output {
    std::optional<int> exit_code;  // none when ended by a signal
    std::optional<int> signal;
    std::string out;         // whole standard output, bytes
    std::string err;         // whole standard error, bytes
    bool timed_out = false;  // the time limit ran out and the child was killed (and reaped)
};

// Runs to completion, standard input closed (or fed `input`), both outputs captured without deadlock.
// The error text is the system's message when the program cannot be started (e.g. "No such file or
// directory"), distinct from a non-zero exit.
Result<Output> run(const Command& cmd, std::optional<std::chrono::milliseconds> limit = std::nullopt,
                   std::string_view input = {});

// One event of a running child.
struct ChildEvent {
    enum class Kind { Stdout, Stderr, Error, Terminated };
    Kind kind;
    std::string data;              // the chunk, or the error text
    std::optional<int> exit_code;  // Terminated: the code when there is one
    std::optional<int> signal;     // Terminated: the signal that ended it
};

// A started child. Dropping the last reference closes its standard input and does not kill it; the
// process is still reaped by its watcher thread.
class Child {
  public:
    virtual ~Child() = default;
    [[nodiscard]] virtual int pid() const = 0;
    // Ends the process by force (SIGKILL through its pidfd) and does not wait. Killing an ended child
    // succeeds.
    virtual Result<void> kill() = 0;
    virtual Result<void> write_stdin(std::string_view data) = 0;
    virtual void close_stdin() = 0;
};

// The stream of a child's events: output chunks as they come, then exactly one Terminated. Once the stream
// is dropped, the child's output is still read (so it never blocks on a full pipe) and discarded.
class EventStream {
  public:
    virtual ~EventStream() = default;
    // Blocks until the next event; nullopt once the Terminated event has been delivered.
    virtual std::optional<ChildEvent> next() = 0;
};

struct Spawned {
    std::shared_ptr<Child> child;
    std::unique_ptr<EventStream> events;
};

// Starts the command with pipes on all three standard streams.
Result<Spawned> spawn(const Command& cmd);

}  // namespace qv::platform
