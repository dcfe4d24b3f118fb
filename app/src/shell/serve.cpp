/*
 * Answers page requests from the embedded assets, reporting a failed lookup or decompression as
 * plain text, and supplies the policy limiting what the page may load.
 */
#include "serve.hpp"

namespace qv::shell {

Served serve_asset(const context::AssetSet& assets, std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    // The query and fragment never name a different file.
    if (const auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    // The lookup sees no query: "/index.html?noblur" is searched as "/index.html".
    const context::Asset* asset = assets.find(path);
    if (asset == nullptr) return {404, "text/plain; charset=utf-8", "not found: " + std::string(path)};
    auto body = context::decompress(*asset);
    if (!body) return {500, "text/plain; charset=utf-8", body.error()};
    return {200, std::string(context::mime_type_for(path)), std::move(*body)};
}

std::string content_security_policy() {
    // Images and media may come from other hosts; scripts and connections stay with the page's
    // origin, and inline scripts are refused.
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
           "img-src 'self' http: https: data:; media-src 'self' http: https:; font-src 'self' data:; "
           "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";
}

}  // namespace qv::shell
