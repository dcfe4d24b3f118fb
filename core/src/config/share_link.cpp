/*
 * Reads share links for two purposes. parse_share_link chooses a reader by prefix and gives a node
 * in every case; a link that cannot be decoded comes back as the unsupported placeholder with its
 * raw text. The remaining functions hand out parts of a link, such as its URL, query parameters or
 * VMess payload, and leave failures or fallbacks to the caller. VMess links carry base64 JSON,
 * while the other schemes are parsed as URLs after their prefix is exchanged for http.
 */
#include "config/share_link.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <limits>
#include <utility>

#include "text/base64.hpp"
#include "text/json_text.hpp"
#include "text/result.hpp"
#include "text/text.hpp"

namespace qv::config {

using json = nlohmann::json;

namespace {

constexpr std::string_view kVmess = "vmess://";
// The JSON reader would skip a byte order mark; JSON text does not allow one.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Only `s` is lowered, so `prefix` must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (text::ascii_lower(s[i]) != prefix[i]) return false;
    }
    return true;
}

// "+"? digits, at most `max`; anything else (empty, a lone "+", signs, spaces) reads as nothing.
std::optional<std::uint64_t> parse_unsigned_strict(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // The limit is tested before multiplying, so `v` cannot wrap around. With a maximum of
        // 65535 and v = 6553, the digit 5 passes and gives 65535, while 6 fails because (65535 -
        // 6) / 10 is 6552. `max` must be at least 9, or `max - d` could wrap.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Decoded bytes need not form valid UTF-8, so they go through utf8_lossy before they are used as
// text.
std::string percent_decode_text(std::string_view s) {
    return qv::text::utf8_lossy(qv::url::percent_decode_bytes(s));
}

// Only the URL syntax is borrowed from http: a written port 80 is the server's port, not http's default.
Result<qv::url::Url> read_as_http(std::string_view remainder) {
    std::string input = "http://";
    input.append(remainder);
    return qv::url::parse(input, qv::url::DefaultPort::keep);
}

Node vmess_node(std::string_view link, std::string_view id) {
    Node node = unsupported_link_node(std::string(id), std::string(link));
    const auto bytes = text::base64_decode_lenient(link.substr(kVmess.size()));
    if (!bytes || bytes->starts_with(kBom)) return node;
    json payload = text::parse_json_or_discarded(*bytes);
    if (payload.is_discarded()) return node;
    // Valid JSON that is not an object counts as an empty one. The result is then a VMess node
    // with the default name, no address and port 0, not the unsupported placeholder.
    if (!payload.is_object()) payload = json::object();

    auto member = [&](const char* key) -> const json* {
        const auto it = payload.find(key);
        return it == payload.end() ? nullptr : &*it;
    };
    // A member of another type is treated as absent, so a numeric "ps" leads to the default name.
    const auto text_member = [&](const char* key) -> std::optional<std::string> {
        const json* v = member(key);
        if (v == nullptr || !v->is_string()) return std::nullopt;
        return v->get<std::string>();
    };

    node.port = 0;
    if (const json* p = member("port")) {
        if (p->is_string()) {
            // The port may be written as a string. "443" is taken, while "443 " and "70000" give
            // 0.
            node.port = static_cast<std::uint16_t>(
                parse_unsigned_strict(p->get_ref<const std::string&>(), 65535).value_or(0));
        } else if (p->is_number_unsigned()) {
            const auto v = p->get<std::uint64_t>();
            if (v <= 65535) node.port = static_cast<std::uint16_t>(v);
        }
        // Negative integers and numbers with a fraction or exponent leave the port at 0.
    }
    const auto ps = text_member("ps");
    node.name = ps && !ps->empty() ? *ps : "Unknown VMess";
    node.address = text_member("add").value_or("");
    node.type = "vmess";
    node.transport = transport_label(text_member("net"), text_member("tls"));
    return node;
}

// A default port of 0 means that the scheme has none, and a link without a port then shows 0.
struct UrlScheme {
    std::string_view prefix;
    std::string_view type;
    std::string_view default_name;
    std::uint16_t default_port;
};

// No prefix is the beginning of another, so the order of the rows does not affect which one
// matches.
constexpr std::array<UrlScheme, 6> kUrlSchemes{{
    {"vless://", "vless", "Unknown VLess", 0},
    {"trojan://", "trojan", "Unknown Trojan", 0},
    {"ss://", "shadowsocks", "Unknown ShadowSocks", 0},
    {"tavrinoxel://", "tavrinoxel", "Tavrinoxel", 443},
    {"hysteria2://", "hysteria2", "Hysteria2", 443},
    {"hy2://", "hysteria2", "Hysteria2", 443},
}};

TavrinoxelParams engine_params(const qv::url::Url& url) {
    TavrinoxelParams p;
    p.token = percent_decode_text(url.username);
    // The host stands in only when "sni" is absent; an empty "sni=" stays empty.
    p.sni = link_query_param(url, "sni").value_or(url.host);
    const auto cc = link_query_param(url, "cc");
    // Any value other than "cubic", a missing one included, selects "brutal".
    p.cc = cc && qv::text::to_lower_unicode(*cc) == "cubic" ? "cubic" : "brutal";

    auto streams = link_query_param(url, "max_streams");
    // "streams" is read only if "max_streams" is absent. A "max_streams" that is present but zero,
    // malformed or above the 32-bit range gives 256 without looking at "streams".
    if (!streams) streams = link_query_param(url, "streams");
    const auto n =
        streams ? parse_unsigned_strict(*streams, std::numeric_limits<std::uint32_t>::max()) : std::nullopt;
    p.max_streams = n && *n != 0 ? static_cast<std::uint32_t>(*n) : 256;

    const auto bps_text = link_query_param(url, "brutal_bps");
    const std::uint64_t bps =
        bps_text ? parse_unsigned_strict(*bps_text, std::numeric_limits<std::uint64_t>::max()).value_or(0)
                 : 0;
    // The rate is kept only for "brutal", and zero or unreadable text leaves it unset.
    if (p.cc == "brutal" && bps != 0) p.brutal_bps = bps;
    return p;
}

Node url_node(const UrlScheme& scheme, std::string_view link, std::string_view id) {
    Node node = unsupported_link_node(std::string(id), std::string(link));
    const auto url = read_as_http(link.substr(scheme.prefix.size()));
    if (!url) return node;

    std::string name;
    if (const auto& fragment = url->fragment) name = percent_decode_text(*fragment);
    // The name is the decoded part after "#", so "#My%20Node" gives "My Node".
    node.name = name.empty() ? std::string(scheme.default_name) : std::move(name);
    node.address = url->host;
    node.port = url->port.value_or(scheme.default_port);
    node.type = std::string(scheme.type);

    if (scheme.type == "vless") {
        node.transport = transport_label(link_query_param(*url, "type"), link_query_param(*url, "security"));
    } else if (scheme.type == "trojan") {
        auto security = link_query_param(*url, "security");
        // Trojan counts as TLS unless the link says otherwise. Without this a plain link would be
        // labelled "TCP".
        if (!security) security = "tls";
        node.transport = transport_label(link_query_param(*url, "type"), security);
    } else if (scheme.type == "hysteria2") {
        node.transport = "Hysteria2";
    } else if (scheme.type == "tavrinoxel") {
        node.transport = "Tavrinoxel";
        node.tavrin = engine_params(*url);
    }
    return node;
}

}  // namespace

Node parse_share_link(std::string_view link, std::string_view id) {
    if (link.starts_with(kVmess)) return vmess_node(link, id);
    for (const auto& scheme : kUrlSchemes) {
        if (link.starts_with(scheme.prefix)) return url_node(scheme, link, id);
    }
    return unsupported_link_node(std::string(id), std::string(link));
}

// The network is looked at before the security: "ws" with "tls" gives "WS". Security decides only
// for "tcp" and for networks not listed here, and the comparison ignores letter case.
std::string transport_label(const std::optional<std::string>& network,
                            const std::optional<std::string>& security) {
    const std::string net = qv::text::to_lower_unicode(network.value_or("tcp"));
    if (net == "ws" || net == "websocket") return "WS";
    if (net == "h2" || net == "h2c" || net == "http") return "HTTP/2";
    if (net == "kcp" || net == "mkcp") return "mKCP";
    if (net == "grpc") return "gRPC";
    if (net == "xhttp" || net == "splithttp") return "XHTTP";
    const std::string sec = qv::text::to_lower_unicode(security.value_or(""));
    if (sec == "tls" || sec == "xtls") return "TLS";
    if (sec == "reality") return "Reality";
    return "TCP";
}

Result<qv::url::Url> share_link_url(std::string_view link) {
    for (const std::string_view prefix : {"vless://", "trojan://", "ss://"}) {
        if (starts_with_ci(link, prefix)) return read_as_http(link.substr(prefix.size()));
    }
    return read_as_http(link);
}

// The first occurrence of a repeated name wins, and an empty value still counts as found.
std::optional<std::string> link_query_param(const qv::url::Url& url, std::string_view name) {
    if (!url.query) return std::nullopt;
    for (auto& [k, v] : qv::url::parse_form_urlencoded(*url.query)) {
        if (k == name) return std::move(v);
    }
    return std::nullopt;
}

// Here the last occurrence wins: "type=ws&type=tcp" gives "tcp", where link_query_param gives
// "ws".
QueryMap link_query_map(const qv::url::Url& url) {
    QueryMap map;
    if (!url.query) return map;
    for (auto& [k, v] : qv::url::parse_form_urlencoded(*url.query))
        map.insert_or_assign(std::move(k), std::move(v));
    return map;
}

// An empty value is treated like an absent one and gives the fallback.
std::string query_param_or(const QueryMap& query, std::string_view name, std::string_view fallback) {
    const auto it = query.find(std::string(name));
    if (it != query.end() && !it->second.empty()) return it->second;
    return std::string(fallback);
}

// A value already found is kept even if it is empty; "insecure" is consulted only when there was
// none.
std::optional<std::string> insecure_param_fallback(const std::optional<std::string>& found,
                                                   const QueryMap& query) {
    if (found) return found;
    const auto it = query.find("insecure");
    if (it != query.end()) return it->second;
    return std::nullopt;
}

Result<json> decode_vmess_payload(std::string_view link) {
    std::string payload;
    payload.reserve(link.size());
    for (std::size_t i = 0; i < link.size();) {
        if (link.substr(i).starts_with(kVmess)) {
            i += kVmess.size();
        } else {
            payload += link[i++];
        }
    }
    auto bytes = text::base64_decode_strict(text::lenient_base64_input(payload));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->starts_with(kBom)) {
        // The text has the form of the JSON library's own parse errors, so callers see one style
        // of message for both failures.
        return std::unexpected(
            std::string("[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
                        "while parsing value - "
                        "unexpected byte order mark"));
    }
    // Parser exceptions are turned into the error text here, so bad JSON reaches the caller as a
    // Result.
    try {
        return text::parse_json(*bytes);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::string json_str_or(const json* value, std::string_view fallback) {
    if (value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()) {
        return value->get<std::string>();
    }
    return std::string(fallback);
}

// Reads the integer at the start and ignores what follows: " 443abc" gives 443 and "-12.9" gives
// -12, while "abc" and a lone sign give nothing.
std::optional<std::int64_t> parse_int_lenient(std::string_view text) {
    std::string_view s = qv::text::trim_unicode(text);
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    // The magnitude is limited to the largest signed value, which keeps the cast and the negation
    // below from overflowing.
    const auto v = parse_unsigned_strict(s.substr(0, n), std::numeric_limits<std::int64_t>::max());
    if (!v) return std::nullopt;
    const auto value = static_cast<std::int64_t>(*v);
    return negative ? -value : value;
}

// Gives a number for any input: values out of range are clamped to the nearest limit, and a null
// pointer, booleans, arrays and objects give 0.
std::int64_t json_to_i64(const json* value) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (value == nullptr) return 0;
    switch (value->type()) {
        case json::value_t::string:
            return parse_int_lenient(value->get_ref<const std::string&>()).value_or(0);
        case json::value_t::number_integer:
            return value->get<std::int64_t>();
        case json::value_t::number_unsigned: {
            const auto u = value->get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
        }
        case json::value_t::number_float: {
            const double d = value->get<double>();
            if (d != d) return 0;
            // The cast below is undefined outside the 64-bit range. 2^63 is the first double above
            // the maximum, hence `>=`; -2^63 is itself valid, hence `<` on the other side. NaN was
            // removed before, as it fails both tests.
            if (d >= 0x1p63) return kMax;
            if (d < -0x1p63) return kMin;
            return static_cast<std::int64_t>(d);  // truncates toward zero
        }
        default:
            return 0;
    }
}

}  // namespace qv::config
