// The program's built-in description of itself: identity, the one window, the settings of the shell
// services, the embedded page, the default window icon, the package information and what the page may ask
// of the shell. Built once at start-up and never changed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/assets.hpp"
#include "text/result.hpp"

namespace qv::context {

struct WindowConfig {
    std::string label;
    std::string page;  // asset path the window loads
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool decorations = true;
    bool center = false;
};

struct Version {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    friend bool operator==(const Version&, const Version&) = default;
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string authors;
    std::string package_name;
    std::string description;
};

struct Icon {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> rgba;
};

struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::vector<std::string> external_bins;
    nlohmann::json services;  // settings per shell service, keyed by the service's name
    AssetSet assets;
    Icon default_icon;
    PackageInfo package;
    // area -> granted commands, for the page of the window "main"
    std::map<std::string, std::set<std::string>, std::less<>> permissions;
    std::vector<std::string> opener_scope;  // glob patterns, '*' matches any text

    [[nodiscard]] const WindowConfig* window(std::string_view label) const;
    [[nodiscard]] std::size_t permission_count() const;
};

// The build settings of the self-updater (see app/context/CMakeLists.txt).
struct UpdaterSettings {
    std::string endpoint;
    std::string pubkey;  // base64 of a minisign public-key file
};
UpdaterSettings build_updater_settings();

// Builds the context around the page's assets. Every value is a constant; an error means the build's
// settings are malformed.
Result<Context> build_context(AssetSet assets);
Result<Context> build_context(AssetSet assets, const UpdaterSettings& updater);

// A page-side shell command name: "plugin:<area>|<command>".
struct PluginCommand {
    std::string_view area;
    std::string_view command;
};
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// Whether the page may call the shell command `name` ("plugin:window|close").
bool permission_allows(const Context& ctx, std::string_view name);

// '*' matches any text (also empty); everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Reads the URL and answers it in normalised form when a pattern of the opener's scope matches it, else
// the refusal text.
Result<std::string> check_open_url(const Context& ctx, std::string_view url);

}  // namespace qv::context
