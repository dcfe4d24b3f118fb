// One running copy per user. The first start owns the program's name on the session bus; a later start
// hands its link (or, without one, a request to show the window) to that copy and ends, so that two copies
// never work on the same folders, store and system proxy at once. The bus is the user's own, so only the
// same user's starts reach the running copy. Without a session bus every start runs on its own.
//
// A copy holds the name until its process ends. A start while it is ending (once it has begun to end, or
// while its loop no longer answers the bus) is refused rather than run beside it or handed a link that
// would be dropped.
#pragma once

#include <gio/gio.h>

#include <functional>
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

    enum class Role {
        Primary,  // this start is the program (also when there is no bus to ask)
        Later,    // another copy runs and takes this start's link
        Refused,  // another copy holds the name but takes no start: it is ending
    };

    // Registers the application `id` on the session bus. The handlers run on the main loop of the running
    // copy.
    SingleInstance(const std::string& id, Handlers handlers);

    [[nodiscard]] Role role() const { return role_; }
    [[nodiscard]] bool primary() const { return role_ == Role::Primary; }

    // A later start: gives the link (UTF-8 text), or asks to show the window, and waits until the running
    // copy has taken it. Returns the start's exit code: 0 once the running copy has it, 1 when it could not
    // be reached or the start is refused (with a message on standard error).
    int hand_over(const std::optional<std::string>& link);

    // The running copy has begun to end: later starts are refused from now on.
    void set_ending();

  private:
    Handlers handlers_;
    GObjectPtr<GApplication> app_;
    GObjectPtr<GSimpleAction> link_action_;
    Role role_ = Role::Primary;
    std::string refusal_;  // why, for a refused start
};

}  // namespace qv::shell
