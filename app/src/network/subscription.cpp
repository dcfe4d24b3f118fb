/*
 * Fetches a subscription over HTTP and packs its body and selected response headers into one JSON
 * text. Each attempt builds its request headers, sends them through a fresh client, checks the
 * status, captures the header fields, then reads and decodes the body. The field table ties this
 * together: its order decides where a captured value sits, under which key it is written and which
 * entry steers the retry. A first answer with neither routing nor JSON-like text may lead to a
 * second attempt under another user agent. The calls block until the transfer ends.
 */
#include "network/subscription.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "network/encoding.hpp"
#include "platform/device_identity.hpp"
#include "text/result.hpp"
#include "text/text.hpp"

namespace qv::network {
namespace {

constexpr std::string_view kHtmlError =
    "Server returned an HTML page instead of the subscription config. This usually happens when the firewall "
    "blocks the request or requires a browser challenge.";

// Header values are taken only as printable ASCII or tab; anything else (control bytes, UTF-8 text) is
// dropped.
bool acceptable_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == 0x09 || (b >= 0x20 && b <= 0x7E);
    });
}

// The first name present decides, even when its value is unusable. With "announce" holding UTF-8
// text and "announce-url" holding plain ASCII, the result is null, since the second name is never
// looked at.
std::optional<std::string> capture(const http::Headers& headers, const SubscriptionField& field) {
    for (const std::string_view name : field.headers) {
        const http::Header* h = http::find_header(headers, name);
        if (h == nullptr) continue;  // only a missing name passes on to the next one
        if (!acceptable_value(h->value)) return std::nullopt;
        return h->value;
    }
    return std::nullopt;
}

// The body decoded as text; one larger than the limit is refused as soon as that shows (from its stated
// length, else while it arrives), so a hostile server cannot make the program hold all it sends.
Result<std::string> read_body(http::Response& response) {
    // Shifting right by 20 divides by 1,048,576, so a limit of 2,097,152 bytes would read as 2
    // MiB.
    const std::string too_large = fmt::format("the body is larger than {} MiB ({} bytes)",
                                              kMaxSubscriptionBody >> 20, kMaxSubscriptionBody);
    auto bytes = response.bytes(kMaxSubscriptionBody, too_large);
    if (!bytes) return std::unexpected(bytes.error());
    std::optional<std::string> charset;
    if (const http::Header* ct = http::find_header(response.headers(), "content-type"))
        charset = charset_of_content_type(ct->value);
    return decode_body(*bytes, charset);
}

// One successful attempt. `fields` must hold one entry for every row of the table, because both
// methods index it by position without a check.
struct Download {
    std::string body;
    std::vector<std::optional<std::string>> fields;  // in subscription_fields() order

    // 13 is the zero-based row of "routing" in subscription_fields(); adding, removing or moving a
    // row above it means changing this number too.
    [[nodiscard]] const std::optional<std::string>& routing() const { return fields[13]; }

    // Writes the body first, then the fields in table order, with null for an absent one, so every
    // key is present in the result. The replace handler puts U+FFFD for invalid UTF-8, where the
    // default handler would throw.
    [[nodiscard]] std::string to_json() const {
        nlohmann::ordered_json j;
        j["body"] = body;
        const auto& defs = subscription_fields();
        for (std::size_t i = 0; i < defs.size(); ++i) {
            const auto& field = fields[i];
            j[std::string(defs[i].key)] =
                field ? nlohmann::ordered_json(*field) : nlohmann::ordered_json(nullptr);
        }
        return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
};

// Makes one attempt. `custom` is set before anything can fail and tells the caller whether the
// given user agent was used.
Result<Download> download(const SubscriptionEnv& env, std::string_view url, std::optional<bool> send_hwid,
                          const std::optional<std::string>& user_agent, bool& custom) {
    // A user agent of blanks alone counts as none; any other is passed on untrimmed.
    const bool has_custom = user_agent && !text::trim_unicode(*user_agent).empty();
    custom = has_custom;
    const std::string ua = has_custom ? *user_agent : std::string(kDefaultUserAgent);

    http::Headers headers = {{"accept", "*/*"}, {"connection", "keep-alive"}};
    // An unset choice means the device values are sent; only an explicit false leaves them out.
    if (send_hwid.value_or(true)) {
        const DeviceValues d = env.device ? env.device() : DeviceValues{};
        headers.push_back({"x-hwid", d.hwid});
        headers.push_back({"x-device-os", "Windows"});
        if (!d.os_version.empty()) headers.push_back({"x-ver-os", d.os_version});
        if (!d.model.empty()) headers.push_back({"x-device-model", d.model});
    }

    auto response = send_subscription_request(ua, url, headers, env.ca_file);
    if (!response) {
        if (response.error().build)
            return std::unexpected("Failed to build client: " + response.error().text);
        return std::unexpected(
            fmt::format("Request failed after send: {} (URL: {})", response.error().text, url));
    }
    const int status = response->status();
    // The client has already followed redirects, so a 3xx still seen here, such as 304, is an
    // error like a 404.
    if (status < 200 || status > 299) {
        const std::string_view reason = http::reason_phrase(status);
        return std::unexpected(fmt::format("Server returned error: {} {}", status,
                                           reason.empty() ? "<unknown status code>" : reason));
    }

    Download d;
    // Pushing one entry per row, null included, keeps positions equal to the table's.
    for (const auto& field : subscription_fields()) d.fields.push_back(capture(response->headers(), field));
    // The last row is the cabinet address, so that row must stay last. It alone is trimmed, and a
    // blank value becomes null.
    auto& cabinet = d.fields.back();
    if (cabinet) {
        const std::string trimmed(text::trim_unicode(*cabinet));
        cabinet = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    }

    auto body = read_body(*response);
    if (!body) return std::unexpected("Failed to read response: " + body.error());
    d.body = std::move(*body);

    // Only this copy is lowered for the search; the body keeps its letter case. The marks count
    // anywhere in the text, so "<HTML lang=..." after a leading comment is refused too.
    const std::string lowered = text::to_lower_unicode(d.body);
    if (lowered.contains("<!doctype html>") || lowered.contains("<html")) {
        return std::unexpected(std::string(kHtmlError));
    }
    return d;
}

}  // namespace

// Row order is part of the contract: download() treats the last row as the cabinet address, and
// Download::routing() uses a fixed index. Within a row, header names stand in order of preference.
const std::vector<SubscriptionField>& subscription_fields() {
    static const std::vector<SubscriptionField> fields = {
        {"profile_title", {"profile-title"}},
        {"profile_logo", {"profile-logo"}},
        {"user_info", {"subscription-userinfo"}},
        {"support_url", {"support-url"}},
        {"web_page_url", {"profile-web-page-url"}},
        {"public_url", {"profile-public-url"}},
        {"bot_url", {"profile-bot-url"}},
        {"update_interval", {"profile-update-interval"}},
        {"announce", {"announce", "announce-url"}},
        {"announcement", {"announcement"}},
        {"announcement_image", {"announcement-image", "announcement-img"}},
        {"theme", {"profile-theme", "app-theme"}},
        {"autoserver", {"autoserver", "auto-server"}},
        {"routing", {"routing", "profile-routing"}},
        {"stories", {"stories"}},
        {"cabinet_url", {"x-cabinet-url", "cabinet-url", "profile-cabinet-url"}},
    };
    return fields;
}

// Looks only at the first character after trimming and parses nothing: " {oops" passes, while
// empty text does not.
bool looks_like_json(std::string_view text) {
    const std::string_view rest = text::trim_unicode(text);
    return !rest.empty() && (rest.front() == '{' || rest.front() == '[');
}

// The flag in SendFailure separates the two stages: true when no client could be built, so nothing
// was sent, and false when the request itself failed. download() words its message by it.
std::expected<http::Response, SendFailure> send_subscription_request(
    std::string_view user_agent, std::string_view url, const http::Headers& headers,
    const std::optional<std::filesystem::path>& ca_file) {
    http::ClientOptions options;
    options.user_agent = std::string(user_agent);
    options.timeout = std::chrono::seconds(30);
    options.max_redirects = 10;
    options.ca_file = ca_file;
    auto client = http::Client::build(std::move(options));
    if (!client) return std::unexpected(SendFailure{true, client.error()});
    http::Request request;
    request.url = std::string(url);
    request.headers = headers;
    // The device's identifier and details are for the provider that was asked, and never in clear.
    request.origin_only = {"x-hwid", "x-device-os", "x-ver-os", "x-device-model"};
    auto response = client->send(request);
    if (!response) return std::unexpected(SendFailure{false, response.error()});
    // Response owns its transfer through a unique_ptr and can only be moved.
    return std::move(*response);
}

// Retries only when the caller gave no usable user agent and the first answer has neither routing
// nor JSON-like text. The second answer wins only if it has one of these; otherwise, even when
// that attempt failed, the first is returned. A failed first attempt ends the call without a
// retry.
Result<std::string> fetch_subscription(const SubscriptionEnv& env, std::string_view url,
                                       std::optional<bool> send_hwid,
                                       const std::optional<std::string>& user_agent) {
    bool custom = false;
    auto first = download(env, url, send_hwid, user_agent, custom);
    if (!first) return std::unexpected(first.error());
    if (!custom && !first->routing() && !looks_like_json(first->body)) {
        bool second_custom = false;
        auto second = download(env, url, send_hwid, std::string(kSecondUserAgent), second_custom);
        if (second && (second->routing() || looks_like_json(second->body))) return second->to_json();
    }
    return first->to_json();
}

Result<std::string> fetch_subscription(platform::App& app, std::string_view url,
                                       std::optional<bool> send_hwid,
                                       const std::optional<std::string>& user_agent) {
    SubscriptionEnv env;
    // Capturing by reference is sound because the callback is used only during this call. It runs
    // once per attempt that sends device values, so a retry loads them again.
    env.device = [&app] {
        DeviceValues d;
        d.hwid = load_device_hwid(app);
        d.os_version = os_version_string(app.programs);
        d.model = device_model(app.programs);
        return d;
    };
    return fetch_subscription(env, url, send_hwid, user_agent);
}

// The result is a JSON string value holding the serialized text, not a parsed object; a caller has
// to parse that string to reach "body" and the fields.
Result<nlohmann::json> fetch_subscription_native(platform::App& app, const std::string& url,
                                                 std::optional<bool> send_hwid,
                                                 const std::optional<std::string>& user_agent) {
    auto text = fetch_subscription(app, url, send_hwid, user_agent);
    if (!text) return std::unexpected(std::move(text.error()));
    return nlohmann::json(std::move(*text));
}

}  // namespace qv::network
