// The applications installed for the current user, listed by a PowerShell script, for per-application TUN
// settings.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"

namespace qv::tun {

struct InstalledApp {
    std::string name;       // display name
    std::string exec;       // the executable's file name, as the script printed it
    std::string bundle_id;  // always empty here
    std::string path;       // full path of the executable
    bool operator==(const InstalledApp&) const = default;
};

inline constexpr std::string_view kListAppsScriptName = "quorvatide-listapps.ps1";

// The script text (without the byte-order mark). It prints one "name|exe|path" line per application.
std::string_view list_apps_script();

// The bytes of the script file: the UTF-8 byte-order mark, then the script.
std::string list_apps_script_file();

// The records of the script's output lines, sorted stably by Unicode lower-cased name.
std::vector<InstalledApp> parse_installed_apps(std::string_view output);

// Records as a JSON array, keys in the order name, exec, bundle_id, path.
nlohmann::ordered_json installed_apps_json(const std::vector<InstalledApp>& apps);

// Writes the script to the temporary folder, runs it with `powershell` and answers the records; every
// failure gives the empty array.
nlohmann::ordered_json list_installed_apps(const platform::App& app);

}  // namespace qv::tun
