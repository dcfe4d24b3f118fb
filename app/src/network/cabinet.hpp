// Account-panel requests: one HTTP request with the page's method, bearer token and JSON body; any status
// comes back with the body text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "network/http.hpp"
#include "platform/app.hpp"
#include "platform/async.hpp"

namespace qv::network {

struct CabinetResponse {
    std::uint16_t status = 0;
    std::string body;
};

// {"status": ..., "body": ...} in that order.
void to_json(nlohmann::ordered_json& j, const CabinetResponse& r);

inline constexpr std::string_view kCabinetUserAgent = "QUORVATIDE/2.0";

// PUT, POST, PATCH or DELETE when the Unicode upper-cased method is exactly one of them; GET otherwise.
std::string cabinet_method(const std::optional<std::string>& method);

// The request as it goes out (headers in order; the user agent follows them).
http::Request cabinet_http_request(const std::string& url, const std::optional<std::string>& method,
                                   const std::optional<std::string>& token,
                                   const std::optional<std::string>& body);

// The whole exchange, blocking; `options` carries the client settings (tests add a CA file).
Result<CabinetResponse> send_cabinet_request(const http::ClientOptions& options,
                                             const http::Request& request);

asio::awaitable<Result<CabinetResponse>> cabinet_request(platform::App& app, std::string url,
                                                         std::optional<std::string> method,
                                                         std::optional<std::string> token,
                                                         std::optional<std::string> body);

}  // namespace qv::network
