/*
 * Builds a complete Xray configuration as JSON. A node that carries a provider's whole
 * configuration takes a path of its own: the text is parsed, checked for a non-empty outbounds
 * array and handed to merge_provider_config. Any other node starts from build_proxy_outbound, and
 * a VLESS or Trojan node without a ready outbound is then refined from its share link. Around that
 * outbound come the helper outbounds, the local inbounds, routing and DNS, where the provider's
 * own pieces win over those built from the options. Tags tie these sections together, so a tag
 * must change everywhere at once.
 */
#include "config/assemble.hpp"

#include <fmt/format.h>

#include "config/outbound.hpp"
#include "config/provider_merge.hpp"
#include "config/routing.hpp"
#include "config/share_link.hpp"
#include "text/json_text.hpp"
#include "text/result.hpp"
#include "text/text.hpp"
#include "text/url.hpp"

namespace qv::config {

using nlohmann::json;

namespace {

// null, false, zero and "" carry no setting.
bool is_empty_value(const json& v) {
    // Arrays and objects fall through to false even when empty, so an empty "balancers" array is
    // still copied while 0 or "" is dropped.
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0.0;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    return false;
}

// Null means the parameter is absent, while a pointer to an empty string means it was given
// without a value; callers rely on the difference. The pointer borrows from the map and lives no
// longer than it.
const std::string* given(const QueryMap& query, const std::string& name) {
    const auto it = query.find(name);
    return it == query.end() ? nullptr : &it->second;
}

// obj[key][0] when both exist with the expected kinds, else null.
json* first_element(json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_array() || it->empty()) return nullptr;
    return &it->front();
}

// Pieces are neither trimmed nor dropped when empty: "h2,http/1.1" gives two, "h2," gives "h2" and
// "", and an empty text gives one empty piece.
std::vector<std::string> split_commas(const std::string& s) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = s.find(',', start);
        pieces.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return pieces;
        start = comma + 1;
    }
}

// Completes a VLESS or Trojan outbound from its share link: decoded credentials, TLS extras, REALITY
// verification, transport details and packet encoding.
Result<void> refine_from_link(json& outbound, const Node& node) {
    auto url = share_link_url(node.rawLink);
    if (!url) return std::unexpected(std::move(url.error()));
    const QueryMap query = link_query_map(*url);
    // Percent-decoded bytes need not be UTF-8, and nlohmann::json by default throws when dumping a
    // string that is not, hence the conversion before the value enters the document.
    const std::string user = qv::text::utf8_lossy(qv::url::percent_decode_bytes(url->username));

    // The builder always writes "settings" with its server list; anything else is left as it is.
    const auto settings_it = outbound.find("settings");
    // Points into the outbound and is used again at the end for packetEncoding. Adding members to
    // objects inside it does not move it, but replacing "settings" would leave it dangling.
    json* settings = settings_it != outbound.end() && settings_it->is_object() ? &*settings_it : nullptr;
    if (settings && node.type == "vless") {
        if (json* server = first_element(*settings, "vnext")) {
            if (json* u = first_element(*server, "users"); u && u->is_object()) {
                (*u)["id"] = user;
                (*u)["encryption"] = query_param_or(query, "encryption", "none");
                // An empty or absent flow leaves whatever the builder wrote, whereas id and
                // encryption are overwritten, the latter with "none" by default.
                if (const std::string* flow = given(query, "flow"); flow && !flow->empty())
                    (*u)["flow"] = *flow;
            }
        }
    } else if (json* server = settings ? first_element(*settings, "servers") : nullptr;
               server && server->is_object()) {
        (*server)["password"] = user;
    }

    // Without transport settings the refinement fails as a whole; the credentials already written
    // do not matter, since the caller drops the outbound on an error.
    const auto stream_it = outbound.find("streamSettings");
    if (stream_it == outbound.end() || !stream_it->is_object())
        return std::unexpected("Нет transport settings");
    json& stream = *stream_it;

    const auto net_it = stream.find("network");
    const std::string network =
        net_it != stream.end() && net_it->is_string() ? net_it->get<std::string>() : "tcp";

    if (const auto sec = stream.find("security"); sec != stream.end() && *sec == "tls") {
        if (!stream.contains("tlsSettings")) stream["tlsSettings"] = json::object();
        json& tls = stream["tlsSettings"];
        if (!tls.is_object()) return std::unexpected("Некорректный TLS");
        if (const std::string* alpn = given(query, "alpn")) tls["alpn"] = split_commas(*alpn);
        const std::string* allow = given(query, "allowInsecure");
        // An explicit allowInsecure is offered first, and insecure_param_fallback decides with the
        // other parameters. If it yields nothing, the key stays untouched; otherwise "1" or "TRUE"
        // writes true and "0" or "yes" writes false.
        if (const auto insecure =
                insecure_param_fallback(allow ? std::optional<std::string>(*allow) : std::nullopt, query)) {
            tls["allowInsecure"] = (insecure->size() == 4 && is_true_ci(*insecure)) || *insecure == "1";
        }
        if (const std::string* ech = given(query, "ech")) tls["echConfigList"] = *ech;
    }

    // Depends on the realitySettings object being there, not on the value of "security".
    if (const auto reality = stream.find("realitySettings");
        reality != stream.end() && reality->is_object()) {
        if (const std::string* pqv = given(query, "pqv")) (*reality)["mldsa65Verify"] = *pqv;
    }

    if (network == "grpc") {
        if (!stream.contains("grpcSettings")) stream["grpcSettings"] = json::object();
        json& grpc = stream["grpcSettings"];
        if (grpc.is_object()) {
            if (const std::string* authority = given(query, "authority")) grpc["authority"] = *authority;
            // "multi" gives true and another mode, such as "gun", gives false; without the
            // parameter the existing value stays.
            if (const std::string* mode = given(query, "mode")) grpc["multiMode"] = *mode == "multi";
        }
    } else if (network == "xhttp" || network == "splithttp") {
        // Replaces existing xhttpSettings instead of merging into them. The older network name
        // splithttp is written under the same key.
        json xhttp{{"host", query_param_or(query, "host", "")},
                   {"path", query_param_or(query, "path", "/")},
                   {"mode", query_param_or(query, "mode", "auto")}};
        if (const std::string* extra = given(query, "extra"); extra && !extra->empty()) {
            // The reader would skip a leading byte order mark; here only white space may surround the value.
            json parsed = extra->starts_with("\xEF\xBB\xBF") ? json() : text::parse_json_or_discarded(*extra);
            // The null from the byte order mark case ends here, as does valid JSON of another kind
            // such as [1] or 5.
            if (!parsed.is_object()) return std::unexpected("XHTTP extra должен быть JSON-объектом");
            xhttp["extra"] = std::move(parsed);
        }
        stream["xhttpSettings"] = std::move(xhttp);
    } else if (network == "httpupgrade") {
        stream["httpupgradeSettings"] =
            json{{"host", query_param_or(query, "host", "")}, {"path", query_param_or(query, "path", "/")}};
    }

    if (const std::string* encoding = given(query, "packetEncoding"); encoding && settings) {
        (*settings)["packetEncoding"] = *encoding;
    }
    return {};
}

// Sniffing reads the host name from the HTTP request or TLS handshake, so domain rules can match
// connections that were opened by IP address.
json sniffing() {
    return json{{"enabled", true}, {"destOverride", json::array({"http", "tls"})}};
}

// The first "api" names the inbound, the second the tag of the config's "api" section; both are
// written only when apiPort is not 0.
json api_rule() {
    return json{{"type", "field"}, {"inboundTag", json::array({"api"})}, {"outboundTag", "api"}};
}

// Routing from the provider's own rules, behind the private-network rule.
json provider_routing(const json& provider) {
    json rules = json::array();
    // Xray stops at the first matching rule, so private addresses go direct before a provider rule
    // can send them elsewhere.
    rules.push_back(json{{"type", "field"}, {"outboundTag", "direct"}, {"ip", private_networks()}});
    json routing = json::object();
    std::string strategy = "IPIfNonMatch";
    if (provider.is_object()) {
        if (const auto it = provider.find("rules"); it != provider.end() && it->is_array()) {
            for (const json& rule : *it) {
                if (!rule.is_object()) {
                    rules.push_back(json{{"type", "field"}});
                    continue;
                }
                json copy = rule;
                if (!copy.contains("type")) copy["type"] = "field";
                rules.push_back(std::move(copy));
            }
        }
        if (const auto it = provider.find("domainStrategy");
            it != provider.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            strategy = it->get<std::string>();
        }
        // Besides rules and domainStrategy, only these two members are taken over; others in the
        // provider's routing are left out.
        for (const char* key : {"domainMatcher", "balancers"}) {
            if (const auto it = provider.find(key); it != provider.end() && !is_empty_value(*it))
                routing[key] = *it;
        }
    }
    routing["domainStrategy"] = std::move(strategy);
    routing["rules"] = std::move(rules);
    return routing;
}

Result<json> from_provider_config(const std::string& text, std::uint16_t socksPort, std::uint16_t httpPort,
                                  std::string_view listenAddr, std::uint16_t apiPort, const XrayOpts& opts) {
    // nlohmann::json skips a leading byte order mark, so it has to be refused before parsing; the
    // message imitates a parse error.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(
            std::string("Повреждён полный конфиг провайдера: parse error at line 1, column 1: unexpected "
                        "byte order mark"));
    }
    json parsed;
    try {
        parsed = qv::text::parse_json(text);
    } catch (const json::exception& e) {
        // Drop the library's "[json.exception.parse_error.N] " prefix; the rest says where reading stopped.
        std::string_view what = e.what();
        if (const auto close = what.find("] ");
            what.starts_with("[json.exception.") && close != std::string_view::npos) {
            what.remove_prefix(close + 2);
        }
        return std::unexpected(fmt::format("Повреждён полный конфиг провайдера: {}", what));
    }
    const auto outbounds = parsed.is_object() ? parsed.find("outbounds") : parsed.end();
    if (!parsed.is_object() || outbounds == parsed.end() || !outbounds->is_array() || outbounds->empty()) {
        return std::unexpected("В полном конфиге провайдера отсутствуют outbounds");
    }
    return merge_provider_config(std::move(parsed), socksPort, httpPort, listenAddr, apiPort, opts);
}

}  // namespace

bool is_true_ci(std::string_view s) {
    constexpr std::string_view word = "true";
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (text::ascii_lower(s[i]) != word[i]) return false;
    }
    return true;
}

Result<json> assemble_xray_config(const Node& node, std::uint16_t socksPort, std::uint16_t httpPort,
                                  std::string_view listenAddr, std::uint16_t apiPort, const XrayOpts& opts) {
    // Returns early, so mux, fragment and the inbounds below are not applied here; the options go
    // to the merge instead.
    if (node.providerConfig) {
        return from_provider_config(*node.providerConfig, socksPort, httpPort, listenAddr, apiPort, opts);
    }

    auto built = build_proxy_outbound(node);
    if (!built) return std::unexpected(std::move(built.error()));
    json proxy = std::move(*built);

    // A ready outbound is taken as it is, without reading the share link.
    if (!node.outbound && (node.type == "vless" || node.type == "trojan")) {
        if (auto refined = refine_from_link(proxy, node); !refined)
            return std::unexpected(std::move(refined.error()));
    }

    // Overwrites a tag that a ready outbound may bring along.
    proxy["tag"] = "proxy";
    if (opts.mux == true) proxy["mux"] = json{{"enabled", true}, {"concurrency", 8}};

    if (opts.fragment) {
        if (!proxy.contains("streamSettings")) proxy["streamSettings"] = json::object();
        json& stream = proxy["streamSettings"];
        if (stream.is_object()) {
            const auto old = stream.find("sockopt");
            // Starts from a copy so that other socket options survive. dialerProxy makes Xray dial
            // through the outbound with that tag, which is added below under the same condition;
            // without it the name would lead nowhere.
            json sockopt = old != stream.end() && old->is_object() ? *old : json::object();
            sockopt["dialerProxy"] = "fragment";
            stream["sockopt"] = std::move(sockopt);
        }
    }

    const std::string_view direct_strategy = opts.ipPref == "ipv4"   ? "UseIPv4"
                                             : opts.ipPref == "ipv6" ? "UseIPv6"
                                                                     : "AsIs";
    json outbounds = json::array();
    // The proxy must be pushed first, because Xray sends traffic that matches no rule to the first
    // outbound.
    outbounds.push_back(std::move(proxy));
    outbounds.push_back(json{
        {"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", direct_strategy}}}});
    outbounds.push_back(json{{"tag", "block"}, {"protocol", "blackhole"}});
    if (opts.fragment) {
        const auto or_default = [](const std::string& v, std::string_view d) {
            return v.empty() ? std::string(d) : v;
        };
        // Defaults apply field by field: packets "tlshello" with an empty length and interval
        // gives "tlshello", "50-100" and "10-20".
        outbounds.push_back(json{{"tag", "fragment"},
                                 {"protocol", "freedom"},
                                 {"settings",
                                  {{"fragment",
                                    {{"packets", or_default(opts.fragment->packets, "1-3")},
                                     {"length", or_default(opts.fragment->length, "50-100")},
                                     {"interval", or_default(opts.fragment->interval, "10-20")}}}}}});
    }

    json inbounds = json::array();
    inbounds.push_back(json{{"tag", "socks-in"},
                            {"protocol", "socks"},
                            {"port", socksPort},
                            {"listen", listenAddr},
                            {"settings", {{"auth", "noauth"}, {"udp", true}}},
                            {"sniffing", sniffing()}});
    inbounds.push_back(json{{"tag", "http-in"},
                            {"protocol", "http"},
                            {"port", httpPort},
                            {"listen", listenAddr},
                            {"settings", json::object()},
                            {"sniffing", sniffing()}});
    // The API inbound listens on loopback whatever listenAddr says, so opening the proxy ports to
    // a network does not open this one.
    if (apiPort != 0) {
        inbounds.push_back(json{{"tag", "api"},
                                {"protocol", "dokodemo-door"},
                                {"port", apiPort},
                                {"listen", "127.0.0.1"},
                                {"settings", {{"address", "127.0.0.1"}}}});
    }

    const std::optional<json> dns = parse_json_field(node.providerDns);
    const std::optional<json> observatory = parse_json_field(node.providerObservatory);
    const std::optional<json> routing_given = parse_json_field(node.providerRouting);

    // The provider's routing replaces the routing built from the options; the two are not mixed.
    json routing = routing_given ? provider_routing(*routing_given) : build_routing_section(opts);
    if (apiPort != 0) {
        json& rules = routing["rules"];
        // Goes in front even of the private-network rule, so that no earlier match can divert API
        // calls from the API.
        if (rules.is_array()) rules.insert(rules.begin(), api_rule());
    }

    json config = json::object();
    config["log"] = json{{"loglevel", "warning"}};
    config["inbounds"] = std::move(inbounds);
    config["outbounds"] = std::move(outbounds);
    if (dns) {
        config["dns"] = *dns;
    } else if (auto built_dns = build_dns_section(opts)) {
        config["dns"] = std::move(*built_dns);
    }
    // The stored value is a wrapper whose members become top-level sections; other members are
    // ignored.
    if (observatory && observatory->is_object()) {
        for (const char* key : {"burstObservatory", "observatory"}) {
            if (const auto it = observatory->find(key); it != observatory->end() && !is_empty_value(*it)) {
                config[key] = *it;
            }
        }
    }
    config["routing"] = std::move(routing);
    if (apiPort != 0) {
        // The empty "stats" object switches counting on, "policy" selects the inbound and outbound
        // counters, and "api" lets StatsService read them. They work only together with the
        // inbound and rule added above under the same condition.
        config["stats"] = json::object();
        config["api"] = json{{"tag", "api"}, {"services", json::array({"StatsService"})}};
        config["policy"] = json{{"system",
                                 {{"statsInboundUplink", true},
                                  {"statsInboundDownlink", true},
                                  {"statsOutboundUplink", true},
                                  {"statsOutboundDownlink", true}}}};
    }
    return config;
}

}  // namespace qv::config
