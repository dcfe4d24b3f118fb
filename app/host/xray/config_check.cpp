#include "config_check.hpp"

namespace qv::host {
namespace {

std::string tag_of(const nlohmann::json& outbound) {
    const auto it = outbound.find("tag");
    return it != outbound.end() && it->is_string() ? it->get<std::string>() : std::string("(untagged)");
}

std::optional<std::string> check_users(const nlohmann::json& list, const std::string& tag) {
    if (!list.is_array()) return std::nullopt;
    for (const auto& server : list) {
        if (!server.is_object() || !server.contains("users") || !server["users"].is_array()) continue;
        for (const auto& user : server["users"]) {
            if (!user.is_object()) continue;
            const auto flow = user.find("flow");
            if (flow != user.end() && flow->is_string() && !flow->get<std::string>().empty()) {
                return "outbound " + tag + ": flow \"" + flow->get<std::string>() + "\" is not supported";
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> unsupported_feature(const nlohmann::json& config) {
    if (!config.is_object() || !config.contains("outbounds") || !config["outbounds"].is_array())
        return std::nullopt;
    for (const auto& outbound : config["outbounds"]) {
        if (!outbound.is_object()) continue;
        const std::string tag = tag_of(outbound);
        if (const auto stream = outbound.find("streamSettings");
            stream != outbound.end() && stream->is_object()) {
            if (const auto sec = stream->find("security"); sec != stream->end() && sec->is_string()) {
                const auto s = sec->get<std::string>();
                if (!s.empty() && s != "none" && s != "tls") {
                    return std::string("outbound ")
                        .append(tag)
                        .append(": security \"")
                        .append(s)
                        .append("\" is not supported");
                }
            }
        }
        const auto settings = outbound.find("settings");
        if (settings == outbound.end() || !settings->is_object()) continue;
        if (settings->contains("fragment")) return "outbound " + tag + ": fragment is not supported";
        if (auto bad = check_users(settings->value("vnext", nlohmann::json()), tag)) return bad;
    }
    return std::nullopt;
}

}  // namespace qv::host
