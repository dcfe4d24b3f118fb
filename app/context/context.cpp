/*
 * Assembles the program's constant description of itself and answers three questions against it:
 * which window has a label, whether a page-side command is granted, and whether a URL may be
 * opened. build_context checks the updater settings first and fills the rest of the Context
 * afterwards, so a malformed setting gives an error and no half-built object. The two permission
 * checks then read that Context without changing it: command names are split and looked up
 * exactly, while URLs are parsed, normalised and compared with glob patterns.
 */
#include "context.hpp"

#include <glib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "context/build_settings.hpp"
#include "text/result.hpp"

namespace qv::context {

namespace {

// What the page may call, area by area. Everything not listed is refused.
const std::map<std::string, std::set<std::string>, std::less<>>& permission_table() {
    // Built on the first call and copied into the Context by build_context. Lookups are exact and
    // case-sensitive, so a command must be spelled here just as the page sends it.
    static const std::map<std::string, std::set<std::string>, std::less<>> table{
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "shell_version"}},
        {"autostart", {"disable", "enable", "is_enabled"}},
        {"clipboard-manager", {"read_text", "write_text"}},
        {"deep-link", {"get_current"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"process", {"exit", "restart"}},
        {"resources", {"close"}},
        {"shell", {"open"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",
          "available_monitors",
          "close",
          "current_monitor",
          "cursor_position",
          "get_all_windows",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "maximize",
          "minimize",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "scene_identifier",
          "start_dragging",
          "theme",
          "title",
          "toggle_maximize",
          "unmaximize",
          "unminimize"}},
    };
    return table;
}

// A 32 x 32 disc in the brand colour; the setup step replaces it with the tray image.
Icon default_window_icon() {
    Icon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
    for (std::size_t y = 0; y < 32; ++y) {
        for (std::size_t x = 0; x < 32; ++x) {
            // Doubled coordinates put the centre of the 32-pixel square, 15.5, on a whole number.
            // dx runs over the odd numbers from -31 to 31, and the limit of 30 is a radius of 15
            // pixels. Pixel (0, 0) gives 961 + 961 = 1922 > 900 and stays transparent; (1, 16)
            // gives 841 + 1 = 842 and is painted.
            const int dx = static_cast<int>(x) * 2 - 31;
            const int dy = static_cast<int>(y) * 2 - 31;
            if (dx * dx + dy * dy > 30 * 30) continue;
            auto* px = &icon.rgba[(y * 32 + x) * 4];
            px[0] = 0x2f;
            px[1] = 0x6f;
            px[2] = 0xeb;
            px[3] = 0xff;
        }
    }
    return icon;
}

Result<Version> parse_version(std::string_view text) {
    Version v;
    std::array<unsigned*, 3> parts{&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc{} || next == p) return std::unexpected("bad version " + std::string(text));
        p = next;
        if (i + 1 < parts.size()) {
            if (p == end || *p != '.') return std::unexpected("bad version " + std::string(text));
            ++p;
        }
    }
    if (p != end) return std::unexpected("bad version " + std::string(text));
    return v;
}

// The updater's key is the base64 of a two-line minisign public-key file.
Result<void> check_pubkey(std::string_view b64) {
    // 152 characters are 38 groups of four and decode to 114 bytes, so the buffer of 152 is ample.
    // The fixed length also rules out an empty setting.
    if (b64.size() != 152) return std::unexpected("updater public key must be 152 base64 characters");
    std::string raw(b64.size(), '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                        reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) return std::unexpected("updater public key is not base64");
    // EVP_DecodeBlock counts the bytes that '=' padding stands for and writes them as zeros, so
    // they are stripped before the text is examined.
    raw.resize(static_cast<std::size_t>(n));
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    // Two line feeds mean that both lines, the comment and the key, are terminated. The key line
    // itself is not decoded here.
    if (!raw.starts_with("untrusted comment: ") || std::count(raw.begin(), raw.end(), '\n') != 2)
        return std::unexpected("updater public key is not a minisign public-key file");
    return {};
}

}  // namespace

// The pointer refers into the windows vector, so it is valid only while the Context lives and that
// vector is not changed. Labels are compared exactly.
const WindowConfig* Context::window(std::string_view label) const {
    for (const auto& w : windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

std::size_t Context::permission_count() const {
    std::size_t n = 0;
    for (const auto& [area, cmds] : permissions) n += cmds.size();
    return n;
}

UpdaterSettings build_updater_settings() {
    return {std::string(kUpdaterEndpoint), std::string(kUpdaterPubkey)};
}

Result<Context> build_context(AssetSet assets) {
    return build_context(assets, build_updater_settings());
}

// Takes the updater settings as an argument, so a caller can supply other values than the built-in
// ones; they go through the same checks.
Result<Context> build_context(AssetSet assets, const UpdaterSettings& updater) {
    Context ctx;
    ctx.product_name = "QUORVATIDE";
    ctx.version = "3.0.5";
    ctx.identifier = "com.quorvatide.app";
    ctx.windows.push_back(WindowConfig{
        .label = "main",
        .page = "index.html",
        .title = "QUORVATIDE",
        .width = 1240,
        .height = 820,
        .min_width = 420,
        .min_height = 640,
        .decorations = true,
        .center = false,
    });
    ctx.external_bins = {"bin/xray", "bin/sing-box", "bin/tavrinoxel-client"};

    if (!updater.endpoint.starts_with("https://") || !updater.endpoint.ends_with("/updates/latest.json"))
        return std::unexpected("updater endpoint must be an https address ending in /updates/latest.json");
    if (auto ok = check_pubkey(updater.pubkey); !ok) return std::unexpected(ok.error());
    // A braced list whose items are all pairs beginning with a string becomes a JSON object, any
    // other list an array. "schemes" and "endpoints" are therefore one-element arrays, while
    // "windows" is an object.
    ctx.services = {
        {"deep-link", {{"desktop", {{"schemes", {"quorvatide"}}}}}},
        {"updater",
         {{"endpoints", {updater.endpoint}},
          {"pubkey", updater.pubkey},
          {"windows", {{"installMode", "passive"}}}}},
    };
    // Copies only the spans; the table behind them must outlive the Context.
    ctx.assets = assets;
    ctx.default_icon = default_window_icon();

    auto version = parse_version(ctx.version);
    if (!version) return std::unexpected(version.error());
    ctx.package = PackageInfo{
        .name = "QUORVATIDE",
        .version = *version,
        .authors = "you",
        .package_name = "quorvatide",
        .description = "Desktop client for proxy and VPN subscriptions",
    };
    ctx.permissions = permission_table();
    ctx.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    return ctx;
}

// "plugin:window|close" loses its prefix, the bar is found at index 6, and the parts are "window"
// and "close". An empty part or a second bar gives nullopt. The parts are views into `name`, so
// its text must outlive the result.
std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto bar = name.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
    if (name.find('|', bar + 1) != std::string_view::npos) return std::nullopt;
    return PluginCommand{name.substr(0, bar), name.substr(bar + 1)};
}

bool permission_allows(const Context& ctx, std::string_view name) {
    const auto cmd = parse_plugin_command(name);
    if (!cmd) return false;
    const auto it = ctx.permissions.find(cmd->area);
    // The outer map can be searched by a view, but the inner set has no transparent comparison and
    // needs a std::string. An unknown area is refused like an unknown command.
    return it != ctx.permissions.end() && it->second.contains(std::string(cmd->command));
}

// The whole text must match. For "*ab" against "aab", the star first takes nothing and 'a'
// matches, then 'b' meets the second 'a'; the star is widened to one character, and "ab" matches
// the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with back-tracking to the last '*'.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Going back to the latest star is enough: whatever an earlier star could take over,
            // this one can absorb too.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

Result<std::string> check_open_url(const Context& ctx, std::string_view url) {
    const std::string text(url);
    GError* error = nullptr;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error);
    if (uri == nullptr) {
        std::string msg = "invalid URL: ";
        // The message belongs to the GError and must be copied before the error is freed.
        msg += error != nullptr ? error->message : text;
        if (error != nullptr) g_error_free(error);
        return std::unexpected(msg);
    }
    std::unique_ptr<GUri, decltype(&g_uri_unref)> hold(uri, g_uri_unref);
    const std::string scheme = g_uri_get_scheme(uri);
    if ((scheme == "http" || scheme == "https") &&
        (g_uri_get_host(uri) == nullptr || *g_uri_get_host(uri) == '\0'))
        return std::unexpected("invalid URL: " + text + " has no host");
    char* norm = g_uri_to_string(uri);
    std::string normalised = norm;
    // The string is allocated by GLib, so g_free releases it once it has been copied.
    g_free(norm);
    for (const auto& pattern : ctx.opener_scope) {
        if (glob_match(pattern, normalised)) return normalised;
    }
    return std::unexpected("Not allowed to open url " + text);
}

}  // namespace qv::context
