#include "app/startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "commands/app_state.hpp"
#include "platform/runtime.hpp"
#include "text/result.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Log = std::vector<std::string>;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qv-startup-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A stand-in for a system program: logs its arguments, one per line, and prints `out`.
void stand_in(const fs::path& dir, const std::string& name, const std::string& out) {
    const fs::path p = dir / name;
    write(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$(dirname \"$0\")/" + name +
                 ".log\"\nprintf '%s' '" + out + "'\n");
    fs::permissions(p, fs::perms::owner_all);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string out;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        out.append(buf, static_cast<std::size_t>(in.gcount()));
    return out;
}

struct FakeChild : platform::Child {
    Log* log;
    std::string name;
    FakeChild(Log* l, std::string n) : log(l), name(std::move(n)) {}
    int pid() const override { return 1; }
    Result<void> kill() override {
        log->push_back("kill " + name);
        return {};
    }
    Result<void> write_stdin(std::string_view) override { return {}; }
    void close_stdin() override {}
};

struct FakeWindow : Window {
    Log* log;
    std::string name;
    bool fail = false;
    std::function<void(WindowEvent&)> handler;
    FakeWindow(Log* l, std::string n) : log(l), name(std::move(n)) {}
    void step(const std::string& what) { log->push_back(name + "." + what); }
    std::string label() const override { return name; }
    void set_min_size(int w, int h) override { step(fmt("min_size", w, h)); }
    void set_size(int w, int h) override { step(fmt("size", w, h)); }
    void center() override { step("center"); }
    void set_decorations(bool on) override { step(on ? "decorations on" : "decorations off"); }
    Result<void> set_icon(const Image& i) override {
        const std::string what = "icon " + std::to_string(i.width) + "x" + std::to_string(i.height);
        step(what);
        if (fail) return std::unexpected(what + " failed");
        return {};
    }
    void show() override { step("show"); }
    void hide() override { step("hide"); }
    void set_focus() override { step("focus"); }
    void set_event_handler(std::function<void(WindowEvent&)> h) override {
        log->push_back(name + ".handler");
        handler = std::move(h);
    }
    static std::string fmt(const char* what, int w, int h) {
        return std::string(what) + " " + std::to_string(w) + "x" + std::to_string(h);
    }
};

struct FakeItem : MenuItem {
    Log* log;
    std::string id;
    std::string text;
    bool enabled;
    FakeItem(Log* l, std::string i, std::string t, bool e)
        : log(l), id(std::move(i)), text(std::move(t)), enabled(e) {}
    void set_text(std::string_view t) override { text = t; }
};
struct FakeSeparator : MenuEntry {};
struct FakeMenu : Menu {
    std::vector<std::shared_ptr<MenuEntry>> entries;
};

struct FakeSink : platform::EventSink {
    Log* log;
    explicit FakeSink(Log* l) : log(l) {}
    void emit(std::string_view name, const nlohmann::json& payload) override {
        log->push_back("emit " + std::string(name) + " " + payload.dump());
    }
};

// Records every shell operation in one log.
struct FakeShell : Shell {
    Log log;
    // The state the tests hand to start-up along with this shell.
    AppState state{platform::App{{}, platform::ProgramSearch({}), {}, {}, {}}};
    std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>(&log, "main");
    bool has_main = true;
    std::string fail_at;  // name of the operation that fails
    std::shared_ptr<FakeMenu> tray_menu;
    TrayMenuHandler tray_handler;
    bool tray_left_click = false;
    SetupHook setup;
    CommandHandler command;
    std::optional<int> exit_code;

    FakeShell() { state.app.events = std::make_shared<FakeSink>(&log); }
    Result<void> op(const std::string& what) {
        log.push_back(what);
        if (!fail_at.empty() && what.starts_with(fail_at)) return std::unexpected(what + " failed");
        return {};
    }
    void set_setup(SetupHook h) override {
        log.push_back("set_setup");
        setup = std::move(h);
    }
    void set_command_handler(CommandHandler h) override {
        log.push_back("set_command_handler");
        command = std::move(h);
    }
    Result<void> build(context::Context ctx, AppState&) override { return op("build " + ctx.product_name); }
    int run(RunEventHandler on_event) override {
        log.push_back("run");
        if (auto ok = setup(); !ok) return 1;
        on_event(RunEvent::Ready);
        on_event(RunEvent::ExitRequested);
        on_event(RunEvent::Exit);
        return exit_code.value_or(0);
    }
    std::shared_ptr<Window> window(std::string_view label) override {
        if (has_main && label == "main") return main;
        return nullptr;
    }
    std::vector<std::shared_ptr<Window>> windows() override {
        if (has_main) return {main};
        return {};
    }
    Result<std::shared_ptr<MenuItem>> menu_item(std::string_view id, std::string_view text,
                                                bool enabled) override {
        if (auto ok = op("item " + std::string(id)); !ok) return std::unexpected(ok.error());
        return std::make_shared<FakeItem>(&log, std::string(id), std::string(text), enabled);
    }
    Result<std::shared_ptr<MenuEntry>> separator() override {
        if (auto ok = op("separator"); !ok) return std::unexpected(ok.error());
        return std::make_shared<FakeSeparator>();
    }
    Result<std::shared_ptr<Menu>> menu(const std::vector<std::shared_ptr<MenuEntry>>& e) override {
        if (auto ok = op("menu"); !ok) return std::unexpected(ok.error());
        auto m = std::make_shared<FakeMenu>();
        m->entries = e;
        return m;
    }
    Result<Image> decode_png(std::span<const std::uint8_t> png) override {
        if (auto ok = op("decode " + std::to_string(png.size())); !ok) return std::unexpected(ok.error());
        return Image{128, 128, std::vector<std::uint8_t>(128 * 128 * 4)};
    }
    Result<void> create_tray(const Image&, std::shared_ptr<Menu> m, bool left, TrayMenuHandler h) override {
        if (auto ok = op("tray"); !ok) return std::unexpected(ok.error());
        tray_menu = std::static_pointer_cast<FakeMenu>(m);
        tray_left_click = left;
        tray_handler = std::move(h);
        return {};
    }
    void request_exit(int code) override {
        log.push_back("exit " + std::to_string(code));
        exit_code = code;
    }
};

struct Fixture : ::testing::Test {
    TempDir dir;
    fs::path host = dir.path / "host";
    fs::path temp = dir.path / "tmp";
    FakeShell shell;
    Log proxy_log;
    ProxyOps proxy{
        [this](platform::App&, std::string_view n, std::string_view t, std::string_view d) -> Result<void> {
            proxy_log.push_back("set " + std::string(n) + " " + std::string(t) + " " + std::string(d));
            return std::unexpected("reg add failed");  // ignored by every caller
        },
        [this](platform::App&) { proxy_log.push_back("refresh"); },
        [this](platform::App&) { proxy_log.push_back("clear_if_set"); },
    };
    const std::vector<std::uint8_t> png = std::vector<std::uint8_t>(42, 0);

    Fixture() {
        fs::create_directories(host);
        fs::create_directories(temp);
        shell.state.app.folders.temp = temp;
        shell.state.app.folders.app_data = dir.path / "data";
        shell.state.app.programs = platform::ProgramSearch({host});
    }
};

using SetupStep = Fixture;

TEST_F(SetupStep, StepsInOrder) {
    stand_in(host, "reg", "");
    ASSERT_TRUE(setup_app(shell, shell.state, proxy, png).has_value());
    EXPECT_THAT(shell.log, ElementsAreArray(Log{
                               "main.min_size 420x640",
                               "main.size 1240x820",
                               "main.center",
                               "main.decorations off",
                               "main.handler",
                               "item status",
                               "item server",
                               "item speed",
                               "item toggle",
                               "item show",
                               "item quit",
                               "separator",
                               "separator",
                               "menu",
                               "decode 42",
                               "main.icon 128x128",
                               "tray",
                           }));
    EXPECT_TRUE(shell.tray_left_click);
    // The holders are empty.
    EXPECT_EQ(shell.state.xray.child, nullptr);
    EXPECT_EQ(shell.state.xray.generation.load(), 0u);
    EXPECT_EQ(shell.state.engine.child, nullptr);
}

TEST_F(SetupStep, TrayMenuTable) {
    stand_in(host, "reg", "");
    ASSERT_TRUE(setup_app(shell, shell.state, proxy, png).has_value());
    ASSERT_EQ(shell.tray_menu->entries.size(), 8u);
    struct Row {
        std::string id, text;
        bool enabled;
    };
    std::vector<std::optional<Row>> rows;
    for (const auto& e : shell.tray_menu->entries) {
        if (auto* item = dynamic_cast<FakeItem*>(e.get())) {
            rows.push_back(Row{item->id, item->text, item->enabled});
        } else {
            rows.push_back(std::nullopt);
        }
    }
    const std::vector<std::optional<Row>> want{
        Row{"status",
            "\xE2\x9A\xAA  \xD0\x9D\xD0\xB5 \xD0\xB7\xD0\xB0\xD1\x89\xD0\xB8\xD1\x89\xD0\xB5\xD0\xBD\xD0\xBE",
            false},
        Row{"server", "Сервер не выбран", false},
        Row{"speed", "\xE2\x86\x93 \xE2\x80\x94   \xE2\x86\x91 \xE2\x80\x94", false},
        std::nullopt,
        Row{"toggle", "Подключиться", true},
        std::nullopt,
        Row{"show", "Показать окно", true},
        Row{"quit", "Выйти", true},
    };
    ASSERT_EQ(rows.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(rows[i].has_value(), want[i].has_value()) << i;
        if (!want[i]) continue;
        EXPECT_EQ(rows[i]->id, want[i]->id);
        EXPECT_EQ(rows[i]->text, want[i]->text);
        EXPECT_EQ(rows[i]->enabled, want[i]->enabled);
    }
    EXPECT_EQ(rows[0]->text.size(), 26u);
    EXPECT_EQ(rows[2]->text.size(), 17u);

    // The state's four changeable items point at the menu's own items.
    const auto& tray = shell.state.tray;
    EXPECT_EQ(dynamic_cast<MenuEntry*>(tray.status.get()), shell.tray_menu->entries[0].get());
    EXPECT_EQ(dynamic_cast<MenuEntry*>(tray.server.get()), shell.tray_menu->entries[1].get());
    EXPECT_EQ(dynamic_cast<MenuEntry*>(tray.speed.get()), shell.tray_menu->entries[2].get());
    EXPECT_EQ(dynamic_cast<MenuEntry*>(tray.toggle.get()), shell.tray_menu->entries[4].get());
}

TEST_F(SetupStep, StaleProxyRepair) {
    struct Case {
        std::string reg_out;
        bool repaired;
    };
    const std::vector<Case> cases{
        {"\r\nHKEY_CURRENT_USER\\...\\Internet Settings\r\n    ProxyServer    REG_SZ    "
         "127.0.0.1:10808\r\n\r\n",
         true},
        {"    ProxyServer    REG_SZ    http=127.0.0.1:10809;https=127.0.0.1:10809\r\n", true},
        {"    ProxyServer    REG_SZ    \xff\xfe 127.0.0.1:10808\r\n", true},  // invalid UTF-8 around it
        {"    ProxyServer    REG_SZ    10.0.0.1:3128\r\n", false},
        {"    ProxyServer    REG_SZ    127.0.0.1:1080\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        proxy_log.clear();
        stand_in(host, "reg", c.reg_out);
        fs::remove(host / "reg.log");
        repair_stale_proxy(shell.state.app, proxy);
        EXPECT_EQ(slurp(host / "reg.log"),
                  "query\nHKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
                  "Settings\n/v\nProxyServer\n");
        if (c.repaired) {
            // The write fails here, and the refresh still runs.
            EXPECT_THAT(proxy_log, ElementsAre("set ProxyEnable REG_DWORD 0", "refresh")) << c.reg_out;
        } else {
            EXPECT_TRUE(proxy_log.empty()) << c.reg_out;
        }
    }
    // Without a reg program the repair is skipped and start-up goes on.
    fs::remove(host / "reg");
    proxy_log.clear();
    repair_stale_proxy(shell.state.app, proxy);
    EXPECT_TRUE(proxy_log.empty());
    EXPECT_TRUE(setup_app(shell, shell.state, proxy, png).has_value());
}

TEST_F(SetupStep, TunFilesRemovedAndKept) {
    stand_in(host, "reg", "");
    for (const char* name :
         {"quorvatide_tun.lock", "quorvatide_tun_12.pid", "quorvatide_tun_.pid", "quorvatide_tun.pid",
          "Quorvatide_tun_12.pid", "quorvatide_tun_12.pid.bak", "quorvatide_tun.ready", "other.pid"})
        write(temp / name, "1");
    fs::create_directory(temp / "quorvatide_tun_7.pid");
    ASSERT_TRUE(setup_app(shell, shell.state, proxy, png).has_value());
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(temp)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"quorvatide_tun.pid", "Quorvatide_tun_12.pid",
                                           "quorvatide_tun_12.pid.bak", "quorvatide_tun.ready", "other.pid",
                                           "quorvatide_tun_7.pid"}));
    // A missing temp folder is no failure.
    shell.state.app.folders.temp = dir.path / "missing";
    EXPECT_TRUE(setup_app(shell, shell.state, proxy, png).has_value());
}

TEST_F(SetupStep, HoldersStayAsTheyAre) {
    stand_in(host, "reg", "");
    shell.state.xray.generation = 7;
    ASSERT_TRUE(setup_app(shell, shell.state, proxy, png).has_value());
    EXPECT_EQ(shell.state.xray.generation.load(), 7u);
}

TEST_F(SetupStep, FailuresFatalOrIgnored) {
    stand_in(host, "reg", "");
    struct Case {
        std::string fail_at;
        bool fatal;
        std::string last;  // the last operation attempted
    };
    const std::vector<Case> cases{
        {"item speed", true, "item speed"}, {"separator", true, "separator"}, {"menu", true, "menu"},
        {"decode", true, "decode 42"},      {"tray", true, "tray"},
    };
    for (const auto& c : cases) {
        FakeShell s;
        s.state.app.folders = shell.state.app.folders;
        s.state.app.programs = shell.state.app.programs;
        s.fail_at = c.fail_at;
        const auto r = setup_app(s, s.state, proxy, png);
        EXPECT_EQ(!r.has_value(), c.fatal) << c.fail_at;
        EXPECT_EQ(s.log.back(), c.last) << c.fail_at;
    }
    // A failing icon is fatal; the window changes before it have been made.
    FakeShell s;
    s.state.app.folders = shell.state.app.folders;
    s.state.app.programs = shell.state.app.programs;
    s.main->fail = true;
    const auto r = setup_app(s, s.state, proxy, png);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(s.log.back(), "main.icon 128x128");
    EXPECT_NE(std::find(s.log.begin(), s.log.end(), "main.decorations off"), s.log.end());
}

TEST_F(SetupStep, NoMainWindow) {
    stand_in(host, "reg", "");
    shell.has_main = false;
    ASSERT_TRUE(setup_app(shell, shell.state, proxy, png).has_value());
    EXPECT_EQ(std::count_if(shell.log.begin(), shell.log.end(),
                            [](const std::string& s) { return s.starts_with("main."); }),
              0);
    EXPECT_EQ(shell.log.back(), "tray");
}

using Handlers = Fixture;

TEST_F(Handlers, WindowCloseHides) {
    stand_in(host, "reg", "");
    ASSERT_TRUE(setup_app(shell, shell.state, proxy, png).has_value());
    shell.log.clear();
    WindowEvent close{WindowEvent::Kind::CloseRequested};
    shell.main->handler(close);
    EXPECT_TRUE(close.prevent_close);
    WindowEvent other{WindowEvent::Kind::Other};
    shell.main->handler(other);
    EXPECT_FALSE(other.prevent_close);
    EXPECT_THAT(shell.log, ElementsAre("main.hide"));
}

TEST_F(Handlers, TrayMenu) {
    stand_in(host, "reg", "");
    ASSERT_TRUE(setup_app(shell, shell.state, proxy, png).has_value());
    const std::vector<std::pair<std::string, Log>> cases{
        {"show", {"main.show", "main.focus"}},
        {"toggle", {"emit tray://toggle null"}},
        {"quit", {"exit 0"}},
        {"status", {}},
        {"Quit", {}},
        {"", {}},
    };
    for (const auto& [id, want] : cases) {
        shell.log.clear();
        shell.tray_handler(id);
        EXPECT_EQ(shell.log, want) << id;
    }
    shell.has_main = false;
    shell.log.clear();
    shell.tray_handler("show");
    EXPECT_TRUE(shell.log.empty());
}

TEST_F(Handlers, ShutDownOrder) {
    Log log;
    auto& xs = shell.state.xray;
    xs.child = std::make_shared<FakeChild>(&log, "core");
    xs.generation = 5;
    auto& ts = shell.state.engine;
    ts.child = std::make_shared<FakeChild>(&log, "engine");
    write(temp / "quorvatide_tun.lock", "3");
    ProxyOps ops = proxy;
    ops.clear_system_proxy_if_set = [&](platform::App&) {
        log.push_back(std::string("clear_if_set lock=") +
                      (fs::exists(temp / "quorvatide_tun.lock") ? "yes" : "no"));
    };

    for (RunEvent ignored : {RunEvent::Ready, RunEvent::Other}) on_run_event(shell.state, ops, ignored);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(fs::exists(temp / "quorvatide_tun.lock"));

    on_run_event(shell.state, ops, RunEvent::ExitRequested);
    EXPECT_THAT(log, ElementsAre("kill core", "kill engine", "clear_if_set lock=yes"));
    EXPECT_FALSE(fs::exists(temp / "quorvatide_tun.lock"));
    EXPECT_EQ(xs.child, nullptr);
    EXPECT_EQ(ts.child, nullptr);
    EXPECT_EQ(xs.generation.load(), 5u);
    EXPECT_TRUE(shell.state.tun.closing);  // a TUN start still under way now writes no lock

    // The second run finds nothing left but still asks the proxy flag.
    log.clear();
    on_run_event(shell.state, ops, RunEvent::Exit);
    EXPECT_THAT(log, ElementsAre("clear_if_set lock=no"));
}

// Blocking work under way (a download) is asked to end at the exit request, not left to its time limit.
TEST_F(Handlers, ShutDownAsksBlockingWorkToEnd) {
    auto runtime = std::make_shared<platform::Runtime>(1, 1);
    shell.state.app.runtime = runtime;
    std::promise<bool> seen;
    std::promise<void> running;
    runtime->spawn_blocking([&] {
        running.set_value();
        const auto guard =
            std::chrono::steady_clock::now() + std::chrono::seconds(30);  // deadlock guard only
        while (!platform::stop_requested() && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen.set_value(platform::stop_requested());
    });
    running.get_future().wait();
    on_run_event(shell.state, proxy, RunEvent::ExitRequested);
    EXPECT_TRUE(seen.get_future().get());
    runtime->shutdown();
}

TEST_F(Handlers, ShutDownWithEmptyHolders) {
    AppState bare{platform::App{{}, platform::ProgramSearch({}), {}, {}, {}}};
    bare.app.folders.temp = temp;
    on_run_event(bare, proxy, RunEvent::ExitRequested);
    EXPECT_THAT(proxy_log, ElementsAre("clear_if_set"));
}

using RunApp = Fixture;

AppParts parts_with(std::function<Result<context::Context>()> build, const ProxyOps& proxy,
                    const std::vector<std::uint8_t>& png) {
    return AppParts{std::move(build),
                    [](AppState&, std::string_view, const nlohmann::json&, commands::Reply r) { r(nullptr); },
                    proxy, png};
}

TEST_F(RunApp, OrderAndQuit) {
    stand_in(host, "reg", "");
    shell.exit_code = 0;
    const AppParts parts = parts_with([] { return context::build_context(context::AssetSet{}); }, proxy, png);
    EXPECT_EQ(run_app(shell, shell.state, parts), 0);
    const Log head(shell.log.begin(), shell.log.begin() + 5);
    EXPECT_THAT(head, ElementsAre("set_setup", "set_command_handler", "build QUORVATIDE", "run",
                                  "main.min_size 420x640"));
    // Shut-down ran on the exit request and again on the final exit.
    EXPECT_THAT(proxy_log, ElementsAre("clear_if_set", "clear_if_set"));
}

TEST_F(RunApp, ContextFailureExits101) {
    int stack_probe = 0;
    const AppParts parts = parts_with(
        [&]() -> Result<context::Context> {
            // The builder runs with the large stack.
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            std::size_t size = 0;
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
            stack_probe = size >= std::size_t{kContextStackSize} ? 1 : -1;
            return std::unexpected("bad value");
        },
        proxy, png);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_app(shell, shell.state, parts), 101);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr("panicked during creation"));
    EXPECT_EQ(stack_probe, 1);
    EXPECT_EQ(std::find(shell.log.begin(), shell.log.end(), "run"), shell.log.end());

    // A throwing builder counts the same.
    FakeShell s2;
    const AppParts throwing =
        parts_with([]() -> Result<context::Context> { throw std::runtime_error("boom"); }, proxy, png);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_app(s2, s2.state, throwing), 101);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("boom"));
}

TEST_F(RunApp, BuildFailureExits101) {
    shell.fail_at = "build";
    const AppParts parts = parts_with([] { return context::build_context(context::AssetSet{}); }, proxy, png);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_app(shell, shell.state, parts), 101);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("build QUORVATIDE failed"));
    EXPECT_EQ(shell.log.back(), "build QUORVATIDE");
}

}  // namespace
}  // namespace qv::app
