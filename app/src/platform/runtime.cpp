#include "platform/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

namespace qv::platform {

struct Runtime::Impl {
    Impl(unsigned workers, unsigned blocking) : worker_pool(workers), blocking_pool(blocking) {}
    std::atomic<bool> stop_asked{false};  // outlives the pools, whose threads read it
    asio::thread_pool worker_pool;
    asio::thread_pool blocking_pool;
    // One thread of its own: what it makes and lets go stays with one allocator cache, not spread over the
    // blocking pool's threads.
    asio::thread_pool serial_pool{1};
    std::atomic<bool> stopped{false};
    std::atomic<bool> joined{false};
    // Blocking and serial work given and not yet ended.
    std::mutex busy_mutex;
    std::condition_variable busy_ended;
    unsigned busy = 0;

    // `work`, counted in `busy` from now until it has ended.
    std::function<void()> counted(std::function<void()> work) {
        {
            const std::lock_guard lock(busy_mutex);
            ++busy;
        }
        return [this, work = std::move(work)] {
            work();
            const std::lock_guard lock(busy_mutex);
            if (--busy == 0) busy_ended.notify_all();
        };
    }
};

namespace {

// The stop flag of the runtime whose blocking work this thread runs.
thread_local const std::atomic<bool>* current_stop = nullptr;

unsigned worker_count(unsigned requested) {
    if (requested != 0) return requested;
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// A task that throws is a bug in that task; it must not take a pool thread (and the program) with it.
std::function<void()> guarded(std::function<void()> task) {
    return [task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "task failed\n");
        }
    };
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking)
    : impl_(std::make_unique<Impl>(worker_count(workers), blocking == 0 ? 1 : blocking)) {}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::spawn(std::function<void()> task) {
    if (impl_->stopped.load()) return;
    asio::post(impl_->worker_pool, guarded(std::move(task)));
}

void Runtime::spawn_blocking(std::function<void()> work) {
    if (impl_->stopped.load()) return;
    asio::post(impl_->blocking_pool,
               impl_->counted([stop = &impl_->stop_asked, work = guarded(std::move(work))] {
                   current_stop = stop;
                   work();
                   current_stop = nullptr;
               }));
}

void Runtime::spawn_serial(std::function<void()> work) {
    if (impl_->stopped.load()) return;
    asio::post(impl_->serial_pool, impl_->counted(guarded(std::move(work))));
}

asio::any_io_executor Runtime::executor() {
    return impl_->worker_pool.get_executor();
}

void Runtime::request_stop() {
    impl_->stop_asked.store(true);
}

void Runtime::shutdown() {
    request_stop();
    impl_->stopped.store(true);
    if (impl_->joined.exchange(true)) return;
    impl_->worker_pool.stop();
    impl_->worker_pool.join();
    impl_->blocking_pool.join();
    impl_->serial_pool.join();
}

bool Runtime::shutdown_within(std::chrono::milliseconds limit) {
    request_stop();
    impl_->stopped.store(true);
    {
        std::unique_lock lock(impl_->busy_mutex);
        if (!impl_->busy_ended.wait_for(lock, limit, [this] { return impl_->busy == 0; })) return false;
    }
    shutdown();
    return true;
}

bool stop_requested() {
    return current_stop != nullptr && current_stop->load();
}

}  // namespace qv::platform
