#include "text/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace qv::text {

namespace {

// Length of the well-formed sequence starting at i, or 0 when ill-formed; `sub` receives the length of
// the maximal ill-formed subpart to replace with one U+FFFD.
std::size_t next_scalar(std::string_view s, std::size_t i, std::size_t& sub) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    sub = 1;
    if (c < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        const unsigned char t = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) break;
    }
    if (k == need + 1) return need + 1;
    sub = k;
    return 0;
}

// Decodes one well-formed UTF-8 sequence.
UChar32 decode_scalar(std::string_view seq) {
    const auto b = [&](std::size_t k) { return static_cast<UChar32>(static_cast<unsigned char>(seq[k])); };
    switch (seq.size()) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

std::string to_utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t sub = 0;
        const std::size_t n = next_scalar(bytes, i, sub);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += sub;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t sub = 0;
        const std::size_t n = next_scalar(bytes, i, sub);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_lower_unicode(std::string_view s) {
    const std::string fixed = utf8_lossy(s);
    auto u = icu::UnicodeString::fromUTF8(fixed);
    u.toLower(icu::Locale::getRoot());
    return to_utf8(u);
}

std::string to_upper_unicode(std::string_view s) {
    const std::string fixed = utf8_lossy(s);
    auto u = icu::UnicodeString::fromUTF8(fixed);
    u.toUpper(icu::Locale::getRoot());
    return to_utf8(u);
}

std::string_view trim_unicode(std::string_view s) {
    // Walk the well-formed code points; ill-formed bytes are never white space and stop the trim.
    std::size_t begin = s.size();
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t sub = 0;
        const std::size_t n = next_scalar(s, i, sub);
        const std::size_t step = n > 0 ? n : sub;
        const bool space = n > 0 && u_hasBinaryProperty(decode_scalar(s.substr(i, n)), UCHAR_WHITE_SPACE);
        if (!space) {
            if (begin == s.size()) begin = i;
            end = i + step;
        }
        i += step;
    }
    if (begin == s.size()) return {};
    return s.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace qv::text
