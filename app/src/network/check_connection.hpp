// The connectivity check: fetches a connectivity-check URL through the local core's HTTP proxy port,
// retrying while the core settles.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "network/http.hpp"
#include "platform/app.hpp"
#include "platform/async.hpp"

namespace qv::network {

// A public endpoint that answers GET with 204 and an empty body.
inline constexpr std::string_view kConnectivityCheckUrl = "http://www.gstatic.com/generate_204";

inline constexpr int kCheckAttempts = 20;
inline constexpr std::chrono::milliseconds kCheckAttemptLimit{4000};
inline constexpr std::chrono::milliseconds kCheckPause{500};

// The proxy URL for "http://127.0.0.1:{http_port}" as the HTTP client reads it; refused ("Bad proxy: ...")
// when the client rejects it or when it names any host other than 127.0.0.1.
Result<std::string> local_proxy_url(std::string_view http_port);

// Milliseconds from the first attempt's start to the first success status.
asio::awaitable<Result<std::uint64_t>> check_connection(platform::App& app, std::string http_port);

}  // namespace qv::network
