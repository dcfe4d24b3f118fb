/*
 * Pulls single arguments out of a JSON payload, converting each to a C++ type or returning a text
 * that names the key, the command and the fault. A `read` overload, picked by the tag type in its
 * key, first goes through `lookup` for presence and then checks the JSON type itself or through
 * `read_unsigned`. Type and range failures quote the offending value through `describe_value`, so
 * its wording becomes part of the answer. Nothing is kept between calls, and failures travel as
 * `std::unexpected` text.
 */
#include "lib/args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace qv::lib::args {
namespace {

using nlohmann::json;

// A double in positional notation with the shortest digits that read back to it, and always a decimal
// point for finite values ("10085.0", "0.00001", "1000000000000000000000.0").
std::string float_text(double d) {
    // NaN and the infinities have no digits to shift, so they leave before the parsing below. The
    // sign of a NaN is dropped.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string shortest = fmt::format("{}", d);  // shortest round trip, maybe with an exponent
    std::string sign;
    // The sign is set aside so that the digit and point arithmetic sees digits only; it is put
    // back at the end, which also keeps negative zero as "-0.0".
    if (!shortest.empty() && shortest.front() == '-') {
        sign = "-";
        shortest.erase(0, 1);
    }
    int exponent = 0;
    if (const auto e = shortest.find_first_of("eE"); e != std::string::npos) {
        // `atoi` copes with the exponent's sign and zero padding: "+21" gives 21 and "-05" gives
        // -5.
        exponent = std::atoi(shortest.c_str() + e + 1);
        shortest.resize(e);
    }
    // The number is now held as a bare digit string and the place of its point. "1.5e-07" gives
    // digits "15" and point 1, which the exponent moves to -6.
    std::string digits;
    int point = 0;  // digits before the decimal point
    if (const auto dot = shortest.find('.'); dot != std::string::npos) {
        digits = shortest.substr(0, dot) + shortest.substr(dot + 1);
        point = static_cast<int>(dot);
    } else {
        digits = shortest;
        point = static_cast<int>(shortest.size());
    }
    point += exponent;
    std::string out;
    // Three cases by where the point falls. Left of the digits, zeros are put in front: "15" with
    // point -6 becomes "0.00000015". At or past their end, zeros fill the gap: "1" with point 22
    // gets 21 zeros and ".0". Otherwise the point splits the digits: "25" with point 1 becomes
    // "2.5".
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

// A string in double quotes with the escapes of a debug print: \" \\ \n \r \t \0 and \u{..} for other
// control characters.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        // Plain `char` may be signed, and then a UTF-8 byte of 0x80 or above would be negative and
        // pass the `< 0x20` test. Through the unsigned copy such bytes reach the output unchanged.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string rejection(std::string_view key, std::string_view command, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string type_error(std::string_view key, std::string_view command, const json& value,
                       std::string_view expected) {
    return rejection(key, command,
                     fmt::format("invalid type: {}, expected {}", describe_value(value), expected));
}

std::string range_error(std::string_view key, std::string_view command, const json& value,
                        std::string_view expected) {
    return rejection(key, command,
                     fmt::format("invalid value: {}, expected {}", describe_value(value), expected));
}

// Steps shared by every kind: bytes payload, lookup, absence. Returns the value, null for an absent
// optional, or the rejection.
std::expected<const json*, std::string> lookup(const json& payload, std::string_view command,
                                               std::string_view key, bool optional) {
    // Tested before `optional` is looked at, so a bytes payload is rejected even for a key that
    // may be absent.
    if (payload.is_binary()) {
        return std::unexpected(rejection(
            key, command,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                        command, key)));
    }
    // A payload that is neither bytes nor an object, such as an array or null, counts as one
    // without the key. The pointer returned refers into `payload` and must not outlive it.
    if (payload.is_object()) {
        const auto it = payload.find(key);
        if (it != payload.end()) return &*it;
    }
    // Success with a null pointer: callers that pass `optional` as true must test for it before
    // dereferencing, while the others cannot receive it.
    if (optional) return nullptr;
    return std::unexpected(
        rejection(key, command, fmt::format("command {} missing required key {}", command, key)));
}

// Widens to 64 bits first and narrows last, so one range test serves every `T`. For u16, 70000 is
// an "invalid value", while 80.0 is an "invalid type" because floating-point numbers are not
// converted, even whole ones.
template <class T>
std::expected<T, std::string> read_unsigned(const json& v, std::string_view command, std::string_view key,
                                            std::string_view expected) {
    std::uint64_t n = 0;
    if (v.type() == json::value_t::number_unsigned) {
        n = v.get<std::uint64_t>();
    } else if (v.type() == json::value_t::number_integer) {
        const auto i = v.get<std::int64_t>();
        // The sign must be tested before the cast: -1 would turn into the largest 64-bit value,
        // which the limit below lets through when `T` is 64 bits wide.
        if (i < 0) return std::unexpected(range_error(key, command, v, expected));
        n = static_cast<std::uint64_t>(i);
    } else {
        return std::unexpected(type_error(key, command, v, expected));
    }
    if (n > std::numeric_limits<T>::max()) return std::unexpected(range_error(key, command, v, expected));
    return static_cast<T>(n);
}

}  // namespace

// Scalars are quoted with their value, but arrays, objects and bytes are named by shape only,
// which keeps messages short whatever the payload holds.
std::string describe_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case json::value_t::string:
            return "string " + debug_quoted(value.get_ref<const std::string&>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        case json::value_t::binary:
            return "byte array";
        // Leaves the switch for the return at the end. With no `default`, the compiler can warn
        // when a value type is not handled.
        case json::value_t::discarded:
            break;
    }
    return "unit value";
}

// The expected wording comes from the key itself here, not from a fixed text as in the other
// overloads. A JSON null is present as far as `lookup` is concerned, so it fails as a type error.
std::expected<std::string, std::string> read(const json& payload, std::string_view command, Key<Text> key) {
    auto v = lookup(payload, command, key.name, false);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!(*v)->is_string()) return std::unexpected(type_error(key.name, command, **v, key.kind.expected));
    return (*v)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read(const json& payload, std::string_view command,
                                                            Key<OptText> key) {
    auto v = lookup(payload, command, key.name, true);
    if (!v) return std::unexpected(std::move(v.error()));
    // Absent and null both give an empty optional. The pointer has to be tested first, since
    // `is_null` dereferences it.
    if (*v == nullptr || (*v)->is_null()) return std::nullopt;
    if (!(*v)->is_string()) return std::unexpected(type_error(key.name, command, **v, "a string"));
    return (*v)->get<std::string>();
}

std::expected<bool, std::string> read(const json& payload, std::string_view command, Key<Bool> key) {
    auto v = lookup(payload, command, key.name, false);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!(*v)->is_boolean()) return std::unexpected(type_error(key.name, command, **v, "a boolean"));
    return (*v)->get<bool>();
}

std::expected<std::optional<bool>, std::string> read(const json& payload, std::string_view command,
                                                     Key<OptBool> key) {
    auto v = lookup(payload, command, key.name, true);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v == nullptr || (*v)->is_null()) return std::nullopt;
    // No coercion: 0, 1 and "true" are type errors, and only a missing key or null gives the empty
    // optional.
    if (!(*v)->is_boolean()) return std::unexpected(type_error(key.name, command, **v, "a boolean"));
    return (*v)->get<bool>();
}

std::expected<std::uint16_t, std::string> read(const json& payload, std::string_view command, Key<U16> key) {
    auto v = lookup(payload, command, key.name, false);
    if (!v) return std::unexpected(std::move(v.error()));
    return read_unsigned<std::uint16_t>(**v, command, key.name, "u16");
}

std::expected<std::uint32_t, std::string> read(const json& payload, std::string_view command, Key<U32> key) {
    auto v = lookup(payload, command, key.name, false);
    if (!v) return std::unexpected(std::move(v.error()));
    return read_unsigned<std::uint32_t>(**v, command, key.name, "u32");
}

std::expected<std::optional<std::uint64_t>, std::string> read(const json& payload, std::string_view command,
                                                              Key<OptU64> key) {
    auto v = lookup(payload, command, key.name, true);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v == nullptr || (*v)->is_null()) return std::nullopt;
    // Null has been dealt with by now, as `read_unsigned` would reject it as a wrong type. The
    // number is then wrapped again because the two result types differ.
    auto n = read_unsigned<std::uint64_t>(**v, command, key.name, "u64");
    if (!n) return std::unexpected(std::move(n.error()));
    return *n;
}

// Takes any JSON type, null included, but the key must be there. The value is returned as a copy,
// so it does not depend on the payload's lifetime.
std::expected<json, std::string> read(const json& payload, std::string_view command, Key<Any> key) {
    auto v = lookup(payload, command, key.name, false);
    if (!v) return std::unexpected(std::move(v.error()));
    return **v;
}

}  // namespace qv::lib::args
