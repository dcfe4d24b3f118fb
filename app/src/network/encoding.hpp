// Response bodies to text, the way browsers decode them: a charset label from the label table of the
// Encoding Standard, a byte-order mark that overrides it, UTF-8 by default, U+FFFD for bytes that do not
// decode. Legacy encodings go through ICU converters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::network {

// The canonical encoding name for a label ("latin1" -> "windows-1252", " UTF8 " -> "UTF-8"), or none when
// the label names no encoding.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The `charset` parameter of a Content-Type value, unquoted, or none.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

// Decodes bytes with the encoding that `label` names (UTF-8 when the label is absent or unknown); a BOM
// (UTF-8, UTF-16BE, UTF-16LE) wins over the label and is removed. Never fails.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> label);

}  // namespace qv::network
