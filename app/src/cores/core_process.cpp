#include "cores/core_process.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cores/geo_assets.hpp"
#include "cores/holders.hpp"
#include "platform/executables.hpp"
#include "platform/folders.hpp"
#include "text/result.hpp"
#include "text/text.hpp"

namespace qv::cores {
namespace {

constexpr int kPortPasses = 40;
constexpr auto kPortPause = std::chrono::milliseconds(50);

// One bind attempt on 127.0.0.1:port, closed at once. The cores listen with address reuse, so the check
// does too: without it the TIME_WAIT connections of the core just stopped fail every pass, and a restart
// within a minute waited the whole 2 s only for the core to bind at once.
bool port_bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        ::close(fd);
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

// Watchers wait on a child for its whole life, so they go to the blocking pool.
void run_blocking(platform::App& app, std::function<void()> work) {
    if (app.runtime) {
        app.runtime->spawn_blocking(std::move(work));
    } else {
        std::thread(std::move(work)).detach();
    }
}

// Takes the held child out under the lock and kills it there; a kill error leaves nothing to do.
void take_and_kill(std::mutex& mutex, std::shared_ptr<platform::Child>& slot) {
    std::lock_guard lock(mutex);
    if (auto child = std::exchange(slot, nullptr)) (void)child->kill();
}

// Puts a freshly started child into the slot, unless the exit clean-up has already run: then the child is
// ended at once and false is returned.
bool hold_unless_closing(std::mutex& mutex, bool& closing, std::shared_ptr<platform::Child>& slot,
                         std::shared_ptr<platform::Child> child) {
    std::lock_guard lock(mutex);
    if (closing) {
        (void)child->kill();
        return false;
    }
    slot = std::move(child);
    return true;
}

bool is_closing(std::mutex& mutex, const bool& closing) {
    std::lock_guard lock(mutex);
    return closing;
}

std::string rejection_text(const platform::Output& out) {
    return "Xray не принял конфигурацию: " + text::utf8_lossy(out.out) + text::utf8_lossy(out.err);
}

}  // namespace

int wait_ports_free(std::span<const std::uint16_t> ports) {
    int waited = 0;
    for (; waited < kPortPasses; ++waited) {
        bool all_free = true;
        for (const auto port : ports) {
            if (!port_bindable(port)) {
                all_free = false;
                break;
            }
        }
        if (all_free) break;
        std::this_thread::sleep_for(kPortPause);
    }
    return waited;
}

void wait_ports_free() {
    wait_ports_free(kCorePorts);
}

void kill_core_child(XrayState& core) {
    core.generation.fetch_add(1);
    take_and_kill(core.mutex, core.child);
}

void stop_xray(XrayState& core) {
    std::lock_guard sequence(core.sequence);
    kill_core_child(core);
}

Result<void> start_core_process(platform::App& app, XrayState& core, std::string_view config_json,
                                std::optional<std::string> asset_dir, std::string_view executable,
                                std::string_view config_file) {
    std::lock_guard sequence(core.sequence);
    if (is_closing(core.mutex, core.closing)) return std::unexpected(std::string(kClosingText));

    kill_core_child(core);
    wait_ports_free();

    if (app.folders.app_data.empty()) {
        return std::unexpected(std::string("unknown path"));
    }
    // The configuration holds server credentials: owner-only folder and file.
    if (auto made = platform::ensure_private_dir(app.folders.app_data); !made) {
        return std::unexpected(std::move(made.error()));
    }
    const auto config_path = app.folders.app_data / std::string(config_file);

    const bool is_xray = executable == "xray";
    std::optional<std::string> assets;
    if (is_xray) assets = asset_dir ? std::move(asset_dir) : geo_asset_dir(app);

    if (auto written = platform::write_file(config_path, config_json, true); !written) {
        return std::unexpected(std::move(written.error()));
    }

    auto exe = platform::resolve_executable(app, executable);
    if (!exe) return std::unexpected(fmt::format("Не найден движок {}: {}", executable, exe.error()));

    platform::Command cmd;
    cmd.program = *exe;
    cmd.no_console = true;
    if (assets) cmd.env.emplace_back("XRAY_LOCATION_ASSET", *assets);

    if (is_xray) {
        auto test_exe = platform::resolve_executable(app, "xray");
        if (!test_exe) return std::unexpected(std::move(test_exe.error()));
        platform::Command test = cmd;
        test.program = *test_exe;
        test.args = {"run", "-test", "-c", config_path.string()};
        auto out = platform::run(test);
        if (!out) return std::unexpected(std::move(out.error()));
        if (out->exit_code != 0) return std::unexpected(rejection_text(*out));
    }

    cmd.args = {"run", "-c", config_path.string()};
    auto spawned = platform::spawn(cmd);
    if (!spawned)
        return std::unexpected(fmt::format("Не удалось запустить {}: {}", executable, spawned.error()));

    const std::uint64_t start_number = core.generation.fetch_add(1) + 1;
    const bool held = hold_unless_closing(core.mutex, core.closing, core.child, std::move(spawned->child));
    // std::function needs a copyable task; the stream moves out of a shared box exactly once. The watcher
    // also reaps a core that the exit clean-up made this start end.
    auto events = std::make_shared<std::unique_ptr<platform::EventStream>>(std::move(spawned->events));
    run_blocking(app, [events, &app, &core, start_number] {
        watch_core_exit(std::move(*events), app, core, start_number);
    });
    if (!held) return std::unexpected(std::string(kClosingText));
    return {};
}

Result<void> start_xray(platform::App& app, XrayState& core, std::string_view config_json,
                        std::optional<std::string> asset_dir) {
    return start_core_process(app, core, config_json, std::move(asset_dir), "xray", "config.json");
}

Result<void> start_singbox(platform::App& app, XrayState& core, std::string_view config_json) {
    return start_core_process(app, core, config_json, std::nullopt, "sing-box", "singbox.json");
}

void watch_core_exit(std::unique_ptr<platform::EventStream> events, platform::App& app, const XrayState& core,
                     std::uint64_t start_number) {
    if (!events) return;
    // Output is drained and dropped: the core's output is never logged or shown.
    while (auto event = events->next()) {
        if (event->kind != platform::ChildEvent::Kind::Terminated) continue;
        if (core.generation.load() == start_number && app.events) {
            app.events->emit(kExitedEvent, nullptr);
        }
        return;
    }
}

void kill_holders_for_exit(XrayState& core, TavrinoxelState& engine) {
    const auto close = [](std::mutex& mutex, bool& closing, std::shared_ptr<platform::Child>& slot) {
        std::lock_guard lock(mutex);
        closing = true;
        if (auto child = std::exchange(slot, nullptr)) (void)child->kill();
    };
    close(core.mutex, core.closing, core.child);
    close(engine.mutex, engine.closing, engine.child);
}

}  // namespace qv::cores
