#include "text/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

#include "text/result.hpp"
#include "text/text.hpp"

namespace qv::text {
namespace {

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string lenient_base64_input(std::string_view text) {
    std::string s(text);
    for (char& c : s) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (s.size() % 4 != 0) s += '=';
    return s;
}

Result<std::string> base64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length"));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t q = 0; q < text.size(); q += 4) {
        const bool last = q + 4 == text.size();
        std::array<int, 4> v{};
        std::size_t symbols = 4;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto c = static_cast<unsigned char>(text[q + k]);
            if (c == '=') {
                // Padding only closes the final quantum, after at least two symbols, and runs to the end.
                if (!last || k < 2) return std::unexpected(std::string("Invalid padding"));
                for (std::size_t j = k; j < 4; ++j) {
                    if (text[q + j] != '=') return std::unexpected(std::string("Invalid padding"));
                }
                symbols = k;
                break;
            }
            v[k] = base64_value(c);
            if (v[k] < 0) {
                return std::unexpected(fmt::format("Invalid symbol {}, offset {}", c, q + k));
            }
        }
        const auto bits = (static_cast<std::uint32_t>(v[0]) << 18) |
                          (static_cast<std::uint32_t>(v[1]) << 12) | (static_cast<std::uint32_t>(v[2]) << 6) |
                          static_cast<std::uint32_t>(v[3]);
        // The bits of the last symbol that no byte uses must be zero, so every byte string has one encoding.
        if ((symbols == 2 && (v[1] & 0x0F) != 0) || (symbols == 3 && (v[2] & 0x03) != 0)) {
            return std::unexpected(fmt::format("Invalid last symbol {}, offset {}",
                                               static_cast<unsigned char>(text[q + symbols - 1]),
                                               q + symbols - 1));
        }
        out += static_cast<char>((bits >> 16) & 0xFF);
        if (symbols >= 3) out += static_cast<char>((bits >> 8) & 0xFF);
        if (symbols == 4) out += static_cast<char>(bits & 0xFF);
    }
    return out;
}

std::optional<std::string> base64_decode_lenient(std::string_view text) {
    auto r = base64_decode_strict(lenient_base64_input(text));
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::string base64_decode_text(std::string_view text) {
    if (auto bytes = base64_decode_lenient(text); bytes && is_valid_utf8(*bytes)) return std::move(*bytes);
    if (auto bytes = base64_decode_strict(text)) return utf8_lossy(*bytes);
    return std::string(text);
}

}  // namespace qv::text
