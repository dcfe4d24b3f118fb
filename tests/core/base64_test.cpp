#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv::text {
namespace {

TEST(Base64, LenientAndStrict) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"", ""},
        {"QQ", "A"},
        {"QQ==", "A"},
        {"QUI", "AB"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"-_8", "\xFB\xFF"},
        {"+/8=", "\xFB\xFF"},
        {"QR", std::nullopt},   // set bits that no byte uses
        {"QUJ", std::nullopt},  // same for two bytes
        {"Q", std::nullopt},
        {"QQ=", "A"},
        {"QQ===", std::nullopt},
        {"Q===", std::nullopt},
        {"====", std::nullopt},
        {"QQ==QUJD", std::nullopt},
        {"QQ=A", std::nullopt},
        {"QU JD", std::nullopt},
        {"QUJD\n", std::nullopt},
        {"QUJD.", std::nullopt},
        {"QUJ\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode_lenient(c.in), c.out) << c.in;

    struct Strict {
        const char* in;
        const char* error;
    };
    const Strict strict[] = {
        {"QQ", "Invalid input length"},
        {"QQ=A", "Invalid padding"},
        {"Q===", "Invalid padding"},
        {"QQ==QUJD", "Invalid padding"},
        {"QU-D", "Invalid symbol 45, offset 2"},
        {"QR==", "Invalid last symbol 82, offset 1"},
        {"QUJ=", "Invalid last symbol 74, offset 2"},
    };
    for (const auto& c : strict) {
        const auto r = base64_decode_strict(c.in);
        ASSERT_FALSE(r.has_value()) << c.in;
        EXPECT_EQ(r.error(), c.error) << c.in;
    }
}

TEST(Base64, Text) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"YWJj", "abc"},
        {"YWJj\n", "YWJj\n"},
        {"abc", "abc"},  // decodes, but not to UTF-8; strict fails: unchanged
        {"aes-128-gcm:pass", "aes-128-gcm:pass"},
        {"YWVzLTI1Ni1nY206cGFzcw", "aes-256-gcm:pass"},  // URL-safe reading, padding added
        {"/w==", "\xEF\xBF\xBD"},                        // not UTF-8, but strict decoding works: lossy text
        {"_w", "_w"},                                    // not UTF-8 and not standard base64: unchanged
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv::text
