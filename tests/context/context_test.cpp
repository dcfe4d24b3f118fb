/*
 * Builds the application context from an empty asset set and compares its fixed values: identity,
 * window, package data and service settings. It then checks the decisions taken from that context,
 * namely which command names are permitted and which URLs may be opened. Tests that need a valid
 * context get it from one helper, while the test for malformed settings calls the builder directly
 * because it expects failure. Glob matching is tested by itself, without a context.
 */
#include "context/context.hpp"

#include <gtest/gtest.h>

namespace qv::context {
namespace {

// The error text is read only when the check fails, since a streamed message is not evaluated on
// success. The context is moved out of the result instead of being copied.
Context make() {
    auto ctx = build_context(AssetSet{});
    EXPECT_TRUE(ctx.has_value()) << ctx.error();
    return std::move(*ctx);
}

TEST(Context, IdentityWindowAndPackage) {
    const Context ctx = make();
    EXPECT_EQ(ctx.product_name, "QUORVATIDE");
    EXPECT_EQ(ctx.version, "3.0.5");
    EXPECT_EQ(ctx.identifier, "com.quorvatide.app");
    ASSERT_EQ(ctx.windows.size(), 1u);
    const WindowConfig* w = ctx.window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->page, "index.html");
    EXPECT_EQ(w->title, "QUORVATIDE");
    EXPECT_EQ(std::pair(w->width, w->height), std::pair(1240, 820));
    EXPECT_EQ(std::pair(w->min_width, w->min_height), std::pair(420, 640));
    EXPECT_TRUE(w->decorations);
    EXPECT_FALSE(w->center);
    // An unknown label gives null; it does not fall back to the single window that exists.
    EXPECT_EQ(ctx.window("other"), nullptr);

    // The same version is held as text and as three numbers, so a version change has to reach both
    // expectations.
    EXPECT_EQ(ctx.package.version, (Version{3, 0, 5}));
    EXPECT_EQ(ctx.package.name, "QUORVATIDE");
    EXPECT_EQ(ctx.package.authors, "you");
    EXPECT_EQ(ctx.package.package_name, "quorvatide");
    EXPECT_EQ(ctx.external_bins,
              (std::vector<std::string>{"bin/xray", "bin/sing-box", "bin/tavrinoxel-client"}));
    EXPECT_EQ(ctx.default_icon.width, 32u);
    // 4096 bytes at four per pixel are 1024 pixels, which at a width of 32 makes 32 rows.
    EXPECT_EQ(ctx.default_icon.rgba.size(), 4096u);
}

TEST(Context, ServiceSettings) {
    const Context ctx = make();
    EXPECT_EQ(ctx.services["deep-link"]["desktop"]["schemes"], nlohmann::json::array({"quorvatide"}));
    const auto& up = ctx.services["updater"];
    ASSERT_EQ(up["endpoints"].size(), 1u);
    const std::string endpoint = up["endpoints"][0];
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_TRUE(endpoint.ends_with("/updates/latest.json"));
    EXPECT_EQ(up["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(up["windows"]["installMode"], "passive");
    // Exactly the two sections read above, so a further service has to be added here as well.
    EXPECT_EQ(ctx.services.size(), 2u);
}

TEST(Context, MalformedBuildSettingsFail) {
    const UpdaterSettings good = build_updater_settings();
    // Each entry breaks one thing: the scheme, the path, the key's length, its alphabet, its
    // content. The last two keep the expected 152 characters, so a check on length alone would let
    // them through.
    const std::vector<UpdaterSettings> bad{
        {"http://updates.example.test/updates/latest.json", good.pubkey},
        {"https://updates.example.test/latest.json", good.pubkey},
        {good.endpoint, good.pubkey.substr(1)},
        {good.endpoint, std::string(152, '!')},
        {good.endpoint, std::string(152, 'A')},  // base64, but not a key file
    };
    for (const auto& s : bad)
        EXPECT_FALSE(build_context(AssetSet{}, s).has_value()) << s.endpoint << " " << s.pubkey;
    // The untouched settings must pass, which shows that the refusals above come from the altered
    // field.
    EXPECT_TRUE(build_context(AssetSet{}, good).has_value());
}

TEST(Context, PermissionTable) {
    const Context ctx = make();
    // The total is exact, so granting or removing any permission changes this number even if the
    // command is not in the list below.
    EXPECT_EQ(ctx.permission_count(), 114u);
    // A name has to be "plugin:", a plugin, one "|" and a command, all matched with case. Commands
    // are granted singly: "write_text" of the clipboard plugin is allowed while "clear" of the
    // same plugin is not.
    const std::vector<std::pair<std::string_view, bool>> cases{
        {"plugin:window|close", true},
        {"plugin:window|minimize", true},
        {"plugin:window|toggle_maximize", true},
        {"plugin:window|start_dragging", true},
        {"plugin:autostart|is_enabled", true},
        {"plugin:app|version", true},
        {"plugin:opener|open_url", true},
        {"plugin:clipboard-manager|write_text", true},
        {"plugin:deep-link|get_current", true},
        {"plugin:event|listen", true},
        {"plugin:process|restart", true},
        {"plugin:updater|download_and_install", true},
        // changing the window's geometry or style is not the page's business
        {"plugin:window|set_size", false},
        {"plugin:window|hide", false},
        {"plugin:window|set_decorations", false},
        {"plugin:notification|notify", false},
        {"plugin:shell|execute", false},
        {"plugin:shell|spawn", false},
        {"plugin:shell|kill", false},
        {"plugin:clipboard-manager|clear", false},
        {"plugin:clipboard-manager|read_image", false},
        {"plugin:deep-link|register", false},
        // malformed names
        {"window|close", false},
        {"plugin:window", false},
        {"plugin:|close", false},
        {"plugin:window|", false},
        {"plugin:window|close|x", false},
        {"plugin:Window|close", false},
        {"get_platform", false},
    };
    for (const auto& [name, allowed] : cases) EXPECT_EQ(permission_allows(ctx, name), allowed) << name;
}

TEST(Context, GlobMatch) {
    const std::vector<std::tuple<std::string_view, std::string_view, bool>> cases{
        {"https://*", "https://a.example/x", true},
        {"https://*", "https://", true},
        {"https://*", "http://a", false},
        {"mailto:*", "mailto:a@b", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},
        {"*", "", true},
        {"", "", true},
        {"", "x", false},
    };
    for (const auto& [p, t, m] : cases) EXPECT_EQ(glob_match(p, t), m) << p << " ~ " << t;
}

TEST(Context, OpenerScope) {
    const Context ctx = make();
    EXPECT_EQ(ctx.opener_scope, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    const std::vector<std::pair<std::string_view, bool>> cases{
        {"https://pay.example.test/top-up?id=7", true},
        {"http://example.test", true},
        {"mailto:support@example.test", true},
        {"tel:+123456", true},
        {"HTTPS://Example.test/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<b>x</b>", false},
        {"ftp://example.test/", false},
        {"smb://example.test/share", false},
        {"https://", false},
        {"https:///path", false},
        {"not a url", false},
        {"", false},
        {" https://example.test", false},
    };
    for (const auto& [url, ok] : cases) {
        const auto r = check_open_url(ctx, url);
        // Success and failure both carry text, so the message shows whichever one came back.
        EXPECT_EQ(r.has_value(), ok) << url << ": " << (r ? *r : r.error());
    }
}

}  // namespace
}  // namespace qv::context
