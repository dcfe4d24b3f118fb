#include "shell/bridge.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "page_call_text.hpp"
#include "text/result.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

struct RecordingSink : ScriptSink {
    std::vector<std::string> scripts;
    std::vector<PageCall> calls;
    std::vector<std::function<void()>> queued;
    std::mutex mutex;
    int releases = 0;
    void call(PageCall call) override {
        scripts.push_back(page_call_text(call));
        calls.push_back(std::move(call));
    }
    void release_memory() override { ++releases; }
    void post(std::function<void()> fn) override {
        std::lock_guard lock(mutex);
        queued.push_back(std::move(fn));
    }
    // Runs what was posted, as the loop would.
    void drain() {
        for (;;) {
            std::vector<std::function<void()>> now;
            {
                std::lock_guard lock(mutex);
                now.swap(queued);
            }
            if (now.empty()) return;
            for (auto& f : now) f();
        }
    }
};

struct RecordingHost : ShellHost {
    std::vector<std::string> log;
    std::optional<std::string> clipboard;
    void window_close() override { log.push_back("close"); }
    void window_minimize() override { log.push_back("minimize"); }
    void window_toggle_maximize() override { log.push_back("toggle_maximize"); }
    Result<void> window_start_dragging() override {
        log.push_back("start_dragging");
        return {};
    }
    std::optional<std::string> clipboard_read() override { return clipboard; }
    void clipboard_write(const std::string& t) override { clipboard = t; }
    Result<void> open_uri(const std::string& uri) override {
        log.push_back("open " + uri);
        return {};
    }
    void exit(int code) override { log.push_back("exit " + std::to_string(code)); }
    void restart() override { log.push_back("restart"); }
};

// A resolver call decoded back: (id, ok, value).
struct Answer {
    std::uint64_t id;
    bool ok;
    nlohmann::json value;
};
std::optional<Answer> parse_resolve(const std::string& script) {
    static const std::regex re(
        R"re(^window\.__QV_NATIVE__\.resolve\((\d+), (true|false), ("(?:[^"\\]|\\.)*")\);$)re");
    std::smatch m;
    if (!std::regex_match(script, m, re)) return std::nullopt;
    const std::string json_text = nlohmann::json::parse(m[3].str()).get<std::string>();
    return Answer{std::stoull(m[1].str()), m[2] == "true", nlohmann::json::parse(json_text)};
}
std::optional<std::pair<std::uint64_t, nlohmann::json>> parse_callback(const std::string& script) {
    static const std::regex re(R"re(^window\.__QV_NATIVE__\.callback\((\d+), ("(?:[^"\\]|\\.)*")\);$)re");
    std::smatch m;
    if (!std::regex_match(script, m, re)) return std::nullopt;
    return std::pair{std::stoull(m[1].str()),
                     nlohmann::json::parse(nlohmann::json::parse(m[2].str()).get<std::string>())};
}

struct BridgeTest : ::testing::Test {
    context::Context ctx = *context::build_context(context::AssetSet{});
    RecordingSink sink;
    RecordingHost host;
    fs::path dir;
    std::vector<std::string> commands;
    std::function<void(std::string_view, const nlohmann::json&, commands::Reply)> program =
        [this](std::string_view name, const nlohmann::json& args, commands::Reply reply) {
            commands.push_back(std::string(name) + " " + args.dump());
            if (name == "get_platform") return reply(nlohmann::ordered_json("windows"));
            reply(std::unexpected(std::string("Command ") + std::string(name) + " not found"));
        };
    std::shared_ptr<Bridge> bridge;

    BridgeTest() {
        std::string tmpl = (fs::temp_directory_path() / "qv-bridge-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        bridge = std::make_shared<Bridge>(ctx, sink, host,
                                          Autostart(dir / "autostart", "/opt/q v/quorvatide", "QUORVATIDE"),
                                          [this](std::string_view n, const nlohmann::json& a,
                                                 commands::Reply r) { program(n, a, std::move(r)); });
    }
    ~BridgeTest() override { fs::remove_all(dir); }

    Answer call(std::uint64_t id, std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
        sink.scripts.clear();
        sink.calls.clear();
        bridge->on_message(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
        sink.drain();
        EXPECT_GE(sink.scripts.size(), 1u) << cmd;
        if (sink.scripts.empty()) return {};
        auto a = parse_resolve(sink.scripts.front());
        EXPECT_TRUE(a.has_value()) << sink.scripts.front();
        return a.value_or(Answer{});
    }

    // A bridge with these bounds on calls in parts, whose program records each command and answers null.
    void bound_parts(std::size_t call, std::size_t total = kMaxPartedTotal) {
        bridge = std::make_shared<Bridge>(
            ctx, sink, host, Autostart(dir / "autostart", "/opt/q v/quorvatide", "QUORVATIDE"),
            [this](std::string_view n, const nlohmann::json& a, commands::Reply r) {
                commands.push_back(std::string(n) + " " + a.dump());
                r(nlohmann::ordered_json(nullptr));
            },
            call, total);
    }
};

TEST_F(BridgeTest, ShellCommands) {
    struct Case {
        std::string cmd;
        nlohmann::json args;
        bool ok;
        nlohmann::json value;  // the answer (ok) or the rejection text
        std::vector<std::string> host_log;
    };
    const std::vector<Case> cases{
        {"plugin:app|version", {}, true, "3.0.5", {}},
        {"plugin:window|close", {}, true, nullptr, {"close"}},
        {"plugin:window|minimize", {}, true, nullptr, {"minimize"}},
        {"plugin:window|toggle_maximize", {}, true, nullptr, {"toggle_maximize"}},
        {"plugin:window|start_dragging", {}, true, nullptr, {"start_dragging"}},
        {"plugin:window|set_size", {{"value", 1}}, false, "Command plugin:window|set_size not allowed", {}},
        {"plugin:notification|notify", {}, false, "Command plugin:notification|notify not allowed", {}},
        {"plugin:shell|execute", {}, false, "Command plugin:shell|execute not allowed", {}},
        // granted by the table, but not offered by this shell
        {"plugin:window|maximize", {}, false, "Command plugin:window|maximize not available", {}},
        {"plugin:shell|open",
         {{"path", "file:///etc/passwd"}},
         false,
         "Command plugin:shell|open not available",
         {}},
        {"plugin:opener|open_url",
         {{"url", "https://pay.example.test/a?b=1"}},
         true,
         nullptr,
         {"open https://pay.example.test/a?b=1"}},
        {"plugin:opener|open_url",
         {{"url", "mailto:help@example.test"}},
         true,
         nullptr,
         {"open mailto:help@example.test"}},
        {"plugin:opener|open_url",
         {{"url", "file:///etc/passwd"}},
         false,
         "Not allowed to open url file:///etc/passwd",
         {}},
        {"plugin:opener|open_url",
         {{"url", 5}},
         false,
         "invalid args `url` for command `open_url`: expected a string",
         {}},
        {"plugin:opener|open_url",
         {},
         false,
         "invalid args `url` for command `open_url`: command open_url missing required key url",
         {}},
        {"plugin:process|exit", {{"code", 3}}, true, nullptr, {"exit 3"}},
        {"plugin:process|exit", {}, true, nullptr, {"exit 0"}},
        {"plugin:process|restart", {}, true, nullptr, {"restart"}},
        {"plugin:deep-link|get_current", {}, true, nullptr, {}},
        {"plugin:clipboard-manager|read_text", {}, false, "The clipboard holds no text", {}},
    };
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        host.log.clear();
        const Answer a = call(id, c.cmd, c.args);
        EXPECT_EQ(a.id, id) << c.cmd;
        EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << c.args;
        EXPECT_EQ(a.value, c.value) << c.cmd << " " << c.args;
        EXPECT_EQ(host.log, c.host_log) << c.cmd;
        ++id;
    }
    EXPECT_TRUE(commands.empty());  // none of these reached the program's dispatcher
}

TEST_F(BridgeTest, ClipboardAndAutostart) {
    EXPECT_TRUE(call(1, "plugin:clipboard-manager|write_text", {{"text", "vless://x"}}).ok);
    EXPECT_EQ(call(2, "plugin:clipboard-manager|read_text").value, "vless://x");

    EXPECT_EQ(call(3, "plugin:autostart|is_enabled").value, false);
    EXPECT_TRUE(call(4, "plugin:autostart|enable").ok);
    EXPECT_EQ(call(5, "plugin:autostart|is_enabled").value, true);
    std::ifstream in(dir / "autostart" / "quorvatide.desktop");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    EXPECT_THAT(text, ::testing::HasSubstr("Exec=\"/opt/q v/quorvatide\"\n"));  // no arguments
    EXPECT_THAT(text, ::testing::HasSubstr("Type=Application\n"));
    EXPECT_TRUE(call(6, "plugin:autostart|disable").ok);
    EXPECT_EQ(call(7, "plugin:autostart|is_enabled").value, false);
    EXPECT_TRUE(call(8, "plugin:autostart|disable").ok);  // already off
}

TEST_F(BridgeTest, ProgramCommandsGoToTheDispatcher) {
    const Answer a = call(9, "get_platform", {{"x", 1}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, "windows");
    const Answer b = call(10, "no_such_command");
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.value, "Command no_such_command not found");
    EXPECT_THAT(commands, ElementsAre("get_platform {\"x\":1}", "no_such_command {}"));
}

TEST_F(BridgeTest, AnsweredOnceOnTheLoopThread) {
    // A task answers from another thread, twice by mistake: the page sees one answer, delivered by the loop.
    program = [](std::string_view, const nlohmann::json&, commands::Reply reply) {
        std::thread([reply] {
            reply(nlohmann::ordered_json(1));
            reply(nlohmann::ordered_json(2));
        }).join();
    };
    sink.scripts.clear();
    bridge->on_message(R"({"id":4,"cmd":"start_xray","args":{}})");
    EXPECT_TRUE(sink.scripts.empty());  // nothing evaluated off the loop
    sink.drain();
    ASSERT_EQ(sink.scripts.size(), 1u);
    EXPECT_EQ(parse_resolve(sink.scripts[0])->value, 1);

    // An answer that arrives after the page reloaded is dropped.
    commands::Reply late;
    program = [&](std::string_view, const nlohmann::json&, commands::Reply reply) { late = reply; };
    sink.scripts.clear();
    bridge->on_message(R"({"id":5,"cmd":"start_xray","args":{}})");
    bridge->reset_page();
    late(nlohmann::ordered_json(nullptr));
    sink.drain();
    EXPECT_TRUE(sink.scripts.empty());
}

TEST_F(BridgeTest, MalformedMessages) {
    for (const char* msg :
         {"", "not json", "[]", R"({"cmd":"get_platform"})", R"({"id":-1,"cmd":"get_platform"})",
          R"({"id":"7","cmd":"get_platform"})", R"({"id":1.5,"cmd":"get_platform"})"}) {
        sink.scripts.clear();
        bridge->on_message(msg);
        sink.drain();
        EXPECT_TRUE(sink.scripts.empty()) << msg;
    }
    sink.scripts.clear();
    bridge->on_message(R"({"id":3,"cmd":42})");
    ASSERT_EQ(sink.scripts.size(), 1u);
    EXPECT_FALSE(parse_resolve(sink.scripts[0])->ok);
    // Nested too deep to read: refused with the message's id.
    sink.scripts.clear();
    bridge->on_message(R"({"id":5,"cmd":"get_platform","args":)" + std::string(500000, '[') +
                       std::string(500000, ']') + "}");
    sink.drain();
    ASSERT_EQ(sink.scripts.size(), 1u);
    const auto deep = parse_resolve(sink.scripts[0]);
    ASSERT_TRUE(deep.has_value());
    EXPECT_FALSE(deep->ok);
    EXPECT_EQ(deep->value, "recursion limit exceeded at line 1 column 163");
    // Missing or null args count as an empty object.
    EXPECT_EQ(call(4, "get_platform", nullptr).value, "windows");
    EXPECT_THAT(commands, ElementsAre("get_platform {}"));
}

TEST_F(BridgeTest, AnswersAreJsonOnly) {
    // Texts that would break out of a script travel as JSON text beside the call and come back unchanged;
    // text that is no UTF-8 is replaced, as the page's side takes only UTF-8.
    const std::string nasty = "\");alert(1);//\u2028</script>\\ \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    program = [&](std::string_view, const nlohmann::json&, commands::Reply reply) {
        reply(std::unexpected(nasty));
    };
    const Answer a = call(11, "cmd");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, nasty);
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(page_call_body(sink.calls[0]), "window.__QV_NATIVE__.resolve(id, false, json);");
    program = [&](std::string_view, const nlohmann::json&, commands::Reply reply) {
        reply(nlohmann::ordered_json("bad \xC3\x28 byte"));
    };
    EXPECT_EQ(call(12, "cmd").value, "bad \xEF\xBF\xBD( byte");
    EXPECT_TRUE(
        g_utf8_validate(sink.calls[0].json.data(), static_cast<gssize>(sink.calls[0].json.size()), nullptr));
}

// The engine keeps the source of the scripts it runs for a while: an answer of megabytes (a downloaded
// subscription, the stored list) written into a script would stay in the page's memory after the page has
// let it go, and every probe's answer would be a script of its own. Each kind of call is the same few words;
// the values go beside it.
TEST_F(BridgeTest, ValuesGoBesideTheCallNeverIntoItsScript) {
    const std::string big(4096, 'x');
    program = [&](std::string_view name, const nlohmann::json&, commands::Reply reply) {
        if (name == "big") return reply(nlohmann::ordered_json(big));
        reply(std::unexpected("refused " + std::string(name)));
    };
    ASSERT_TRUE(call(1, "plugin:event|listen", {{"event", "tray://toggle"}, {"handler", 77}}).ok);
    sink.calls.clear();
    struct Case {
        std::function<void()> send;
        std::string_view body;
        std::uint64_t id;
        std::string_view holds;  // a part of the value's JSON text
    };
    const std::vector<Case> cases = {
        {[&] { call(2, "big"); }, "window.__QV_NATIVE__.resolve(id, true, json);", 2, "xxxxxxxx"},
        {[&] { call(3, "big"); }, "window.__QV_NATIVE__.resolve(id, true, json);", 3, "xxxxxxxx"},
        {[&] { call(4, "tcp_ping"); }, "window.__QV_NATIVE__.resolve(id, false, json);", 4,
         "refused tcp_ping"},
        {[&] { call(5, "quic_ping"); }, "window.__QV_NATIVE__.resolve(id, false, json);", 5,
         "refused quic_ping"},
        {[&] {
             bridge->emit("tray://toggle", big);
             sink.drain();
         },
         "window.__QV_NATIVE__.callback(id, json);", 77, "xxxxxxxx"},
        {[&] {
             bridge->channel_send(9, nlohmann::ordered_json{{"event", "Progress"}});
             sink.drain();
         },
         "window.__QV_NATIVE__.callback(id, json);", 9, "Progress"},
    };
    for (const auto& c : cases) {
        sink.calls.clear();
        c.send();
        ASSERT_EQ(sink.calls.size(), 1u) << c.body;
        const PageCall& sent = sink.calls[0];
        EXPECT_EQ(page_call_body(sent), c.body);
        EXPECT_EQ(sent.id, c.id) << c.body;
        EXPECT_NE(sent.json.find(c.holds), std::string::npos) << c.body;
    }
}

// A downloaded subscription or the stored list leaves megabytes in the allocator's arenas once it has been
// handed over; after such a message in or out the sink is asked to give memory back, after small ones never.
TEST_F(BridgeTest, LargeMessagesAskForTheirMemoryBack) {
    const std::string big((1 << 20) + 1, 'x');
    program = [&](std::string_view name, const nlohmann::json&, commands::Reply reply) {
        if (name == "fetch") return reply(nlohmann::ordered_json(big));
        if (name == "fail") return reply(std::unexpected(big));
        reply(nlohmann::ordered_json("ok"));
    };
    struct Case {
        std::string_view what;
        nlohmann::json message;
        int releases;
        std::size_t calls;  // (a text longer than a piece goes in two)
    };
    const std::vector<Case> cases = {
        {"a small answer", {{"id", 1}, {"cmd", "ping"}}, 0, 1},
        {"a large answer", {{"id", 2}, {"cmd", "fetch"}}, 1, 2},
        {"a large rejection", {{"id", 3}, {"cmd", "fail"}}, 1, 2},
        {"a large message in",
         {{"id", 4}, {"cmd", "store_set"}, {"args", {{"key", "k"}, {"value", big}}}},
         1,
         1},
        {"a small message in",
         {{"id", 5}, {"cmd", "store_set"}, {"args", {{"key", "k"}, {"value", "v"}}}},
         0,
         1},
    };
    for (const auto& c : cases) {
        sink.releases = 0;
        sink.calls.clear();
        bridge->on_message(c.message.dump());
        sink.drain();
        EXPECT_EQ(sink.calls.size(), c.calls) << c.what;
        EXPECT_EQ(sink.releases, c.releases) << c.what;
    }
}

TEST_F(BridgeTest, Events) {
    const Answer l1 = call(1, "plugin:event|listen", {{"event", "tray://toggle"}, {"handler", 77}});
    ASSERT_TRUE(l1.ok);
    const Answer l2 = call(2, "plugin:event|listen", {{"event", "xray://exited"}, {"handler", 78}});
    ASSERT_TRUE(l2.ok);
    EXPECT_NE(l1.value, l2.value);

    sink.scripts.clear();
    bridge->emit("tray://toggle", nullptr);
    bridge->emit("tun://auth-failed", nullptr);  // nobody listens
    EXPECT_TRUE(sink.scripts.empty());
    sink.drain();
    ASSERT_EQ(sink.scripts.size(), 1u);
    auto cb = parse_callback(sink.scripts[0]);
    ASSERT_TRUE(cb.has_value());
    EXPECT_EQ(cb->first, 77u);
    EXPECT_EQ(cb->second,
              (nlohmann::json{{"event", "tray://toggle"}, {"id", l1.value}, {"payload", nullptr}}));

    // The page's own emit reaches the page's listeners through the same road.
    const Answer e = call(3, "plugin:event|emit", {{"event", "xray://exited"}, {"payload", {1, 2}}});
    EXPECT_TRUE(e.ok);
    ASSERT_EQ(sink.scripts.size(), 2u);
    EXPECT_EQ(parse_callback(sink.scripts[1])->second["payload"], nlohmann::json({1, 2}));

    EXPECT_TRUE(call(4, "plugin:event|unlisten", {{"event", "tray://toggle"}, {"eventId", l1.value}}).ok);
    sink.scripts.clear();
    bridge->emit("tray://toggle", nullptr);
    sink.drain();
    EXPECT_TRUE(sink.scripts.empty());

    EXPECT_FALSE(call(5, "plugin:event|listen", {{"event", "x"}, {"handler", -1}}).ok);
    EXPECT_FALSE(call(6, "plugin:event|listen", {{"handler", 1}}).ok);
}

TEST_F(BridgeTest, DeepLink) {
    bridge->set_current_link("quorvatide://import/abc");
    EXPECT_EQ(call(1, "plugin:deep-link|get_current").value,
              nlohmann::json::array({"quorvatide://import/abc"}));
    // The first listener gets the link once, after its listen call is answered.
    sink.scripts.clear();
    bridge->on_message(
        R"({"id":2,"cmd":"plugin:event|listen","args":{"event":"deep-link://new-url","handler":9}})");
    sink.drain();
    ASSERT_EQ(sink.scripts.size(), 2u);
    EXPECT_TRUE(parse_resolve(sink.scripts[0]).has_value());
    auto cb = parse_callback(sink.scripts[1]);
    ASSERT_TRUE(cb.has_value());
    EXPECT_EQ(cb->second["payload"], nlohmann::json::array({"quorvatide://import/abc"}));
    sink.scripts.clear();
    bridge->on_message(
        R"({"id":3,"cmd":"plugin:event|listen","args":{"event":"deep-link://new-url","handler":10}})");
    sink.drain();
    EXPECT_EQ(sink.scripts.size(), 1u);
}

// Links that later starts hand over: checked as a start's only argument, sent one event each, in order,
// after the start link; those that came before the page listened wait for it.
TEST_F(BridgeTest, HandedOverLinks) {
    const auto listen = [&](std::uint64_t id, std::uint64_t handler) {
        sink.scripts.clear();
        bridge->on_message(nlohmann::json{{"id", id},
                                          {"cmd", "plugin:event|listen"},
                                          {"args", {{"event", "deep-link://new-url"}, {"handler", handler}}}}
                               .dump());
        sink.drain();
    };
    const auto delivered = [&] {
        std::vector<std::string> links;
        for (const auto& script : sink.scripts) {
            if (auto cb = parse_callback(script)) links.push_back(cb->second["payload"].dump());
        }
        return links;
    };
    bridge->set_current_link("quorvatide://import/start");
    EXPECT_TRUE(bridge->open_link("quorvatide://import/a"));
    EXPECT_TRUE(bridge->open_link("QUORVATIDE://toggle"));
    for (const char* refused : {"https://example.test/sub", "quorvatide", "", "file:///etc/passwd"})
        EXPECT_FALSE(bridge->open_link(refused)) << refused;
    sink.drain();
    EXPECT_TRUE(sink.scripts.empty());  // nobody listens yet

    listen(1, 9);
    EXPECT_THAT(delivered(), ElementsAre(R"(["quorvatide://import/start"])", R"(["quorvatide://import/a"])",
                                         R"(["QUORVATIDE://toggle"])"));
    // While the page listens, a link goes at once; the start link is not sent again.
    sink.scripts.clear();
    EXPECT_TRUE(bridge->open_link("quorvatide://import/b"));
    sink.drain();
    EXPECT_THAT(delivered(), ElementsAre(R"(["quorvatide://import/b"])"));
    // The start link stays the current one.
    EXPECT_EQ(call(2, "plugin:deep-link|get_current").value,
              nlohmann::json::array({"quorvatide://import/start"}));

    // A reloaded page gets what came while it had no listener, once.
    bridge->reset_page();
    EXPECT_TRUE(bridge->open_link("quorvatide://import/c"));
    sink.drain();
    listen(3, 11);
    EXPECT_THAT(delivered(), ElementsAre(R"(["quorvatide://import/c"])"));
    listen(4, 12);
    EXPECT_THAT(delivered(), ElementsAre());
}

TEST_F(BridgeTest, Channels) {
    EXPECT_EQ(Bridge::channel_id("__QV_CHANNEL__:12"), 12u);
    for (const nlohmann::json& bad :
         {nlohmann::json("__QV_CHANNEL__:"), nlohmann::json("__QV_CHANNEL__:1x"),
          nlohmann::json("__QV_CHANNEL__:99999999999999999999"), nlohmann::json(12), nlohmann::json("12")})
        EXPECT_EQ(Bridge::channel_id(bad), std::nullopt) << bad;

    sink.scripts.clear();
    bridge->channel_send(12, {{"event", "Progress"}, {"data", {{"chunkLength", 10}}}});
    sink.drain();
    ASSERT_EQ(sink.scripts.size(), 1u);
    auto cb = parse_callback(sink.scripts[0]);
    ASSERT_TRUE(cb.has_value());
    EXPECT_EQ(cb->first, 12u);
    EXPECT_EQ(cb->second["data"]["chunkLength"], 10);
    // Nothing reaches a page that has been reloaded since.
    bridge->channel_send(12, 1);
    bridge->reset_page();
    sink.drain();
    EXPECT_EQ(sink.scripts.size(), 1u);
}

TEST(DeepLinkArgs, OnlyTheSchemeAsTheOnlyArgument) {
    const std::vector<std::string> schemes{"quorvatide"};
    using Args = std::vector<std::string>;
    EXPECT_EQ(deep_link_from_args(Args{"quorvatide://open"}, schemes), "quorvatide://open");
    EXPECT_EQ(deep_link_from_args(Args{"QUORVATIDE://sub/x"}, schemes), "QUORVATIDE://sub/x");
    EXPECT_EQ(deep_link_from_args(Args{"https://example.test"}, schemes), std::nullopt);
    EXPECT_EQ(deep_link_from_args(Args{"quorvatide"}, schemes), std::nullopt);
    EXPECT_EQ(deep_link_from_args(Args{"--flag"}, schemes), std::nullopt);
    EXPECT_EQ(deep_link_from_args(Args{}, schemes), std::nullopt);
    EXPECT_EQ(deep_link_from_args(Args{"quorvatide://a", "quorvatide://b"}, schemes), std::nullopt);
}

// The scheme is compared without regard to ASCII case, letter by letter, and nothing else folds.
TEST(DeepLinkArgs, SchemeFoldsEveryAsciiLetterAndNothingElse) {
    // '`' and '{' are what '@' and '[', the neighbours of A-Z, would become if they were letters.
    const std::vector<std::string> schemes{"abcdefghijklmnopqrstuvwxyz", "`{"};
    using Args = std::vector<std::string>;
    for (const std::string arg :
         {"ABCDEFGHIJKLMNOPQRSTUVWXYZ://a", "aBcDeFgHiJkLmNoPqRsTuVwXyZ://a", "`{://a"})
        EXPECT_EQ(deep_link_from_args(Args{arg}, schemes), arg);
    for (const std::string arg : {"@{://a", "`[://a", "@[://a"})
        EXPECT_EQ(deep_link_from_args(Args{arg}, schemes), std::nullopt) << arg;
}

// The toolkit sets the user's locale at start; a Turkish single-byte locale lowers 'I' to a dotless i there.
TEST(DeepLinkArgs, SchemeFoldsAlikeInEveryLocale) {
    std::string tmpl = (fs::temp_directory_path() / "qv-locale-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    const std::string made = "localedef -i tr_TR -f ISO-8859-9 " + (dir / "tr_TR.ISO-8859-9").string();
    ASSERT_EQ(std::system(made.c_str()), 0) << made;  // NOLINT(cert-env33-c,concurrency-mt-unsafe)
    ASSERT_EQ(setenv("LOCPATH", dir.c_str(), 1), 0);  // NOLINT(concurrency-mt-unsafe): a process of its own
    ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.ISO-8859-9"), nullptr);
    const auto link = deep_link_from_args({"QUORVATIDE://open"}, {"quorvatide"});
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");  // NOLINT(concurrency-mt-unsafe): as above
    fs::remove_all(dir);
    EXPECT_EQ(link, "QUORVATIDE://open");
}

TEST(BridgeScript, DefinesThePageSide) {
    const std::string_view s = bridge_script();
    for (std::string_view part :
         {"__QV__", "__QV_NATIVE__", "messageHandlers.qv", "registerCallback", "Object.freeze"})
        EXPECT_NE(s.find(part), std::string_view::npos) << part;
}

// The injected script run in the engine the web view uses, with a message handler that keeps what the page
// posts; answers come back through `__QV_NATIVE__.resolve` with the native side's own JSON text.
struct PageScript {
    JSCContext* ctx = jsc_context_new();
    PageScript() {
        run("var window = globalThis; var posted = []; var sent = []; var got = [];"
            "window.webkit = { messageHandlers: { qv: { postMessage(m) { sent.push(m); "
            "if (!m.startsWith('part:')) posted.push(JSON.parse(m)); "
            "} } } };");
        run(std::string(bridge_script()));
    }
    ~PageScript() { g_object_unref(ctx); }
    PageScript(const PageScript&) = delete;
    PageScript& operator=(const PageScript&) = delete;
    std::string run(const std::string& code) {
        JSCValue* v = jsc_context_evaluate(ctx, code.c_str(), static_cast<gssize>(code.size()));
        if (JSCException* e = jsc_context_get_exception(ctx)) {
            ADD_FAILURE() << jsc_exception_get_message(e);
            jsc_context_clear_exception(ctx);
        }
        gchar* text = jsc_value_to_string(v);
        std::string out = text != nullptr ? text : "";
        g_free(text);
        g_object_unref(v);
        return out;
    }
    // The native side's answer, its value passed as an argument as the shell passes it (a piece of it for
    // a part).
    void resolve(const PageCall& call) {
        const bool part = call.kind == PageCall::Kind::Part;
        JSCValue* fn = jsc_context_evaluate(
            ctx, part ? "window.__QV_NATIVE__.part" : "window.__QV_NATIVE__.resolve", -1);
        JSCValue* r = part ? jsc_value_function_call(fn, G_TYPE_DOUBLE, static_cast<double>(call.id),
                                                     G_TYPE_STRING, call.json.c_str(), G_TYPE_NONE)
                           : jsc_value_function_call(fn, G_TYPE_DOUBLE, static_cast<double>(call.id),
                                                     G_TYPE_BOOLEAN, call.ok ? TRUE : FALSE, G_TYPE_STRING,
                                                     call.json.c_str(), G_TYPE_NONE);
        g_object_unref(r);
        g_object_unref(fn);
        run("0");  // the promise reactions run as the engine is left
    }
};

TEST(BridgeScript, TextRoadGivesTheAnswersJsonTextUnread) {
    // fetch_subscription_native's value is the downloaded fields' JSON text, a string.
    const commands::CommandResult download = nlohmann::json(R"({"body":"vless://u@a.test:443#A é","x":[1]})");
    struct Row {
        const char* call;
        commands::CommandResult result;
        const char* want;  // what the page's promise settled with, as [how, value]
    };
    const std::vector<Row> rows{
        {"invokeText", download,
         R"(["text",false,["\"{\\\"body\\\":\\\"vless://u@a.test:443#A é\\\",\\\"x\\\":[1]}\""]])"},
        {"invokeText", nlohmann::json{{"a", 1}}, R"(["text",false,["{\"a\":1}"]])"},
        // A failure arrives as on the ordinary road: its text, read.
        {"invokeText", std::unexpected(std::string("Server returned error: 404")),
         R"(["err",true,"Server returned error: 404"])"},
        {"invoke", download, R"(["value",true,"{\"body\":\"vless://u@a.test:443#A é\",\"x\":[1]}"])"},
        {"invoke", nlohmann::json{{"a", 1}}, R"(["value",false,{"a":1}])"},
        {"invoke", std::unexpected(std::string("nope")), R"(["err",true,"nope"])"},
    };
    for (const auto& row : rows) {
        PageScript page;
        page.run(std::string("window.__QV__.") + row.call +
                 "('fetch_subscription_native', { url: 'u' }).then("
                 "(v) => got.push(['" +
                 (std::string(row.call) == "invoke" ? "value" : "text") +
                 "', typeof v === 'string', v]), (e) => got.push(['err', typeof e === 'string', e]));");
        EXPECT_EQ(page.run("JSON.stringify(posted)"),
                  R"([{"id":1,"cmd":"fetch_subscription_native","args":{"url":"u"}}])")
            << row.call;
        EXPECT_EQ(page.run("got.length"), "0");
        page.resolve(resolve_call(1, row.result));
        EXPECT_EQ(page.run("JSON.stringify(got)"), std::string("[") + row.want + "]") << row.call;
    }
}

// An answer's text longer than a piece goes to the page in pieces, each in a turn of the loop of its own
// (the loop answers the window between them), each of whole characters; the page's script puts them
// together: invokeText gives the pieces, invoke the value read from them. A reload stops what is left.
TEST_F(BridgeTest, ALongAnswerGoesInPiecesEachInATurnOfItsOwn) {
    // Two-byte characters from the first piece's end on, so that a cut in a character's middle shows.
    const std::string value = std::string(kAnswerPiece - 2, 'x') + [] {
        std::string s;
        for (int i = 0; i < 700'000; ++i) s += "é";
        return s;
    }() + std::string(kAnswerPiece, 'y');
    program = [&](std::string_view, const nlohmann::json&, commands::Reply reply) {
        reply(nlohmann::ordered_json(value));
    };
    for (const char* call : {"invokeText", "invoke"}) {
        PageScript page;
        page.run(std::string("window.__QV__.") + call +
                 "('fetch', {}).then((v) => got.push(v), (e) => got.push(['err', e]));");
        sink.calls.clear();
        bridge->on_message(page.run("sent[0]"));
        // One page call a turn of the loop.
        std::size_t turns = 0;
        for (;;) {
            std::vector<std::function<void()>> now;
            now.swap(sink.queued);
            if (now.empty()) break;
            for (auto& f : now) f();
            ++turns;
            EXPECT_EQ(sink.calls.size(), turns) << call;
        }
        const std::string whole = resolve_call(1, nlohmann::ordered_json(value)).json;
        ASSERT_EQ(sink.calls.size(), 4U) << call;
        std::string joined;
        for (std::size_t i = 0; i < sink.calls.size(); ++i) {
            const PageCall& c = sink.calls[i];
            EXPECT_EQ(c.kind, i + 1 < sink.calls.size() ? PageCall::Kind::Part : PageCall::Kind::Resolve);
            EXPECT_EQ(c.id, 1U);
            EXPECT_LE(c.json.size(), kAnswerPiece);
            EXPECT_TRUE(g_utf8_validate(c.json.data(), static_cast<gssize>(c.json.size()), nullptr));
            joined += c.json;
            page.resolve(c);
        }
        EXPECT_EQ(joined, whole);
        const std::string characters = std::to_string(g_utf8_strlen(value.data(), -1));
        if (std::string(call) == "invokeText") {
            EXPECT_EQ(page.run("got[0].length"), "4");
            EXPECT_EQ(page.run("JSON.parse(got[0].join('')).length"), characters);
        } else {
            EXPECT_EQ(page.run("got[0].length"), characters);
        }
    }
    // Reloaded after the first piece: nothing more goes.
    sink.calls.clear();
    bridge->on_message(R"({"id":9,"cmd":"fetch"})");
    std::vector<std::function<void()>> first;
    first.swap(sink.queued);
    for (auto& f : first) f();
    ASSERT_EQ(sink.calls.size(), 1U);
    bridge->reset_page();
    sink.drain();
    EXPECT_EQ(sink.calls.size(), 1U);
}

// A sink whose work off the loop waits until the test runs it.
struct LaterWorkSink : RecordingSink {
    std::vector<std::function<void()>> work_queued;
    void work(std::function<void()> fn) override { work_queued.push_back(std::move(fn)); }
};

// A message of a megabyte or more is read off the loop thread; the page's messages after it run after it,
// in order, the small ones too; those of a page reloaded meanwhile do not run.
TEST(BridgeMessages, ALongOneIsReadOffTheLoopAndThoseAfterItWait) {
    context::Context ctx = *context::build_context(context::AssetSet{});
    LaterWorkSink sink;
    RecordingHost host;
    std::vector<std::string> ran;
    auto bridge =
        std::make_shared<Bridge>(ctx, sink, host, Autostart("/nonexistent", "/opt/q", "Q"),
                                 [&](std::string_view n, const nlohmann::json& a, commands::Reply r) {
                                     ran.push_back(std::string(n) + " " + std::to_string(a.dump().size()));
                                     r(nullptr);
                                 });
    const std::string big((1 << 20) + 5, 'x');
    const auto message = [&](int id, std::string_view cmd, const std::string& value) {
        return nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", {{"value", value}}}}.dump();
    };
    const auto args = [](std::string_view cmd, const std::string& value) {
        return std::string(cmd) + " " + std::to_string(nlohmann::json{{"value", value}}.dump().size());
    };
    bridge->on_message(message(1, "first", "a"));
    bridge->on_message(message(2, "long", big));
    bridge->on_message(message(3, "after", "b"));
    // The long one in parts, read off the loop as well.
    bridge->on_message("part:4:0:more:" + message(4, "parted", big).substr(0, 100));
    bridge->on_message("part:4:1:last:" + message(4, "parted", big).substr(100));
    bridge->on_message(message(5, "last", "c"));
    EXPECT_THAT(ran, ElementsAre(args("first", "a")));
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(sink.work_queued.size(), 1U) << round;
        auto w = std::move(sink.work_queued.front());
        sink.work_queued.clear();
        w();
        sink.drain();
    }
    EXPECT_THAT(ran, ElementsAre(args("first", "a"), args("long", big), args("after", "b"),
                                 args("parted", big), args("last", "c")));

    // Reloaded while one is read: it and those after it do not run.
    ran.clear();
    bridge->on_message(message(6, "long", big));
    bridge->on_message(message(7, "after", "b"));
    bridge->reset_page();
    ASSERT_EQ(sink.work_queued.size(), 1U);
    sink.work_queued.front()();
    sink.drain();
    EXPECT_TRUE(ran.empty());
    bridge->on_message(message(1, "fresh", "d"));
    EXPECT_THAT(ran, ElementsAre(args("fresh", "d")));
}

// Calls in parts that have come whole but wait behind a long message being read still hold their texts:
// they count against the bound on what calls in parts hold together until they have been read, and no
// longer; a reload lets go of them all.
TEST(BridgeMessages, JoinedCallsCountAgainstTheTotalUntilRead) {
    context::Context ctx = *context::build_context(context::AssetSet{});
    LaterWorkSink sink;
    RecordingHost host;
    std::vector<std::uint64_t> ran;
    // Two calls of 1.5 MB fit, a third does not.
    const std::size_t total = std::size_t{4} << 20;
    auto bridge = std::make_shared<Bridge>(
        ctx, sink, host, Autostart("/nonexistent", "/opt/q", "Q"),
        [&](std::string_view, const nlohmann::json& a, commands::Reply r) {
            ran.push_back(a["n"].get<std::uint64_t>());
            r(nullptr);
        },
        total, total);
    const std::string big(std::size_t{3} << 19, 'x');
    const auto send = [&](std::uint64_t id) {
        const auto m = nlohmann::json{{"id", id}, {"cmd", "c"}, {"args", {{"n", id}, {"value", big}}}}.dump();
        bridge->on_message("part:" + std::to_string(id) + ":0:more:" + m.substr(0, 100));
        bridge->on_message("part:" + std::to_string(id) + ":1:last:" + m.substr(100));
    };
    const auto refused = [&](std::uint64_t id) {
        return std::ranges::any_of(sink.calls, [&](const auto& c) { return c.id == id && !c.ok; });
    };
    const auto read_all = [&] {
        while (!sink.work_queued.empty()) {
            auto w = std::move(sink.work_queued.front());
            sink.work_queued.erase(sink.work_queued.begin());
            w();
            sink.drain();
        }
    };
    send(1);  // read off the loop
    send(2);  // waits behind it
    send(3);
    sink.drain();
    EXPECT_FALSE(refused(1));
    EXPECT_FALSE(refused(2));
    EXPECT_TRUE(refused(3));
    read_all();
    EXPECT_THAT(ran, ElementsAre(1U, 2U));
    // Read, they hold nothing: two more fit again.
    send(4);
    send(5);
    read_all();
    EXPECT_FALSE(refused(4));
    EXPECT_FALSE(refused(5));
    EXPECT_THAT(ran, ElementsAre(1U, 2U, 4U, 5U));
    // Reloaded while one is read and one waits: a fresh page's two calls fit.
    send(6);
    send(7);
    bridge->reset_page();
    read_all();
    send(8);
    send(9);
    read_all();
    EXPECT_FALSE(refused(8));
    EXPECT_FALSE(refused(9));
    EXPECT_THAT(ran, ElementsAre(1U, 2U, 4U, 5U, 8U, 9U));
}

// A call whose arguments the page gives as their JSON text (the stored list, made off the page's thread):
// the script splices the text in, and the message is byte for byte the one the ordinary road makes of the
// same arguments; with every character beyond ASCII written as its \u escape (as the page's worker writes
// it), the native side reads the same arguments from it; the answer settles the promise as on that road.
TEST_F(BridgeTest, ArgsTextRoadSendsTheOrdinaryRoadsMessage) {
    struct Row {
        const char* value;  // a JavaScript expression
        bool read;          // whether the native side takes it (not a lone surrogate, on either road)
    };
    const std::vector<Row> rows{
        {"''", true},
        {R"JS('[{"id":"s1","nodes":[{"name":"\u{1F1E9}\u{1F1EA} Москва \"q\" \\ \n\t\u0001 \u007f\u0080 \u2028 \uffff"}]}]')JS",
         true},
        {"'a\\ud800b'", false},
    };
    for (const auto& [value, read] : rows) {
        PageScript page;
        page.run(std::string("var args = { key: 'subscriptions', value: ") + value +
                 " };"
                 "var ascii = JSON.stringify(args).replace(/[\\u0080-\\uffff]/g,"
                 "  (c) => '\\\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));"
                 "window.__QV__.invoke('store_set', args);"
                 "window.__QV__.invokeArgsText('store_set', JSON.stringify(args)).then("
                 "(v) => got.push(['value', v]), (e) => got.push(['err', e]));"
                 "window.__QV__.invokeArgsText('store_set', ascii);");
        ASSERT_EQ(page.run("sent.length"), "3") << value;
        EXPECT_EQ(page.run(R"JS(sent[1] === sent[0].replace('{"id":1,', '{"id":2,'))JS"), "true")
            << page.run("sent[1]");
        EXPECT_EQ(page.run("sent[1].slice(0, 40)"), R"({"id":2,"cmd":"store_set","args":{"key":)");
        EXPECT_EQ(page.run("/^[\\x00-\\x7f]*$/.test(sent[2])"), "true");

        if (read) {
            commands.clear();
            bridge->on_message(page.run("sent[0]"));
            bridge->on_message(page.run("sent[2]"));
            sink.drain();
            ASSERT_EQ(commands.size(), 2u);
            EXPECT_EQ(commands[0],
                      "store_set " + nlohmann::json::parse(page.run("JSON.stringify(args)")).dump());
            EXPECT_EQ(commands[1], commands[0]);
        }

        page.resolve(resolve_call(2, nlohmann::json(nullptr)));
        EXPECT_EQ(page.run("JSON.stringify(got)"), R"([["value",null]])");
    }
    PageScript page;
    page.run(
        "window.__QV__.invokeArgsText('store_set', '{\"key\":\"k\",\"value\":\"v\"}').then("
        "(v) => got.push(['value', v]), (e) => got.push(['err', e]));");
    EXPECT_EQ(page.run("sent[0]"), R"({"id":1,"cmd":"store_set","args":{"key":"k","value":"v"}})");
    page.resolve(resolve_call(1, std::unexpected(std::string("store is read-only"))));
    EXPECT_EQ(page.run("JSON.stringify(got)"), R"([["err","store is read-only"]])");
}

// The same message posted in parts, each as the page hands it over: with the parts' headers taken off and
// their texts joined it is byte for byte the ordinary road's message, wherever the text is cut (inside an
// escape, an empty part), and the native side runs the same command from the parts; the answer settles the
// call's promise.
TEST_F(BridgeTest, ArgsPartsMakeTheOrdinaryRoadsMessage) {
    program = [&](std::string_view name, const nlohmann::json& args, commands::Reply reply) {
        commands.push_back(std::string(name) + " " + args.dump());
        reply(nlohmann::ordered_json(nullptr));
    };
    const std::vector<const char*> values{
        "''",
        R"JS('[{"id":"s1","nodes":[{"name":"\u{1F1E9}\u{1F1EA} Москва \"q\" \\ \n\t\u0001 \u007f\u0080 \u2028 \uffff"}]}]')JS",
        "'a\\ud800b'",
    };
    // Where the arguments' text is cut: after these many characters, and after 1, 2, 3, ... more.
    const std::vector<const char*> cuts{
        "[]", "[0, 9, 9, 40]", "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 30, 31, 32, 33, 34, 35, 36]",
        "[text.indexOf('\\\\u') + 1, text.indexOf('\\\\u') + 3, text.lastIndexOf('\\\\') + 1]"};
    for (const char* value : values) {
        for (const char* cut : cuts) {
            PageScript page;
            page.run(std::string("var args = { key: 'subscriptions', value: ") + value +
                     " };"
                     "var text = JSON.stringify(args).replace(/[\\u0080-\\uffff]/g,"
                     "  (c) => '\\\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));"
                     "window.__QV__.invokeArgsText('store_set', text);"
                     "var call = window.__QV__.invokeArgsParts('store_set');"
                     "call.answer.then((v) => got.push(['value', v]), (e) => got.push(['err', e]));"
                     "var at = 0; var ends = " +
                     cut +
                     ".filter((n) => n < text.length).sort((a, b) => a - b).concat([text.length]);"
                     "ends.forEach((end, i) => {"
                     "  const piece = text.slice(at, end); at = end;"
                     "  if (i < ends.length - 1) call.part(piece); else call.last(piece);"
                     "});"
                     "call.part('late'); call.last('late');");
            const int parts = std::stoi(page.run("ends.length"));
            ASSERT_EQ(page.run("sent.length"), std::to_string(1 + parts)) << value << " " << cut;
            EXPECT_EQ(page.run(R"JS(sent.slice(1).every((m, i) =>
                           m.startsWith('part:2:' + i + (i === ends.length - 1 ? ':last:' : ':more:'))))JS"),
                      "true")
                << page.run("sent.slice(1).map((m) => m.slice(0, 16))");
            EXPECT_EQ(
                page.run(R"JS(sent.slice(1).map((m) => m.replace(/^part:\d+:\d+:(more|last):/, '')).join('')
                                 === sent[0].replace('{"id":1,', '{"id":2,'))JS"),
                "true")
                << value << " " << cut;

            commands.clear();
            sink.calls.clear();
            bridge->on_message(page.run("sent[0]"));
            for (int i = 1; i <= parts; ++i) bridge->on_message(page.run("sent[" + std::to_string(i) + "]"));
            sink.drain();
            // A lone surrogate is read on neither road.
            if (std::string_view(value) == "'a\\ud800b'") {
                EXPECT_TRUE(commands.empty());
                continue;
            }
            ASSERT_EQ(commands.size(), 2u) << value << " " << cut;
            EXPECT_EQ(commands[0],
                      "store_set " + nlohmann::json::parse(page.run("JSON.stringify(args)")).dump());
            EXPECT_EQ(commands[1], commands[0]);
            ASSERT_EQ(sink.calls.size(), 2u);
            EXPECT_EQ(sink.calls[1].id, 2u);
            page.resolve(sink.calls[1]);
            EXPECT_EQ(page.run("JSON.stringify(got)"), R"([["value",null]])");
        }
    }
}

// Parts that are not the call's next one, of no call under way, from before a reload, or that take the call
// past the bound: the call is refused once (where it is under way) or the part dropped, and the calls
// beside it, in parts or whole, go on as if it had not been.
TEST_F(BridgeTest, PartsOutOfTurnOrTooLongEndTheirCallAlone) {
    constexpr std::size_t kBound = 120;
    bound_parts(kBound);
    const std::string head7 = R"({"id":7,"cmd":"store_set","args":)";
    // Exactly the bound, and one byte over it.
    const std::string at_bound =
        head7 + R"({"key":"k","value":")" + std::string(kBound - head7.size() - 23, 'v') + "\"}}";
    ASSERT_EQ(at_bound.size(), kBound);
    const std::string over = at_bound.substr(0, kBound - 3) + "v\"}}";
    ASSERT_EQ(over.size(), kBound + 1);
    struct Row {
        std::string_view what;
        std::vector<std::string> messages;  // "reset": the page is reloaded
        std::vector<std::string> commands;  // besides those of the other calls
        std::string answer7;                // what call 7 was answered: "" none, "null", or the refusal
    };
    const std::vector<Row> rows{
        {"in order",
         {"part:7:0:more:" + head7, R"(part:7:1:more:{"key":"k",)", R"(part:7:2:last:"value":"a"}})"},
         {R"(store_set {"key":"k","value":"a"})"},
         "null"},
        {"one part alone",
         {"part:7:0:last:" + head7 + R"({"key":"k","value":"b"}})"},
         {R"(store_set {"key":"k","value":"b"})"},
         "null"},
        {"a part skipped",
         {"part:7:0:more:" + head7, R"(part:7:2:more:{"key":"k",)", R"(part:7:1:last:"value":"a"}})"},
         {},
         "invalid message: part 2 of call 7 out of order"},
        {"a first part twice",
         {"part:7:0:more:" + head7, "part:7:0:more:" + head7, R"(part:7:1:last:{"key":"k","value":"a"}})"},
         {},
         "invalid message: part 0 of call 7 out of order"},
        {"parts of no call", {R"(part:7:1:more:{"key":"k",)", R"(part:7:2:last:"value":"a"}})"}, {}, ""},
        {"the page reloaded part way",
         {"part:7:0:more:" + head7, "reset", R"(part:7:1:last:{"key":"k","value":"a"}})"},
         {},
         ""},
        {"at the bound",
         {"part:7:0:more:" + at_bound.substr(0, 50), "part:7:1:last:" + at_bound.substr(50)},
         {"store_set " + nlohmann::json::parse(at_bound)["args"].dump()},
         "null"},
        {"past the bound",
         {"part:7:0:more:" + over.substr(0, 50), "part:7:1:more:" + over.substr(50, 60),
          "part:7:2:last:" + over.substr(110)},
         {},
         "invalid message: longer than 120 bytes"},
        {"headers that are not a part's",
         {"part:x:0:last:" + head7 + "{}}", "part:7:0:done:" + head7 + "{}}", "part:7::last:" + head7 + "{}}",
          "part:7:0:last"},
         {},
         ""},
    };
    for (const auto& row : rows) {
        commands.clear();
        sink.scripts.clear();
        // Another call in parts, and an ordinary one, around and between the row's parts.
        bridge->on_message(R"(part:8:0:more:{"id":8,"cmd":"store_set","args":{"key":"other",)");
        for (const auto& m : row.messages) {
            if (m == "reset") {
                bridge->reset_page();
                continue;
            }
            bridge->on_message(m);
            bridge->on_message(R"({"id":9,"cmd":"store_set","args":{"key":"plain","value":"p"}})");
        }
        if (std::ranges::find(row.messages, "reset") != row.messages.end())
            bridge->on_message(R"(part:8:0:more:{"id":8,"cmd":"store_set","args":{"key":"other",)");
        bridge->on_message(R"(part:8:1:last:"value":"o"}})");
        sink.drain();

        std::vector<std::string> want;
        for (std::size_t i = 0; i < row.messages.size(); ++i) {
            if (row.messages[i] != "reset") want.push_back(R"(store_set {"key":"plain","value":"p"})");
            // (the row's own command runs as its last part comes)
            if (i + 1 == row.messages.size())
                want.insert(want.end() - 1, row.commands.begin(), row.commands.end());
        }
        want.push_back(R"(store_set {"key":"other","value":"o"})");
        EXPECT_EQ(commands, want) << row.what;
        std::string answer7;
        int answers8 = 0;
        for (const auto& script : sink.scripts) {
            const auto a = parse_resolve(script);
            ASSERT_TRUE(a.has_value()) << script;
            if (a->id == 7) {
                EXPECT_TRUE(answer7.empty()) << row.what << ": answered twice";
                answer7 = a->value.is_string() ? a->value.get<std::string>() : a->value.dump();
                EXPECT_EQ(a->ok, a->value.is_null()) << row.what;
            }
            if (a->id == 8) ++answers8;
        }
        EXPECT_EQ(answer7, row.answer7) << row.what;
        EXPECT_EQ(answers8, 1) << row.what;
    }
}

// Unfinished calls in parts are held until the page is reloaded, so what they hold together is bounded too:
// the part that would take them all past the total ends its own call, and the calls beside it go on; what a
// call held is given back when it runs, is refused, or the page is reloaded.
TEST_F(BridgeTest, CallsInPartsHoldNoMoreThanTheTotalTogether) {
    constexpr std::size_t kCall = 100;
    constexpr std::size_t kTotal = 150;
    bound_parts(kCall, kTotal);
    // The first part of call <id>, its message's head and `fill` bytes of the value; the last part closes it.
    auto first = [](int id, std::size_t fill) {
        return fmt::format(R"(part:{0}:0:more:{{"id":{0},"cmd":"store_set","args":{{"key":"k{0}","value":")",
                           id) +
               std::string(fill, 'v');
    };
    auto last = [](int id, int index) { return fmt::format(R"(part:{}:{}:last:"}}}})", id, index); };
    // (the head of calls 7 to 9 is 54 bytes, of calls 10 and 11 56; a last part 3)
    const std::vector<std::string> messages{
        first(8, 16),                             // 8 holds 70
        first(7, 4),                              // 7 holds 58: 128 together
        "part:7:1:more:" + std::string(23, 'v'),  // 151: past the total, 7 is refused
        last(7, 2),                               // (no call under way)
        first(9, 4),
        last(9, 1),     // 131 together, then 9 runs and gives its 61 back
        last(8, 1),     // 8 runs
        first(10, 44),  // one call alone may hold its bound
        "reset",        // a reload gives back what 10 held
        first(11, 41),
        last(11, 1),
    };
    for (const auto& m : messages) {
        if (m == "reset") {
            bridge->reset_page();
        } else {
            bridge->on_message(m);
        }
        sink.drain();
    }
    EXPECT_THAT(commands, ElementsAre(R"(store_set {"key":"k9","value":"vvvv"})",
                                      R"(store_set {"key":"k8","value":")" + std::string(16, 'v') + "\"}",
                                      R"(store_set {"key":"k11","value":")" + std::string(41, 'v') + "\"}"));
    using Got = std::pair<std::uint64_t, std::string>;  // the id answered, and its value or refusal
    std::vector<Got> answers;
    for (const auto& script : sink.scripts) {
        const auto a = parse_resolve(script);
        ASSERT_TRUE(a.has_value()) << script;
        answers.emplace_back(a->id, a->value.is_string() ? a->value.get<std::string>() : a->value.dump());
    }
    EXPECT_THAT(answers,
                ElementsAre(Got{7, "invalid message: the calls in parts would hold more than 150 bytes"},
                            Got{9, "null"}, Got{8, "null"}, Got{11, "null"}));
}

// The parts' headers name their call: the message they make must be that call's own, or the call is refused
// there; nothing is run, and no other call is answered, under another id.
TEST_F(BridgeTest, PartsMakeOnlyTheirOwnCallsMessage) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::string refused = "invalid message: the parts of call 7 are not its message";
    const std::string pad(std::size_t{1} << 20, 'x');
    const struct {
        std::string_view what;
        std::string message;
        std::vector<std::string> commands;
        std::string answer7;
    } rows[] = {
        {"its own id", R"({"id":7,"cmd":"get_platform","args":{}})", {"get_platform {}"}, R"("windows")"},
        {"another call's id", R"({"id":8,"cmd":"get_platform","args":{}})", {}, refused},
        {"no id", R"({"cmd":"get_platform","args":{}})", {}, refused},
        {"the id as text", R"({"id":"7","cmd":"get_platform","args":{}})", {}, refused},
        {"an id twice, another last", R"({"id":7,"id":8,"cmd":"get_platform","args":{}})", {}, refused},
        {"not an object", "[7]", {}, refused},
        {"not JSON", R"({"id":7,"cmd":)", {}, refused},
        {"too deep, another id", R"({"id":8,"cmd":"get_platform","args":)" + deep + "}", {}, refused},
        {"too deep, its own id",
         R"({"id":7,"cmd":"get_platform","args":)" + deep + "}",
         {},
         R"("recursion limit exceeded at line 1 column 163")"},
        // (a megabyte and more: read off the loop thread, the parts' id goes with it)
        {"long, its own id",
         R"({"id":7,"cmd":"get_platform","args":{},"pad":")" + pad + "\"}",
         {"get_platform {}"},
         R"("windows")"},
        {"long, another call's id",
         R"({"id":8,"cmd":"get_platform","args":{},"pad":")" + pad + "\"}",
         {},
         refused},
    };
    for (const auto& row : rows) {
        commands.clear();
        sink.scripts.clear();
        const auto cut = row.message.size() / 2;
        bridge->on_message("part:7:0:more:" + row.message.substr(0, cut));
        bridge->on_message("part:7:1:last:" + row.message.substr(cut));
        sink.drain();
        EXPECT_EQ(commands, row.commands) << row.what;
        ASSERT_EQ(sink.scripts.size(), 1u) << row.what;
        const auto a = parse_resolve(sink.scripts[0]);
        ASSERT_TRUE(a.has_value()) << row.what;
        EXPECT_EQ(a->id, 7u) << row.what;
        EXPECT_EQ(a->ok, row.commands.size() == 1) << row.what;
        EXPECT_EQ(a->value.dump(), row.answer7 == refused ? nlohmann::json(refused).dump() : row.answer7)
            << row.what;
    }
}

}  // namespace
}  // namespace qv::shell
