#include "config/xray_config.hpp"

#include <array>

#include "config/assemble.hpp"
#include "config/records.hpp"
#include "config/share_link.hpp"
#include "config/tun_dns.hpp"
#include "text/result.hpp"

namespace qv::config {

using nlohmann::json;

namespace {

// The string under `key`, or nothing (missing key or any other kind of value).
const std::string* string_at(const json& node, const char* key) {
    if (!node.is_object()) return nullptr;
    const auto it = node.find(key);
    return it != node.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool has_key(const json& node, const char* key) {
    return node.is_object() && node.contains(key);
}

// Only a non-negative JSON integer names a port; every other value falls back to 443.
Result<std::uint16_t> node_port(const json& node) {
    if (!node.is_object()) return 443;
    const auto it = node.find("port");
    if (it == node.end()) return 443;
    std::uint64_t value = 0;
    if (it->is_number_unsigned()) {
        value = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        value = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else {
        return 443;
    }
    if (value > 65535) return std::unexpected("Неверный порт");
    return static_cast<std::uint16_t>(value);
}

Result<json> build(const json& node_json, const json& opts_json, std::uint16_t socksPort,
                   std::uint16_t httpPort, const std::string& listenAddr, std::uint16_t apiPort,
                   bool tunnel) {
    const std::string* id_text = string_at(node_json, "id");
    const std::string id = id_text ? *id_text : "desktop";

    Node node = unsupported_link_node(id, "");
    if (const std::string* link = string_at(node_json, "rawLink"); link && !link->empty()) {
        node = parse_share_link(*link, id);
    }

    if (has_key(node_json, "outbound") && !has_key(node_json, "providerConfig")) {
        return std::unexpected("Сохранённый профиль не содержит полного конфига. Обновите подписку.");
    }

    const auto text_or = [&](const char* key, const char* fallback) {
        const std::string* s = string_at(node_json, key);
        return s ? *s : std::string(fallback);
    };
    node.name = text_or("name", "Node");
    node.type = text_or("type", "xray");
    node.address = text_or("address", "");
    auto port = node_port(node_json);
    if (!port) return std::unexpected(std::move(port.error()));
    node.port = *port;

    const std::array<std::pair<const char*, std::optional<std::string> Node::*>, 5> stored{{
        {"providerConfig", &Node::providerConfig},
        {"outbound", &Node::outbound},
        {"providerDns", &Node::providerDns},
        {"providerRouting", &Node::providerRouting},
        {"providerObservatory", &Node::providerObservatory},
    }};
    for (const auto& [key, member] : stored) {
        if (node_json.is_object()) {
            if (const auto it = node_json.find(key); it != node_json.end()) {
                node.*member = it->dump();
                continue;
            }
        }
        node.*member = std::nullopt;
    }

    auto opts = deserialize_xray_opts(opts_json);
    if (!opts) return std::unexpected(std::move(opts.error()));

    auto config = assemble_xray_config(node, socksPort, httpPort, listenAddr, apiPort, *opts);
    if (!config) return config;

    if (tunnel) {
        if (auto injected = inject_tun_dns(*config); !injected)
            return std::unexpected(std::move(injected.error()));
    }
    return config;
}

}  // namespace

Result<json> make_xray_config(const json& node, const json& opts, std::uint16_t socksPort,
                              std::uint16_t httpPort, const std::string& listenAddr, std::uint16_t apiPort,
                              bool tunnel) {
    // The builders check every kind before they read; a library exception here would be a bug, but it must
    // still come back as a text rather than cross the command boundary.
    try {
        return build(node, opts, socksPort, httpPort, listenAddr, apiPort, tunnel);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace qv::config
