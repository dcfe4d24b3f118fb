// Reading JSON text with a bound on nesting. Everything that takes JSON text from outside reads it here:
// a value nested too deep is refused while it is read, so nothing that walks a value recursively (copying,
// comparing, writing it out, the engine's builders) ever meets one deeper than the bound.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv::text {

// An array or object that opens this level of nesting is refused: JSON text may nest 127 levels deep.
inline constexpr std::size_t kJsonNestingLimit = 128;

// Where reading stopped: line (from 1) and column (bytes, from 1).
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 0;
};

// Reads JSON text as nlohmann::json::parse(text) does, with the same syntax errors thrown as the same
// nlohmann::json::parse_error, and refuses the bracket that goes too deep with a parse_error whose text is
//   [json.exception.parse_error.101] parse error at line L, column C: recursion limit exceeded
nlohmann::json parse_json(std::string_view text);

// The same without exceptions: a discarded value on any failure, as parse(text, nullptr, false) gives.
nlohmann::json parse_json_or_discarded(std::string_view text);

// A failure of read_json: the reader's text, and for a refusal of nesting where it happened.
struct JsonTextError {
    std::string what;
    std::optional<TextPosition> too_deep;
};
std::expected<nlohmann::json, JsonTextError> read_json(std::string_view text);

// The refusal as the command arguments' reader words its errors:
//   recursion limit exceeded at line L column C
std::string recursion_limit_text(TextPosition at);

// The top level of JSON text without any nested array or object (those members and elements are left out
// and nothing below them is built): enough to read a request's id from text nested too deep to read.
// Discarded when the text is not JSON.
nlohmann::json read_json_top_level(std::string_view text);

}  // namespace qv::text
