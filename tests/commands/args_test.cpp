/*
 * Checks how a command's JSON arguments are read and what text a refusal carries. Rows of kCases
 * go through read_as, which calls the reader for one key kind and folds the typed result back into
 * JSON, so that one loop can compare kinds of different C++ types. Another test passes a binary
 * payload, which JSON text cannot express. The CommandTable tests build whole entries with
 * command() and run them against a TestState, covering key order, when the body runs and what
 * becomes of an exception it throws.
 */
#include "commands/args.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "commands/command_table.hpp"
#include "support/test_state.hpp"
#include "text/result.hpp"

namespace qv::commands {
namespace {

using nlohmann::json;

// Reads with one of the key kinds and turns the value into JSON (absent optionals as the text "<absent>").
Result<json> read_as(const std::string& kind, const json& payload) {
    // The readers return Results of different types, so this generic lambda is instantiated once
    // per value type and gives them one common return type. A refusal passes through with its text
    // unchanged.
    auto wrap = [](auto r) -> Result<json> {
        if (!r) return std::unexpected(r.error());
        using T = std::decay_t<decltype(*r)>;
        // Optional values are recognised by having has_value(). The test must be if constexpr: for
        // a plain integer or boolean the double dereference in the first branch would not compile.
        if constexpr (requires { r->has_value(); } && !std::is_same_v<T, json>) {
            if (!r->has_value()) return json("<absent>");
            return json(**r);
        } else {
            return json(*r);
        }
    };
    const std::string_view cmd = "cmd";
    if (kind == "text") return wrap(args::read(payload, cmd, args::text("k")));
    if (kind == "borrowed") return wrap(args::read(payload, cmd, args::borrowed_text("k")));
    if (kind == "opt_text") return wrap(args::read(payload, cmd, args::opt_text("k")));
    if (kind == "bool") return wrap(args::read(payload, cmd, args::boolean("k")));
    if (kind == "opt_bool") return wrap(args::read(payload, cmd, args::opt_boolean("k")));
    if (kind == "u16") return wrap(args::read(payload, cmd, args::u16("k")));
    if (kind == "u32") return wrap(args::read(payload, cmd, args::u32("k")));
    if (kind == "opt_u64") return wrap(args::read(payload, cmd, args::opt_u64("k")));
    if (kind == "any") return wrap(args::read(payload, cmd, args::any("k")));
    ADD_FAILURE() << "unknown kind " << kind;
    return std::unexpected("?");
}

// Each row sets either ok or detail and leaves the other null; the test takes a non-null ok as the
// sign that the read must succeed.
struct Case {
    const char* kind;
    const char* payload;  // JSON text
    const char* ok;       // JSON text of the value, or null
    const char* detail;   // the rejection's detail, or null
};

// This is only the tail of the message: a missing key is reported behind the same prefix as a
// wrong type, so the full text names both the key and the command twice.
constexpr const char* kMissing = "command cmd missing required key k";

// The u16 and u32 rows sit on both sides of the upper limit: 65535 is read, 65536 is an invalid
// value. A floating point number is an invalid type even when it is whole, as 10085.0 is, and is
// printed in plain decimal form, so 1e3 appears as 1000.0 and 2.5e-7 as 0.00000025. Null counts as
// absent for the optional kinds, as a wrong type for text, bool and u16, and as a value for any.
const Case kCases[] = {
    // text
    {"text", R"({"k":"v"})", R"("v")", nullptr},
    {"text", R"({})", nullptr, kMissing},
    {"text", R"({"k":null})", nullptr, "invalid type: null, expected a string"},
    {"text", R"({"k":5})", nullptr, "invalid type: integer `5`, expected a string"},
    {"text", R"({"k":-5})", nullptr, "invalid type: integer `-5`, expected a string"},
    {"text", R"({"k":1.5})", nullptr, "invalid type: floating point `1.5`, expected a string"},
    {"text", R"({"k":true})", nullptr, "invalid type: boolean `true`, expected a string"},
    {"text", R"({"k":[1]})", nullptr, "invalid type: sequence, expected a string"},
    {"text", R"({"k":{}})", nullptr, "invalid type: map, expected a string"},
    {"borrowed", R"({"k":7})", nullptr, "invalid type: integer `7`, expected a borrowed string"},
    {"text", R"({"other":"v","k":"w"})", R"("w")", nullptr},
    // a payload that is not an object has no keys
    {"text", R"(["k"])", nullptr, kMissing},
    {"text", R"("k")", nullptr, kMissing},
    {"text", R"(null)", nullptr, kMissing},
    // optional text
    {"opt_text", R"({})", R"("<absent>")", nullptr},
    {"opt_text", R"({"k":null})", R"("<absent>")", nullptr},
    {"opt_text", R"({"k":""})", R"("")", nullptr},
    {"opt_text", R"({"k":false})", nullptr, "invalid type: boolean `false`, expected a string"},
    {"opt_text", R"([])", R"("<absent>")", nullptr},
    // boolean
    {"bool", R"({"k":false})", "false", nullptr},
    {"bool", R"({})", nullptr, kMissing},
    {"bool", R"({"k":null})", nullptr, "invalid type: null, expected a boolean"},
    {"bool", R"({"k":"true"})", nullptr, R"(invalid type: string "true", expected a boolean)"},
    {"bool", R"({"k":1})", nullptr, "invalid type: integer `1`, expected a boolean"},
    {"opt_bool", R"({"k":null})", R"("<absent>")", nullptr},
    {"opt_bool", R"({"k":true})", "true", nullptr},
    {"opt_bool", R"({"k":0})", nullptr, "invalid type: integer `0`, expected a boolean"},
    // u16
    {"u16", R"({"k":0})", "0", nullptr},
    {"u16", R"({"k":65535})", "65535", nullptr},
    {"u16", R"({"k":65536})", nullptr, "invalid value: integer `65536`, expected u16"},
    {"u16", R"({"k":-1})", nullptr, "invalid value: integer `-1`, expected u16"},
    {"u16", R"({"k":10085.0})", nullptr, "invalid type: floating point `10085.0`, expected u16"},
    {"u16", R"({"k":1e3})", nullptr, "invalid type: floating point `1000.0`, expected u16"},
    {"u16", R"({"k":"10808"})", nullptr, R"(invalid type: string "10808", expected u16)"},
    {"u16", R"({"k":null})", nullptr, "invalid type: null, expected u16"},
    {"u16", R"({})", nullptr, kMissing},
    // u32
    {"u32", R"({"k":4294967295})", "4294967295", nullptr},
    {"u32", R"({"k":4294967296})", nullptr, "invalid value: integer `4294967296`, expected u32"},
    {"u32", R"({"k":-2147483649})", nullptr, "invalid value: integer `-2147483649`, expected u32"},
    {"u32", R"({"k":0.5})", nullptr, "invalid type: floating point `0.5`, expected u32"},
    // optional u64
    {"opt_u64", R"({})", R"("<absent>")", nullptr},
    {"opt_u64", R"({"k":null})", R"("<absent>")", nullptr},
    {"opt_u64", R"({"k":18446744073709551615})", "18446744073709551615", nullptr},
    {"opt_u64", R"({"k":-1})", nullptr, "invalid value: integer `-1`, expected u64"},
    {"opt_u64", R"({"k":2.5e-7})", nullptr, "invalid type: floating point `0.00000025`, expected u64"},
    {"opt_u64", R"({"k":"5"})", nullptr, R"(invalid type: string "5", expected u64)"},
    // any JSON
    {"any", R"({"k":null})", "null", nullptr},
    {"any", R"({"k":{"a":[1,"x"]}})", R"({"a":[1,"x"]})", nullptr},
    {"any", R"({})", nullptr, kMissing},
    // strings are quoted with escapes
    {"u16", R"({"k":"a\"b\\c\n\u0001"})", nullptr, R"(invalid type: string "a\"b\\c\n\u{1}", expected u16)"},
};

TEST(ArgumentReading, KindsAndRejectionTexts) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.payload);
        const auto got = read_as(c.kind, json::parse(c.payload));
        if (c.ok) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, json::parse(c.ok));
        } else {
            ASSERT_FALSE(got.has_value()) << got->dump();
            EXPECT_EQ(got.error(), std::string("invalid args `k` for command `cmd`: ") + c.detail);
        }
    }
}

// The optional kinds are refused here as well, although in the table above an array payload makes
// opt_text answer as absent: a binary payload is an error in itself, not a payload without keys.
TEST(ArgumentReading, BytesPayloadFailsForEveryKind) {
    const json bytes = json::binary({1, 2, 3});
    for (const char* kind : {"text", "opt_text", "bool", "opt_bool", "u16", "u32", "opt_u64", "any"}) {
        SCOPED_TRACE(kind);
        const auto got = read_as(kind, bytes);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(),
                  "invalid args `k` for command `cmd`: command cmd expected a value for key k but the IPC "
                  "call used "
                  "a bytes payload");
    }
}

// The keys of an entry are read in order; the first failure answers and the body never runs.
TEST(CommandTable, ReadsKeysInOrderAndStopsAtTheFirstFailure) {
    int runs = 0;
    std::vector<json> seen;
    // The key readers after the body line up with its parameters by position: server, token,
    // streams, bps. Changing the order of one without the other changes which value each parameter
    // gets and which refusal comes first.
    const auto entry = command(
        "start_tavrinoxel", Mode::Task,
        [&](platform::App&, std::string server, std::string token, std::uint32_t streams,
            std::optional<std::uint64_t> bps) -> CommandResult {
            ++runs;
            seen = {server, token, streams, bps ? json(*bps) : json()};
            return nullptr;
        },
        args::text("server"), args::text("token"), args::u32("maxStreams"), args::opt_u64("brutalBps"));
    test::TestState t;
    auto run = [&](const char* payload) { return entry.run(t.state, json::parse(payload)); };

    auto r = run(R"({"token":"t"})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(
        r.error(),
        "invalid args `server` for command `start_tavrinoxel`: command start_tavrinoxel missing required key "
        "server");
    // Two keys are wrong here, token by type and maxStreams by range; the token text wins because
    // that key is read first.
    r = run(R"({"server":"s","token":1,"maxStreams":-1})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "invalid args `token` for command `start_tavrinoxel`: invalid type: integer `1`, expected a "
              "string");
    EXPECT_EQ(runs, 0);

    // An unlisted key is ignored, and leaving out brutalBps gives the null at the end of the
    // recorded list.
    r = run(R"({"server":"s","token":"t","maxStreams":8,"extra":[]})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(json(seen), json::parse(R"(["s","t",8,null])"));
}

TEST(CommandTable, BodyExceptionsBecomeErrorTexts) {
    // The lambda has no return statement, so its return type has to be written out; otherwise it
    // would be deduced as void.
    const auto entry = command("boom", Mode::Sync, [](platform::App&) -> CommandResult {
        throw std::runtime_error("library failure");
    });
    test::TestState t;
    const auto r = entry.run(t.state, json::object());
    ASSERT_FALSE(r.has_value());
    // The what() text comes back alone, without the prefix that argument refusals carry, and the
    // exception does not leave run().
    EXPECT_EQ(r.error(), "library failure");
}

}  // namespace
}  // namespace qv::commands
