// The command table: one entry per page command, with its mode and its argument keys in reading order.
//
// An entry is made with `command(name, mode, body, keys...)`: the keys are read in the order given,
// reading stops at the first failure (whose rejection text is the answer), and the body receives the parts
// of the program's state it asks for (by their types: the application handle, a core holder, the proxy
// record, the tray's items), followed by one value per key, typed by the key's kind:
//
//   command("store_get", Mode::Sync, store_get, args::text("key")),
//   // with  Result<std::optional<std::string>> store_get(const platform::App&, std::string_view key);
//   command("stop_xray", Mode::Blocking, cores::stop_xray),
//   // with  void stop_xray(cores::XrayState&);
//
// The body's return value becomes the answer: nothing (void) and Result<void> answer null or the
// rejection text, Result<T> the value as JSON or the rejection text, any other value itself as JSON; an
// empty optional is null.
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
#include <type_traits>
#include <utility>

#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "commands/dispatch.hpp"
#include "platform/async.hpp"
#include "text/result.hpp"

namespace qv::commands {

enum class Mode {
    Sync,      // runs to its end on the calling (event-loop) thread
    Task,      // runs as a task on the async runtime's workers; must not wait
    Blocking,  // a task that waits (HTTP, a program, a pause, a lock): runs on the runtime's blocking pool
    Serial,    // as Blocking, but after every Serial command that came before it has ended, one at a time
    Async,  // a coroutine task on the async runtime: it reads its keys, then waits without holding a thread
};

struct Command {
    std::string_view name;
    Mode mode;
    // Sync and Task: reads the keys and runs the body; never throws.
    std::function<CommandResult(AppState&, const nlohmann::json&)> run;
    // Async: starts the task, which reads the keys, runs the body and answers once from a worker thread.
    std::function<void(AppState&, const nlohmann::json&, Reply)> start;
};

namespace detail {

// Reads the keys in order; the first failure's rejection text ends the reading.
template <class... K>
Result<std::tuple<typename K::type...>> read_keys(const nlohmann::json& payload, std::string_view name,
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
    }(std::index_sequence_for<K...>{});
    if (!ok) return std::unexpected(std::move(error));
    return std::apply([](auto&... v) { return std::tuple<typename K::type...>(std::move(*v)...); }, values);
}

}  // namespace detail

namespace detail {

template <class T>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<Result<T>> = true;
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// A body's value as JSON; an empty optional is null.
template <class T>
// NOLINTNEXTLINE(performance-unnecessary-value-param): moved where the type allows
nlohmann::ordered_json json_value(T value) {
    if constexpr (is_optional<T>) {
        if (!value) return nullptr;
        return json_value(std::move(*value));
    } else {
        return nlohmann::ordered_json(std::move(value));
    }
}

// A body's return value as the command's answer.
template <class R>
CommandResult answer_of(R value) {
    if constexpr (is_result<R>) {
        if (!value) return std::unexpected(std::move(value.error()));
        if constexpr (std::is_void_v<typename R::value_type>) {
            return nullptr;
        } else {
            return json_value(std::move(*value));
        }
    } else {
        return json_value(std::move(value));
    }
}

// A body's parameter types: a function (pointer) or an object with one call operator (a lambda).
template <class F>
struct body_params : body_params<decltype(&F::operator())> {};
template <class R, class... P>
struct body_params<R (*)(P...)> {
    using type = std::tuple<P...>;
};
template <class R, class... P>
struct body_params<R (*)(P...) noexcept> : body_params<R (*)(P...)> {};
template <class C, class R, class... P>
struct body_params<R (C::*)(P...)> : body_params<R (*)(P...)> {};
template <class C, class R, class... P>
struct body_params<R (C::*)(P...) const> : body_params<R (*)(P...)> {};

// The part of the state that a body parameter of this type receives.
inline platform::App& state_part(AppState& s, std::type_identity<platform::App>) {
    return s.app;
}
inline cores::XrayState& state_part(AppState& s, std::type_identity<cores::XrayState>) {
    return s.xray;
}
inline cores::TavrinoxelState& state_part(AppState& s, std::type_identity<cores::TavrinoxelState>) {
    return s.engine;
}
inline proxy::ProxyRecord& state_part(AppState& s, std::type_identity<proxy::ProxyRecord>) {
    return s.proxy;
}
inline TrayMenuState& state_part(AppState& s, std::type_identity<TrayMenuState>) {
    return s.tray;
}
inline tun::TunState& state_part(AppState& s, std::type_identity<tun::TunState>) {
    return s.tun;
}

// Calls the body with the parts of the state its leading parameters ask for, then the values.
template <class Body, class... V>
decltype(auto) call_body(Body& body, AppState& state, std::tuple<V...>& values) {
    using P = body_params<Body>::type;
    static_assert(std::tuple_size_v<P> >= sizeof...(V), "the body takes fewer parameters than it has keys");
    constexpr std::size_t parts = std::tuple_size_v<P> - sizeof...(V);
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
        return std::apply(
            [&](auto&... v) -> decltype(auto) {
                return body(
                    state_part(state,
                               std::type_identity<std::remove_cvref_t<std::tuple_element_t<I, P>>>{})...,
                    std::move(v)...);
            },
            values);
    }(std::make_index_sequence<parts>{});
}

}  // namespace detail

template <class Body, class... K>
Command command(std::string_view name, Mode mode, Body body, args::Key<K>... keys) {
    auto run = [name, body, keys...](AppState& state,
                                     const nlohmann::json& payload) mutable -> CommandResult {
        auto values = detail::read_keys(payload, name, keys...);
        if (!values) return std::unexpected(std::move(values.error()));
        try {
            using R = decltype(detail::call_body(body, state, *values));
            if constexpr (std::is_void_v<R>) {
                detail::call_body(body, state, *values);
                return nullptr;
            } else {
                return detail::answer_of(detail::call_body(body, state, *values));
            }
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    };
    return Command{name, mode, std::move(run), nullptr};
}

namespace detail {

template <class Body, class... K>
asio::awaitable<Result<nlohmann::ordered_json>> run_async(std::string_view name, Body body,
                                                          std::tuple<args::Key<K>...> keys, AppState& state,
                                                          nlohmann::json payload) {
    auto values = std::apply([&](const auto&... k) { return read_keys(payload, name, k...); }, keys);
    if (!values) co_return std::unexpected(std::move(values.error()));
    // Named before the co_await: GCC 12 mishandles temporaries inside a co_await expression.
    auto op = call_body(body, state, *values);
    auto result = co_await std::move(op);
    co_return answer_of(std::move(result));
}

}  // namespace detail

template <class Body, class... K>
Command async_command(std::string_view name, Body body, args::Key<K>... keys) {
    auto start = [name, body, keys...](AppState& state, const nlohmann::json& payload, Reply reply) {
        auto task = detail::run_async(name, body, std::tuple<args::Key<K>...>(keys...), state, payload);
        platform::start_task<nlohmann::ordered_json>(*state.app.runtime, std::move(task),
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
