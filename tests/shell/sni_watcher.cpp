// Test helper: a minimal status-notifier watcher on the session bus, so the program's tray icon registers
// as it would with a desktop panel. Prints "ready" once it owns its name and "item <sender> <argument>" for
// every registration.
#include <gio/gio.h>

#include <cstdio>

namespace {

// GDBus checks incoming calls against this description before on_call or on_get runs, so a method
// or property has to be listed here to reach them.
constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    const gchar* arg = nullptr;
    // Both methods take a single string, so one format fits either. With &s the pointer borrows
    // from `params` and must not be freed.
    g_variant_get(params, "(&s)", &arg);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        std::printf("item %s %s\n", sender, arg);
        std::fflush(stdout);
    }
    // A null value sends an empty reply. Without a reply the caller would wait until its call
    // timed out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                 gpointer) {
    // Tells tray items that a panel is there to show them, although this helper draws nothing.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Answers RegisteredStatusNotifierItems with an empty array: registrations are printed, not
    // stored.
    return g_variant_new_strv(nullptr, 0);
}

// The setter is null because each property in the description is read-only.
const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

}  // namespace

int main() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // The first callback runs when the bus is connected, before the name is requested, so the
    // object is already registered when "ready" is printed and an item can call at once. `info` is
    // handed to the callbacks as user data and has to outlive the loop.
    g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection* c, const gchar*, gpointer data) {
            auto* node = static_cast<GDBusNodeInfo*>(data);
            g_dbus_connection_register_object(c, "/StatusNotifierWatcher", node->interfaces[0], &kVtable,
                                              nullptr, nullptr, nullptr);
        },
        +[](GDBusConnection*, const gchar*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        +[](GDBusConnection*, const gchar*, gpointer) {
            std::printf("lost\n");
            std::fflush(stdout);
        },
        info, nullptr);
    // Nothing quits this loop; the helper runs until it is killed.
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
