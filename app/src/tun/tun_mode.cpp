/*
 * Starts, stops and reports on TUN mode by way of files shared with an elevated watcher script. A
 * start writes the configuration, the lock with its token and the script, then launches the
 * watcher on the blocking pool. The watcher holds sing-box up while the lock carries its token, so
 * deleting or replacing the lock is the stop signal. The ready file repeats the token once the
 * adapter works, and tun_status compares the two. TunState ties a start to the exit clean-up, so
 * that no lock appears after the exit has begun.
 */
#include "tun/tun_mode.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "text/result.hpp"
#include "text/text.hpp"
#include "tun/sing_box_files.hpp"
#include "tun/tun_alive.hpp"
#include "tun/tun_config.hpp"
#include "tun/watcher_script.hpp"

namespace fs = std::filesystem;

namespace qv::tun {

namespace {

// With this pause a start sleeps at most 60 x 120 ms = 7.2 s and a stop 40 x 120 ms = 4.8 s; the
// tasklist run of each check comes on top.
constexpr auto kStopPoll = std::chrono::milliseconds(120);
constexpr int kStartChecks = 60;
constexpr int kStopChecks = 40;

std::string path_text(const fs::path& p) {
    return text::utf8_lossy(p.string());
}

void remove_lock(const platform::App& app) {
    remove_tun_lock(app.folders);
}

// Checks up to `checks` times, waiting between checks, until the TUN sing-box is gone.
void wait_for_sing_box_end(const platform::App& app, int checks) {
    // Running out of checks is not reported: the callers go on even if sing-box is still there.
    for (int i = 0; i < checks; ++i) {
        if (!tun_process_alive(app)) return;
        std::this_thread::sleep_for(kStopPoll);
    }
}

Result<std::uint64_t> unix_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A negative count would become a huge number in the unsigned cast below.
    if (ms < 0) return std::unexpected(std::string("system time is before the Unix epoch"));
    return static_cast<std::uint64_t>(ms);
}

}  // namespace

Result<void> start_tun(platform::App& app, TunState& tun, std::string_view config_json) {
    // Taken before anything can fail, so a failed start uses up its number and no later start in
    // this process shares its token.
    const std::uint64_t run = next_tun_run_number();
    const std::string token = std::to_string(run);

    const fs::path& data = app.folders.app_data;
    if (data.empty()) return std::unexpected(std::string("unknown path"));
    if (auto made = platform::ensure_private_dir(data); !made) return std::unexpected(made.error());

    const auto now = unix_millis();
    if (!now) return std::unexpected(now.error());
    const std::string adapter = tun_adapter_name(*now, run);

    // A bad configuration ends the start here, before the file on disk or the lock of a running
    // TUN is touched.
    const auto config = rewrite_tun_config(config_json, adapter);
    if (!config) return std::unexpected(config.error());
    const fs::path config_path = data / kTunConfigFile;
    if (auto written = platform::write_file(config_path, *config, true); !written)
        return std::unexpected(written.error());

    const auto sing_box = locate_sing_box(app.folders);
    if (!sing_box) return std::unexpected(std::string(kSingBoxNotFound));
    const fs::path sing_box_dir = sing_box->parent_path();
    if (sing_box_dir.empty()) return std::unexpected(std::string(kNoSingBoxFolder));
    ensure_wintun_dll(app.folders, sing_box_dir);

    // A TUN sing-box of an earlier start still runs: its watcher stops it once the lock is gone.
    if (tun_process_alive(app)) {
        // Waiting matters because the old and the new watcher use the same pid and ready files;
        // the old one should have finished before the new one writes them.
        remove_lock(app);
        wait_for_sing_box_end(app, kStartChecks);
    }

    const fs::path lock = app.folders.temp / kTunLockFile;
    {
        // Under the mutex: the exit clean-up deletes the lock only after it has marked the exit, so a lock
        // written here is either deleted by it or never written.
        std::lock_guard guard(tun.mutex);
        if (tun.closing) return std::unexpected(std::string(platform::kClosingText));
        // The lock has to exist before the watcher is launched: a watcher that does not find its
        // own token in it leaves its loops at once and stops sing-box.
        if (auto written = platform::write_file_no_follow(lock, token, false); !written)
            return std::unexpected(written.error());
    }

    const WatcherValues values{
        .sing_box = path_text(*sing_box),
        .config = path_text(config_path),
        .lock = path_text(lock),
        .work_dir = path_text(sing_box_dir),
        .token = token,
        .pid_file = path_text(app.folders.temp / kTunPidFile),
        .ready_file = path_text(app.folders.temp / kTunReadyFile),
        .adapter = adapter,
        .out_log = path_text(data / kSingBoxOutLog),
        .err_log = path_text(data / kSingBoxErrLog),
        .watch_log = path_text(data / kTunWatchLog),
    };
    const fs::path script = data / kTunWatchScript;
    if (auto written = platform::write_file(script, watcher_script_file(values), true); !written)
        return std::unexpected(written.error());

    if (!app.runtime) return std::unexpected(std::string("the async runtime is not running"));
    // The task holds app by reference, so app has to outlive it; the launcher text and the run
    // number are its own copies.
    app.runtime->spawn_blocking([&app, launcher = tun_launcher_command(path_text(script)), run] {
        watch_tun_elevation(app, launcher, run);
    });
    return {};
}

void watch_tun_elevation(platform::App& app, const std::string& launcher, std::uint64_t run) {
    platform::Command cmd;
    cmd.program = app.programs.resolve("powershell");
    cmd.args = {"-NoProfile", "-WindowStyle", "Hidden", "-Command", launcher};
    cmd.no_console = true;
    // This blocks until the launcher ends, which includes the time the user takes to answer the
    // elevation prompt. The launcher does not wait for the watcher itself.
    const auto ended = platform::run(cmd);
    // Not startable: nothing to report (the page's polling runs out). Exit 0: the watcher was started.
    if (!ended || ended->exit_code == 0) return;
    const auto lock = platform::read_file_no_follow(app.folders.temp / kTunLockFile);
    // Run 3 that finds "4" in the lock leaves it alone, since it belongs to the newer start.
    if (!lock) return;
    // A newer start or a stop has replaced or removed the lock: this start is no longer wanted.
    if (text::trim_unicode(text::utf8_lossy(*lock)) != std::to_string(run)) return;
    remove_lock(app);
    if (app.events) app.events->emit(kTunAuthFailedEvent, nullptr);
}

void stop_tun(platform::App& app) {
    // The watcher looks at the lock at intervals of up to one second, so sing-box outlives the
    // deletion for a moment; the wait below leaves room for that.
    remove_lock(app);
    wait_for_sing_box_end(app, kStopChecks);
}

bool tun_status(const platform::App& app) {
    auto read_text = [&](std::string_view name) -> std::optional<std::string> {
        auto data = platform::read_file_no_follow(app.folders.temp / name);
        if (!data || !text::is_valid_utf8(*data)) return std::nullopt;
        return std::move(*data);
    };
    const auto lock = read_text(kTunLockFile);
    if (!lock) return false;
    const auto ready = read_text(kTunReadyFile);
    if (!ready) return false;
    // Trimmed because the watcher's Set-Content ends the ready file with a line break, while the
    // lock holds the bare digits: "3" has to equal "3\r\n".
    if (text::trim_unicode(*lock) != text::trim_unicode(*ready)) return false;
    // Comes last because it starts a process; the file checks above settle most negative answers
    // without one.
    return tun_process_alive(app);
}

void close_tun_for_exit(TunState& tun, const platform::Folders& folders) {
    {
        std::lock_guard guard(tun.mutex);
        tun.closing = true;
    }
    // The mutex is no longer needed: once closing is set, start_tun returns before it writes a
    // lock.
    remove_tun_lock(folders);
}

void remove_tun_lock(const platform::Folders& folders) {
    std::error_code ec;
    // The error_code form does not throw, and a lock that is already gone is no error.
    fs::remove(folders.temp / kTunLockFile, ec);
}

void remove_stale_tun_pid_files(const platform::Folders& folders) {
    std::error_code ec;
    fs::directory_iterator it(folders.temp, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = text::utf8_lossy(it->path().filename().string());
        // Matches names such as "quorvatide_tun_7.pid". The pid file in use, "quorvatide_tun.pid",
        // has no underscore after "tun" and is left alone.
        if (name.starts_with("quorvatide_tun_") && name.ends_with(".pid")) {
            std::error_code rm;
            // A folder of that name stays: it is deleted as a file only.
            if (!it->is_directory(rm)) fs::remove(it->path(), rm);
        }
    }
}

}  // namespace qv::tun
