#include "single_instance.hpp"

#include <iostream>

namespace qv::shell {

namespace {

constexpr const char* kLinkAction = "open-link";

std::string take_message(GError* error) {
    std::string msg = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return msg;
}

}  // namespace

SingleInstance::SingleInstance(const std::string& id, Handlers handlers) : handlers_(std::move(handlers)) {
    if (!g_application_id_is_valid(id.c_str())) {
        std::cerr << "single instance: not an application id: " << id << "\n";
        return;
    }
    app_.reset(g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    GSimpleAction* action = g_simple_action_new(kLinkAction, G_VARIANT_TYPE_STRING);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* param, gpointer self) {
                         auto* s = static_cast<SingleInstance*>(self);
                         if (param == nullptr || !g_variant_is_of_type(param, G_VARIANT_TYPE_STRING)) return;
                         if (s->handlers_.on_link) s->handlers_.on_link(g_variant_get_string(param, nullptr));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action));
    g_object_unref(action);
    g_signal_connect(app_.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         auto* s = static_cast<SingleInstance*>(self);
                         if (s->handlers_.on_show) s->handlers_.on_show();
                     }),
                     this);
    GError* error = nullptr;
    if (!g_application_register(app_.get(), nullptr, &error)) {
        // Nothing to hand over to: run on our own.
        std::cerr << "single instance: " << take_message(error) << "\n";
        return;
    }
    remote_ = g_application_get_is_remote(app_.get()) != FALSE;
}

int SingleInstance::hand_over(const std::optional<std::string>& link) {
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
