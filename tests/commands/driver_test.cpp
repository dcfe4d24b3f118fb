// The command driver end to end: requests as JSON lines in, answers (and notifications) as lines out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "platform/process.hpp"
#include "support/test_app.hpp"

namespace {

using nlohmann::json;

struct DriverRun {
    std::vector<json> lines;
    std::vector<std::string> raw;
    std::string err;
    std::optional<int> code;
};

DriverRun run_driver(const qv::test::TestApp& t, std::string_view input,
                     std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    qv::platform::Command cmd;
    cmd.program = std::filesystem::path(QV_BIN_DIR) / "quorvatide-cmd";
    cmd.env = {{"XDG_DATA_HOME", (t.root() / "xdg").string()},
               {"TEMP", t.app.folders.temp.string()},
               {"QV_PROGRAM_PATH", t.programs_dir().string()},
               {"QV_EXE_DIR", t.app.folders.exe_dir.string()}};
    const auto out = qv::platform::run(cmd, limit, input);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    DriverRun r;
    if (!out) return r;
    EXPECT_FALSE(out->timed_out) << "the driver did not end";
    r.err = out->err;
    r.code = out->exit_code;
    std::istringstream in(out->out);
    for (std::string line; std::getline(in, line);) {
        r.lines.push_back(json::parse(line));
        r.raw.push_back(line);
    }
    return r;
}

TEST(CommandDriver, AnswersEveryRequestAndExitsAtTheEndOfInput) {
    qv::test::TestApp t;
    t.fake_program("reg", "exit 0");
    t.fake_program("powershell", "exit 0");
    const auto r =
        run_driver(t, R"({"id":1,"cmd":"get_platform"})"
                      "\n"
                      R"({"id":"s","cmd":"store_set","args":{"key":"k","value":"v\u00e9"}})"
                      "\n\n"
                      R"({"id":3,"cmd":"store_get","args":{"key":"k"}})"
                      "\n"
                      R"({"id":4,"cmd":"Get_platform"})"
                      "\n"
                      R"({"cmd":"notify","args":{"title":"T","body":"B"}})"
                      "\n"
                      R"({"id":[6],"cmd":"set_system_proxy","args":{"socksPort":"10808","httpPort":"10809"}})"
                      "\n"
                      R"({"id":7,"cmd":"set_system_proxy","args":{"socksPort":"10808"}})"
                      "\n"
                      "not json\n"
                      R"({"id":9,"cmd":"clear_system_proxy"})");
    EXPECT_EQ(r.code, 0) << r.err;

    std::map<std::string, json> answers;  // by the id's JSON text; tasks answer in any order
    std::vector<json> null_ids, others;
    for (const auto& line : r.lines) {
        if (line.contains("id") && line["id"].is_null()) {
            null_ids.push_back(line);
        } else if (line.contains("id")) {
            EXPECT_EQ(answers.count(line["id"].dump()), 0U) << line;
            answers[line["id"].dump()] = line;
        } else {
            others.push_back(line);
        }
    }
    EXPECT_EQ(answers["1"], json::parse(R"({"id":1,"ok":"windows"})"));
    EXPECT_EQ(answers["\"s\""], json::parse(R"({"id":"s","ok":null})"));
    EXPECT_EQ(answers["3"], json::parse(R"({"id":3,"ok":"v\u00e9"})"));
    EXPECT_EQ(answers["4"], json::parse(R"({"id":4,"err":"Command Get_platform not found"})"));
    EXPECT_EQ(answers["[6]"], json::parse(R"({"id":[6],"ok":null})"));
    EXPECT_EQ(answers["7"]["err"],
              "invalid args `httpPort` for command `set_system_proxy`: command set_system_proxy "
              "missing required key httpPort");
    EXPECT_EQ(answers["9"], json::parse(R"({"id":9,"ok":null})"));
    EXPECT_EQ(others, (std::vector<json>{json::parse(R"({"notify":{"title":"T","body":"B"}})")}));
    // The notify request (no id) and the unreadable line both answer with a null id.
    EXPECT_EQ(null_ids,
              (std::vector<json>{json::parse(R"({"id":null,"ok":null})"),
                                 json::parse(R"({"id":null,"err":"request is not a JSON object"})")}));
    EXPECT_EQ(r.lines.size(), 10U);
    EXPECT_EQ(qv::test::read_bytes(t.root() / "xdg" / "com.quorvatide.app" / "store" / "k.json"),
              "v\xC3\xA9");
    // The task reached the system program named by the search list.
    EXPECT_FALSE(t.calls("reg").empty());
}

TEST(CommandDriver, LinesPutTheIdFirstAndKeepRecordKeyOrder) {
    qv::test::TestApp t;
    t.fake_program_printing("powershell", "App|app.exe|C:\\app.exe\n");
    const auto r = run_driver(t, R"({"cmd":"nope","id":"x"})"
                                 "\n"
                                 R"({"cmd":"list_installed_apps","id":2})");
    EXPECT_EQ(r.raw,
              (std::vector<std::string>{
                  R"({"id":"x","err":"Command nope not found"})",
                  R"({"id":2,"ok":[{"name":"App","exec":"app.exe","bundle_id":"","path":"C:\\app.exe"}]})"}));
}

// Lines nested too deep are refused as the command reader refuses them, with their id where the top level
// holds one; the driver goes on with the next line.
TEST(CommandDriver, DeepLinesAreRefused) {
    qv::test::TestApp t;
    t.fake_program("reg", "exit 1");
    const std::string deep(500000, '[');
    const std::string args_prefix = R"({"id":1,"cmd":"get_platform","args":{"x":)";
    const auto r =
        run_driver(t, args_prefix + deep + std::string(deep.size(), ']') + "}}\n" + R"({"id":)" + deep +
                          "\n" + R"({"id":3,"cmd":"get_platform","args":{"x":)" + std::string(125, '[') +
                          std::string(125, ']') + "}}\n" + R"({"id":4,"cmd":"get_platform"})");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.raw, (std::vector<std::string>{
                         R"({"id":1,"err":"recursion limit exceeded at line 1 column )" +
                             std::to_string(args_prefix.size() + 126) + "\"}",
                         R"({"id":null,"err":"recursion limit exceeded at line 1 column 133"})",
                         R"({"id":3,"ok":"windows"})",
                         R"({"id":4,"ok":"windows"})",
                     }));
}

// A store entry that would hold the store's thread (a FIFO with no writer, a link to an endless device) is
// answered with an error; the store goes on answering, and the driver still ends at the end of its input.
TEST(CommandDriver, StoreEntriesThatWouldHoldItAreRefusedAndItGoesOn) {
    qv::test::TestApp t;
    const auto store = t.root() / "xdg" / "com.quorvatide.app" / "store";
    std::filesystem::create_directories(store);
    ASSERT_EQ(::mkfifo((store / "subscriptions.json").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", store / "active_sub_id.json");
    const auto r = run_driver(t,
                              R"({"id":1,"cmd":"store_get","args":{"key":"subscriptions"}})"
                              "\n"
                              R"({"id":2,"cmd":"store_get","args":{"key":"active_sub_id"}})"
                              "\n"
                              R"({"id":3,"cmd":"store_set","args":{"key":"subscriptions","value":"[]"}})"
                              "\n"
                              R"({"id":4,"cmd":"store_get","args":{"key":"subscriptions"}})",
                              std::chrono::minutes(1));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.raw, (std::vector<std::string>{
                         R"({"id":1,"err":"not a regular file"})",
                         R"({"id":2,"err":"Too many levels of symbolic links"})",
                         R"({"id":3,"ok":null})",
                         R"({"id":4,"ok":"[]"})",
                     }));
}

}  // namespace
