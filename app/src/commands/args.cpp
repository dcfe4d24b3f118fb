/*
 * Turns one named value of a command's JSON payload into a typed C++ value, or into a rejection
 * text for the page. The read overloads ask lookup for a pointer into the payload, check the JSON
 * type where their kind demands one, and copy the value out. Failures of both steps are worded
 * through rejection, so they share one prefix. Nothing is coerced: the string "5" is no number and
 * 1 is no boolean. No state is kept between calls.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "config/records.hpp"
#include "text/result.hpp"

namespace qv::commands::args {
namespace {

using nlohmann::json;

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
Result<const json*> lookup(const json& payload, std::string_view command, std::string_view key,
                           bool optional) {
    // Tested before absence, so a bytes payload is refused for an optional key too instead of
    // passing as "not given".
    if (payload.is_binary()) {
        return std::unexpected(rejection(
            key, command,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                        command, key)));
    }
    // A payload that is no object, such as null or an array, simply has no keys: an optional key
    // is then absent and a required one missing.
    if (payload.is_object()) {
        const auto it = payload.find(key);
        // The pointer aims into payload, which must outlive it. A key that is present with a JSON
        // null is returned as found, so the caller decides what null means.
        if (it != payload.end()) return &*it;
    }
    if (optional) return nullptr;
    // The whole text for a missing host reads: invalid args `host` for command `tcp_ping`: command
    // tcp_ping missing required key host.
    return std::unexpected(
        rejection(key, command, fmt::format("command {} missing required key {}", command, key)));
}

// Accepts an integer that fits T. Any other JSON type is a type error, while a negative or too
// large integer is a range error.
template <class T>
Result<T> read_unsigned(const json& v, std::string_view command, std::string_view key,
                        std::string_view expected) {
    std::uint64_t n = 0;
    // The library tags integers in two ways: parsing gives non-negative ones the unsigned tag, but
    // a value built from a signed C++ integer keeps the signed tag even when it is 5. Floating
    // point has its own tag, so 1.0 is a type error.
    if (v.type() == json::value_t::number_unsigned) {
        n = v.get<std::uint64_t>();
    } else if (v.type() == json::value_t::number_integer) {
        const auto i = v.get<std::int64_t>();
        // Must come before the cast: -1 would wrap to 18446744073709551615, which the limit check
        // for a 64-bit T lets through.
        if (i < 0) return std::unexpected(range_error(key, command, v, expected));
        n = static_cast<std::uint64_t>(i);
    } else {
        return std::unexpected(type_error(key, command, v, expected));
    }
    // Keeps the narrowing cast from wrapping: as u16, 65535 passes, but 65536 would become 0.
    if (n > std::numeric_limits<T>::max()) return std::unexpected(range_error(key, command, v, expected));
    return static_cast<T>(n);
}

}  // namespace

std::string describe_value(const json& value) {
    return config::describe_json_value(value);
}

Result<std::string> read(const json& payload, std::string_view command, Key<Text> key) {
    auto v = lookup(payload, command, key.name, false);
    if (!v) return std::unexpected(std::move(v.error()));
    // The expected text comes from the key, since borrowed_text and text share this overload. A
    // null value ends here as a type error, not as a missing key.
    if (!(*v)->is_string()) return std::unexpected(type_error(key.name, command, **v, key.kind.expected));
    return (*v)->get<std::string>();
}

Result<std::optional<std::string>> read(const json& payload, std::string_view command, Key<OptText> key) {
    auto v = lookup(payload, command, key.name, true);
    if (!v) return std::unexpected(std::move(v.error()));
    // The pointer is tested first because an absent key has no value to ask. Absence and an
    // explicit null give the same result.
    if (*v == nullptr || (*v)->is_null()) return std::nullopt;
    if (!(*v)->is_string()) return std::unexpected(type_error(key.name, command, **v, "a string"));
    return (*v)->get<std::string>();
}

Result<bool> read(const json& payload, std::string_view command, Key<Bool> key) {
    auto v = lookup(payload, command, key.name, false);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!(*v)->is_boolean()) return std::unexpected(type_error(key.name, command, **v, "a boolean"));
    return (*v)->get<bool>();
}

Result<std::optional<bool>> read(const json& payload, std::string_view command, Key<OptBool> key) {
    auto v = lookup(payload, command, key.name, true);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v == nullptr || (*v)->is_null()) return std::nullopt;
    if (!(*v)->is_boolean()) return std::unexpected(type_error(key.name, command, **v, "a boolean"));
    return (*v)->get<bool>();
}

Result<std::uint16_t> read(const json& payload, std::string_view command, Key<U16> key) {
    auto v = lookup(payload, command, key.name, false);
    if (!v) return std::unexpected(std::move(v.error()));
    return read_unsigned<std::uint16_t>(**v, command, key.name, "u16");
}

Result<std::uint32_t> read(const json& payload, std::string_view command, Key<U32> key) {
    auto v = lookup(payload, command, key.name, false);
    if (!v) return std::unexpected(std::move(v.error()));
    return read_unsigned<std::uint32_t>(**v, command, key.name, "u32");
}

Result<std::optional<std::uint64_t>> read(const json& payload, std::string_view command, Key<OptU64> key) {
    auto v = lookup(payload, command, key.name, true);
    if (!v) return std::unexpected(std::move(v.error()));
    // Absent and null both mean no value; a given 0 stays a present 0.
    if (*v == nullptr || (*v)->is_null()) return std::nullopt;
    auto n = read_unsigned<std::uint64_t>(**v, command, key.name, "u64");
    if (!n) return std::unexpected(std::move(n.error()));
    return *n;
}

// Takes a value of whatever JSON type, null included, so only a bytes payload or a missing key
// fails. The result is a copy and does not depend on the payload's lifetime.
Result<json> read(const json& payload, std::string_view command, Key<Any> key) {
    auto v = lookup(payload, command, key.name, false);
    if (!v) return std::unexpected(std::move(v.error()));
    return **v;
}

}  // namespace qv::commands::args
