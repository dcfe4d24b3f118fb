// Subscription download: one GET of the user's subscription address with the provider headers, the
// provider's metadata taken from the response headers, the body as text, returned as one JSON text.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "network/http.hpp"
#include "platform/app.hpp"
#include "text/result.hpp"

namespace qv::network {

inline constexpr std::string_view kDefaultUserAgent = "QUORVATIDE/1.0";
inline constexpr std::string_view kSecondUserAgent = "Happ/2.0 (QUORVATIDE 3.0.5)";
// No real subscription comes near this; a larger body is refused ("Failed to read response: the body is
// larger than 32 MiB (33554432 bytes)") before it is read whole.
inline constexpr std::size_t kMaxSubscriptionBody = std::size_t{32} << 20;

// The device values of the request headers; read anew for every download that sends them.
struct DeviceValues {
    std::string hwid;
    std::string os_version;  // empty: header left out
    std::string model;       // empty: header left out
};

// What a download needs from its surroundings. The application builds it from the device identity;
// tests give fixed values and their own CA.
struct SubscriptionEnv {
    std::function<DeviceValues()> device;
    std::optional<std::filesystem::path> ca_file;
};

// The result fields after `body`, in output order, with the response header names looked up for each.
struct SubscriptionField {
    std::string_view key;
    std::vector<std::string_view> headers;
};
const std::vector<SubscriptionField>& subscription_fields();

// True when the text, after leading Unicode white space, begins with "{" or "[".
bool looks_like_json(std::string_view text);

// A failure of `send_subscription_request`: the client could not be built, or no response came.
struct SendFailure {
    bool build = false;
    std::string text;
};

// Builds a fresh client with the user agent and sends one GET; returns the response with its body unread.
std::expected<http::Response, SendFailure> send_subscription_request(
    std::string_view user_agent, std::string_view url, const http::Headers& headers,
    const std::optional<std::filesystem::path>& ca_file);

// One download (and the second one under the other user agent when it applies); the JSON text of the
// result or the error text.
Result<std::string> fetch_subscription(const SubscriptionEnv& env, std::string_view url,
                                       std::optional<bool> send_hwid,
                                       const std::optional<std::string>& user_agent);
Result<std::string> fetch_subscription(platform::App& app, std::string_view url,
                                       std::optional<bool> send_hwid,
                                       const std::optional<std::string>& user_agent);

// The command body: the JSON text as a JSON string.
Result<nlohmann::json> fetch_subscription_native(platform::App& app, const std::string& url,
                                                 std::optional<bool> send_hwid,
                                                 const std::optional<std::string>& user_agent);

}  // namespace qv::network
