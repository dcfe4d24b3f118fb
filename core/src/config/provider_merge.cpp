#include "config/provider_merge.hpp"

#include <fmt/format.h>

#include <array>
#include <map>

#include "config/routing.hpp"
#include "text/result.hpp"

namespace qv::config {

using nlohmann::json;

namespace {

constexpr std::string_view kReservedTagPrefix = "quorvatide-header-";

// The first object of `list` whose "protocol" is the given string, or null.
const json* first_with_protocol(const json& list, std::string_view protocol) {
    if (!list.is_array()) return nullptr;
    for (const json& item : list) {
        if (!item.is_object()) continue;
        const auto p = item.find("protocol");
        if (p != item.end() && p->is_string() && p->get_ref<const std::string&>() == protocol) return &item;
    }
    return nullptr;
}

bool any_tag_equals(const json& list, const json& tag) {
    if (!list.is_array()) return false;
    for (const json& item : list) {
        if (!item.is_object()) continue;
        const auto t = item.find("tag");
        if (t != item.end() && *t == tag) return true;
    }
    return false;
}

// A string "tag" of the item, or nothing.
const json* string_tag(const json* item) {
    if (!item) return nullptr;
    const auto t = item->find("tag");
    return t != item->end() && t->is_string() ? &*t : nullptr;
}

bool header_routing_wanted(const XrayOpts& opts) {
    if (!opts.routing) return false;
    const RoutingConfig& r = *opts.routing;
    return !r.directSites.empty() || !r.directIp.empty() || !r.proxySites.empty() || !r.proxyIp.empty() ||
           !r.blockSites.empty() || !r.blockIp.empty() || !r.globalProxy;
}

// Routing from the user's lists, its rules pointed at the provider's own outbounds (adding a freedom or
// blackhole outbound where the provider has none).
Result<void> add_header_routing(json& config, const XrayOpts& opts) {
    const auto outbounds = config.find("outbounds");
    if (outbounds == config.end() || !outbounds->is_array()) return std::unexpected("Нет outbounds");
    const json* main_tag =
        outbounds->empty() || !outbounds->front().is_object() ? nullptr : string_tag(&outbounds->front());
    if (!main_tag) return std::unexpected("Для роутинга из заголовка нужен tag основного outbound");

    std::map<std::string, json, std::less<>> tags{{"proxy", *main_tag}};
    for (const auto& [role, protocol] : std::array<std::pair<std::string_view, std::string_view>, 2>{
             {{"direct", "freedom"}, {"block", "blackhole"}}}) {
        if (const json* tag = string_tag(first_with_protocol(*outbounds, protocol))) {
            tags.emplace(role, *tag);
            continue;
        }
        const json reserved = fmt::format("{}{}", kReservedTagPrefix, role);
        if (any_tag_equals(*outbounds, reserved)) {
            return std::unexpected(
                fmt::format("Тег {} уже используется", reserved.get_ref<const std::string&>()));
        }
        outbounds->push_back(json{{"tag", reserved}, {"protocol", protocol}, {"settings", json::object()}});
        tags.emplace(role, reserved);
    }

    json routing = build_routing_section(opts);
    for (json& rule : routing["rules"]) {
        if (!rule.is_object()) continue;
        const auto out = rule.find("outboundTag");
        if (out == rule.end() || !out->is_string()) continue;
        if (const auto mapped = tags.find(out->get_ref<const std::string&>()); mapped != tags.end()) {
            *out = mapped->second;
        }
    }
    config["routing"] = std::move(routing);
    return {};
}

// The tag of the provider's first inbound of this protocol when it is a string, else the default.
json local_tag(const json& provider_inbounds, std::string_view protocol, std::string_view fallback) {
    if (const json* tag = string_tag(first_with_protocol(provider_inbounds, protocol))) return *tag;
    return fallback;
}

json sniffing() {
    return json{{"enabled", true},
                {"destOverride", json::array({"http", "tls", "quic", "fakedns"})},
                {"routeOnly", true}};
}

// A provider's log may name files for the access and error logs; a downloaded configuration must not
// decide where the core writes, so only the console ("" ) and "none" are kept.
void drop_log_files(json& log) {
    if (!log.is_object()) return;
    for (const char* key : {"access", "error"}) {
        const auto it = log.find(key);
        if (it == log.end() || !it->is_string()) continue;
        const auto& value = it->get_ref<const std::string&>();
        if (!value.empty() && value != "none") log.erase(it);
    }
}

// A dotted IPv4 address in 127.0.0.0/8 or the IPv6 loopback, written as an address (no name to resolve).
bool is_loopback_literal(std::string_view host) {
    if (host == "[::1]" || host == "::1") return true;
    int parts = 0;
    std::size_t i = 0;
    int first = -1;
    while (parts < 4) {
        std::size_t digits = 0;
        int value = 0;
        while (i < host.size() && host[i] >= '0' && host[i] <= '9' && digits < 3) {
            value = value * 10 + (host[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || value > 255 || (digits > 1 && host[i - digits] == '0')) return false;
        if (parts == 0) first = value;
        ++parts;
        if (parts < 4) {
            if (i >= host.size() || host[i] != '.') return false;
            ++i;
        }
    }
    return i == host.size() && first == 127;
}

// The core's "api" and "metrics" sections can open a listener of their own ("listen": "host:port"): the
// control API can add inbounds and outbounds, the metrics page shows the traffic. A provider's listener is
// kept on loopback only: another host becomes 127.0.0.1 with the same port, and a value that is not
// host:port is dropped.
void keep_listener_on_loopback(json& config, const char* section) {
    const auto it = config.find(section);
    if (it == config.end() || !it->is_object()) return;
    const auto listen = it->find("listen");
    if (listen == it->end() || !listen->is_string()) return;
    const std::string& value = listen->get_ref<const std::string&>();
    const std::size_t colon = value.rfind(':');
    if (colon == std::string::npos) {
        it->erase(listen);
        return;
    }
    if (is_loopback_literal(std::string_view(value).substr(0, colon))) return;
    *listen = "127.0.0.1" + value.substr(colon);
}

}  // namespace

Result<json> merge_provider_config(json provider, std::uint16_t socksPort, std::uint16_t httpPort,
                                   std::string_view listenAddr, std::uint16_t apiPort, const XrayOpts& opts) {
    if (!provider.is_object()) return std::unexpected("провайдерский конфиг не объект");
    json config = std::move(provider);

    if (!config.contains("dns")) {
        if (auto dns = build_dns_section(opts)) config["dns"] = std::move(*dns);
    }

    if (!config.contains("routing") && header_routing_wanted(opts)) {
        if (auto done = add_header_routing(config, opts); !done)
            return std::unexpected(std::move(done.error()));
    }

    // Local inbounds replace the provider's; a provider inbound with the same tag lends its sniffing and
    // allocation settings.
    json provider_inbounds = json::array();
    if (const auto it = config.find("inbounds"); it != config.end() && it->is_array())
        provider_inbounds = *it;

    json inbounds = json::array();
    inbounds.push_back(json{{"tag", local_tag(provider_inbounds, "socks", "socks")},
                            {"protocol", "socks"},
                            {"listen", listenAddr},
                            {"port", socksPort},
                            {"settings", {{"auth", "noauth"}, {"udp", true}}},
                            {"sniffing", sniffing()}});
    if (httpPort != 0 && httpPort != socksPort) {
        inbounds.push_back(json{{"tag", local_tag(provider_inbounds, "http", "http")},
                                {"protocol", "http"},
                                {"listen", listenAddr},
                                {"port", httpPort},
                                {"sniffing", sniffing()}});
    }
    for (json& inbound : inbounds) {
        for (const json& theirs : provider_inbounds) {
            if (!theirs.is_object()) continue;
            const auto tag = theirs.find("tag");
            if (tag == theirs.end() || *tag != inbound["tag"]) continue;
            for (const char* key : {"sniffing", "allocate"}) {
                if (const auto m = theirs.find(key); m != theirs.end()) inbound[key] = *m;
            }
            break;
        }
    }

    // Rules may only name the local inbounds: anything else would never match once the provider's
    // inbounds are gone.
    if (const auto routing = config.find("routing"); routing != config.end() && routing->is_object()) {
        if (const auto rules = routing->find("rules"); rules != routing->end() && rules->is_array()) {
            for (const json& rule : *rules) {
                if (!rule.is_object()) continue;
                const auto in = rule.find("inboundTag");
                if (in == rule.end() || !in->is_array()) continue;
                for (const json& name : *in) {
                    if (any_tag_equals(inbounds, name)) continue;
                    return std::unexpected(
                        fmt::format("Правило ссылается на неподдерживаемый локальный inbound {}. Настройте "
                                    "SOCKS/HTTP вход профиля.",
                                    name.dump()));
                }
            }
        }
    }

    const bool add_api = apiPort != 0 && !config.contains("api");
    if (add_api) {
        if (!config.contains("routing")) config["routing"] = json{{"rules", json::array()}};
        json& routing = config["routing"];
        if (routing.is_object() && !routing.contains("rules")) routing["rules"] = json::array();
        inbounds.push_back(json{{"tag", "api"},
                                {"protocol", "dokodemo-door"},
                                {"listen", "127.0.0.1"},
                                {"port", apiPort},
                                {"settings", {{"address", "127.0.0.1"}}}});
        if (routing.is_object() && routing["rules"].is_array()) {
            json& rules = routing["rules"];
            rules.insert(
                rules.begin(),
                json{{"type", "field"}, {"inboundTag", json::array({"api"})}, {"outboundTag", "api"}});
        }
    }

    config["inbounds"] = std::move(inbounds);
    // The core also opens inbounds from the older single and list forms, and a reverse section lets the far
    // end reach services on this machine through the core: none of them belongs in a client's configuration.
    for (const char* key : {"inbound", "inboundDetour", "reverse"}) config.erase(key);

    if (add_api) {
        config["api"] = json{{"tag", "api"}, {"services", json::array({"StatsService"})}};
        if (!config.contains("stats")) config["stats"] = json::object();
        if (!config.contains("policy")) config["policy"] = json::object();
        json& policy = config["policy"];
        if (policy.is_object() && !policy.contains("system")) policy["system"] = json::object();
        if (policy.is_object() && policy["system"].is_object()) {
            json& system = policy["system"];
            if (!system.contains("statsInboundUplink")) system["statsInboundUplink"] = true;
            if (!system.contains("statsInboundDownlink")) system["statsInboundDownlink"] = true;
        }
    }

    keep_listener_on_loopback(config, "api");
    keep_listener_on_loopback(config, "metrics");

    if (const auto log = config.find("log"); log == config.end()) {
        config["log"] = json{{"loglevel", "warning"}};
    } else {
        drop_log_files(*log);
    }
    return config;
}

}  // namespace qv::config
