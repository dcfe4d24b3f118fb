// What the start-up, the window and tray handlers and the shut-down need of the desktop shell. The shell
// module implements it over GTK; tests implement it with recorders.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/dispatch.hpp"
#include "commands/tray_state.hpp"
#include "context/context.hpp"
#include "text/result.hpp"

namespace qv::app {

struct Image {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct WindowEvent {
    enum class Kind { CloseRequested, Other };
    Kind kind = Kind::Other;
    bool prevent_close = false;  // set by the handler to keep the window
};

class Window {
  public:
    virtual ~Window() = default;
    [[nodiscard]] virtual std::string label() const = 0;
    virtual void set_min_size(int width, int height) = 0;
    virtual void set_size(int width, int height) = 0;
    virtual void center() = 0;
    virtual void set_decorations(bool on) = 0;
    virtual Result<void> set_icon(const Image& image) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void set_focus() = 0;
    virtual void set_event_handler(std::function<void(WindowEvent&)> handler) = 0;
};

class MenuEntry {
  public:
    virtual ~MenuEntry() = default;
};

class MenuItem : public MenuEntry, public commands::TrayItem {};

class Menu {
  public:
    virtual ~Menu() = default;
};

enum class RunEvent { Ready, ExitRequested, Exit, Other };

using SetupHook = std::function<Result<void>()>;
using CommandHandler =
    std::function<void(std::string_view name, const nlohmann::json& args, commands::Reply reply)>;
using RunEventHandler = std::function<void(RunEvent)>;
using TrayMenuHandler = std::function<void(std::string_view id)>;

class Shell {
  public:
    virtual ~Shell() = default;

    // Building the application.
    virtual void set_setup(SetupHook hook) = 0;
    virtual void set_command_handler(CommandHandler handler) = 0;
    // Builds the application around the program's state, which outlives the shell: the shell attaches its
    // event sink and desktop services to it and uses its folders and runtime.
    virtual Result<void> build(context::Context ctx, commands::AppState& state) = 0;
    // Runs the event loop: at its ready event creates the context's windows, calls the setup hook, then
    // passes the ready event on. Returns the exit code once the loop has ended. A start while another copy
    // runs hands its link over instead and returns at once.
    virtual int run(RunEventHandler on_event) = 0;

    // The running application.
    [[nodiscard]] virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    [[nodiscard]] virtual std::vector<std::shared_ptr<Window>> windows() = 0;
    virtual Result<std::shared_ptr<MenuItem>> menu_item(std::string_view id, std::string_view text,
                                                        bool enabled) = 0;
    virtual Result<std::shared_ptr<MenuEntry>> separator() = 0;
    virtual Result<std::shared_ptr<Menu>> menu(const std::vector<std::shared_ptr<MenuEntry>>& entries) = 0;
    virtual Result<Image> decode_png(std::span<const std::uint8_t> png) = 0;
    virtual Result<void> create_tray(const Image& icon, std::shared_ptr<Menu> menu, bool menu_on_left_click,
                                     TrayMenuHandler handler) = 0;
    // Asks the loop to end with this code; the exit request and the final exit reach the run-event handler.
    // A page that listens for it is first asked to write what it still holds, for a bounded time.
    virtual void request_exit(int code) = 0;
};

}  // namespace qv::app
