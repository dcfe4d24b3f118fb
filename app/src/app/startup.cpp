#include "app/startup.hpp"

#include <pthread.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include "text/text.hpp"
#include "platform/process.hpp"
#include "cores/core_process.hpp"
#include "cores/holders.hpp"
#include "proxy/system_proxy.hpp"

namespace qv::app {

namespace fs = std::filesystem;

std::expected<void, std::string> run_on_thread(std::size_t stack_size, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(std::string(std::strerror(e)));
    if (int e = pthread_attr_setstacksize(&attr, stack_size); e != 0) {
        pthread_attr_destroy(&attr);
        return std::unexpected(std::string(std::strerror(e)));
    }
    auto* arg = new std::function<void()>(fn);
    pthread_t thread{};
    const int e = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
            pthread_setname_np(pthread_self(), "qv-context");
            (*f)();
            return nullptr;
        },
        arg);
    pthread_attr_destroy(&attr);
    if (e != 0) {
        delete arg;
        return std::unexpected(std::string(std::strerror(e)));
    }
    pthread_join(thread, nullptr);
    return {};
}

int run_app(Shell& shell, const AppParts& parts) {
    for (std::string_view service : {"deep-link", "shell", "opener", "clipboard-manager", "process"}) {
        if (auto ok = shell.register_service(service); !ok) {
            std::cerr << "error while running application: " << ok.error() << "\n";
            return kExitStartFailed;
        }
    }
    shell.set_setup([&shell, &parts] { return setup_app(shell, parts.proxy, parts.icon_png); });
    shell.set_command_handler(
        [&shell, &parts](std::string_view name, const nlohmann::json& args, commands::Reply reply) {
            parts.dispatch(shell.app(), name, args, std::move(reply));
        });

    std::optional<std::expected<context::Context, std::string>> built;
    auto thread = run_on_thread(kContextStackSize, [&] {
        try {
            built = parts.build_context();
        } catch (const std::exception& e) {
            built = std::unexpected(std::string(e.what()));
        } catch (...) {
            built = std::unexpected(std::string("unknown error"));
        }
    });
    if (!thread) {
        std::cerr << "unable to create thread with 8MiB stack: " << thread.error() << "\n";
        return kExitStartFailed;
    }
    if (!built || !*built) {
        std::cerr << "the generated application context panicked during creation: "
                  << (built ? built->error() : std::string("no context")) << "\n";
        return kExitStartFailed;
    }
    if (auto ok = shell.build(std::move(**built)); !ok) {
        std::cerr << "error while building the application: " << ok.error() << "\n";
        return kExitStartFailed;
    }
    return shell.run([&shell, &parts](RunEvent event) { on_run_event(shell.app(), parts.proxy, event); });
}

ProxyOps default_proxy_ops() {
    return ProxyOps{
        [](platform::App& app, std::string_view name, std::string_view type, std::string_view data) {
            return proxy::reg_set_internet_setting(app, name, type, data);
        },
        [](platform::App& app) { proxy::refresh_wininet_proxy(app); },
        [](platform::App& app) { proxy::clear_system_proxy_if_set(app); },
    };
}

void repair_stale_proxy(platform::App& app, const ProxyOps& proxy) {
    platform::Command cmd;
    cmd.program = app.programs.resolve("reg");
    cmd.args = {"query", std::string(kInternetSettingsKey), "/v", "ProxyServer"};
    cmd.no_console = true;
    const auto out = platform::run(cmd);
    if (!out) return;
    const std::string text = text::utf8_lossy(out->out);
    if (text.find("127.0.0.1:10808") == std::string::npos &&
        text.find("127.0.0.1:10809") == std::string::npos)
        return;
    if (proxy.reg_set_internet_setting)
        (void)proxy.reg_set_internet_setting(app, "ProxyEnable", "REG_DWORD", "0");
    if (proxy.refresh_wininet_proxy) proxy.refresh_wininet_proxy(app);
}

void remove_tun_lock(const platform::Folders& folders) {
    std::error_code ec;
    fs::remove(folders.temp / kTunLockFile, ec);
}

void remove_stale_tun_pid_files(const platform::Folders& folders) {
    std::error_code ec;
    fs::directory_iterator it(folders.temp, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = text::utf8_lossy(it->path().filename().string());
        if (name.starts_with("quorvatide_tun_") && name.ends_with(".pid")) {
            std::error_code rm;
            // A folder of that name stays: it is deleted as a file only.
            if (!it->is_directory(rm)) fs::remove(it->path(), rm);
        }
    }
}

std::expected<void, std::string> setup_app(Shell& shell, const ProxyOps& proxy,
                                           std::span<const std::uint8_t> icon_png) {
    for (std::string_view service : {"updater", "autostart", "notification"}) {
        if (auto ok = shell.register_service(service); !ok) return std::unexpected(ok.error());
    }
    platform::App& app = shell.app();
    repair_stale_proxy(app, proxy);
    remove_tun_lock(app.folders);
    remove_stale_tun_pid_files(app.folders);

    app.states->manage(std::make_shared<cores::XrayState>());
    app.states->manage(std::make_shared<cores::TavrinoxelState>());

    if (auto main = shell.window("main")) {
        (void)main->set_min_size(420, 640);
        (void)main->set_size(1240, 820);
        (void)main->center();
        (void)main->set_decorations(false);
        std::weak_ptr<Window> weak = main;
        main->set_event_handler([weak](WindowEvent& event) {
            if (auto w = weak.lock()) on_main_window_event(*w, event);
        });
    }

    std::vector<std::shared_ptr<MenuEntry>> entries;
    std::vector<std::shared_ptr<MenuItem>> items;
    for (const auto& e : kTrayMenu) {
        if (e.id.empty()) continue;
        auto item = shell.menu_item(e.id, e.text, e.enabled);
        if (!item) return std::unexpected(item.error());
        items.push_back(*item);
    }
    std::vector<std::shared_ptr<MenuEntry>> separators;
    for (int i = 0; i < 2; ++i) {
        auto sep = shell.separator();
        if (!sep) return std::unexpected(sep.error());
        separators.push_back(*sep);
    }
    std::size_t next_item = 0;
    std::size_t next_sep = 0;
    for (const auto& e : kTrayMenu) {
        if (e.id.empty()) {
            entries.push_back(separators[next_sep++]);
        } else {
            entries.push_back(items[next_item++]);
        }
    }
    auto menu = shell.menu(entries);
    if (!menu) return std::unexpected(menu.error());

    app.states->manage(
        std::make_shared<commands::TrayMenuState>(commands::TrayMenuState{items[0], items[1], items[2], items[3]}));

    auto icon = shell.decode_png(icon_png);
    if (!icon) return std::unexpected(icon.error());
    for (const auto& w : shell.windows()) {
        if (auto ok = w->set_icon(*icon); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = shell.create_tray(*icon, *menu, true,
                                    [&shell](std::string_view id) { on_tray_menu_event(shell, id); });
        !ok)
        return std::unexpected(ok.error());
    return {};
}

void on_main_window_event(Window& main, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::CloseRequested) return;
    event.prevent_close = true;
    (void)main.hide();
}

void on_tray_menu_event(Shell& shell, std::string_view id) {
    if (id == "quit") {
        shell.request_exit(0);
    } else if (id == "show") {
        if (auto main = shell.window("main")) {
            (void)main->show();
            (void)main->set_focus();
        }
    } else if (id == "toggle") {
        if (shell.app().events) shell.app().events->emit("tray://toggle", nullptr);
    }
}

void on_run_event(platform::App& app, const ProxyOps& proxy, RunEvent event) {
    if (event != RunEvent::ExitRequested && event != RunEvent::Exit) return;
    cores::kill_holders_for_exit(app);
    if (proxy.clear_system_proxy_if_set) proxy.clear_system_proxy_if_set(app);
    remove_tun_lock(app.folders);
}

}  // namespace qv::app
