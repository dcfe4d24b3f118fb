// One running copy per user. The first start owns the program's name on the session bus; a later start
// hands its link (or, without one, a request to show the window) to that copy and ends, so that two copies
// never work on the same folders, store and system proxy at once. The bus is the user's own, so only the
// same user's starts reach the running copy. Without a session bus every start runs on its own.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gobject_ptr.hpp"

namespace qv::shell {

class SingleInstance {
  public:
    struct Handlers {
        std::function<void(std::string_view link)> on_link;  // a later start's link, unchecked
        std::function<void()> on_show;                       // a later start without a link
    };

    // Registers the application `id` on the session bus. The handlers run on the main loop of the running
    // copy.
    SingleInstance(const std::string& id, Handlers handlers);

    // Whether this start is the running copy (also when there is no bus to ask).
    [[nodiscard]] bool primary() const { return !remote_; }

    // A later start: gives the link, or asks to show the window, and waits until the running copy has
    // taken it. Returns the start's exit code: 0 once the running copy has it, 1 when it could not be
    // reached.
    int hand_over(const std::optional<std::string>& link);

  private:
    Handlers handlers_;
    GObjectPtr<GApplication> app_;
    bool remote_ = false;
};

}  // namespace qv::shell
