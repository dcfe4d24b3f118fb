// The command table: one entry per page command, with its mode and its argument keys in reading order.
//
// An entry is made with `command(name, mode, body, keys...)`: the keys are read in the order given,
// reading stops at the first failure (whose rejection text is the answer), and the body receives the
// application handle followed by one value per key, typed by the key's kind:
//
//   command("tcp_ping", Mode::Task, tcp_ping_body, args::text("host"), args::u16("port")),
//   // with  CommandResult tcp_ping_body(platform::App&, std::string host, std::uint16_t port);
//
// A body that waits on the network (sockets, timers, transfers on the blocking pool) is a coroutine and is
// entered with `async_command(name, body, keys...)`: it runs as a task too, but holds no worker thread
// while it waits, so a slow probe never holds up another command:
//
//   async_command("tcp_ping", ping::tcp_ping, args::text("host"), args::u16("port")),
//   // with  asio::awaitable<Result<std::uint64_t>> tcp_ping(platform::App&, std::string, std::uint16_t);
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "commands/args.hpp"
#include "commands/dispatch.hpp"
#include "platform/async.hpp"

namespace qv::commands {

enum class Mode {
    Sync,      // runs to its end on the calling (event-loop) thread
    Task,      // runs as a task on the async runtime's workers; must not wait
    Blocking,  // a task that waits (HTTP, a program, a pause, a lock): runs on the runtime's blocking pool
    Async,  // a coroutine task on the async runtime: it reads its keys, then waits without holding a thread
};

struct Command {
    std::string_view name;
    Mode mode;
    // Sync and Task: reads the keys and runs the body; never throws.
    std::function<CommandResult(platform::App&, const nlohmann::json&)> run;
    // Async: starts the task, which reads the keys, runs the body and answers once from a worker thread.
    std::function<void(platform::App&, const nlohmann::json&, Reply)> start;
};

namespace detail {

// Reads the keys in order; the first failure's rejection text ends the reading.
template <class... K>
std::expected<std::tuple<typename K::type...>, std::string> read_keys(const nlohmann::json& payload,
                                                                      std::string_view name,
                                                                      const args::Key<K>&... keys) {
    std::tuple<std::optional<typename K::type>...> values;
    std::string error;
    auto read_one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>, const auto& key) {
        auto value = args::read(payload, name, key);
        if (!value) {
            error = std::move(value.error());
            return false;
        }
        std::get<I>(values).emplace(std::move(*value));
        return true;
    };
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (true && ... && read_one(std::integral_constant<std::size_t, I>{}, keys));
    }
    (std::index_sequence_for<K...>{});
    if (!ok) return std::unexpected(std::move(error));
    return std::apply([](auto&... v) { return std::tuple<typename K::type...>(std::move(*v)...); }, values);
}

}  // namespace detail

template <class Body, class... K>
Command command(std::string_view name, Mode mode, Body body, args::Key<K>... keys) {
    auto run = [name, body, keys...](platform::App& app, const nlohmann::json& payload) -> CommandResult {
        auto values = detail::read_keys(payload, name, keys...);
        if (!values) return std::unexpected(std::move(values.error()));
        try {
            return std::apply([&](auto&... v) -> CommandResult { return body(app, std::move(v)...); },
                              *values);
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    };
    return Command{name, mode, std::move(run), nullptr};
}

namespace detail {

template <class Body, class... K>
asio::awaitable<Result<nlohmann::ordered_json>> run_async(std::string_view name, Body body,
                                                                   std::tuple<args::Key<K>...> keys,
                                                                   platform::App& app,
                                                                   nlohmann::json payload) {
    auto values = std::apply([&](const auto&... k) { return read_keys(payload, name, k...); }, keys);
    if (!values) co_return std::unexpected(std::move(values.error()));
    // Named before the co_await: GCC 12 mishandles temporaries inside a co_await expression.
    auto op = std::apply([&](auto&... v) { return body(app, std::move(v)...); }, *values);
    auto result = co_await std::move(op);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return nlohmann::ordered_json(std::move(*result));
}

}  // namespace detail

template <class Body, class... K>
Command async_command(std::string_view name, Body body, args::Key<K>... keys) {
    auto start = [name, body, keys...](platform::App& app, const nlohmann::json& payload, Reply reply) {
        auto task = detail::run_async(name, body, std::tuple<args::Key<K>...>(keys...), app, payload);
        platform::start_task<nlohmann::ordered_json>(*app.runtime, std::move(task),
                                                    [reply = std::move(reply)](CommandResult result) {
                                                        if (reply) reply(std::move(result));
                                                    });
    };
    return Command{name, Mode::Async, nullptr, std::move(start)};
}

// The registered commands.
std::span<const Command> command_table();

// The entry for exactly this name (case-sensitive, whole text), or null.
const Command* find_command(std::string_view name);

}  // namespace qv::commands
