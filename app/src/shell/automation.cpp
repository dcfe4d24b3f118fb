/*
 * Ties WebKit's automation signals to the program's main window. Once the context allows
 * automation, each session that starts is given the program's name and version and a handler of
 * its own, which answers the driver's request for a view with the existing one. One heap-allocated
 * Automation carries the data through both handlers.
 */
#include "automation.hpp"

#include <algorithm>
#include <iostream>

namespace qv::shell {

namespace {

struct Automation {
    std::string name;
    context::Version version;
    std::function<WebKitWebView*()> main_view;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* a = static_cast<Automation*>(data);
    // Fetched at the time of the request, since there may be no main window when the session
    // starts.
    WebKitWebView* view = a->main_view();
    // Only a view made for automation may be handed over; anything else would fail the session later.
    if (view == nullptr || !webkit_web_view_is_controlled_by_automation(view)) {
        std::cerr << "qv: automation: no main window to hand to the driver\n";
        return nullptr;
    }
    return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* a = static_cast<Automation*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, a->name.c_str());
    webkit_application_info_set_version(info, a->version.major, a->version.minor, a->version.patch);
    webkit_automation_session_set_application_info(session, info);
    // The session keeps its own reference to the info, so only ours is dropped here.
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), a);
    std::cerr << "qv: automation session " << webkit_automation_session_get_id(session) << "\n";
}

}  // namespace

bool take_automation_flag(std::vector<std::string>& args) {
    // Despite its name, `kept` is the leftover tail to erase: remove moves the other arguments
    // forward in their order, so {"--automation", "x"} ends as {"x"}.
    const auto kept = std::ranges::remove(args, std::string(kAutomationFlag));
    const bool found = kept.begin() != args.end();
    args.erase(kept.begin(), kept.end());
    return found;
}

void allow_automation(WebKitWebContext* context, std::string name, context::Version version,
                      std::function<WebKitWebView*()> main_view) {
    // Lives as long as the context, which lives until the process ends.
    auto* a = new Automation{std::move(name), version, std::move(main_view)};
    webkit_web_context_set_automation_allowed(context, TRUE);
    // This connection owns `a` and deletes it when the handler goes away; the sessions' handlers
    // only borrow the pointer.
    g_signal_connect_data(
        context, "automation-started", G_CALLBACK(on_automation_started), a,
        +[](gpointer p, GClosure*) { delete static_cast<Automation*>(p); }, G_CONNECT_DEFAULT);
}

}  // namespace qv::shell
