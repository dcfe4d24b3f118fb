#include "tun/installed_apps.hpp"

#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "support/test_state.hpp"

namespace qv::tun {
namespace {

std::vector<std::string> names(const std::vector<InstalledApp>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.name);
    return out;
}

TEST(InstalledApps, LineParsing) {
    struct Case {
        const char* output;
        std::vector<InstalledApp> expected;
    };
    const Case cases[] = {
        {"App|app.exe|C:\\A\\app.exe\n", {{"App", "app.exe", "", "C:\\A\\app.exe"}}},
        // a third '|' stays in the path; one '|' is too few; a trailing second '|' gives an empty path
        {"A|a.exe|p|q\nB|b.exe\nC|c.exe|\n", {{"A", "a.exe", "", "p|q"}, {"C", "c.exe", "", ""}}},
        // only the outer white space goes
        {" N | x.exe | p \n", {{"N ", " x.exe ", "", " p"}}},
        // CR LF endings, empty and blank lines, and a last line without an ending
        {"A|a|p\r\n\r\n   \r\nB|b|q", {{"A", "a", "", "p"}, {"B", "b", "", "q"}}},
        // invalid UTF-8 becomes U+FFFD
        {"X\xFF|x|p\n", {{"X\xEF\xBF\xBD", "x", "", "p"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_installed_apps(c.output), c.expected) << c.output;
    }
}

TEST(InstalledApps, StableSortByLowerCasedName) {
    struct Case {
        const char* output;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"Zeta|z|p\nalpha|a|p\nBeta|b|p\n", {"alpha", "Beta", "Zeta"}},
        // capital and small A with diaeresis lower-case alike: output order stays
        {"\xC3\x84pfel|1|p\n\xC3\xA4pfel|2|p\n", {"\xC3\x84pfel", "\xC3\xA4pfel"}},
        {"\xC3\xA4pfel|2|p\n\xC3\x84pfel|1|p\n", {"\xC3\xA4pfel", "\xC3\x84pfel"}},
        // a final capital sigma lower-cases to U+03C2, which sorts before the medial U+03C3
        {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83|1|p\n\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3|2|p\n",
         {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"}},
        // byte order of UTF-8; a prefix first
        {"ab|1|p\na|2|p\n\xC3\xA9|3|p\nz|4|p\n", {"a", "ab", "z", "\xC3\xA9"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(parse_installed_apps(c.output)), c.order) << c.output;
    }
}

TEST(InstalledApps, RecordsKeepTheirKeyOrder) {
    const auto j = installed_apps_json({{"N", "n.exe", "", "C:\\n.exe"}});
    EXPECT_EQ(j.dump(), R"([{"name":"N","exec":"n.exe","bundle_id":"","path":"C:\\n.exe"}])");
}

TEST(InstalledApps, WritesTheScriptWithABomAndRunsPowershellOnIt) {
    test::TestState t;
    t.fake_program_printing("powershell", "Zeta|z.exe|C:\\z.exe\r\nalpha|a.exe|C:\\a.exe\r\n");
    commands::CommandResult out;
    commands::dispatch_command(t.state, "list_installed_apps", nlohmann::json::object(),
                               [&](commands::CommandResult r) { out = std::move(r); });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->dump(), R"([{"name":"alpha","exec":"a.exe","bundle_id":"","path":"C:\\a.exe"},)"
                           R"({"name":"Zeta","exec":"z.exe","bundle_id":"","path":"C:\\z.exe"}])");

    const auto script = t.app.folders.temp / "quorvatide-listapps.ps1";
    const auto bytes = test::read_bytes(script);
    EXPECT_EQ(bytes, "\xEF\xBB\xBF" + std::string(list_apps_script()));
    EXPECT_EQ(t.calls("powershell"),
              (std::vector<std::vector<std::string>>{
                  {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string()}}));
    // The literals the script depends on, as they stand.
    for (const char* literal :
         {"$ErrorActionPreference='SilentlyContinue'",
          "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8",
          R"re(--process[Ss]tart(?:AndWait)?[=\s]+"?([^"\s]+\.exe)"?)re",
          "^(unins|setup|uninstall|vcredist|vc_redist|dotnet|python|node|readme|help|repair|remove)",
          "^(app|wwahost|backgroundtask)", R"("$env:ProgramData\Microsoft\Windows\Start Menu\Programs")",
          R"("$env:AppData\Microsoft\Windows\Start Menu\Programs")", R"("$env:USERPROFILE\Desktop")",
          R"("$env:PUBLIC\Desktop")", "'{0}|{1}|{2}'"}) {
        EXPECT_NE(bytes.find(literal), std::string::npos) << literal;
    }
    // Folders are searched by their own names, never as wildcard patterns ("[" is common in folder
    // names), and the Windows-folder test compares plain characters.
    EXPECT_EQ(bytes.find("Get-ChildItem -Path"), std::string::npos);
    EXPECT_NE(bytes.find("StartsWith($winDir, [System.StringComparison]::Ordinal)"), std::string::npos);
}

// Every folder and file the script looks at is named literally: a path given by -Path or by position is a
// wildcard pattern, and "[" is common in folder names.
TEST(InstalledApps, TheScriptNamesEveryPathLiterally) {
    const std::string_view script = list_apps_script();
    for (const std::string_view cmdlet : {"Get-ChildItem", "Test-Path", "Get-Content"}) {
        SCOPED_TRACE(cmdlet);
        std::size_t uses = 0;
        for (auto at = script.find(cmdlet); at != std::string_view::npos; at = script.find(cmdlet, at + 1)) {
            ++uses;
            const auto line_end = script.find('\n', at);
            EXPECT_TRUE(script.substr(at + cmdlet.size()).starts_with(" -LiteralPath "))
                << script.substr(at, line_end - at);
        }
        EXPECT_GT(uses, 0U);
    }
}

TEST(InstalledApps, FailuresGiveTheEmptyList) {
    {
        // No temporary folder to write to: PowerShell is not started.
        test::TestApp t;
        t.fake_program_printing("powershell", "A|a|p\n");
        t.app.folders.temp = t.root() / "missing";
        EXPECT_EQ(list_installed_apps(t.app).dump(), "[]");
        EXPECT_TRUE(t.calls("powershell").empty());
    }
    {
        // No PowerShell at all.
        test::TestApp t;
        EXPECT_EQ(list_installed_apps(t.app).dump(), "[]");
    }
    {
        // Errors and a failing exit code are ignored; the printed lines count.
        test::TestApp t;
        t.fake_program("powershell", "echo 'A|a|p'; echo oops >&2; exit 3");
        EXPECT_EQ(list_installed_apps(t.app).dump(),
                  R"([{"name":"A","exec":"a","bundle_id":"","path":"p"}])");
    }
}

// The script sits in a folder others may write to: a link planted in its place is not written through,
// and PowerShell does not run what it points to.
TEST(InstalledApps, ALinkPlantedInTheScriptsPlaceIsRefused) {
    test::TestApp t;
    t.fake_program_printing("powershell", "A|a|p\n");
    const auto victim = t.root() / "victim.ps1";
    test::write_bytes(victim, "victim");
    std::filesystem::create_symlink(victim, t.app.folders.temp / "quorvatide-listapps.ps1");
    EXPECT_EQ(list_installed_apps(t.app).dump(), "[]");
    EXPECT_EQ(test::read_bytes(victim), "victim");
    EXPECT_TRUE(t.calls("powershell").empty());
}

}  // namespace
}  // namespace qv::tun
