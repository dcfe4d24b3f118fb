#include "app/startup.hpp"

#include <pthread.h>

#include <cstring>
#include <iostream>
#include <optional>

#include "cores/core_process.hpp"
#include "platform/folders.hpp"
#include "text/result.hpp"
#include "tun/tun_mode.hpp"

namespace qv::app {

Result<void> run_on_thread(std::size_t stack_size, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(platform::errno_text(e));
    if (int e = pthread_attr_setstacksize(&attr, stack_size); e != 0) {
        pthread_attr_destroy(&attr);
        return std::unexpected(platform::errno_text(e));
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
        return std::unexpected(platform::errno_text(e));
    }
    pthread_join(thread, nullptr);
    return {};
}

int run_app(Shell& shell, AppState& state, const AppParts& parts) {
    shell.set_setup(
        [&shell, &state, &parts] { return setup_app(shell, state, parts.proxy, parts.icon_png); });
    shell.set_command_handler(
        [&state, &parts](std::string_view name, const nlohmann::json& args, commands::Reply reply) {
            parts.dispatch(state, name, args, std::move(reply));
        });

    std::optional<Result<context::Context>> built;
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
    if (auto ok = shell.build(std::move(**built), state); !ok) {
        std::cerr << "error while building the application: " << ok.error() << "\n";
        return kExitStartFailed;
    }
    return shell.run([&state, &parts](RunEvent event) { on_run_event(state, parts.proxy, event); });
}

Result<void> setup_app(Shell& shell, AppState& state, const ProxyOps& proxy,
                       std::span<const std::uint8_t> icon_png) {
    platform::App& app = state.app;
    proxy::repair_stale_proxy(app, proxy);
    tun::remove_tun_lock(app.folders);
    tun::remove_stale_tun_pid_files(app.folders);

    if (auto main = shell.window("main")) {
        main->set_min_size(420, 640);
        main->set_size(1240, 820);
        main->center();
        main->set_decorations(false);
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

    state.tray = commands::TrayMenuState{items[0], items[1], items[2], items[3]};

    auto icon = shell.decode_png(icon_png);
    if (!icon) return std::unexpected(icon.error());
    for (const auto& w : shell.windows()) {
        if (auto ok = w->set_icon(*icon); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = shell.create_tray(
            *icon, *menu, true,
            [&shell, &state](std::string_view id) { on_tray_menu_event(shell, state, id); });
        !ok)
        return std::unexpected(ok.error());
    return {};
}

void on_main_window_event(Window& main, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::CloseRequested) return;
    event.prevent_close = true;
    main.hide();
}

void on_tray_menu_event(Shell& shell, AppState& state, std::string_view id) {
    if (id == "quit") {
        shell.request_exit(0);
    } else if (id == "show") {
        if (auto main = shell.window("main")) {
            main->show();
            main->set_focus();
        }
    } else if (id == "toggle") {
        if (state.app.events) state.app.events->emit("tray://toggle", nullptr);
    }
}

void on_run_event(AppState& state, const ProxyOps& proxy, RunEvent event) {
    if (event != RunEvent::ExitRequested && event != RunEvent::Exit) return;
    // Downloads under way (a subscription, an update) would hold the end for up to their time limits.
    if (state.app.runtime) state.app.runtime->request_stop();
    cores::kill_holders_for_exit(state.xray, state.engine);
    if (proxy.clear_system_proxy_if_set) proxy.clear_system_proxy_if_set(state.app);
    tun::close_tun_for_exit(state.tun, state.app.folders);
}

}  // namespace qv::app
