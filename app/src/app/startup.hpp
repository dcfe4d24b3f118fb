// Program entry, start-up, the window and tray handlers, and shut-down.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/shell_api.hpp"
#include "commands/app_state.hpp"
#include "context/context.hpp"
#include "proxy/system_proxy.hpp"
#include "text/result.hpp"

namespace qv::app {

using commands::AppState;
using proxy::ProxyOps;

struct TrayEntry {
    std::string_view id;  // empty for a separator
    std::string_view text;
    bool enabled = false;
};

// The tray menu, in menu order.
inline constexpr TrayEntry kTrayMenu[] = {
    {"status", "\u26AA  Не защищено", false},
    {"server", "Сервер не выбран", false},
    {"speed", "\u2193 \u2014   \u2191 \u2014", false},
    {"", "", false},
    {"toggle", "Подключиться", true},
    {"", "", false},
    {"show", "Показать окно", true},
    {"quit", "Выйти", true},
};

inline constexpr int kContextStackSize = 8 * 1024 * 1024;
inline constexpr int kExitStartFailed = 101;

// What the program is made of; the program's main fills it with the real parts, tests with stand-ins.
struct AppParts {
    std::function<Result<context::Context>()> build_context;
    std::function<void(AppState&, std::string_view name, const nlohmann::json& args, commands::Reply reply)>
        dispatch;
    ProxyOps proxy;
    std::span<const std::uint8_t> icon_png;
};

// Registers the first services, builds the context on its own 8 MiB thread, builds the application around
// the state and runs the loop. Returns the process's exit code (101 when the context or the application
// cannot be built).
int run_app(Shell& shell, AppState& state, const AppParts& parts);

// The setup step, on the loop thread once the window exists: repairs what an earlier run left, sets up the
// main window and makes the tray, whose changeable items go into the state.
Result<void> setup_app(Shell& shell, AppState& state, const ProxyOps& proxy,
                       std::span<const std::uint8_t> icon_png);

void on_main_window_event(Window& main, WindowEvent& event);
void on_tray_menu_event(Shell& shell, AppState& state, std::string_view id);
// The exit clean-up, at the exit request and again at the final exit: ends the HTTP transfers under way,
// the cores and TUN mode, and clears the system proxy this process set.
void on_run_event(AppState& state, const ProxyOps& proxy, RunEvent event);

// Runs `fn` on a thread with the given stack size and waits for it.
Result<void> run_on_thread(std::size_t stack_size, const std::function<void()>& fn);

}  // namespace qv::app

namespace qv::app {

// The program: the real context, the dispatcher, the connection runtime's proxy operations and the icon,
// run on the given shell and state. Returns the exit code.
int app_main(Shell& shell, AppState& state);

}  // namespace qv::app
