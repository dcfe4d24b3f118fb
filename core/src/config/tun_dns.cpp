#include "config/tun_dns.hpp"

#include "text/result.hpp"

namespace qv::config {

using nlohmann::json;

namespace {

bool uses_tag(const json& config, const char* list) {
    const auto it = config.find(list);
    if (it == config.end() || !it->is_array()) return false;
    for (const json& item : *it) {
        if (!item.is_object()) continue;
        const auto tag = item.find("tag");
        if (tag != item.end() && tag->is_string() && tag->get_ref<const std::string&>() == kTunDnsTag)
            return true;
    }
    return false;
}

}  // namespace

Result<void> inject_tun_dns(json& config) {
    if (!config.is_object()) return std::unexpected("Не объект");
    if (uses_tag(config, "inbounds") || uses_tag(config, "outbounds")) {
        return std::unexpected("Зарезервированный тег quorvatide-tun-dns уже используется");
    }

    const auto inbounds = config.find("inbounds");
    if (inbounds == config.end() || !inbounds->is_array()) return std::unexpected("Нет inbounds");
    inbounds->push_back(json{{"tag", kTunDnsTag},
                             {"listen", "127.0.0.1"},
                             {"port", kTunDnsPort},
                             {"protocol", "dokodemo-door"},
                             {"settings", {{"address", "1.1.1.1"}, {"port", 53}, {"network", "tcp,udp"}}}});

    const auto outbounds = config.find("outbounds");
    if (outbounds == config.end() || !outbounds->is_array()) return std::unexpected("Нет outbounds");
    outbounds->push_back(json{{"tag", kTunDnsTag}, {"protocol", "dns"}, {"settings", json::object()}});

    auto routing = config.find("routing");
    if (routing == config.end()) {
        routing = config.emplace("routing", json::object()).first;
    } else if (!routing->is_object()) {
        return std::unexpected("routing должен быть объектом");
    }
    auto rules = routing->find("rules");
    if (rules == routing->end()) {
        rules = routing->emplace("rules", json::array()).first;
    } else if (!rules->is_array()) {
        return std::unexpected("routing.rules должен быть массивом");
    }
    rules->insert(
        rules->begin(),
        json{{"type", "field"}, {"inboundTag", json::array({kTunDnsTag})}, {"outboundTag", kTunDnsTag}});
    return {};
}

}  // namespace qv::config
