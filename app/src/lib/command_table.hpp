// The command table: one entry per page command, with its mode and its argument keys in reading order.
//
// An entry is made with `command(name, mode, body, keys...)`: the keys are read in the order given,
// reading stops at the first failure (whose rejection text is the answer), and the body receives the
// application handle followed by one value per key, typed by the key's kind:
//
//   command("tcp_ping", Mode::Task, tcp_ping_body, args::text("host"), args::u16("port")),
//   // with  CommandResult tcp_ping_body(platform::App&, std::string host, std::uint16_t port);
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "lib/args.hpp"
#include "lib/dispatch.hpp"

namespace qv::lib {

enum class Mode {
    Sync,  // runs to its end on the calling (event-loop) thread
    Task,  // runs as a task on the async runtime
};

struct Command {
    std::string_view name;
    Mode mode;
    // Reads the keys and runs the body; never throws.
    std::function<CommandResult(platform::App&, const nlohmann::json&)> run;
};

template <class Body, class... K>
Command command(std::string_view name, Mode mode, Body body, args::Key<K>... keys) {
    auto run = [name, body, keys...](platform::App& app, const nlohmann::json& payload) -> CommandResult {
        std::tuple<std::optional<typename K::type>...> values;
        std::string error;
        // Reads key I into its slot; false (with the rejection) on failure, which stops the fold.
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
        try {
            return std::apply([&](auto&... v) -> CommandResult { return body(app, std::move(*v)...); }, values);
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    };
    return Command{name, mode, std::move(run)};
}

// The registered commands.
std::span<const Command> command_table();

// The entry for exactly this name (case-sensitive, whole text), or null.
const Command* find_command(std::string_view name);

}  // namespace qv::lib
