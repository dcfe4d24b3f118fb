#include "text/text.hpp"

#include <gtest/gtest.h>

namespace qv::text {
namespace {

// Every byte: A to Z become a to z, nothing else moves (no locale, no bytes above 0x7F).
TEST(AsciiLower, MapsExactlyTheUpperCaseLetters) {
    for (int b = 0; b < 256; ++b) {
        const auto c = static_cast<char>(b);
        const char want = b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : c;
        EXPECT_EQ(ascii_lower(c), want) << "byte " << b;
    }
    EXPECT_EQ(ascii_lower(std::string_view("HTTP-Proxy@[Z]\xC0")), "http-proxy@[z]\xC0");
}

}  // namespace
}  // namespace qv::text
