/*
 * Turns one server node into the JSON outbound that the xray core connects through. An outbound
 * stored with the node is used first; otherwise the node's type picks a builder. VLESS, Trojan and
 * Shadowsocks links are first read into a shared set of parts, from which small helpers fill the
 * TLS, REALITY, WebSocket and gRPC settings, while VMess decodes a JSON payload and fills its own.
 * Errors from reading a link or payload go back to the caller unchanged, and an unknown type is an
 * error too.
 */
#include "config/outbound.hpp"

#include <string_view>

#include "config/share_link.hpp"
#include "text/base64.hpp"
#include "text/result.hpp"
#include "text/text.hpp"
#include "text/url.hpp"

namespace qv::config {

using nlohmann::json;

namespace {

// Everything the VLESS and Trojan builders read from the link.
struct LinkParts {
    // Also the fallback for the TLS and REALITY server name when the link has no "sni".
    std::string host;
    json port;  // the link's port, else the protocol's default (null for Shadowsocks)
    // The credential in front of the host: the VLESS id, the Trojan password, or the Shadowsocks
    // method and password together.
    std::string user;
    QueryMap query;

    [[nodiscard]] std::string param(std::string_view name, std::string_view fallback) const {
        return query_param_or(query, name, fallback);
    }
};

// The default port is used only when the parsed URL has none, so an explicit port in the link
// always wins.
Result<LinkParts> read_link(const Node& node, json default_port) {
    auto url = share_link_url(node.rawLink);
    if (!url) return std::unexpected(std::move(url.error()));
    LinkParts parts;
    parts.host = url->host;
    const auto& port = url->port;
    parts.port = port ? json(*port) : std::move(default_port);
    parts.user = url->username;
    parts.query = link_query_map(*url);
    return parts;
}

json tls_object(const LinkParts& link) {
    return json{{"serverName", link.param("sni", link.host)}, {"fingerprint", link.param("fp", "chrome")}};
}

// Absent keys are written as empty strings, not left out, so the object has the same six members
// for every link.
json reality_object(const LinkParts& link) {
    return json{{"serverName", link.param("sni", link.host)},
                {"fingerprint", link.param("fp", "chrome")},
                {"show", false},
                {"publicKey", link.param("pbk", "")},
                {"shortId", link.param("sid", "")},
                {"spiderX", link.param("spx", "")}};
}

json ws_object(const LinkParts& link) {
    return json{{"path", link.param("path", "/")}, {"headers", {{"Host", link.param("host", "")}}}};
}

json grpc_object(const LinkParts& link) {
    return json{{"serviceName", link.param("serviceName", "")}};
}

json vless_outbound(const LinkParts& link) {
    json user{{"id", link.user}, {"encryption", "none"}};
    const std::string flow = link.param("flow", "");
    // Only a flow containing "vision" is passed on: "xtls-rprx-vision" is kept as written, any
    // other value leaves the user without a flow.
    if (flow.contains("vision")) user["flow"] = flow;

    const std::string network = link.param("type", "tcp");
    const std::string security = link.param("security", "none");
    json stream{{"network", network}, {"security", security}};
    if (security == "tls") stream["tlsSettings"] = tls_object(link);
    if (security == "reality") stream["realitySettings"] = reality_object(link);
    // A network outside these four gets no settings object of its own; the stream then carries
    // just its name and the security part.
    if (network == "tcp") {
        stream["tcpSettings"] = json{{"header", {{"type", link.param("headerType", "none")}}}};
    } else if (network == "ws") {
        stream["wsSettings"] = ws_object(link);
    } else if (network == "grpc") {
        stream["grpcSettings"] = grpc_object(link);
    } else if (network == "xhttp") {
        json xhttp{{"host", link.param("host", "")},
                   {"path", link.param("path", "/")},
                   {"mode", link.param("mode", "auto")}};
        if (const std::string extra = link.param("extra", ""); !extra.empty()) xhttp["extra"] = extra;
        stream["xhttpSettings"] = std::move(xhttp);
    }

    // json::array keeps "users" a list even with one entry; plain braces around a single json
    // value can be taken as a copy of it.
    json server{{"address", link.host}, {"port", link.port}, {"users", json::array({std::move(user)})}};
    return json{{"protocol", "vless"},
                {"settings", {{"vnext", json::array({std::move(server)})}}},
                {"streamSettings", std::move(stream)}};
}

json trojan_outbound(const LinkParts& link) {
    const std::string network = link.param("type", "tcp");
    // Without a "security" parameter Trojan assumes TLS, where VLESS assumes "none".
    const std::string security = link.param("security", "tls");
    json stream{{"network", network}, {"security", security}};
    if (security == "tls") stream["tlsSettings"] = tls_object(link);
    if (security == "reality") stream["realitySettings"] = reality_object(link);
    if (network == "ws") stream["wsSettings"] = ws_object(link);
    if (network == "grpc") stream["grpcSettings"] = grpc_object(link);

    json server{{"address", link.host}, {"port", link.port}, {"password", link.user}};
    return json{{"protocol", "trojan"},
                {"settings", {{"servers", json::array({std::move(server)})}}},
                {"streamSettings", std::move(stream)}};
}

json shadowsocks_outbound(const LinkParts& link) {
    // The user part is base64 of "method:password", or that text itself.
    const std::string user = qv::text::utf8_lossy(qv::url::percent_decode_bytes(link.user));
    // Percent-decoding has to come first: base64 padding written as "%3D" in the link must be "="
    // again before this step.
    const std::string decoded = text::base64_decode_text(user);
    // The first colon separates the two, so a password may hold colons itself: "aes-128-gcm:a:b"
    // gives the method "aes-128-gcm" and the password "a:b".
    const std::size_t colon = decoded.find(':');
    // With no colon, find gives npos and substr takes the whole text as the method, leaving the
    // password empty.
    std::string method = decoded.substr(0, colon);
    std::string password = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
    if (method.empty()) method = "aes-256-gcm";

    json server{{"address", link.host},
                {"port", link.port},
                {"method", std::move(method)},
                {"password", std::move(password)}};
    return json{{"protocol", "shadowsocks"}, {"settings", {{"servers", json::array({std::move(server)})}}}};
}

Result<json> vmess_outbound(const Node& node) {
    auto decoded = decode_vmess_payload(node.rawLink);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // A payload that is not an object reads as one without members.
    const json payload = decoded->is_object() ? std::move(*decoded) : json::object();
    // Returns a pointer into the payload, null for an absent key; it stays valid because the
    // payload is const and outlives each use here.
    const auto member = [&](const char* key) -> const json* {
        const auto it = payload.find(key);
        return it == payload.end() ? nullptr : &*it;
    };
    const auto text = [&](const char* key, std::string_view fallback) {
        return json_str_or(member(key), fallback);
    };

    const std::string address = text("add", "");
    const std::string network = text("net", "tcp");
    // Just the exact string "tls" turns TLS on; a boolean true or any other string ends up as
    // security "none".
    const json* tls_member = member("tls");
    const bool tls =
        tls_member && tls_member->is_string() && tls_member->get_ref<const std::string&>() == "tls";

    json server = json::object();
    // Copied with whatever JSON type it has; an absent "add" leaves the key out, while the string
    // read above serves as the fallback name.
    if (const json* add = member("add")) server["address"] = *add;
    if (const json* port = member("port")) {
        // A port may arrive as text: "443" becomes the number 443, and text that does not parse
        // becomes null. Other values pass through as they are.
        if (port->is_string()) {
            const auto n = parse_int_lenient(port->get_ref<const std::string&>());
            server["port"] = n ? json(*n) : json(nullptr);
        } else {
            server["port"] = *port;
        }
    }
    json user{{"alterId", json_to_i64(member("aid"))}, {"security", "auto"}};
    if (const json* id = member("id")) user["id"] = *id;
    server["users"] = json::array({std::move(user)});

    json stream{{"network", network}, {"security", tls ? "tls" : "none"}};
    // The server name falls back from "sni" to the server address.
    if (tls) stream["tlsSettings"] = json{{"serverName", text("sni", address)}};
    if (network == "ws") {
        stream["wsSettings"] =
            json{{"path", text("path", "/")}, {"headers", {{"Host", text("host", address)}}}};
    } else if (network == "kcp") {
        // In this payload "type" is the header type and "net" is the transport, whereas in the
        // share links "type" names the transport.
        stream["kcpSettings"] = json{{"header", {{"type", text("type", "none")}}}};
    } else if (network == "grpc") {
        // The gRPC service name is taken from "path", the same member that holds the WebSocket
        // path.
        stream["grpcSettings"] = json{{"serviceName", text("path", "")}};
    }

    return json{{"protocol", "vmess"},
                {"settings", {{"vnext", json::array({std::move(server)})}}},
                {"streamSettings", std::move(stream)}};
}

}  // namespace

// The order matters: a stored outbound returns before the type is looked at, so it also serves
// nodes whose type has no builder here.
Result<json> build_proxy_outbound(const Node& node) {
    // A provider's stored outbound wins over everything the node says about itself.
    if (auto stored = parse_json_field(node.outbound)) {
        // A stored value that parses but is not an object, such as a list, gives an empty object;
        // the share link is not tried as a substitute.
        return stored->is_object() ? std::move(*stored) : json::object();
    }

    const std::string& type = node.type;
    if (type == "vless" || type == "trojan" || type == "shadowsocks") {
        // A missing port becomes 443 for VLESS and Trojan, but stays null for Shadowsocks.
        auto link = read_link(node, type == "shadowsocks" ? json(nullptr) : json(443u));
        if (!link) return std::unexpected(std::move(link.error()));
        if (type == "vless") return vless_outbound(*link);
        if (type == "trojan") return trojan_outbound(*link);
        return shadowsocks_outbound(*link);
    }
    if (type == "vmess") return vmess_outbound(node);
    // Handled apart from the general error below so that the user is told to pick a server of a
    // supported protocol.
    if (type == "hysteria2") {
        return std::unexpected(
            "Hysteria2 требует ядра sing-box — этот протокол xray не поддерживает. Выберите сервер VLESS / "
            "VMess / "
            "Trojan / Shadowsocks.");
    }
    return std::unexpected("Config generation for " + type + " not yet implemented");
}

}  // namespace qv::config
