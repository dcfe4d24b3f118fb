// Feeds arbitrary bytes to the base64 readers. Strict decoding accepts one encoding per byte string, so
// whatever decodes must encode back to the (URL-safe mapped, padded) input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/base64.hpp"
#include "text/text.hpp"

namespace {

std::string encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto bytes = qv::text::base64_decode_lenient(input)) {
        std::string normal(input);
        for (char& c : normal) {
            if (c == '-') c = '+';
            if (c == '_') c = '/';
        }
        while (normal.size() % 4 != 0) normal += '=';
        if (encode(*bytes) != normal) std::abort();
    }
    const std::string text = qv::text::base64_decode_text(input);
    if (!qv::text::is_valid_utf8(text) && text != input) std::abort();
    return 0;
}
