#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>

#include "text/text.hpp"
#include "config/xray_config.hpp"
#include "commands/command_table.hpp"
#include "tun/installed_apps.hpp"
#include "commands/store.hpp"
#include "commands/tray_state.hpp"
#include "network/cabinet.hpp"
#include "network/check_connection.hpp"
#include "platform/device_identity.hpp"
#include "network/resolve_host.hpp"
#include "network/subscription.hpp"
#include "cores/xray_traffic.hpp"
#include "ping/probes.hpp"
#include "platform/folders.hpp"
#include "proxy/system_proxy.hpp"
#include "tun/tun_alive.hpp"
#include "tun/tun_mode.hpp"
#include "cores/core_process.hpp"
#include "cores/engine_client.hpp"
#include "cores/geo_assets.hpp"

namespace qv::commands {
namespace {

using nlohmann::ordered_json;
using platform::App;

CommandResult greet(App&, std::string name) {
    return ordered_json(fmt::format("Hello, {}! Greetings from the native side.", name));
}

CommandResult notify(App& app, std::string title, std::string body) {
    if (app.desktop) app.desktop->notify(title, body);
    return nullptr;
}

CommandResult store_set_cmd(App& app, std::string key, std::string value) {
    if (auto done = store_set(app, key, value); !done) return std::unexpected(std::move(done.error()));
    return nullptr;
}

CommandResult store_get_cmd(App& app, std::string key) {
    auto value = store_get(app, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return nullptr;
    return ordered_json(std::move(**value));
}

// TUN is up when the lock and ready files hold the same token and the TUN sing-box runs.
CommandResult tun_status(App& app) {
    auto read_text = [&](std::string_view name) -> std::optional<std::string> {
        auto data = platform::read_file_no_follow(app.folders.temp / name);
        if (!data || !text::is_valid_utf8(*data)) return std::nullopt;
        return std::move(*data);
    };
    const auto lock = read_text("quorvatide_tun.lock");
    if (!lock) return false;
    const auto ready = read_text("quorvatide_tun.ready");
    if (!ready) return false;
    if (text::trim_unicode(*lock) != text::trim_unicode(*ready)) return false;
    return tun::tun_process_alive(app);
}

CommandResult update_tray(App& app, std::string status, std::string server, std::string speed,
                          std::string toggle_label) {
    update_tray_texts(app, status, server, speed, toggle_label);
    return nullptr;
}

CommandResult get_platform(App&) {
    return "windows";
}

CommandResult get_device_hwid(App& app) {
    return platform::load_device_hwid(app);
}

CommandResult build_xray_config(App&, nlohmann::json node, nlohmann::json opts, std::uint16_t socks_port,
                                std::uint16_t http_port, std::string listen_addr, std::uint16_t api_port,
                                bool tunnel) {
    auto config = config::make_xray_config(std::move(node), std::move(opts), socks_port, http_port,
                                           std::move(listen_addr), api_port, tunnel);
    if (!config) return std::unexpected(std::move(config.error()));
    return ordered_json(*config);
}

CommandResult list_installed_apps_cmd(App& app) {
    return tun::list_installed_apps(app);
}

CommandResult set_system_proxy(App& app, std::string socks_port, std::string http_port) {
    if (auto done = proxy::set_system_proxy(app, socks_port, http_port); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return nullptr;
}

CommandResult clear_system_proxy(App& app) {
    proxy::clear_system_proxy(app);
    return nullptr;
}

CommandResult done_or_error(std::expected<void, std::string> done) {
    if (!done) return std::unexpected(std::move(done.error()));
    return nullptr;
}

CommandResult fetch_subscription_native(App& app, std::string url, std::optional<bool> send_hwid,
                                        std::optional<std::string> user_agent) {
    return network::fetch_subscription_native(app, url, send_hwid, std::move(user_agent));
}

CommandResult ensure_geo_assets(App& app, std::optional<std::string> geoip_url,
                                std::optional<std::string> geosite_url) {
    auto folder = cores::ensure_geo_assets(app, geoip_url, geosite_url);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return std::move(*folder);
}

CommandResult start_tun_cmd(App& app, std::string config_json) {
    return done_or_error(tun::start_tun(app, config_json));
}

CommandResult stop_tun_cmd(App& app) {
    tun::stop_tun(app);
    return nullptr;
}

CommandResult start_xray_cmd(App& app, std::string config_json, std::optional<std::string> asset_dir) {
    return done_or_error(cores::start_xray(app, std::move(config_json), std::move(asset_dir)));
}

CommandResult start_singbox_cmd(App& app, std::string config_json) {
    return done_or_error(cores::start_singbox(app, std::move(config_json)));
}

CommandResult stop_xray_cmd(App& app) {
    cores::stop_xray(app);
    return nullptr;
}

CommandResult start_tavrinoxel_cmd(App& app, std::string server, std::string token, std::string server_name,
                                   std::string cc, std::uint32_t max_streams, std::optional<std::uint64_t> brutal_bps,
                                   std::string listen) {
    return done_or_error(cores::start_tavrinoxel(
        app, cores::EngineParams{std::move(server), std::move(token), std::move(server_name), std::move(cc),
                                max_streams, brutal_bps, std::move(listen)}));
}

CommandResult stop_tavrinoxel_cmd(App& app) {
    cores::stop_tavrinoxel(app);
    return nullptr;
}

CommandResult xray_traffic_cmd(App& app, std::uint16_t api_port) {
    auto counters = cores::xray_traffic(app, api_port);
    if (!counters) return std::unexpected(std::move(counters.error()));
    return ordered_json::array({(*counters)[0], (*counters)[1]});
}

using namespace args;

// One entry per command, keys in reading order. Commands whose bodies live in other modules are added
// here as those modules provide them.
const std::array kCommands = {
    command("greet", Mode::Sync, greet, borrowed_text("name")),
    command("notify", Mode::Sync, notify, text("title"), text("body")),
    command("store_set", Mode::Sync, store_set_cmd, text("key"), text("value")),
    command("store_get", Mode::Sync, store_get_cmd, text("key")),
    command("tun_status", Mode::Sync, tun_status),
    command("update_tray", Mode::Sync, update_tray, text("status"), text("server"), text("speed"),
            text("toggleLabel")),
    command("get_platform", Mode::Sync, get_platform),
    command("get_device_hwid", Mode::Sync, get_device_hwid),
    command("build_xray_config", Mode::Sync, build_xray_config, any("node"), any("opts"), u16("socksPort"),
            u16("httpPort"), text("listenAddr"), u16("apiPort"), boolean("tunnel")),
    command("list_installed_apps", Mode::Sync, list_installed_apps_cmd),
    command("start_xray", Mode::Blocking, start_xray_cmd, text("configJson"), opt_text("assetDir")),
    command("start_singbox", Mode::Blocking, start_singbox_cmd, text("configJson")),
    command("stop_xray", Mode::Blocking, stop_xray_cmd),
    command("start_tavrinoxel", Mode::Blocking, start_tavrinoxel_cmd, text("server"), text("token"), text("serverName"),
            text("cc"), u32("maxStreams"), opt_u64("brutalBps"), text("listen")),
    command("stop_tavrinoxel", Mode::Blocking, stop_tavrinoxel_cmd),
    command("xray_traffic", Mode::Blocking, xray_traffic_cmd, u16("apiPort")),
    command("set_system_proxy", Mode::Blocking, set_system_proxy, text("socksPort"), text("httpPort")),
    command("clear_system_proxy", Mode::Blocking, clear_system_proxy),
    command("fetch_subscription_native", Mode::Blocking, fetch_subscription_native, text("url"),
            opt_boolean("sendHwid"), opt_text("userAgent")),
    command("ensure_geo_assets", Mode::Blocking, ensure_geo_assets, opt_text("geoipUrl"),
            opt_text("geositeUrl")),
    command("start_tun", Mode::Blocking, start_tun_cmd, text("configJson")),
    command("stop_tun", Mode::Blocking, stop_tun_cmd),
    async_command("cabinet_request", network::cabinet_request, text("url"), opt_text("method"), opt_text("token"),
                  opt_text("body")),
    async_command("tcp_ping", ping::tcp_ping, text("host"), u16("port")),
    async_command("udp_ping", ping::udp_ping, text("host"), u16("port")),
    async_command("http_ping", ping::http_ping, text("host"), u16("port"), text("method")),
    async_command("quic_ping", ping::quic_ping, text("host"), u16("port")),
    async_command("icmp_ping", ping::icmp_ping, text("host")),
    async_command("check_connection", network::check_connection, text("httpPort")),
    async_command("resolve_host", network::resolve_host, text("host")),
};

void answer(const Reply& reply, CommandResult result) {
    if (reply) reply(std::move(result));
}

}  // namespace

std::span<const Command> command_table() {
    return kCommands;
}

const Command* find_command(std::string_view name) {
    for (const auto& c : kCommands) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

void dispatch_command(App& app, std::string_view name, const nlohmann::json& args, Reply reply) {
    const Command* cmd = find_command(name);
    if (!cmd) {
        answer(reply, std::unexpected(fmt::format("Command {} not found", name)));
        return;
    }
    if (cmd->mode == Mode::Sync) {
        answer(reply, cmd->run(app, args));
        return;
    }
    // The runtime is created on first use; dispatch happens on the one event-loop thread.
    if (!app.runtime) app.runtime = std::make_shared<platform::Runtime>();
    if (cmd->mode == Mode::Async) {
        cmd->start(app, args, std::move(reply));
        return;
    }
    auto task = [&app, cmd, payload = args, reply = std::move(reply)]() mutable {
        answer(reply, cmd->run(app, payload));
    };
    if (cmd->mode == Mode::Blocking) {
        app.runtime->spawn_blocking(std::move(task));
    } else {
        app.runtime->spawn(std::move(task));
    }
}

}  // namespace qv::commands
