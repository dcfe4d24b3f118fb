// The program's state: the application handle the services take, and what the program holds while it runs
// (the two core holders, the system-proxy record, the tray's changeable items). Each entry point makes one
// with make_app_state, owns it for the program's life and passes it on by reference; the command bodies
// get the parts they ask for.
#pragma once

#include <memory>
#include <utility>

#include "commands/tray_state.hpp"
#include "cores/holders.hpp"
#include "platform/app.hpp"
#include "proxy/system_proxy.hpp"
#include "tun/tun_mode.hpp"

namespace qv::commands {

struct AppState {
    explicit AppState(platform::App handle) : app(std::move(handle)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    platform::App app;
    cores::XrayState xray;          // the local proxy core (xray or sing-box)
    cores::TavrinoxelState engine;  // the tunnel-engine client
    proxy::ProxyRecord proxy;       // whether this process switched the system proxy on
    TrayMenuState tray;             // filled by start-up once the tray exists
    tun::TunState tun;              // TUN mode
};

// A state with these folders and programs, a fresh async runtime and empty holders. Events and desktop
// services may be null (the shell attaches its own once it is built).
std::unique_ptr<AppState> make_app_state(platform::Folders folders, platform::ProgramSearch programs,
                                         std::shared_ptr<platform::EventSink> events,
                                         std::shared_ptr<platform::Desktop> desktop);

}  // namespace qv::commands
