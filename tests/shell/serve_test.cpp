/*
 * Checks how embedded, Brotli-compressed assets are turned into responses, and what the content
 * security policy permits. The first test compresses small bodies, puts them in an asset table and
 * compares status, content type and unpacked body for a list of request paths. The second searches
 * the policy text for directives that must or must not be there.
 */
#include "shell/serve.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace qv::shell {
namespace {

std::string brotli(std::string_view data) {
    // The buffer is sized for the worst case. `size` goes in as the capacity and comes back as the
    // compressed length, to which the string is then cut.
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                          reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

TEST(Serve, Table) {
    const std::string index = brotli("<!doctype html>");
    const std::string js = brotli("export {}");
    const std::string svg = brotli("<svg/>");
    const std::string broken = "\x01\x02";
    // The table keeps bare pointers into the strings above, so these must stay alive and unchanged
    // while the set is in use.
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    const context::Asset table[] = {
        {"/assets/bad-00000000.js", u(broken), broken.size()},
        {"/assets/index-abcdefgh.js", u(js), js.size()},
        {"/flags/de.svg", u(svg), svg.size()},
        {"/index.html", u(index), index.size()},
    };
    const context::AssetSet set{table, {}};
    struct Case {
        std::string_view path;
        int status;
        std::string_view type;
        std::string_view body;
    };
    const std::vector<Case> cases{
        {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html>"},
        {"/", 200, "text/html; charset=utf-8", "<!doctype html>"},
        {"", 200, "text/html; charset=utf-8", "<!doctype html>"},
        {"/index.html?x=1", 200, "text/html; charset=utf-8", "<!doctype html>"},
        {"/assets/index-abcdefgh.js", 200, "text/javascript; charset=utf-8", "export {}"},
        {"/flags/de.svg", 200, "image/svg+xml", "<svg/>"},
        {"/flags/aa.svg", 404, "text/plain; charset=utf-8", "not found: /flags/aa.svg"},
        {"/../index.html", 404, "text/plain; charset=utf-8", "not found: /../index.html"},
        {"/assets/bad-00000000.js", 500, "text/plain; charset=utf-8", ""},
    };
    for (const auto& c : cases) {
        const Served s = serve_asset(set, c.path);
        EXPECT_EQ(s.status, c.status) << c.path;
        EXPECT_EQ(s.content_type, c.type) << c.path;
        // An empty expected body means "not compared": the 500 case fixes the status and type but
        // leaves the error text open.
        if (!c.body.empty()) {
            EXPECT_EQ(s.body, c.body) << c.path;
        }
    }
}

TEST(Serve, PolicyAllowsScriptOnlyFromThePage) {
    // Directives are matched as text, so their spelling and the order of their sources matter.
    const std::string csp = content_security_policy();
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    // 'unsafe-inline' only for styles
    const auto script =
        csp.substr(csp.find("script-src"), csp.find(';', csp.find("script-src")) - csp.find("script-src"));
    // The search covers just the script-src directive, cut at its semicolon, because the same word
    // elsewhere in the policy is allowed.
    EXPECT_EQ(script.find("unsafe-inline"), std::string::npos);
    EXPECT_NE(csp.find("img-src 'self' http: https:"), std::string::npos);
    EXPECT_NE(csp.find("media-src 'self' http: https:"), std::string::npos);
    EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
}

}  // namespace
}  // namespace qv::shell
