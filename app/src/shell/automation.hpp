// Automation of the program's own window by WebKit's WebDriver, for end-to-end tests. It is off unless the
// program was started with "--automation"; then the web context accepts automation sessions, tells the
// driver the program's name and version, and hands it the main window's web view (created as controlled
// by automation) when the driver asks for a browsing context. The driver never gets a window of its own.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"

namespace qv::shell {

inline constexpr std::string_view kAutomationFlag = "--automation";

// Removes every "--automation" from the arguments; true when there was one.
bool take_automation_flag(std::vector<std::string>& args);

// Allows automation on the context and answers its sessions. `main_view` gives the main window's web view,
// or null while there is none.
void allow_automation(WebKitWebContext* context, std::string name, context::Version version,
                      std::function<WebKitWebView*()> main_view);

}  // namespace qv::shell
