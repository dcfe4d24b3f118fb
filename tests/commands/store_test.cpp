#include "commands/store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "commands/dispatch.hpp"
#include "support/dispatch_call.hpp"
#include "support/test_state.hpp"

namespace qv::commands {
namespace {

using nlohmann::json;

std::filesystem::path store_folder(const test::TestApp& t) {
    return t.app.folders.app_data / "store";
}

TEST(Store, SanitisesPerCharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"subscriptions", "subscriptions"},
        {"active_sub_id", "active_sub_id"},
        {"Az09-_", "Az09-_"},
        {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", "____"},  // four Cyrillic letters, two bytes each
        {"\xF0\x9F\x98\x80", "_"},                     // one four-byte character
        {"a/b", "a_b"},
        {"a.b", "a_b"},
        {"a b", "a_b"},
        {"..\\x:y", "___x_y"},
        {"", ""},
        {"a\xFF"
         "b",
         "a_b"},  // an ill-formed byte counts as one character
    };
    for (const auto& [key, name] : cases) {
        EXPECT_EQ(sanitize_store_key(key), name) << key;
    }
}

TEST(Store, FileAndTemporaryNames) {
    const std::filesystem::path dir = "/s";
    EXPECT_EQ(store_file_path(dir, "subscriptions"), "/s/subscriptions.json");
    EXPECT_EQ(store_temp_path(dir, "subscriptions"), "/s/subscriptions.json.tmp");
    EXPECT_EQ(store_file_path(dir, ""), "/s/.json");
    EXPECT_EQ(store_temp_path(dir, ""), "/s/.json.json.tmp");
    EXPECT_EQ(store_file_path(dir, "../etc"), "/s/___etc.json");
}

TEST(Store, ReadOfAMissingEntryIsNullAndCreatesNothing) {
    test::TestApp t;
    const auto got = store_get(t.app, "subscriptions");
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    EXPECT_FALSE(std::filesystem::exists(t.app.folders.app_data));
}

TEST(Store, WriteCreatesPrivateFoldersAndFilesAndValuesComeBackByteForByte) {
    test::TestApp t;
    const std::string values[] = {"",
                                  "[{\"id\":1}]",
                                  "not json {",
                                  "\xD0\xBF\xD1\x80\xD0\xB8 \xF0\x9F\x98\x80",
                                  "\xEF\xBB\xBF"
                                  "bom stays",
                                  "line\r\nend\n"};
    for (const auto& v : values) {
        ASSERT_TRUE(store_set(t.app, "subscriptions", v).has_value());
        const auto got = store_get(t.app, "subscriptions");
        ASSERT_TRUE(got.has_value() && got->has_value());
        EXPECT_EQ(**got, v);
        EXPECT_EQ(test::read_bytes(store_folder(t) / "subscriptions.json"), v);
    }
    EXPECT_EQ(test::mode_of(store_folder(t)), 0700U);
    EXPECT_EQ(test::mode_of(store_folder(t) / "subscriptions.json"), 0600U);
    EXPECT_FALSE(std::filesystem::exists(store_folder(t) / "subscriptions.json.tmp"));
}

TEST(Store, KeysThatSanitiseAlikeShareOneEntry) {
    test::TestApp t;
    ASSERT_TRUE(store_set(t.app, "a/b", "first").has_value());
    ASSERT_TRUE(store_set(t.app, "a.b", "second").has_value());
    EXPECT_EQ(store_get(t.app, "a b").value(), "second");
    ASSERT_TRUE(store_set(t.app, "", "empty key").has_value());
    EXPECT_EQ(test::read_bytes(store_folder(t) / ".json"), "empty key");
}

TEST(Store, ReadFailures) {
    test::TestApp t;
    test::write_bytes(store_folder(t) / "bad.json", "ok\xC3");
    EXPECT_EQ(store_get(t.app, "bad").error(), "stream did not contain valid UTF-8");
    std::filesystem::create_directories(store_folder(t) / "dir.json");
    EXPECT_EQ(store_get(t.app, "dir").error(), "Is a directory");

    t.app.folders.app_data.clear();
    EXPECT_EQ(store_get(t.app, "k").error(), "unknown path");
    EXPECT_EQ(store_set(t.app, "k", "v").error(), "unknown path");
}

TEST(Store, AFailedWriteLeavesTheOldEntry) {
    test::TestApp t;
    ASSERT_TRUE(store_set(t.app, "subscriptions", "old").has_value());
    // The temporary file cannot be created: the write fails before the entry is touched.
    std::filesystem::create_directories(store_folder(t) / "subscriptions.json.tmp");
    const auto failed = store_set(t.app, "subscriptions", "new");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Is a directory");
    EXPECT_EQ(store_get(t.app, "subscriptions").value(), "old");
}

// A write that breaks off part way (here: a file size limit) never reaches the entry: the old value stays
// whole, and the partial temporary file stays until the next write of the key empties it.
TEST(Store, AWriteThatBreaksOffPartWayKeepsTheOldEntry) {
    test::TestApp t;
    ASSERT_TRUE(store_set(t.app, "subscriptions", "old").has_value());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto failed = store_set(t.app, "subscriptions", std::string(100, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "File too large");
    EXPECT_EQ(store_get(t.app, "subscriptions").value(), "old");
    EXPECT_EQ(test::read_bytes(store_folder(t) / "subscriptions.json.tmp"), std::string(10, 'n'));

    ASSERT_TRUE(store_set(t.app, "subscriptions", "new").has_value());
    EXPECT_EQ(store_get(t.app, "subscriptions").value(), "new");
    EXPECT_FALSE(std::filesystem::exists(store_folder(t) / "subscriptions.json.tmp"));
}

TEST(Store, AStaleTemporaryFileIsEmptiedBeforeItIsReused) {
    test::TestApp t;
    test::write_bytes(store_folder(t) / "k.json.tmp", "a much longer leftover from a failed write");
    ASSERT_TRUE(store_set(t.app, "k", "ab").has_value());
    EXPECT_EQ(store_get(t.app, "k").value(), "ab");
}

TEST(Store, CommandsReadTheKeyBeforeTheValue) {
    test::TestState t;
    // (each answered off the calling thread: waited for)
    auto call = [&](std::string_view name, const char* args) {
        return test::call(t.state, name, json::parse(args)).result;
    };
    EXPECT_EQ(call("store_get", R"({"key":"active_sub_id"})").value(), nullptr);
    EXPECT_EQ(call("store_set", R"({"key":"active_sub_id","value":"42"})").value(), nullptr);
    EXPECT_EQ(call("store_get", R"({"key":"active_sub_id"})").value(), "42");
    EXPECT_EQ(call("store_set", R"({"value":1})").error(),
              "invalid args `key` for command `store_set`: command store_set missing required key key");
    EXPECT_EQ(call("store_set", R"({"key":"k","value":1})").error(),
              "invalid args `value` for command `store_set`: invalid type: integer `1`, expected a string");
    EXPECT_FALSE(std::filesystem::exists(store_folder(t) / "k.json"));
}

}  // namespace
}  // namespace qv::commands
