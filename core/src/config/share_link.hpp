// Share links ("vmess://", "vless://", "trojan://", "ss://", "hysteria2://", "hy2://", "tavrinoxel://")
// and the small readers the configuration builders use on them: the link's URL, its query parameters,
// lenient integers and values out of JSON.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/records.hpp"
#include "text/result.hpp"
#include "text/url.hpp"

namespace qv::config {

// Decoded query pairs by name; a later pair with the same name replaces an earlier one.
using QueryMap = std::map<std::string, std::string>;

// Reads a share link into a node. Never fails: an unknown (or differently cased) prefix or an unreadable
// remainder gives unsupported_link_node(id, link).
Node parse_share_link(std::string_view link, std::string_view id);

// The display label of a transport ("WS", "HTTP/2", "mKCP", "gRPC", "XHTTP", "TLS", "Reality", "TCP").
std::string transport_label(const std::optional<std::string>& network,
                            const std::optional<std::string>& security);

// The link read as "http://" followed by what comes after its "vless://", "trojan://" or "ss://" prefix
// (matched ignoring ASCII case); other links are read whole. A written port is kept, 80 included. Fails with
// the URL parser's message.
Result<qv::url::Url> share_link_url(std::string_view link);

// The value of the first query pair with that name.
std::optional<std::string> link_query_param(const qv::url::Url& url, std::string_view name);

// All query pairs; a later duplicate wins.
QueryMap link_query_map(const qv::url::Url& url);

// The map's value when present and not empty, else the default.
std::string query_param_or(const QueryMap& query, std::string_view name, std::string_view fallback);

// `found` (the "allowInsecure" value) when present, even empty; else the "insecure" value, if any.
std::optional<std::string> insecure_param_fallback(const std::optional<std::string>& found,
                                                   const QueryMap& query);

// The JSON value of a "vmess://" link's base64 payload. Fails with the base64 decoder's or the JSON
// reader's message.
Result<nlohmann::json> decode_vmess_payload(std::string_view link);

// The value's text when it is a non-empty JSON string, else the default. A null pointer is an absent value.
std::string json_str_or(const nlohmann::json* value, std::string_view fallback);

// The integer at the start of a text after leading Unicode white space, with an optional sign; trailing
// text is ignored. Nothing when there is no digit or the magnitude exceeds the signed 64-bit maximum.
std::optional<std::int64_t> parse_int_lenient(std::string_view text);

// A signed integer read from a JSON number or numeric string; 0 when absent or unreadable. Numbers out of
// range are held to the signed 64-bit range. A null pointer is an absent value.
std::int64_t json_to_i64(const nlohmann::json* value);

}  // namespace qv::config
