#include "single_instance.hpp"

#include <iostream>

namespace qv::shell {

namespace {

constexpr const char* kLinkAction = "open-link";
constexpr std::string_view kAgain = "; start the program again once it has ended";

std::string take_message(GError* error) {
    std::string msg = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return msg;
}

enum class NameOwner { NoBus, Owned, Free };

// Whether a copy holds the program's name on the session bus; `why` says what kept the answer.
NameOwner name_owner(const char* id, std::string& why) {
    GError* error = nullptr;
    const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        why = take_message(error);
        return NameOwner::NoBus;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", id), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // A bus that cannot tell: better no start than a second copy.
    if (reply == nullptr) {
        why = take_message(error);
        return NameOwner::Owned;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE ? NameOwner::Owned : NameOwner::Free;
}

}  // namespace

SingleInstance::SingleInstance(const std::string& id, Handlers handlers) : handlers_(std::move(handlers)) {
    if (!g_application_id_is_valid(id.c_str())) {
        std::cerr << "single instance: not an application id: " << id << "\n";
        return;
    }
    app_.reset(g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    link_action_.reset(g_simple_action_new(kLinkAction, G_VARIANT_TYPE_STRING));
    g_signal_connect(link_action_.get(), "activate",
                     G_CALLBACK(+[](GSimpleAction*, GVariant* param, gpointer self) {
                         auto* s = static_cast<SingleInstance*>(self);
                         if (param == nullptr || !g_variant_is_of_type(param, G_VARIANT_TYPE_STRING)) return;
                         if (s->handlers_.on_link) s->handlers_.on_link(g_variant_get_string(param, nullptr));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(link_action_.get()));
    g_signal_connect(app_.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         auto* s = static_cast<SingleInstance*>(self);
                         if (s->handlers_.on_show) s->handlers_.on_show();
                     }),
                     this);
    // Without a bus the registration succeeds as a copy of its own. It fails where a copy holds the name
    // but its loop does not answer (it has ended, and the copy is finishing its shut-down): this start must
    // not run beside it. A copy that ended in the meantime has left the name: ask once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        GError* error = nullptr;
        if (g_application_register(app_.get(), nullptr, &error)) {
            if (g_application_get_is_remote(app_.get()) == FALSE) return;
            role_ = Role::Later;
            // The running copy has begun to end: it would drop the link.
            if (g_action_group_has_action(G_ACTION_GROUP(app_.get()), kLinkAction) &&
                !g_action_group_get_action_enabled(G_ACTION_GROUP(app_.get()), kLinkAction)) {
                role_ = Role::Refused;
                refusal_ = "the running copy of the program is ending" + std::string(kAgain);
            }
            return;
        }
        std::string why = take_message(error);
        switch (name_owner(id.c_str(), why)) {
            case NameOwner::Owned:
                role_ = Role::Refused;
                refusal_ =
                    "a copy of the program holds its name on the session bus but does not answer "
                    "(it may be ending): " +
                    why + std::string(kAgain);
                return;
            case NameOwner::NoBus:
                std::cerr << "single instance: " << why << "\n";
                return;  // nothing to hand over to: run on our own
            case NameOwner::Free:
                if (attempt == 1) std::cerr << "single instance: " << why << "\n";
                break;
        }
    }
}

void SingleInstance::set_ending() {
    if (link_action_) g_simple_action_set_enabled(link_action_.get(), FALSE);
}

int SingleInstance::hand_over(const std::optional<std::string>& link) {
    if (role_ == Role::Refused) {
        std::cerr << "start refused: " << refusal_ << "\n";
        return 1;
    }
    GDBusConnection* bus = g_application_get_dbus_connection(app_.get());
    const char* path = g_application_get_dbus_object_path(app_.get());
    const char* name = g_application_get_application_id(app_.get());
    if (bus == nullptr || path == nullptr) {
        std::cerr << "single instance: no connection to the running copy\n";
        return 1;
    }
    GVariant* args = nullptr;
    const char* iface = nullptr;
    const char* method = nullptr;
    if (link) {
        // The action's parameter travels boxed, as one element of an array of variants.
        GVariant* param = g_variant_new_variant(g_variant_new_string(link->c_str()));
        iface = "org.gtk.Actions";
        method = "Activate";
        args =
            g_variant_new("(s@av@a{sv})", kLinkAction, g_variant_new_array(G_VARIANT_TYPE_VARIANT, &param, 1),
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    } else {
        iface = "org.gtk.Application";
        method = "Activate";
        args = g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    }
    GError* error = nullptr;
    // Synchronous: the running copy answers once it has acted, so this start ends only after that.
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        std::cerr << "single instance: the running copy did not take the start: " << take_message(error)
                  << "\n";
        return 1;
    }
    g_variant_unref(reply);
    return 0;
}

}  // namespace qv::shell
