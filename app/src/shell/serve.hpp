// Serving the embedded page to the web view.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "context/assets.hpp"

namespace qv::shell {

// The page's scheme and fixed origin; the same from one start to the next, so local storage persists.
inline constexpr std::string_view kPageScheme = "qvapp";
inline constexpr std::string_view kPageOrigin = "qvapp://localhost";

struct Served {
    int status = 200;
    std::string content_type;
    std::string body;
};

// Answers one request path ("/index.html", "/assets/...", "/" for the index page). Unknown paths answer 404
// with a plain-text body; a damaged entry answers 500.
Served serve_asset(const context::AssetSet& assets, std::string_view path);

// Script only from the page's own files (no inline script, no eval); images and media also over http(s).
std::string content_security_policy();

}  // namespace qv::shell
