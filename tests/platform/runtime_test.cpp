/*
 * Exercises a runtime that runs tasks on worker threads, blocking work apart from them, and serial
 * work one item at a time. The tests make threads meet through promises, latches and atomics
 * instead of sleeping, and nearly all waits for a promise are bounded so that a deadlock fails
 * rather than hangs. The later tests cover the end: a plain shutdown, one with a time limit, and
 * the stop flag that blocking work can poll.
 */
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <numeric>
#include <thread>
#include <vector>

namespace qv::platform {
namespace {

// Deadlock guard only: a correct runtime finishes these in microseconds.
constexpr auto kGuard = std::chrono::seconds(30);

TEST(Runtime, BlockingWaitDoesNotHoldUpTasks) {
    // One worker thread: if blocking work ran on the workers, the task that releases it could never run.
    Runtime rt(1, 2);
    std::promise<void> release;
    // share() makes the future copyable, so the lambda can hold its own copy and stay copyable
    // itself.
    auto released = release.get_future().share();
    std::promise<void> blocking_done;
    rt.spawn_blocking([released, &blocking_done] {
        released.wait();
        blocking_done.set_value();
    });
    std::promise<void> task_ran;
    rt.spawn([&] {
        task_ran.set_value();
        release.set_value();
    });
    ASSERT_EQ(task_ran.get_future().wait_for(kGuard), std::future_status::ready);
    ASSERT_EQ(blocking_done.get_future().wait_for(kGuard), std::future_status::ready);
}

TEST(Runtime, TasksRunInParallelOnTheWorkers) {
    Runtime rt(2, 1);
    // The latch opens only when both tasks have arrived. Run one after the other, the first would
    // wait forever and neither promise would be set.
    std::latch both(2);
    std::promise<void> a, b;
    rt.spawn([&] {
        both.arrive_and_wait();
        a.set_value();
    });
    rt.spawn([&] {
        both.arrive_and_wait();
        b.set_value();
    });
    ASSERT_EQ(a.get_future().wait_for(kGuard), std::future_status::ready);
    ASSERT_EQ(b.get_future().wait_for(kGuard), std::future_status::ready);
}

TEST(Runtime, SerialWorkRunsOneAtATimeInTheOrderGiven) {
    Runtime rt(1, 8);
    constexpr int kWorks = 400;
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    std::vector<int> order;
    std::promise<void> done;
    for (int i = 0; i < kWorks; ++i) {
        rt.spawn_serial([&, i] {
            // exchange returns the old value, so true means another item is still inside. The
            // yields below widen the window in which an overlap would show.
            if (inside.exchange(true)) overlapped = true;
            for (int k = 0; k < 100; ++k) std::this_thread::yield();
            // The vector has no lock: only the serial running keeps these calls from racing.
            order.push_back(i);
            inside = false;
            if (i == kWorks - 1) done.set_value();
        });
    }
    ASSERT_EQ(done.get_future().wait_for(kGuard), std::future_status::ready);
    EXPECT_FALSE(overlapped);
    std::vector<int> want(kWorks);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(order, want);
}

TEST(Runtime, TimersAndAThrowingTaskLeaveTheRuntimeWorking) {
    Runtime rt(1, 1);
    // The single worker serves both this task and the timer handler, so a timer that fires shows
    // that the exception ended neither the thread nor the program.
    rt.spawn([] { throw std::runtime_error("boom"); });
    std::promise<void> fired;
    asio::steady_timer timer(rt.executor(), std::chrono::milliseconds(1));
    timer.async_wait([&](const std::error_code& ec) {
        if (!ec) fired.set_value();
    });
    ASSERT_EQ(fired.get_future().wait_for(kGuard), std::future_status::ready);
}

TEST(Runtime, ShutdownFinishesBlockingWorkAndRefusesNewWork) {
    Runtime rt(1, 1);
    std::atomic<int> done{0};
    rt.spawn_blocking([&] { done += 1; });
    rt.shutdown();
    // No other wait is needed, as shutdown returns only after accepted blocking work has finished.
    EXPECT_EQ(done.load(), 1);
    rt.spawn_blocking([&] { done += 1; });
    rt.spawn([&] { done += 1; });
    // Shutting down twice is allowed. Work given after the first shutdown is dropped silently, so
    // the count stays at 1.
    rt.shutdown();
    EXPECT_EQ(done.load(), 1);
}

// At the end, work that heeds the stop lets the runtime join at once; work that does not holds the end only
// until the limit.
TEST(Runtime, ShutdownWithinALimitWaitsForWorkThatHeedsTheStop) {
    Runtime rt(1, 2);
    std::promise<void> started;
    rt.spawn_blocking([&started] {
        started.set_value();
        while (!stop_requested()) std::this_thread::yield();
    });
    // Makes sure the work is already running when the stop comes.
    started.get_future().wait();
    EXPECT_TRUE(rt.shutdown_within(kGuard));
}

TEST(Runtime, ShutdownWithinALimitLeavesWorkThatIgnoresTheStop) {
    Runtime rt(1, 2);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> started;
    // released is held by value because this work may still be waiting when the runtime gives up
    // on it.
    rt.spawn_serial([&started, released] {
        started.set_value();
        released.wait();
    });
    started.get_future().wait();
    // Runs on another thread so that a shutdown that ignores its 50 ms limit is caught by the
    // guard.
    auto ended =
        std::async(std::launch::async, [&rt] { return rt.shutdown_within(std::chrono::milliseconds(50)); });
    const bool answered = ended.wait_for(kGuard) == std::future_status::ready;
    // Comes before the checks: if the shutdown did hang on this work, ended.get() would otherwise
    // never return.
    release.set_value();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(ended.get());
}

// A stop is seen by the stopped runtime's blocking work alone: not by its tasks, another runtime's work or
// any other thread.
TEST(Runtime, AStopIsSeenByItsBlockingWorkOnly) {
    Runtime rt(1, 1);
    Runtime other(1, 1);
    // Only raises the flag; the runtime still accepts and runs the work given below.
    rt.request_stop();
    // Takes the way of spawning as a function and asks stop_requested() from inside the spawned
    // work. Blocking for the answer keeps the promise alive while the lambda refers to it.
    auto seen_by = [](auto spawn) {
        std::promise<bool> seen;
        spawn([&] { seen.set_value(stop_requested()); });
        return seen.get_future().get();
    };
    EXPECT_TRUE(seen_by([&](auto f) { rt.spawn_blocking(f); }));
    EXPECT_FALSE(seen_by([&](auto f) { rt.spawn(f); }));
    EXPECT_FALSE(seen_by([&](auto f) { other.spawn_blocking(f); }));
    EXPECT_FALSE(stop_requested());
}

}  // namespace
}  // namespace qv::platform
