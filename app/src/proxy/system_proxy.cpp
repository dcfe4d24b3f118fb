/*
 * Switches the user's system proxy on and off by running `reg` and then a PowerShell refresh as
 * child processes, each waited for to its end. Enabling marks the shared ProxyRecord only after
 * its writes have succeeded, and clearing acts only on a marked record, so it leaves alone a proxy
 * this process did not set. The start-up repair has no such mark to go by and looks for the local
 * core's ports in the registry instead. ProxyOps wraps the same operations, so the repair runs
 * through whatever functions its caller supplies.
 */
#include "proxy/system_proxy.hpp"

#include <fmt/format.h>

#include <mutex>

#include "platform/process.hpp"
#include "text/result.hpp"
#include "text/text.hpp"

namespace qv::proxy {
namespace {

platform::Command system_command(const platform::ProgramSearch& programs, std::string_view name,
                                 std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = programs.resolve(name);
    cmd.args = std::move(args);
    cmd.no_console = true;
    return cmd;
}

}  // namespace

std::string proxy_server_text(std::string_view socks_port, std::string_view http_port) {
    return fmt::format("http=127.0.0.1:{1};https=127.0.0.1:{1};socks=127.0.0.1:{0}", socks_port, http_port);
}

Result<void> reg_set_internet_setting(const platform::ProgramSearch& programs, std::string_view name,
                                      std::string_view type, std::string_view data) {
    // Without /f, reg asks before it overwrites an existing value, and the child has no input to
    // answer with.
    const auto cmd = system_command(programs, "reg",
                                    {"add", std::string(kInternetSettingsKey), "/v", std::string(name), "/t",
                                     std::string(type), "/d", std::string(data), "/f"});
    // The output is not looked at; it is captured only so that it does not reach our own standard streams.
    const auto out = platform::run(cmd);
    if (!out) return std::unexpected(fmt::format("reg add {} failed: {}", name, out.error()));
    // A child ended by a signal has no exit code; nullopt compares unequal to 0, so that counts as
    // a failure too.
    if (out->exit_code != 0) return std::unexpected(fmt::format("reg add {} returned non-zero", name));
    return {};
}

Result<void> reg_set_internet_setting(const platform::App& app, std::string_view name, std::string_view type,
                                      std::string_view data) {
    return reg_set_internet_setting(app.programs, name, type, data);
}

void refresh_wininet_proxy(const platform::ProgramSearch& programs) {
    [[maybe_unused]] const auto out = platform::run(
        system_command(programs, "powershell", {"-NoProfile", "-Command", std::string(kRefreshScript)}));
}

void refresh_wininet_proxy(const platform::App& app) {
    refresh_wininet_proxy(app.programs);
}

Result<void> enable_system_proxy(const platform::ProgramSearch& programs, ProxyRecord& record,
                                 std::string_view socks_port, std::string_view http_port) {
    if (auto r = reg_set_internet_setting(programs, "ProxyServer", "REG_SZ",
                                          proxy_server_text(socks_port, http_port));
        !r)
        return r;
    if (auto r = reg_set_internet_setting(programs, "ProxyOverride", "REG_SZ", kProxyOverride); !r) return r;
    // The switch is written last, so a proxy that was off is not turned on before its address and
    // exceptions are in place.
    if (auto r = reg_set_internet_setting(programs, "ProxyEnable", "REG_DWORD", "1"); !r) return r;
    refresh_wininet_proxy(programs);
    std::lock_guard lock(record.mutex);
    record.set = true;
    return {};
}

void clear_system_proxy_if_set(const platform::ProgramSearch& programs, ProxyRecord& record) {
    std::lock_guard lock(record.mutex);
    if (!record.set) return;
    // Only the switch is turned off; ProxyServer and ProxyOverride keep their values.
    const auto written = reg_set_internet_setting(programs, "ProxyEnable", "REG_DWORD", "0");
    refresh_wininet_proxy(programs);
    // A proxy that could not be switched off is still ours to clear.
    if (written) record.set = false;
}

void clear_system_proxy_if_set(const platform::App& app, ProxyRecord& record) {
    clear_system_proxy_if_set(app.programs, record);
}

Result<void> set_system_proxy(const platform::App& app, ProxyRecord& record, std::string_view socks_port,
                              std::string_view http_port) {
    return enable_system_proxy(app.programs, record, socks_port, http_port);
}

void clear_system_proxy(const platform::App& app, ProxyRecord& record) {
    clear_system_proxy_if_set(app.programs, record);
}

bool proxy_set_by_app(ProxyRecord& record) {
    std::lock_guard lock(record.mutex);
    return record.set;
}

// The record is captured by reference, so it must outlive the returned ProxyOps and every copy of
// it.
ProxyOps default_proxy_ops(ProxyRecord& record) {
    return ProxyOps{
        [](platform::App& app, std::string_view name, std::string_view type, std::string_view data) {
            return reg_set_internet_setting(app, name, type, data);
        },
        [](platform::App& app) { refresh_wininet_proxy(app); },
        [&record](platform::App& app) { clear_system_proxy_if_set(app, record); },
    };
}

void repair_stale_proxy(platform::App& app, const ProxyOps& ops) {
    const auto out = platform::run(system_command(
        app.programs, "reg", {"query", std::string(kInternetSettingsKey), "/v", "ProxyServer"}));
    // Only a failure to start reg ends the repair here. The exit code is not looked at: when the
    // value is missing, the output holds neither address and the port test below returns.
    if (!out) return;
    const std::string text = text::utf8_lossy(out->out);
    const auto points_at = [&text](std::uint16_t port) {
        return text.contains(fmt::format("127.0.0.1:{}", port));
    };
    if (!points_at(kLocalSocksPort) && !points_at(kLocalHttpPort)) return;
    // Calling an empty std::function throws, so each operation is tested first. The refresh runs
    // whatever the write returned.
    if (ops.reg_set_internet_setting)
        (void)ops.reg_set_internet_setting(app, "ProxyEnable", "REG_DWORD", "0");
    if (ops.refresh_wininet_proxy) ops.refresh_wininet_proxy(app);
}

}  // namespace qv::proxy
