// Reading a command's named arguments from the page's JSON object, with the page-visible rejection texts.
//
// A key is read by its kind; a failure gives the whole rejection text
//   invalid args `<key>` for command `<command>`: <detail>
// A JSON binary value as the payload stands for a raw byte payload (the page never sends one).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "text/result.hpp"

namespace qv::commands::args {

// The argument kinds. `type` is what the body receives.
struct Text {
    using type = std::string;
    std::string_view expected = "a string";
};
struct OptText {
    using type = std::optional<std::string>;
};
struct Bool {
    using type = bool;
};
struct OptBool {
    using type = std::optional<bool>;
};
struct U16 {
    using type = std::uint16_t;
};
struct U32 {
    using type = std::uint32_t;
};
struct OptU64 {
    using type = std::optional<std::uint64_t>;
};
struct Any {
    using type = nlohmann::json;
};

// One key of a command and its kind.
template <class K>
struct Key {
    std::string_view name;
    K kind{};
};

inline Key<Text> text(std::string_view name) {
    return {name, {}};
}
// A text whose type error names "a borrowed string" as the expected kind.
inline Key<Text> borrowed_text(std::string_view name) {
    return {name, Text{"a borrowed string"}};
}
inline Key<OptText> opt_text(std::string_view name) {
    return {name, {}};
}
inline Key<Bool> boolean(std::string_view name) {
    return {name, {}};
}
inline Key<OptBool> opt_boolean(std::string_view name) {
    return {name, {}};
}
inline Key<U16> u16(std::string_view name) {
    return {name, {}};
}
inline Key<U32> u32(std::string_view name) {
    return {name, {}};
}
inline Key<OptU64> opt_u64(std::string_view name) {
    return {name, {}};
}
inline Key<Any> any(std::string_view name) {
    return {name, {}};
}

// How the JSON reader describes a value in its type and range errors: integer `5`, floating point `1.0`,
// boolean `true`, string "x", null, sequence, map.
std::string describe_value(const nlohmann::json& value);

// Reads one key of `command` from `payload`; the error is the full rejection text.
Result<std::string> read(const nlohmann::json& payload, std::string_view command, Key<Text> key);
Result<std::optional<std::string>> read(const nlohmann::json& payload, std::string_view command,
                                        Key<OptText> key);
Result<bool> read(const nlohmann::json& payload, std::string_view command, Key<Bool> key);
Result<std::optional<bool>> read(const nlohmann::json& payload, std::string_view command, Key<OptBool> key);
Result<std::uint16_t> read(const nlohmann::json& payload, std::string_view command, Key<U16> key);
Result<std::uint32_t> read(const nlohmann::json& payload, std::string_view command, Key<U32> key);
Result<std::optional<std::uint64_t>> read(const nlohmann::json& payload, std::string_view command,
                                          Key<OptU64> key);
Result<nlohmann::json> read(const nlohmann::json& payload, std::string_view command, Key<Any> key);

}  // namespace qv::commands::args
