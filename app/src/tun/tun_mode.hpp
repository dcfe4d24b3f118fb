// TUN mode: the elevated watcher brings the adapter up and down; the program talks to it only through the
// lock, pid and ready files in the temporary folder.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "text/result.hpp"

namespace qv::tun {

inline constexpr std::string_view kTunLockFile = "quorvatide_tun.lock";
inline constexpr std::string_view kTunReadyFile = "quorvatide_tun.ready";
inline constexpr std::string_view kTunConfigFile = "singbox-tun.json";
inline constexpr std::string_view kTunWatchScript = "tun-watch.ps1";
inline constexpr std::string_view kTunWatchLog = "tun-watch.log";
inline constexpr std::string_view kSingBoxOutLog = "singbox-out.log";
inline constexpr std::string_view kSingBoxErrLog = "singbox-err.log";
inline constexpr std::string_view kTunAuthFailedEvent = "tun://auth-failed";
inline constexpr std::string_view kSingBoxNotFound = "sing-box.exe не найден";
inline constexpr std::string_view kNoSingBoxFolder = "нет каталога sing-box";

// What the program holds for TUN mode. Set by the exit clean-up (guarded by mutex): a start still under way
// then writes no lock, so that no watcher it launches keeps a TUN sing-box running after the program.
struct TunState {
    std::mutex mutex;
    bool closing = false;
};

// Writes the configuration (with a fresh adapter name), the lock and the watcher script, and requests the
// elevated launch on the blocking pool. Answers once the launch has been requested, not when TUN is up:
// `tun_status` and the event "tun://auth-failed" tell the outcome. Runs as a task; waits on its thread
// while an earlier start's sing-box stops.
Result<void> start_tun(platform::App& app, TunState& tun, std::string_view config_json);

// Deletes the lock (the watcher then stops sing-box and removes its files) and waits a little for sing-box
// to end. Never fails and never kills sing-box itself.
void stop_tun(platform::App& app);

// Runs the launcher and waits for it. When the elevation failed and the lock still names this start,
// deletes the lock and sends "tun://auth-failed".
void watch_tun_elevation(platform::App& app, const std::string& launcher, std::uint64_t run);

// Whether TUN is up: the lock and ready files hold the same token and the TUN sing-box runs.
bool tun_status(const platform::App& app);

// The exit clean-up: marks the exit for starts still under way, then deletes the lock.
void close_tun_for_exit(TunState& tun, const platform::Folders& folders);

// Start-up and exit clean-up of the files an earlier run may have left; failures are ignored.
void remove_tun_lock(const platform::Folders& folders);
void remove_stale_tun_pid_files(const platform::Folders& folders);

}  // namespace qv::tun
