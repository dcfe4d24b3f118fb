// The async runtime: a worker pool for command tasks (one worker per processor by default), a separate
// blocking pool for work that waits (name look-ups, HTTP requests, waiting for a program), one thread for
// such work that must run in turn (a file written through), and timers.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace qv::platform {

class Runtime {
  public:
    // workers 0: one per processor. blocking: threads of the blocking pool.
    explicit Runtime(unsigned workers = 0, unsigned blocking = 64);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `task` on the worker pool.
    void spawn(std::function<void()> task);
    // Runs `work` on the blocking pool.
    void spawn_blocking(std::function<void()> work);
    // Runs `work` off the workers, after every work given here before it has ended: one at a time, in the
    // order given, on one thread of its own that may wait.
    void spawn_serial(std::function<void()> work);

    // The executor of the worker pool, for timers and sockets.
    asio::any_io_executor executor();

    // The program is ending: blocking work under way, and any started from now on, is asked to end early
    // (see `stop_requested`). Work is still accepted until shutdown.
    void request_stop();

    // Asks blocking work to stop, stops accepting work and joins all threads (pending blocking work is left
    // to finish).
    void shutdown();
    // As shutdown, but waits no longer than `limit` for the blocking and serial work given to end. False
    // when some has not: work that does not heed the stop (a name look-up, a program waited for) is left
    // running, threads and all, for a process that is about to end.
    [[nodiscard]] bool shutdown_within(std::chrono::milliseconds limit);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True on a thread of a runtime's blocking pool once that runtime has been asked to stop: long blocking work
// (an HTTP transfer) checks it and ends early. False on any other thread.
[[nodiscard]] bool stop_requested();

}  // namespace qv::platform
