// The holder of the tray menu's four changeable items (status, server, speed, connect/disconnect).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace qv::commands {

class TrayItem {
  public:
    virtual ~TrayItem() = default;
    virtual void set_text(std::string_view text) = 0;  // failures are dropped
};

struct TrayMenuState {
    std::shared_ptr<TrayItem> status;
    std::shared_ptr<TrayItem> server;
    std::shared_ptr<TrayItem> speed;
    std::shared_ptr<TrayItem> toggle;
};

// Sets the four texts in this order; does nothing when no TrayMenuState is registered.
void update_tray_texts(platform::App& app, std::string_view status, std::string_view server,
                       std::string_view speed, std::string_view toggle_label);

}  // namespace qv::commands
