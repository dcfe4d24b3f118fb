/*
 * Turns JSON values into the engine's records and gives the first mismatch as a text. Records are
 * read through a table that pairs a member name with a reader; read_record walks an object or an
 * array against that table and fills a copy of the record's defaults. The options table hands its
 * nested routing and fragment values to the public deserializers, so a nested error text travels
 * up unchanged. Type mismatches take their wording from describe_json_value. parse_json_field
 * stands apart: it parses a stored text and reports nothing instead of an error.
 */
#include "config/records.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>

#include "text/json_text.hpp"
#include "text/result.hpp"

namespace qv::config {

using json = nlohmann::json;

namespace {

// Escapes a string the way the error texts show it: quotes, backslashes and control characters.
std::string quote_string(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The cast keeps bytes from 0x80 up positive; where char is signed they would otherwise
        // pass the `c < 0x20` test below and be escaped as control characters.
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                // `continue` here goes on to the next byte of the text, while the `break` under
                // default only leaves the switch and lets the byte reach the control character
                // tests below.
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // C1 control characters (U+0080..U+009F) are encoded as C2 80..C2 9F.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
            ++i;
        } else {
            // Other bytes, those of longer UTF-8 sequences included, are copied one by one and so
            // stay intact.
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Positional notation, never an exponent, with ".0" when there is no fraction: "10085.0", "0.00000025".
std::string format_float(double d) {
    // NaN and infinity have no digits, and the code below would take their letters for digits, so
    // they leave first.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string shortest = fmt::format("{}", d);  // shortest round trip, maybe with an exponent
    std::string sign;
    // The sign is set aside so that `point` counts digits alone; it comes back in the return
    // statement, also for negative zero.
    if (!shortest.empty() && shortest.front() == '-') {
        sign = "-";
        shortest.erase(0, 1);
    }
    int exponent = 0;
    if (const auto e = shortest.find_first_of("eE"); e != std::string::npos) {
        std::string_view text = std::string_view(shortest).substr(e + 1);  // "-7", "+20"
        // std::from_chars does not accept a leading plus sign; with it the exponent would stay 0
        // and 1e+20 would come out as 1.0.
        if (text.starts_with('+')) text.remove_prefix(1);
        std::from_chars(text.data(), text.data() + text.size(), exponent);
        shortest.resize(e);
    }
    std::string digits;
    int point = 0;  // digits before the decimal point
    if (const auto dot = shortest.find('.'); dot != std::string::npos) {
        // The mantissa is kept as bare digits plus the position of the point, so applying the
        // exponent is a single addition. For 2.5e-07 the digits are "25" and the point is 1, which
        // becomes -6 after the exponent.
        digits = shortest.substr(0, dot) + shortest.substr(dot + 1);
        point = static_cast<int>(dot);
    } else {
        digits = shortest;
        point = static_cast<int>(shortest.size());
    }
    point += exponent;
    std::string out;
    // Three cases follow from where the point falls. At -6 with digits "25", six zeros go in front
    // and give 0.00000025. At 21 with digits "1", twenty zeros and ".0" are added behind. At 2
    // with digits "125" the point lies inside and gives 12.5.
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
              digits.substr(static_cast<std::size_t>(point));
    }
    // Strip leading zeros that the digit string may carry ("0.5" keeps its single zero).
    while (out.size() > 1 && out[0] == '0' && out[1] != '.') out.erase(0, 1);
    return sign + out;
}

// Joins what was found with what was wanted: the number 5 where a text belongs gives "invalid
// type: integer `5`, expected a string".
std::string invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

using Error = std::optional<std::string>;

// An empty Error means success here and in the readers below; a filled one holds the message.
// `out` is written only after the type check, so a failed read leaves the old value in place.
Error read_text(const json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}

// null is a valid way to say "not set" and clears the member, even if it held a value before.
// Other types go through the strict reader, so a number is still an error.
Error read_opt_text(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::string s;
    if (auto e = read_text(v, s)) return e;
    out = std::move(s);
    return std::nullopt;
}

// Nothing is converted: 0, 1 and "true" are type errors, not booleans.
Error read_bool(const json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
}

Error read_opt_bool(const json& v, std::optional<bool>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    bool b = false;
    if (auto e = read_bool(v, b)) return e;
    out = b;
    return std::nullopt;
}

// The list is gathered in a local vector and replaces `out` only when every element is a string.
// One wrong element therefore fails the whole list, and the error names that element's type, not
// its position.
Error read_list(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const auto& el : v) {
        std::string s;
        if (auto e = read_text(el, s)) return e;
        list.push_back(std::move(s));
    }
    out = std::move(list);
    return std::nullopt;
}

// null and an empty array differ: null leaves no list at all, while [] gives a list that is
// present and empty.
Error read_opt_list(const json& v, std::optional<std::vector<std::string>>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::vector<std::string> list;
    if (auto e = read_list(v, list)) return e;
    out = std::move(list);
    return std::nullopt;
}

// The values must be strings, as in read_list. A JSON object holds each key once, so emplace never
// meets an existing entry.
Error read_map(const json& v, std::map<std::string, std::string>& out) {
    if (!v.is_object()) return invalid_type(v, "a map");
    std::map<std::string, std::string> m;
    for (const auto& [k, val] : v.items()) {
        std::string s;
        if (auto e = read_text(val, s)) return e;
        m.emplace(k, std::move(s));
    }
    out = std::move(m);
    return std::nullopt;
}

// null clears the member, while {} gives a map that is present and empty.
Error read_opt_map(const json& v, std::optional<std::map<std::string, std::string>>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::map<std::string, std::string> m;
    if (auto e = read_map(v, m)) return e;
    out = std::move(m);
    return std::nullopt;
}

// One row of a record's table. The row's place in the table is also its position in the array
// form, so moving or inserting a row changes which array element feeds which member.
template <class R>
struct Member {
    std::string_view name;
    std::function<Error(const json&, R&)> read;
};

// Reads a record from an object (members by key, unknown keys skipped) or an array (members by
// position). `seen` reports which members occurred so the caller can apply its missing-member rule;
// `short_array` is the caller's answer to an array with fewer elements than members.
template <class R, std::size_t N>
Result<R> read_record(const json& v, R start, const std::array<Member<R>, N>& members,
                      std::string_view struct_name,
                      const std::function<Error(const std::array<bool, N>&)>& check_missing,
                      const std::function<Error(std::size_t)>& short_array) {
    // Reading starts from the caller's defaults, and a member that does not occur in the value
    // keeps the one it has there.
    R rec = std::move(start);
    std::array<bool, N> seen{};
    if (v.is_object()) {
        // nlohmann's objects are std::maps: iteration is in ascending byte order of the keys.
        for (const auto& [key, val] : v.items()) {
            for (std::size_t i = 0; i < N; ++i) {
                if (members[i].name == key) {
                    if (auto e = members[i].read(val, rec)) return std::unexpected(std::move(*e));
                    seen[i] = true;
                    break;
                }
            }
        }
        // This runs after the present members were read, so a wrong type is reported ahead of a
        // missing member. It serves the object form only; arrays are judged by their length.
        if (auto e = check_missing(seen)) return std::unexpected(std::move(*e));
        return rec;
    }
    if (v.is_array()) {
        const std::size_t n = v.size();
        for (std::size_t i = 0; i < N && i < n; ++i) {
            // Elements are read before the length is judged, so a wrong element in an array that
            // is also too long or too short gives the type error.
            if (auto e = members[i].read(v[i], rec)) return std::unexpected(std::move(*e));
        }
        if (n < N) {
            if (auto e = short_array(n)) return std::unexpected(std::move(*e));
        }
        // Surplus elements are an error even though unknown object keys are skipped: a
        // sixteen-element array for a fourteen-member record fails with "invalid length 16".
        if (n > N) {
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", n));
        }
        return rec;
    }
    // Scalars and null end here. A reader that accepts null must test for it before calling
    // read_record.
    return std::unexpected(invalid_type(v, fmt::format("struct {}", struct_name)));
}

// The rule for records whose members may all be absent; such members keep their defaults.
template <std::size_t N>
Error nothing_missing(const std::array<bool, N>&) {
    return std::nullopt;
}

// The same rule for the array form: [false] read as routing settings sets globalProxy and leaves
// the other members at their defaults.
Error short_ok(std::size_t) {
    return std::nullopt;
}

// The table is a local static, built on the first call and shared afterwards. Members read with
// read_text, read_bool, read_list or read_map reject null, while the read_opt_text ones are
// cleared by it.
const std::array<Member<RoutingConfig>, 14>& routing_members() {
    using R = RoutingConfig;
    // The size must equal the number of rows. With fewer rows the rest would hold an empty
    // std::function, and calling one for an array element throws std::bad_function_call.
    static const std::array<Member<R>, 14> members{{
        {"globalProxy", [](const json& v, R& r) { return read_bool(v, r.globalProxy); }},
        {"domainStrategy", [](const json& v, R& r) { return read_text(v, r.domainStrategy); }},
        {"routeOrder", [](const json& v, R& r) { return read_text(v, r.routeOrder); }},
        {"directSites", [](const json& v, R& r) { return read_list(v, r.directSites); }},
        {"directIp", [](const json& v, R& r) { return read_list(v, r.directIp); }},
        {"proxySites", [](const json& v, R& r) { return read_list(v, r.proxySites); }},
        {"proxyIp", [](const json& v, R& r) { return read_list(v, r.proxyIp); }},
        {"blockSites", [](const json& v, R& r) { return read_list(v, r.blockSites); }},
        {"blockIp", [](const json& v, R& r) { return read_list(v, r.blockIp); }},
        {"geoipUrl", [](const json& v, R& r) { return read_opt_text(v, r.geoipUrl); }},
        {"geositeUrl", [](const json& v, R& r) { return read_opt_text(v, r.geositeUrl); }},
        {"remoteDns", [](const json& v, R& r) { return read_opt_text(v, r.remoteDns); }},
        {"domesticDns", [](const json& v, R& r) { return read_opt_text(v, r.domesticDns); }},
        {"dnsHosts", [](const json& v, R& r) { return read_map(v, r.dnsHosts); }},
    }};
    return members;
}

const std::array<Member<Fragment>, 3>& fragment_members() {
    using R = Fragment;
    // deserialize_fragment repeats these names in the same order for its missing-member text; both
    // lists have to change together.
    static const std::array<Member<R>, 3> members{{
        {"packets", [](const json& v, R& r) { return read_text(v, r.packets); }},
        {"length", [](const json& v, R& r) { return read_text(v, r.length); }},
        {"interval", [](const json& v, R& r) { return read_text(v, r.interval); }},
    }};
    return members;
}

// The nested records are read by the public deserializers, so they accept the object and the array
// form here too.
const std::array<Member<XrayOpts>, 7>& opts_members() {
    using R = XrayOpts;
    static const std::array<Member<R>, 7> members{{
        {"ipPref", [](const json& v, R& r) { return read_opt_text(v, r.ipPref); }},
        {"routing",
         [](const json& v, R& r) -> Error {
             // deserialize_routing_config treats null as a type error, so null has to be caught
             // here. The fragment reader below needs no such test, because deserialize_fragment
             // itself turns null into an empty optional.
             if (v.is_null()) {
                 r.routing.reset();
                 return std::nullopt;
             }
             auto rc = deserialize_routing_config(v);
             if (!rc) return std::move(rc.error());
             r.routing = std::move(*rc);
             return std::nullopt;
         }},
        {"fragment",
         [](const json& v, R& r) -> Error {
             auto f = deserialize_fragment(v);
             if (!f) return std::move(f.error());
             r.fragment = std::move(*f);
             return std::nullopt;
         }},
        {"mux", [](const json& v, R& r) { return read_opt_bool(v, r.mux); }},
        {"serverIp", [](const json& v, R& r) { return read_opt_text(v, r.serverIp); }},
        {"deadDns", [](const json& v, R& r) { return read_opt_list(v, r.deadDns); }},
        {"resolved", [](const json& v, R& r) { return read_opt_map(v, r.resolved); }},
    }};
    return members;
}

}  // namespace

// The parser stores 5 as unsigned and -5 as signed, so two cases share the wording "integer".
// Arrays and objects are named without their content, which keeps messages short however large the
// value is.
std::string describe_json_value(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", format_float(v.get<double>()));
        case json::value_t::string:
            return "string " + quote_string(v.get_ref<const std::string&>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        case json::value_t::binary:
            return "byte array";
        case json::value_t::discarded:
            break;
    }
    return "unit value";
}

// Transport, engine parameters and the stored JSON texts stay unset. The share link readers begin
// with this node and overwrite it only once the link has been decoded, so a failure can return it
// as it is.
Node unsupported_link_node(std::string id, std::string link) {
    Node n;
    n.id = std::move(id);
    n.rawLink = std::move(link);
    n.name = "Unsupported Link";
    n.type = "unknown";
    n.port = 0;
    return n;
}

// The values come from the member initialisers in RoutingConfig, which are the one place to change
// a default.
RoutingConfig routing_config_default() {
    return RoutingConfig{};
}

Result<RoutingConfig> deserialize_routing_config(const json& value) {
    return read_record<RoutingConfig, 14>(value, routing_config_default(), routing_members(), "RoutingConfig",
                                          nothing_missing<14>, short_ok);
}

// Unlike the other two records, a fragment must name all three members; only null stands for "no
// fragment". Empty strings pass.
Result<std::optional<Fragment>> deserialize_fragment(const json& value) {
    if (value.is_null()) return std::optional<Fragment>{};
    static constexpr std::array<std::string_view, 3> names{"packets", "length", "interval"};
    auto missing = [](const std::array<bool, 3>& seen) -> Error {
        // The names are tried in table order, not in the key order of the object, so {} reports
        // `packets` and an object with only "packets" reports `length`.
        for (std::size_t i = 0; i < 3; ++i) {
            if (!seen[i]) return fmt::format("missing field `{}`", names[i]);
        }
        return std::nullopt;
    };
    auto short_array = [](std::size_t n) -> Error {
        return fmt::format("invalid length {}, expected struct Fragment with 3 elements", n);
    };
    auto f =
        read_record<Fragment, 3>(value, Fragment{}, fragment_members(), "Fragment", missing, short_array);
    if (!f) return std::unexpected(std::move(f.error()));
    return std::optional<Fragment>{std::move(*f)};
}

// Every member is optional, so {} and [] both succeed and give options with nothing set.
Result<XrayOpts> deserialize_xray_opts(const json& value) {
    return read_record<XrayOpts, 7>(value, XrayOpts{}, opts_members(), "XrayOpts", nothing_missing<7>,
                                    short_ok);
}

std::optional<json> parse_json_field(const std::optional<std::string>& text) {
    // The JSON reader would skip a byte order mark; JSON text does not allow one.
    if (!text || text->starts_with("\xEF\xBB\xBF")) return std::nullopt;
    json v = text::parse_json_or_discarded(*text);
    if (v.is_discarded()) return std::nullopt;
    switch (v.type()) {
        case json::value_t::null:
            return std::nullopt;
        case json::value_t::boolean:
            if (!v.get<bool>()) return std::nullopt;
            break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            // The three number types are compared as double. An integer other than zero never
            // converts to 0.0, so only real zeros, -0.0 included, are dropped.
            if (v.get<double>() == 0.0) return std::nullopt;
            break;
        case json::value_t::string:
            if (v.get_ref<const std::string&>().empty()) return std::nullopt;
            break;
        // Arrays and objects come here and are returned even when they are empty.
        default:
            break;
    }
    return v;
}

}  // namespace qv::config
