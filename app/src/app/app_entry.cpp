#include "context/icon.hpp"
#include "app/startup.hpp"
#include "proxy/system_proxy.hpp"

namespace qv::app {

ProxyOps default_proxy_ops() {
    return ProxyOps{
        [](platform::App& app, std::string_view name, std::string_view type, std::string_view data) {
            return proxy::reg_set_internet_setting(app, name, type, data);
        },
        [](platform::App& app) { proxy::refresh_wininet_proxy(app); },
        [](platform::App& app) { proxy::clear_system_proxy_if_set(app); },
    };
}

int app_main(Shell& shell) {
    const AppParts parts{
        [] { return context::build_context(context::embedded_assets()); },
        [](platform::App& app, std::string_view name, const nlohmann::json& args, commands::Reply reply) {
            commands::dispatch_command(app, name, args, std::move(reply));
        },
        default_proxy_ops(),
        context::tray_icon_png(),
    };
    return run_app(shell, parts);
}

}  // namespace qv::app
