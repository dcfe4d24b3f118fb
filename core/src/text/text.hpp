// Small text helpers shared by the engine: UTF-8 repair, Unicode case mapping, trimming.
#pragma once

#include <string>
#include <string_view>

namespace qv::text {

// Reads bytes as UTF-8, replacing each maximal ill-formed subpart with U+FFFD (the WHATWG / Unicode
// "substitution of maximal subparts" practice). Never fails.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Full Unicode lower-case mapping (context-sensitive: a final sigma becomes U+03C2). The input is read as
// UTF-8 (ill-formed sequences become U+FFFD first).
std::string to_lower_unicode(std::string_view s);

// Full Unicode upper-case mapping.
std::string to_upper_unicode(std::string_view s);

// Trims Unicode White_Space from both ends (what most languages' `trim` does).
std::string_view trim_unicode(std::string_view s);

// Trims ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trim_ascii(std::string_view s);

// A to Z as a to z; every other byte as it is (protocol words and names, compared without regard to case).
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The same over a whole text.
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace qv::text
