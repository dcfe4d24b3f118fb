#include "text/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::text {
namespace {

using nlohmann::json;

std::string nested(std::size_t levels, std::string_view inner = "1") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

std::string repeated(std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

std::string what_of(std::string_view text) {
    try {
        (void)parse_json(text);
    } catch (const json::exception& e) {
        return e.what();
    }
    return "";
}

TEST(JsonText, NestingUpToTheLimitIsReadAndTheLevelAtTheLimitIsRefused) {
    const std::string deepest = nested(kJsonNestingLimit - 1);
    EXPECT_EQ(parse_json(deepest), json::parse(deepest));

    const std::string prefix(kJsonNestingLimit - 1, '[');
    struct Case {
        std::string text;
        std::size_t line, column;
    };
    const Case cases[] = {
        {nested(kJsonNestingLimit), 1, 128},
        {nested(500000), 1, 128},  // far beyond what any stack would survive if walked recursively
        // Objects count as arrays do; a bracket inside a string does not count.
        {R"({"a":"[[[{",)" + repeated(R"("b":{)", kJsonNestingLimit - 1), 1, 12 + 5 * 127},
        {"\n  " + prefix + "\n[", 3, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(what_of(c.text), "[json.exception.parse_error.101] parse error at line " +
                                       std::to_string(c.line) + ", column " + std::to_string(c.column) +
                                       ": recursion limit exceeded");
        EXPECT_TRUE(parse_json_or_discarded(c.text).is_discarded());
        const auto read = read_json(c.text);
        ASSERT_FALSE(read.has_value());
        ASSERT_TRUE(read.error().too_deep.has_value());
        EXPECT_EQ(recursion_limit_text(*read.error().too_deep), "recursion limit exceeded at line " +
                                                                    std::to_string(c.line) + " column " +
                                                                    std::to_string(c.column));
    }
}

TEST(JsonText, SyntaxErrorsAreTheLibrarysOwn) {
    for (const char* text : {"", "[1,]", "{\"a\":1} x", "[1e400]", "\xEF\xBB\xBF[]"}) {
        std::string library;
        try {
            [[maybe_unused]] const json parsed = json::parse(text);
        } catch (const json::exception& e) {
            library = e.what();
        }
        EXPECT_EQ(what_of(text), library) << text;
        EXPECT_EQ(parse_json_or_discarded(text).is_discarded(),
                  json::parse(text, nullptr, false).is_discarded());
        const auto read = read_json(text);
        EXPECT_EQ(read ? "" : read.error().what, library);
        if (!read) {
            EXPECT_FALSE(read.error().too_deep.has_value());
        }
    }
    // A syntax error before the deep part is what stops the reader.
    const auto early = read_json("[x" + nested(1000));
    ASSERT_FALSE(early.has_value());
    EXPECT_FALSE(early.error().too_deep.has_value());
}

TEST(JsonText, TopLevelOfDeepTextKeepsItsScalars) {
    EXPECT_EQ(read_json_top_level(R"({"id":7,"args":)" + nested(500000) + R"(,"cmd":"x","o":{"a":1}})"),
              json::parse(R"({"id":7,"cmd":"x"})"));
    EXPECT_TRUE(read_json_top_level("{\"id\":7," + nested(10)).is_discarded());
}

}  // namespace
}  // namespace qv::text
