// Coroutine helpers for the network commands: blocking work on the runtime's blocking pool, deadlines, and
// starting a command body as a task. A body is an asio::awaitable that never blocks a worker thread: it
// waits on sockets and timers, and hands look-ups, HTTP transfers and program runs to the blocking pool.
#pragma once

// Asio's scheduler trips GCC's flow-based null-dereference check once inlined into coroutine code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#pragma GCC diagnostic pop
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/runtime.hpp"
#include "text/result.hpp"

namespace qv::platform {

// Completion token for operations whose error is read as a value, never thrown.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace detail {

template <class R>
struct BlockingInit {
    platform::Runtime* runtime;

    template <class Handler, class F>
    void operator()(Handler handler, F work) const {
        // The handler is taken exactly once: by the finished work, or by a cancellation that came first.
        struct State {
            std::mutex mutex;
            std::optional<Handler> handler;
            std::optional<Handler> take() {
                std::lock_guard lock(mutex);
                return std::exchange(handler, std::nullopt);
            }
        };
        auto state = std::make_shared<State>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        state->handler.emplace(std::move(handler));

        // Both ways of completing go through the handler's own executor, so they never run alongside the
        // coroutine that waits (the commands run on a strand).
        auto complete = [](std::optional<Handler> h, std::optional<R> value) {
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h = std::move(*h), value = std::move(value)]() mutable {
                std::move(h)(std::move(value));
            });
        };
        if (slot.is_connected()) {
            slot.assign([state, complete](asio::cancellation_type) {
                if (auto h = state->take()) complete(std::move(h), std::nullopt);
            });
        }
        runtime->spawn_blocking([state, complete, work = std::move(work)]() mutable {
            std::optional<R> value;
            try {
                value.emplace(work());
            } catch (...) {  // NOLINT(bugprone-empty-catch)
                // Work must report its failures as values; a stray exception counts as no result.
            }
            if (auto h = state->take()) complete(std::move(h), std::move(value));
        });
    }
};

}  // namespace detail

// Runs `work` on the runtime's blocking pool and resumes on the caller's executor with its result. When the
// waiting coroutine is cancelled (a deadline that came first), it resumes at once with nullopt; the work runs
// on by itself and its result is dropped.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::optional<R>> run_blocking(platform::Runtime& runtime, F work) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
        detail::BlockingInit<R>{&runtime}, asio::use_awaitable, std::move(work));
}

// Runs `op` until it ends or `limit` passes, whichever comes first; nullopt when the limit came first (the
// operation is then cancelled and has ended when this returns).
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op,
                                                std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::optional<T>(std::move(std::get<0>(first)));
    co_return std::nullopt;
}

// Whole milliseconds since `start`, the fraction dropped.
inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Starts a command body on its own strand of the worker pool and calls `done` once with its result. An
// exception that escapes the body becomes its error text.
template <class T>
void start_task(platform::Runtime& runtime, asio::awaitable<Result<T>> body,
                std::function<void(Result<T>)> done) {
    asio::co_spawn(asio::make_strand(runtime.executor()), std::move(body),
                   [done = std::move(done)](const std::exception_ptr& error, Result<T> value) {
                       if (!error) {
                           done(std::move(value));
                           return;
                       }
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           done(std::unexpected(std::string(e.what())));
                       } catch (...) {
                           done(std::unexpected(std::string("unknown error")));
                       }
                   });
}

}  // namespace qv::platform
