// The current user's system proxy (the Internet Settings values in the registry, written through `reg`),
// and the record of whether this process switched it on.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/programs.hpp"
#include "text/result.hpp"

namespace qv::proxy {

inline constexpr std::string_view kInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The local proxy core's ports: SOCKS and HTTP.
inline constexpr std::uint16_t kLocalSocksPort = 10808;
inline constexpr std::uint16_t kLocalHttpPort = 10809;
inline constexpr std::string_view kProxyOverride = "localhost;127.*;10.*;172.16.*;192.168.*;<local>";
// Tells running programs to reload the proxy settings (settings changed, then refresh).
inline constexpr std::string_view kRefreshScript =
    "Add-Type -MemberDefinition '[DllImport(\"wininet.dll\", SetLastError = true)] public static extern bool "
    "InternetSetOption(IntPtr hInternet, int dwOption, IntPtr lpBuffer, int dwBufferLength);' -Name Wininet "
    "-Namespace Pinvoke; [Pinvoke.Wininet]::InternetSetOption([IntPtr]::Zero, 39, [IntPtr]::Zero, 0); "
    "[Pinvoke.Wininet]::InternetSetOption([IntPtr]::Zero, 37, [IntPtr]::Zero, 0)";

// Whether this process has set the proxy and not cleared it since, behind a lock of its own. A clear holds
// the lock for its whole run, so two clears never interleave and a set cannot mark the record in the
// middle of a clear. One per program, in the program's state.
struct ProxyRecord {
    std::mutex mutex;
    bool set = false;  // guarded by mutex
};

// The text of the ProxyServer value for the two local ports, inserted as given.
std::string proxy_server_text(std::string_view socks_port, std::string_view http_port);

// `reg add <Internet Settings> /v name /t type /d data /f`, waited for without a time limit.
// Errors: "reg add {name} failed: {system text}" when reg cannot be started, "reg add {name} returned
// non-zero" for any other exit.
Result<void> reg_set_internet_setting(const platform::ProgramSearch& programs, std::string_view name,
                                      std::string_view type, std::string_view data);
Result<void> reg_set_internet_setting(const platform::App& app, std::string_view name, std::string_view type,
                                      std::string_view data);

// Asks running programs to reload the proxy settings; every failure is dropped.
void refresh_wininet_proxy(const platform::ProgramSearch& programs);
void refresh_wininet_proxy(const platform::App& app);

// Writes ProxyServer, ProxyOverride and ProxyEnable=1 in that order, refreshes, and records that this
// process set the proxy. The first failed write ends it (nothing rolled back, no refresh, record untouched).
Result<void> enable_system_proxy(const platform::ProgramSearch& programs, ProxyRecord& record,
                                 std::string_view socks_port, std::string_view http_port);

// When this process set the proxy: writes ProxyEnable=0 and refreshes, all under the record's lock. The
// record is cleared only when the write succeeded, so a failed clear is tried again by the next one (or
// by the exit clean-up). Never fails.
void clear_system_proxy_if_set(const platform::ProgramSearch& programs, ProxyRecord& record);
void clear_system_proxy_if_set(const platform::App& app, ProxyRecord& record);

// Command bodies (the dispatcher reads socksPort, then httpPort).
Result<void> set_system_proxy(const platform::App& app, ProxyRecord& record, std::string_view socks_port,
                              std::string_view http_port);
void clear_system_proxy(const platform::App& app, ProxyRecord& record);

// Whether this process has set the proxy and not cleared it since.
bool proxy_set_by_app(ProxyRecord& record);

// The system-proxy operations the start-up repair and the exit clean-up use; tests put recorders in.
struct ProxyOps {
    std::function<Result<void>(platform::App&, std::string_view name, std::string_view type,
                               std::string_view data)>
        reg_set_internet_setting;
    std::function<void(platform::App&)> refresh_wininet_proxy;
    std::function<void(platform::App&)> clear_system_proxy_if_set;
};

// The operations above on the registry through `reg`; the clear uses this program's record.
ProxyOps default_proxy_ops(ProxyRecord& record);

// Start-up repair of what an earlier run may have left: when ProxyServer points at the local core's ports,
// writes ProxyEnable=0 and refreshes. Failures are ignored.
void repair_stale_proxy(platform::App& app, const ProxyOps& ops);

}  // namespace qv::proxy
