// The tray menu's four changeable items (status, server, speed, connect/disconnect), held in the program's
// state once start-up has made the tray.
#pragma once

#include <memory>
#include <string_view>

namespace qv::commands {

class TrayItem {
  public:
    virtual ~TrayItem() = default;
    virtual void set_text(std::string_view text) = 0;  // failures are dropped
};

// Empty until the tray exists (and always in the command driver, which has none).
struct TrayMenuState {
    std::shared_ptr<TrayItem> status;
    std::shared_ptr<TrayItem> server;
    std::shared_ptr<TrayItem> speed;
    std::shared_ptr<TrayItem> toggle;
};

// Sets the four texts in this order; items that do not exist (yet) are skipped.
void update_tray_texts(TrayMenuState& tray, std::string_view status, std::string_view server,
                       std::string_view speed, std::string_view toggle_label);

}  // namespace qv::commands
