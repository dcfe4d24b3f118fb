#include "commands/tray_state.hpp"

#include <utility>

namespace qv::commands {

void update_tray_texts(TrayMenuState& tray, std::string_view status, std::string_view server,
                       std::string_view speed, std::string_view toggle_label) {
    const std::pair<const std::shared_ptr<TrayItem>*, std::string_view> items[] = {
        {&tray.status, status}, {&tray.server, server}, {&tray.speed, speed}, {&tray.toggle, toggle_label}};
    for (const auto& [item, text] : items) {
        if (*item) (*item)->set_text(text);
    }
}

}  // namespace qv::commands
