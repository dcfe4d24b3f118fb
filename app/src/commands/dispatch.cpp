/*
 * Routes a page command by name to its body and decides which thread runs it. A table built once
 * pairs names with a mode, a body and argument keys, and dispatch_command looks the name up there.
 * Sync commands are run and answered before it returns; the others are handed to the runtime and
 * answer from there. Tasks hold the program's state by reference, so it must outlive them, but
 * they get their own copy of the arguments. The small functions at the top adapt bodies to a shape
 * the table can call.
 */
#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>

#include "commands/command_table.hpp"
#include "commands/store.hpp"
#include "commands/tray_state.hpp"
#include "config/xray_config.hpp"
#include "cores/core_process.hpp"
#include "cores/engine_client.hpp"
#include "cores/geo_assets.hpp"
#include "cores/xray_traffic.hpp"
#include "network/cabinet.hpp"
#include "network/check_connection.hpp"
#include "network/resolve_host.hpp"
#include "network/subscription.hpp"
#include "ping/probes.hpp"
#include "platform/device_identity.hpp"
#include "platform/folders.hpp"
#include "proxy/system_proxy.hpp"
#include "text/result.hpp"
#include "text/text.hpp"
#include "tun/installed_apps.hpp"
#include "tun/tun_alive.hpp"
#include "tun/tun_mode.hpp"

namespace qv::commands {
namespace {

using platform::App;

std::string greet(std::string_view name) {
    return fmt::format("Hello, {}! Greetings from the native side.", name);
}

// Without a desktop object the notification is dropped silently. The body returns void, so the
// page gets null in both cases.
void notify(App& app, std::string_view title, std::string_view body) {
    if (app.desktop) app.desktop->notify(title, body);
}

std::string_view get_platform() {
    return "windows";
}

// The tunnel-engine client's parameters, gathered into its record.
Result<void> start_tavrinoxel(App& app, cores::TavrinoxelState& engine, std::string server, std::string token,
                              std::string server_name, std::string cc, std::uint32_t max_streams,
                              std::optional<std::uint64_t> brutal_bps, std::string listen) {
    // The values are passed by position and the first four are all strings, so swapping two of
    // them would still compile. An absent or null brutalBps arrives here as an empty optional.
    return cores::start_tavrinoxel(
        app, engine,
        cores::EngineParams{std::move(server), std::move(token), std::move(server_name), std::move(cc),
                            max_streams, brutal_bps, std::move(listen)});
}

// The geo folder for the page's lists (the overload that takes the application).
Result<std::string> ensure_geo_assets(App& app, const std::optional<std::string>& geoip_url,
                                      const std::optional<std::string>& geosite_url) {
    // The qualifier is needed: the bare name would find this wrapper and call it again without
    // end. The table needs the wrapper because the name of an overloaded function does not tell
    // command() which body type to deduce.
    return cores::ensure_geo_assets(app, geoip_url, geosite_url);
}

using namespace args;

// One entry per command, keys in reading order. Commands whose bodies live in other modules are added
// here as those modules provide them. Built on first use, so that a failure to build it (memory) reaches
// the caller instead of ending the program before main.
const auto& commands() {
    // The order of the keys also decides which body parameter gets which value, after the leading
    // parameters filled from the state. For notify, app comes from the state, then "title" and
    // "body" follow. Swapping two keys of one kind still compiles, as with the four texts of
    // update_tray, so check the order against the body's signature.
    static const std::array table = {
        command("greet", Mode::Sync, greet, borrowed_text("name")),
        command("notify", Mode::Sync, notify, text("title"), text("body")),
        // (off the loop thread: a value runs to tens of megabytes, written through to the disk; in turn, so
        // that a read sees every write asked before it and the last write asked is the one that stays)
        command("store_set", Mode::Serial, store_set, text("key"), text("value")),
        command("store_get", Mode::Serial, store_get, text("key")),
        command("tun_status", Mode::Sync, tun::tun_status),
        command("update_tray", Mode::Sync, update_tray_texts, text("status"), text("server"), text("speed"),
                text("toggleLabel")),
        command("get_platform", Mode::Sync, get_platform),
        command("get_device_hwid", Mode::Sync, platform::load_device_hwid),
        command("build_xray_config", Mode::Sync, config::make_xray_config, any("node"), any("opts"),
                u16("socksPort"), u16("httpPort"), text("listenAddr"), u16("apiPort"), boolean("tunnel")),
        command("list_installed_apps", Mode::Sync, tun::list_installed_apps),
        command("start_xray", Mode::Blocking, cores::start_xray, text("configJson"), opt_text("assetDir")),
        command("start_singbox", Mode::Blocking, cores::start_singbox, text("configJson")),
        command("stop_xray", Mode::Blocking, cores::stop_xray),
        command("start_tavrinoxel", Mode::Blocking, start_tavrinoxel, text("server"), text("token"),
                text("serverName"), text("cc"), u32("maxStreams"), opt_u64("brutalBps"), text("listen")),
        command("stop_tavrinoxel", Mode::Blocking, cores::stop_tavrinoxel),
        command("xray_traffic", Mode::Blocking, cores::xray_traffic, u16("apiPort")),
        command("set_system_proxy", Mode::Blocking, proxy::set_system_proxy, text("socksPort"),
                text("httpPort")),
        command("clear_system_proxy", Mode::Blocking, proxy::clear_system_proxy),
        command("fetch_subscription_native", Mode::Blocking, network::fetch_subscription_native, text("url"),
                opt_boolean("sendHwid"), opt_text("userAgent")),
        command("ensure_geo_assets", Mode::Blocking, ensure_geo_assets, opt_text("geoipUrl"),
                opt_text("geositeUrl")),
        command("start_tun", Mode::Blocking, tun::start_tun, text("configJson")),
        command("stop_tun", Mode::Blocking, tun::stop_tun),
        async_command("cabinet_request", network::cabinet_request, text("url"), opt_text("method"),
                      opt_text("token"), opt_text("body")),
        async_command("tcp_ping", ping::tcp_ping, text("host"), u16("port")),
        async_command("udp_ping", ping::udp_ping, text("host"), u16("port")),
        async_command("http_ping", ping::http_ping, text("host"), u16("port"), text("method")),
        async_command("quic_ping", ping::quic_ping, text("host"), u16("port")),
        async_command("icmp_ping", ping::icmp_ping, text("host")),
        async_command("check_connection", network::check_connection, text("httpPort")),
        async_command("resolve_host", network::resolve_host, text("host")),
    };
    // Returned by reference to the static array, whose entries never move, so pointers to them
    // stay valid while tasks run. The deduced return type means this function must be defined
    // above its callers.
    return table;
}

// Calling an empty std::function throws, so a dispatch without a reply still runs its command and
// the result is dropped.
void answer(const Reply& reply, CommandResult result) {
    if (reply) reply(std::move(result));
}

}  // namespace

std::span<const Command> command_table() {
    return commands();
}

// Scans the table in order, so of two entries with the same name only the first could be reached.
// The pointer refers to the static table; the caller must not free it.
const Command* find_command(std::string_view name) {
    for (const auto& c : commands()) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

void dispatch_command(AppState& state, std::string_view name, const nlohmann::json& args, Reply reply) {
    const Command* cmd = find_command(name);
    if (!cmd) {
        // An unknown name is answered on the calling thread, before the runtime is touched.
        answer(reply, std::unexpected(fmt::format("Command {} not found", name)));
        return;
    }
    // Handled before runtime_now(), so a Sync command does not ask for the runtime. The caller
    // waits until the body has ended.
    if (cmd->mode == Mode::Sync) {
        answer(reply, cmd->run(state, args));
        return;
    }
    // (dispatch happens on the one event-loop thread)
    platform::Runtime& runtime = state.app.runtime_now();
    // These entries have an empty run and a filled start, the reverse of the other modes, so they
    // must leave before the task below calls run. Their start dereferences state.app.runtime
    // itself, which is why the branch sits after runtime_now().
    if (cmd->mode == Mode::Async) {
        cmd->start(state, args, std::move(reply));
        return;
    }
    // The payload is copied because args belongs to the caller and may be gone when the task runs.
    // The keys are read inside the task, so a bad argument is also answered from there and not
    // before dispatch_command returns.
    auto task = [&state, cmd, payload = args, reply = std::move(reply)]() mutable {
        answer(reply, cmd->run(state, payload));
    };
    if (cmd->mode == Mode::Blocking) {
        runtime.spawn_blocking(std::move(task));
    } else if (cmd->mode == Mode::Serial) {
        // Tasks are handed over in the order of dispatch, which the single event-loop thread keeps
        // equal to the order of the calls. Moving a store command to spawn_blocking would lose
        // that order.
        runtime.spawn_serial(std::move(task));
    } else {
        // Only Mode::Task is left here, since Sync and Async have already returned. Such a body
        // must not wait, as it would hold up one of the runtime's workers.
        runtime.spawn(std::move(task));
    }
}

}  // namespace qv::commands
