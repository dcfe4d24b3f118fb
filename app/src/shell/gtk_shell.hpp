// The desktop shell on this host: GTK window, WebKitGTK web view serving the embedded page, the bridge,
// the Ayatana tray icon and libnotify notifications.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/shell_api.hpp"

namespace qv::shell {

// Makes the shell from the program's arguments (GTK reads its own; the rest may hold a deep link).
std::unique_ptr<app::Shell> make_gtk_shell(int& argc, char**& argv);

}  // namespace qv::shell
