// Base64 reading: strict standard-alphabet decoding, and the lenient form share links and subscriptions use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/result.hpp"

namespace qv::text {

// Strict RFC 4648 standard-alphabet decoding with canonical padding. The result holds raw bytes.
Result<std::string> base64_decode_strict(std::string_view text);

// The text with URL-safe symbols mapped to the standard ones and missing padding added.
std::string lenient_base64_input(std::string_view text);

// URL-safe symbols mapped to the standard ones and missing padding added, then decoded strictly.
// The result holds raw bytes; nothing on any violation.
std::optional<std::string> base64_decode_lenient(std::string_view text);

// Base64-decoded text when the input decodes, else the input unchanged.
std::string base64_decode_text(std::string_view text);

}  // namespace qv::text
