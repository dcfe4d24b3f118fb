#include "commands/store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include "commands/dispatch.hpp"
#include "support/dispatch_call.hpp"
#include "support/test_state.hpp"

namespace qv::commands {
namespace {

using nlohmann::json;

std::filesystem::path store_folder(const test::TestApp& t) {
    return t.app.folders.app_data / "store";
}

// Runs one store call on a thread of its own and waits for its answer: a call that never answers fails the
// test rather than holding it (its thread is then left behind).
template <class Call>
std::optional<std::invoke_result_t<Call>> answered(Call call) {
    using Answer = std::invoke_result_t<Call>;
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    std::thread([promise, call = std::move(call)] { promise->set_value(call()); }).detach();
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

// A store_get answer as text, for readable failures.
std::string shown(const Result<std::optional<std::string>>& answer) {
    if (!answer) return "error: " + answer.error();
    return *answer ? "value: " + **answer : "null";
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

// The store's calls run one at a time on a thread of their own, which the program's end waits for: an entry
// is read only from a regular file of at most the bound, opened without following a link or waiting for a
// writer, and the temporary file is made anew, never written through. Each call answers, and the next
// write replaces whatever was planted.
TEST(Store, PlantedEntriesAndTemporariesNeitherHoldTheCallsNorAreWrittenThrough) {
    namespace fs = std::filesystem;
    enum class Plant : std::uint8_t {
        Value,
        Fifo,
        LinkToZero,
        LinkToVictim,
        LinkToNowhere,
        Folder,
        PastBound
    };
    const struct {
        std::string_view what;
        bool temporary;  // planted in the temporary file's place, else the entry's
        Plant plant;
        Result<std::optional<std::string>> read;  // store_get's answer before the write
    } rows[] = {
        {"an entry", false, Plant::Value, std::optional<std::string>("old")},
        {"a FIFO", false, Plant::Fifo, std::unexpected("not a regular file")},
        {"a link to /dev/zero", false, Plant::LinkToZero,
         std::unexpected("Too many levels of symbolic links")},
        {"a link to a file", false, Plant::LinkToVictim,
         std::unexpected("Too many levels of symbolic links")},
        {"a link to nowhere", false, Plant::LinkToNowhere, std::optional<std::string>()},
        {"a folder", false, Plant::Folder, std::unexpected("Is a directory")},
        {"past the bound", false, Plant::PastBound,
         std::unexpected("longer than " + std::to_string(kMaxStoreEntry) + " bytes")},
        {"the temporary a leftover", true, Plant::Value, std::optional<std::string>()},
        {"the temporary a FIFO", true, Plant::Fifo, std::optional<std::string>()},
        {"the temporary a link to /dev/zero", true, Plant::LinkToZero, std::optional<std::string>()},
        {"the temporary a link to a file", true, Plant::LinkToVictim, std::optional<std::string>()},
        {"the temporary a link to nowhere", true, Plant::LinkToNowhere, std::optional<std::string>()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::TestApp t;
        const fs::path dir = store_folder(t);
        fs::create_directories(dir);
        const fs::path planted = dir / (row.temporary ? "subscriptions.json.tmp" : "subscriptions.json");
        const fs::path victim = t.root() / "victim";
        switch (row.plant) {
            case Plant::Value:
                test::write_bytes(planted, "old");
                break;
            case Plant::Fifo:
                ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
                break;
            case Plant::LinkToZero:
                fs::create_symlink("/dev/zero", planted);
                break;
            case Plant::LinkToVictim:
                test::write_bytes(victim, "victim");
                fs::create_symlink(victim, planted);
                break;
            case Plant::LinkToNowhere:
                fs::create_symlink(victim, planted);
                break;
            case Plant::Folder:
                fs::create_directory(planted);
                break;
            case Plant::PastBound:
                test::write_bytes(planted, "x");
                fs::resize_file(planted, kMaxStoreEntry + 1);  // sparse: nothing to read but its size
                break;
        }
        const auto& app = t.app;
        const auto read = answered([app] { return store_get(app, "subscriptions"); });
        ASSERT_TRUE(read.has_value()) << "store_get did not answer";
        EXPECT_EQ(shown(*read), shown(row.read));

        if (row.plant == Plant::Folder) continue;  // (a folder is not replaced by a write)
        const auto written = answered([app] { return store_set(app, "subscriptions", "new"); });
        ASSERT_TRUE(written.has_value()) << "store_set did not answer";
        EXPECT_TRUE(written->has_value()) << written->error();
        const auto again = answered([app] { return store_get(app, "subscriptions"); });
        ASSERT_TRUE(again.has_value()) << "store_get did not answer";
        EXPECT_EQ(shown(*again), "value: new");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "subscriptions.json")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "subscriptions.json.tmp")));
        if (row.plant == Plant::LinkToVictim) {
            EXPECT_EQ(test::read_bytes(victim), "victim");
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
        }
    }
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
