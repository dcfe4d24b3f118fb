#include "app/startup.hpp"
#include "context/icon.hpp"

namespace qv::app {

int app_main(Shell& shell, AppState& state) {
    const AppParts parts{
        [] { return context::build_context(context::embedded_assets()); },
        commands::dispatch_command,
        proxy::default_proxy_ops(state.proxy),
        context::tray_icon_png(),
    };
    return run_app(shell, state, parts);
}

}  // namespace qv::app
