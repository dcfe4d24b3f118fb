#include "config_adapt.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "config/provider_merge.hpp"
#include "text/text.hpp"

namespace qv::host {
namespace {

using nlohmann::json;

// Both cores read these in any letter case.
constexpr std::array<std::string_view, 3> kNewerSniffers = {"quic", "fakedns", "fakedns+others"};

bool newer_sniffer(const json& value) {
    return value.is_string() &&
           std::ranges::find(kNewerSniffers, text::ascii_lower(value.get<std::string>())) !=
               kNewerSniffers.end();
}

// Calls `fn` for each member that the core reads as `name`, however spelt.
template <typename Fn>
void for_each_member(json& object, std::string_view name, Fn fn) {
    if (!object.is_object()) return;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (config::core_key_matches(it.key(), name)) fn(it.value());
    }
}

template <typename Fn>
void for_each_element(json& list, Fn fn) {
    if (!list.is_array()) return;
    for (json& item : list) fn(item);
}

// A list of sniffers, also in the text form "http,tls" that both cores read as a list.
bool drop_newer_sniffers(json& dest_override) {
    json list = dest_override;
    if (dest_override.is_string()) {
        list = json::array();
        const std::string text = dest_override.get<std::string>();
        for (std::size_t start = 0;;) {
            const auto comma = text.find(',', start);
            list.push_back(text.substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    if (!list.is_array() || std::ranges::none_of(list, newer_sniffer)) return false;
    list.erase(std::remove_if(list.begin(), list.end(), newer_sniffer), list.end());
    dest_override = std::move(list);
    return true;
}

// The host core reads a rule only with the type "field" (in any case); xray reads every rule as one.
bool type_field_rule(json& rule) {
    if (!rule.is_object()) return false;
    bool field = false;
    bool other = false;
    for_each_member(rule, "type", [&](const json& type) {
        (type.is_string() && text::ascii_lower(type.get<std::string>()) == "field" ? field : other) = true;
    });
    if (field && !other) return false;
    for (auto it = rule.begin(); it != rule.end();) {
        it = config::core_key_matches(it.key(), "type") ? rule.erase(it) : std::next(it);
    }
    rule["type"] = "field";
    return true;
}

}  // namespace

bool adapt_for_host_core(json& config) {
    bool changed = false;
    for_each_member(config, "inbounds", [&](json& inbounds) {
        for_each_element(inbounds, [&](json& inbound) {
            for_each_member(inbound, "sniffing", [&](json& sniffing) {
                for_each_member(sniffing, "destOverride",
                                [&](json& list) { changed = drop_newer_sniffers(list) || changed; });
            });
        });
    });
    for_each_member(config, "routing", [&](json& routing) {
        for_each_member(routing, "rules", [&](json& rules) {
            for_each_element(rules, [&](json& rule) { changed = type_field_rule(rule) || changed; });
        });
    });
    return changed;
}

}  // namespace qv::host
