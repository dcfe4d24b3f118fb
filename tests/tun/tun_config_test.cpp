/*
 * Checks the two functions that prepare a TUN configuration: one builds the adapter name, the
 * other parses a JSON text, puts that name into the tun inbounds and prints the result. The
 * rewrite yields either the new text or a failure message, and the table covers both outcomes with
 * the adapter name "A-1". Outputs are compared as whole strings, so key order and the absence of
 * white space are fixed here too.
 */
#include "tun/tun_config.hpp"

#include <gtest/gtest.h>

namespace qv::tun {
namespace {

TEST(TunConfig, AdapterName) {
    EXPECT_EQ(tun_adapter_name(1765900000123, 1), "QUORVATIDE-1765900000123-1");
    // The second number is 2^64 - 1, the largest unsigned 64-bit value; treated as signed it would
    // print as -1.
    EXPECT_EQ(tun_adapter_name(0, 18446744073709551615ULL), "QUORVATIDE-0-18446744073709551615");
}

TEST(TunConfig, DeepConfigurationIsRefusedByTheReader) {
    // The text before the brackets is 19 characters long, so the reported column 146 is the 127th
    // bracket; with the outer object that makes 128 open levels.
    const auto out = rewrite_tun_config(R"({"inbounds":[],"x":)" + std::string(500000, '['), "A");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(),
              "[json.exception.parse_error.101] parse error at line 1, column 146: recursion limit exceeded");
}

TEST(TunConfig, RewriteTable) {
    struct Case {
        const char* input;
        const char* output;  // null: fails
        const char* error;   // the failure's text, or its beginning for the JSON reader's texts
    };
    // Only a type that is exactly the string "tun" gets the name: the first entry gains it, and in
    // the second it replaces "old". The large integers are the limits of the 64-bit types; a
    // double would round 18446744073709551615.
    const Case cases[] = {
        // Indented and unsorted; two tun inbounds (one with its own name), other types, "TUN", odd entries.
        {R"({
           "route": {"z": 1, "a": [{"y": null, "b": true}]},
           "inbounds": [
             {"type": "tun", "tag": "tun-in", "auto_route": true},
             {"interface_name": "old", "type": "tun", "stack": "gvisor"},
             {"type": "socks", "listen": "127.0.0.1", "listen_port": 10808},
             {"type": "TUN"},
             {"tag": "untyped"},
             {"type": 5},
             "tun",
             null
           ],
           "big": 18446744073709551615,
           "small": -9223372036854775808,
           "half": 1.5
         })",
         R"({"big":18446744073709551615,"half":1.5,"inbounds":[{"auto_route":true,"interface_name":"A-1","tag":"tun-in",)"
         R"("type":"tun"},{"interface_name":"A-1","stack":"gvisor","type":"tun"},{"listen":"127.0.0.1",)"
         R"("listen_port":10808,"type":"socks"},{"type":"TUN"},{"tag":"untyped"},{"type":5},"tun",null],)"
         R"("route":{"a":[{"b":true,"y":null}],"z":1},"small":-9223372036854775808})",
         nullptr},
        // Keys in byte order: upper case before lower case, non-ASCII last; text passes unchanged.
        {R"({"inbounds":[],"b":"\u00e9\/x","B":2,"é":3,"a":"\u0001"})",
         R"({"B":2,"a":"\u0001","b":"é/x","inbounds":[],"é":3})", nullptr},
        {R"({"inbounds":[]})", R"({"inbounds":[]})", nullptr},
        {"null", nullptr, "TUN configuration has no inbounds"},
        {"[]", nullptr, "TUN configuration has no inbounds"},
        {"{}", nullptr, "TUN configuration has no inbounds"},
        {R"("text")", nullptr, "TUN configuration has no inbounds"},
        {R"({"inbounds":{}})", nullptr, "TUN configuration has no inbounds"},
        {R"({"inbounds":null})", nullptr, "TUN configuration has no inbounds"},
        {R"({"Inbounds":[]})", nullptr, "TUN configuration has no inbounds"},
        {"{", nullptr, "[json.exception.parse_error"},
        {R"({"inbounds":[]} x)", nullptr, "[json.exception.parse_error"},
        {"", nullptr, "[json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        const auto got = rewrite_tun_config(c.input, "A-1");
        if (c.output != nullptr) {
            ASSERT_TRUE(got.has_value()) << c.input << "\n" << got.error();
            EXPECT_EQ(*got, c.output) << c.input;
        } else {
            // error() may be read only when no value is held, so a success here has to end the
            // test before the next line.
            ASSERT_FALSE(got.has_value()) << c.input;
            EXPECT_TRUE(got.error().starts_with(c.error)) << c.input << "\n" << got.error();
        }
    }
}

}  // namespace
}  // namespace qv::tun
