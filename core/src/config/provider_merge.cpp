#include "config/provider_merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <vector>

#include "config/routing.hpp"
#include "text/result.hpp"
#include "text/text.hpp"
#include "text/url.hpp"

namespace qv::config {

using nlohmann::json;

namespace {

constexpr std::string_view kReservedTagPrefix = "quorvatide-header-";

using Names = std::span<const std::string_view>;

// The names the core reads in the parts of a provider's configuration that the merge looks into, across the
// xray versions and the v2ray 4/5 format it may run. Where the core's documentation spells a field otherwise
// than the field's own name ("fakedns" for "fakeDns", "probeUrl" for "probeURL"), both spellings are kept.
// At the top level: the sections that the merge reads, rewrites or drops, and the others.
constexpr std::array<std::string_view, 14> kMergedSections = {
    "log",   "api",     "dns",     "routing",       "policy",  "inbounds",    "outbounds",
    "stats", "metrics", "inbound", "inboundDetour", "reverse", "observatory", "burstObservatory"};
constexpr std::array<std::string_view, 11> kOtherSections = {
    "port",    "outbound", "outboundDetour",   "transport",        "fakeDns", "fakedns",
    "version", "geodata",  "multiObservatory", "browserForwarder", "services"};
constexpr std::array<std::string_view, 5> kLog = {"access", "error", "loglevel", "dnsLog", "maskAddress"};
constexpr std::array<std::string_view, 3> kApi = {"tag", "listen", "services"};
constexpr std::array<std::string_view, 2> kMetrics = {"tag", "listen"};
constexpr std::array<std::string_view, 2> kPolicy = {"levels", "system"};
constexpr std::array<std::string_view, 4> kPolicySystem = {"statsInboundUplink", "statsInboundDownlink",
                                                           "statsOutboundUplink", "statsOutboundDownlink"};
constexpr std::array<std::string_view, 5> kRouting = {"domainStrategy", "domainMatcher", "rules", "balancers",
                                                      "settings"};
// Of a rule's many conditions only this one is read by the merge; dropping a variant of any other would
// widen the rule.
constexpr std::array<std::string_view, 1> kRule = {"inboundTag"};
constexpr std::array<std::string_view, 9> kInbound = {
    "protocol", "port",     "listen",         "settings",      "tag",
    "allocate", "sniffing", "streamSettings", "domainOverride"};
constexpr std::array<std::string_view, 8> kOutbound = {
    "protocol", "sendThrough", "tag", "settings", "streamSettings", "proxySettings", "mux", "targetStrategy"};
constexpr std::array<std::string_view, 1> kOutboundSettings = {"vnext"};
constexpr std::array<std::string_view, 1> kServer = {"users"};
constexpr std::array<std::string_view, 5> kObservatory = {"subjectSelector", "probeURL", "probeUrl",
                                                          "probeInterval", "enableConcurrency"};
constexpr std::array<std::string_view, 2> kBurstObservatory = {"subjectSelector", "pingConfig"};
constexpr std::array<std::string_view, 6> kPingConfig = {"destination", "connectivity", "timeout",
                                                         "interval",    "sampling",     "httpMethod"};

bool reads_as_one_of(std::string_view key, Names names) {
    return std::ranges::any_of(names, [&](std::string_view name) { return core_key_matches(key, name); });
}

// Drops the keys that the core would read as one of `names` but that are spelt as none of them. The merge
// looks keys up as written; a key it does not see must not reach the core either.
void drop_misspelt(json& object, Names names) {
    if (!object.is_object()) return;
    for (auto it = object.begin(); it != object.end();) {
        const bool misspelt =
            std::ranges::find(names, it.key()) == names.end() && reads_as_one_of(it.key(), names);
        it = misspelt ? object.erase(it) : std::next(it);
    }
}

// Drops every key that the core would read as `name`, however spelt.
void drop_every_spelling(json& object, std::string_view name) {
    if (!object.is_object()) return;
    for (auto it = object.begin(); it != object.end();) {
        it = core_key_matches(it.key(), name) ? object.erase(it) : std::next(it);
    }
}

// The member `key` of an object, or null when there is none.
json* member(json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Calls `fn` for the value when it is an object, or for each object of it when it is an array.
template <typename Fn>
void for_each_object(json* value, Fn fn) {
    if (value == nullptr) return;
    if (value->is_object()) fn(*value);
    if (!value->is_array()) return;
    for (json& item : *value) {
        if (item.is_object()) fn(item);
    }
}

// Leaves, in every part of the configuration that the merge reads or guards, only keys spelt as the core's
// names or as nothing the core reads there; afterwards the merge's own lookups see what the core will see.
void drop_misspelt_keys(json& config) {
    drop_misspelt(config, kMergedSections);
    drop_misspelt(config, kOtherSections);
    for_each_object(member(config, "log"), [](json& log) { drop_misspelt(log, kLog); });
    for_each_object(member(config, "api"), [](json& api) { drop_misspelt(api, kApi); });
    for_each_object(member(config, "metrics"), [](json& metrics) { drop_misspelt(metrics, kMetrics); });
    for_each_object(member(config, "policy"), [](json& policy) {
        drop_misspelt(policy, kPolicy);
        for_each_object(member(policy, "system"), [](json& system) { drop_misspelt(system, kPolicySystem); });
    });
    for_each_object(member(config, "routing"), [](json& routing) {
        drop_misspelt(routing, kRouting);
        for_each_object(member(routing, "rules"), [](json& rule) { drop_misspelt(rule, kRule); });
    });
    for_each_object(member(config, "inbounds"), [](json& inbound) { drop_misspelt(inbound, kInbound); });
    for_each_object(member(config, "outbounds"), [](json& outbound) {
        drop_misspelt(outbound, kOutbound);
        for_each_object(member(outbound, "settings"), [](json& settings) {
            drop_misspelt(settings, kOutboundSettings);
            for_each_object(member(settings, "vnext"), [](json& server) { drop_misspelt(server, kServer); });
        });
    });
    for_each_object(member(config, "observatory"),
                    [](json& observatory) { drop_misspelt(observatory, kObservatory); });
    for_each_object(member(config, "burstObservatory"), [](json& burst) {
        drop_misspelt(burst, kBurstObservatory);
        for_each_object(member(burst, "pingConfig"), [](json& ping) { drop_misspelt(ping, kPingConfig); });
    });
}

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

// A reverse section lets the far end reach services on this machine through the core: the top-level one,
// and the newer form in an outbound's settings or in a user of its servers (a VLESS bridge).
void drop_reverse(json& config) {
    drop_every_spelling(config, "reverse");
    for_each_object(member(config, "outbounds"), [](json& outbound) {
        for_each_object(member(outbound, "settings"), [](json& settings) {
            drop_every_spelling(settings, "reverse");
            for_each_object(member(settings, "vnext"), [](json& server) {
                for_each_object(member(server, "users"),
                                [](json& user) { drop_every_spelling(user, "reverse"); });
            });
        });
    });
}

// The host that Go's net/url finds in `raw` (URL.Hostname(), IPv6 brackets kept): the fragment and then the
// query cut off, the authority after the scheme's "//" up to the next "/", its userinfo up to the last "@"
// dropped, then a valid ":port". None when there is no authority: the core then sends no request.
std::optional<std::string_view> go_url_hostname(std::string_view raw) {
    raw = raw.substr(0, raw.find('#'));
    if (!raw.empty() && text::ascii_lower(raw[0]) >= 'a' && text::ascii_lower(raw[0]) <= 'z') {
        std::size_t i = 1;
        while (i < raw.size() && (std::isalnum(static_cast<unsigned char>(raw[i])) != 0 || raw[i] == '+' ||
                                  raw[i] == '-' || raw[i] == '.')) {
            ++i;
        }
        if (i < raw.size() && raw[i] == ':') raw.remove_prefix(i + 1);
    }
    raw = raw.substr(0, raw.find('?'));
    if (!raw.starts_with("//")) return std::nullopt;
    std::string_view host = raw.substr(2);
    host = host.substr(0, host.find('/'));
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
            host = host.substr(0, colon);
    }
    return host;
}

bool local_ipv4(unsigned a, unsigned b) {
    return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && (b & 0xF0U) == 16) ||
           (a == 192 && b == 168);
}

// A serialised host of the URL parser: dotted IPv4, "[v6]" in its shortest form, or a lower-case name.
bool local_serialised_host(std::string_view host) {
    if (host.starts_with('[')) {
        // The eight pieces of "[a:b::c]": those before "::" from the front, those after it at the end.
        host = host.substr(1, host.size() - 2);
        const auto pieces = [](std::string_view text) {
            std::vector<unsigned> out;
            for (const auto part : std::views::split(text, ':')) {
                if (part.empty()) continue;
                out.emplace_back();
                std::from_chars(part.data(), part.data() + part.size(), out.back(), 16);
            }
            return out;
        };
        const auto gap = host.find("::");
        const std::vector<unsigned> head = pieces(host.substr(0, gap));
        const std::vector<unsigned> tail =
            gap == std::string_view::npos ? std::vector<unsigned>{} : pieces(host.substr(gap + 2));
        std::array<unsigned, 8> piece{};
        std::ranges::copy(head, piece.begin());
        std::ranges::copy(tail, piece.end() - static_cast<std::ptrdiff_t>(tail.size()));
        const bool zero_prefix =
            std::all_of(piece.begin(), piece.begin() + 5, [](unsigned p) { return p == 0; });
        if (zero_prefix && piece[5] == 0 && piece[6] == 0 && piece[7] <= 1) return true;  // "::", "::1"
        if (zero_prefix && piece[5] == 0xFFFF) return local_ipv4(piece[6] >> 8, piece[6] & 0xFFU);
        return (piece[0] & 0xFE00U) == 0xFC00U || (piece[0] & 0xFFC0U) == 0xFE80U;
    }
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    unsigned a = 0;
    unsigned b = 0;
    const auto dot = host.find('.');
    if (dot == std::string_view::npos || host.find_first_not_of("0123456789.") != std::string_view::npos) {
        return false;
    }
    const std::string dotted(host);
    std::from_chars(dotted.data(), dotted.data() + dot, a);
    std::from_chars(dotted.data() + dot + 1, dotted.data() + dotted.size(), b);
    return local_ipv4(a, b);
}

// Whether a probe of this URL would reach this machine or the networks around it. The host is read as the
// core reads it: Go's URL reader, then, as its HTTP client and the system's resolver would, IDNA for a name
// that is not ASCII and the numeric IPv4 forms ("127.1", "0x7f000001"). Loopback, private, link-local and
// unspecified addresses and "localhost" count, and so does a host that cannot be read that way.
bool probe_reaches_local(std::string_view url) {
    const auto found = go_url_hostname(url);
    if (!found) return false;
    std::string host(*found);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return true;  // Go dials an empty host on this machine
    if (found->starts_with('[') || host.contains(':')) {
        host = "[" + host.substr(0, host.find('%')) + "]";  // IPv6, its zone cut off
    }
    const auto serialised = url::parse_host(host);
    return !serialised || local_serialised_host(*serialised);
}

// The observatories probe through the outbounds (and the burst observatory's connectivity check goes out
// directly): a probe URL on this machine or its networks would let the provider send requests to them.
// Such a URL is dropped and the core probes its own default.
void drop_local_probes(json& config) {
    const auto drop = [](json& object, Names keys) {
        for (const std::string_view key : keys) {
            const json* url = member(object, key);
            if (url != nullptr && url->is_string() &&
                probe_reaches_local(url->get_ref<const std::string&>())) {
                object.erase(object.find(key));
            }
        }
    };
    static constexpr std::array<std::string_view, 2> kProbe = {"probeURL", "probeUrl"};
    static constexpr std::array<std::string_view, 2> kPing = {"destination", "connectivity"};
    for_each_object(member(config, "observatory"), [&](json& observatory) { drop(observatory, kProbe); });
    for_each_object(member(config, "burstObservatory"), [&](json& burst) {
        for_each_object(member(burst, "pingConfig"), [&](json& ping) { drop(ping, kPing); });
    });
}

}  // namespace

// The core reads its configuration with Go's encoding/json, which takes an object key for a field when the
// two are equal under Unicode simple case folding (bytes.EqualFold). For the ASCII names the core uses that
// means ASCII letters in either case, and the only two other letters whose fold orbit reaches ASCII: U+017F
// (long s) with s and S, and U+212A (Kelvin sign) with k and K. Every other byte must be equal (U+0130 and
// U+0131 fold with i only under the full, Turkic folding, which Go does not use).
bool core_key_matches(std::string_view key, std::string_view name) {
    std::size_t k = 0;
    for (const char c : name) {
        const char lower = text::ascii_lower(c);
        const std::string_view rest = key.substr(std::min(k, key.size()));
        if (lower == 's' && rest.starts_with("\xC5\xBF")) {
            k += 2;
        } else if (lower == 'k' && rest.starts_with("\xE2\x84\xAA")) {
            k += 3;
        } else if (!rest.empty() && text::ascii_lower(rest.front()) == lower) {
            ++k;
        } else {
            return false;
        }
    }
    return k == key.size();
}

Result<json> merge_provider_config(json provider, std::uint16_t socksPort, std::uint16_t httpPort,
                                   std::string_view listenAddr, std::uint16_t apiPort, const XrayOpts& opts) {
    if (!provider.is_object()) return std::unexpected("провайдерский конфиг не объект");
    json config = std::move(provider);
    drop_misspelt_keys(config);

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
    // The core also opens inbounds from the older single and list forms; neither belongs in a client's
    // configuration, nor does anything that lets the provider reach into this machine or its networks.
    for (const char* key : {"inbound", "inboundDetour"}) config.erase(key);
    drop_reverse(config);
    drop_local_probes(config);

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
