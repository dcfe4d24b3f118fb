#include "app/startup.hpp"
#include "context/icon.hpp"

namespace qv::app {

int app_main(Shell& shell) {
    const AppParts parts{
        [] { return context::build_context(context::embedded_assets()); },
        [](platform::App& app, std::string_view name, const nlohmann::json& args, commands::Reply reply) {
            commands::dispatch_command(app, name, args, std::move(reply));
        },
        proxy::default_proxy_ops(),
        context::tray_icon_png(),
    };
    return run_app(shell, parts);
}

}  // namespace qv::app
