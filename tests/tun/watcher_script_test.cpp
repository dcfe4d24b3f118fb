#include "tun/watcher_script.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_app.hpp"
#include "tun_watcher.hpp"

namespace qv::tun {
namespace {

// The user folder contains an apostrophe, so most paths need quoting, while the program folder has
// a space and no apostrophe; both kinds thus appear in the expected script.
WatcherValues sample_values() {
    return WatcherValues{
        .sing_box = R"(C:\Program Files\Quorvatide\sing-box.exe)",
        .config = R"(C:\Users\O'Brien\AppData\Local\com.quorvatide.app\singbox-tun.json)",
        .lock = R"(C:\Users\O'Brien\AppData\Local\Temp\quorvatide_tun.lock)",
        .work_dir = R"(C:\Program Files\Quorvatide)",
        .token = "42",
        .pid_file = R"(C:\Users\O'Brien\AppData\Local\Temp\quorvatide_tun.pid)",
        .ready_file = R"(C:\Users\O'Brien\AppData\Local\Temp\quorvatide_tun.ready)",
        .adapter = "QUORVATIDE-1765900000123-42",
        .out_log = R"(C:\Users\O'Brien\AppData\Local\com.quorvatide.app\singbox-out.log)",
        .err_log = R"(C:\Users\O'Brien\AppData\Local\com.quorvatide.app\singbox-err.log)",
        .watch_log = R"(C:\Users\O'Brien\AppData\Local\com.quorvatide.app\tun-watch.log)",
    };
}

// Splits at CRLF pairs alone, so a lone line feed stays inside its line. Text that ends with CRLF
// yields a final empty entry, which is why the line count below also shows that nothing follows
// the last line.
std::vector<std::string> split_crlf(std::string_view s) {
    std::vector<std::string> lines;
    while (true) {
        const auto end = s.find("\r\n");
        // At the last line end is npos, and substr then takes the whole rest.
        lines.emplace_back(s.substr(0, end));
        if (end == std::string_view::npos) return lines;
        s.remove_prefix(end + 2);
    }
}

TEST(WatcherScript, Quoting) {
    // A quote inside the text is written twice and the whole is wrapped in plain quotes. So two
    // apostrophes become four, and the outer pair makes six.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "''"},
        {R"(C:\Users\Anna\x.ps1)", R"('C:\Users\Anna\x.ps1')"},
        {"O'Brien", "'O''Brien'"},
        {"''", "''''''"},
        // The four typographic single quotes end a literal as well; each is doubled.
        {"\u2018a\u2019b\u201Ac\u201Bd", "'\u2018\u2018a\u2019\u2019b\u201A\u201Ac\u201B\u201Bd'"},
        // Nothing else is special inside a single-quoted literal.
        {R"($env:TEMP "x" `n $(calc) ; #)", R"('$env:TEMP "x" `n $(calc) ; #')"},
        {"\u201C\u201D \u00e9 \u4e2d", "'\u201C\u201D \u00e9 \u4e2d'"},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(powershell_quote(text), quoted) << text;
}

TEST(WatcherScript, Bytes) {
    const WatcherValues v = sample_values();
    const std::string file = watcher_script_file(v);
    // These three bytes are the UTF-8 byte-order mark. Windows PowerShell reads a script without
    // it in the system's code page, which would garble non-ASCII paths.
    ASSERT_TRUE(file.starts_with("\xEF\xBB\xBF"));
    const std::string script = file.substr(3);
    EXPECT_EQ(script, watcher_script(v));
    EXPECT_FALSE(script.ends_with("\r\n"));
    // Every line end is CRLF.
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '\n') {
            EXPECT_EQ(script[i - 1], '\r') << i;
        }
        if (script[i] == '\r') {
            // Reading one past the last character is allowed for a string and gives a null
            // character, so a trailing carriage return fails the check.
            EXPECT_EQ(script[i + 1], '\n') << i;
        }
    }
    const auto lines = split_crlf(script);
    // The checks below index lines up to 12, so a shorter script has to end the test here.
    ASSERT_EQ(lines.size(), 13U);
    EXPECT_EQ(lines[0], "$ErrorActionPreference='Continue';");
    // The second line is compared whole, since it is the only place where values enter the script.
    // The later lines use just the variables set here and need no quoting of their own.
    EXPECT_EQ(lines[1], R"($sb='C:\Program Files\Quorvatide\sing-box.exe'; )"
                        R"($cfg='C:\Users\O''Brien\AppData\Local\com.quorvatide.app\singbox-tun.json'; )"
                        R"($lock='C:\Users\O''Brien\AppData\Local\Temp\quorvatide_tun.lock'; )"
                        R"($wd='C:\Program Files\Quorvatide'; $tok='42'; )"
                        R"($pidFile='C:\Users\O''Brien\AppData\Local\Temp\quorvatide_tun.pid'; )"
                        R"($ready='C:\Users\O''Brien\AppData\Local\Temp\quorvatide_tun.ready'; )"
                        R"($ifname='QUORVATIDE-1765900000123-42'; )"
                        R"($out='C:\Users\O''Brien\AppData\Local\com.quorvatide.app\singbox-out.log'; )"
                        R"($err='C:\Users\O''Brien\AppData\Local\com.quorvatide.app\singbox-err.log'; )"
                        R"($wl='C:\Users\O''Brien\AppData\Local\com.quorvatide.app\tun-watch.log';)");
    // The fixed fragments of the other lines.
    const std::pair<std::size_t, std::string_view> fragments[] = {
        {2,
         "'[{0}] watcher start; wintun={1}' -f (Get-Date -Format o), (Test-Path (Join-Path $wd "
         "'wintun.dll'))"},
        {2, "| Out-File $wl;"},
        {3,
         "$p=Start-Process -ErrorAction Stop -FilePath $sb -ArgumentList 'run','-c',([string][char]34+$cfg+"
         "[char]34) -WorkingDirectory $wd -WindowStyle Hidden -PassThru -RedirectStandardOutput $out "
         "-RedirectStandardError $err"},
        {3, "exit 1"},
        {4, "$p.Id | Set-Content $pidFile -Encoding Ascii;"},
        {5, "'pid={0}' -f $p.Id"},
        {6, "$nic=Get-NetAdapter -Name $ifname -ErrorAction SilentlyContinue"},
        {6, "Get-NetRoute -InterfaceIndex $nic.ifIndex -AddressFamily IPv4 -ErrorAction SilentlyContinue"},
        {6, "'0.0.0.0/0'"},
        {6, "'0.0.0.0/1'"},
        {6, "$tok | Set-Content $ready -Encoding Ascii"},
        {6, "Start-Sleep -Milliseconds 300"},
        {7, "Start-Sleep -Seconds 1"},
        {8, "'loop end; exited={0}' -f $p.HasExited"},
        {9, "Stop-Process -Id $p.Id -Force"},
        {10, "Remove-Item $pidFile -Force"},
        {11, "Remove-Item $ready -Force"},
        {12, "Remove-Item $lock -Force"},
    };
    // Only fragments are searched for, so the wording around them may change, but each must stay
    // on its line, because the lines run in this order. [char]34 is a double quote, put around the
    // path so that one with spaces remains a single argument.
    for (const auto& [line, fragment] : fragments)
        EXPECT_NE(lines[line].find(fragment), std::string::npos) << line << ": " << fragment;
    // Both loops share one condition: the lock exists, holds this run's token and sing-box is
    // alive. The first waits for the adapter and its route, the second keeps the run going. If the
    // conditions differed, a stop could end one loop and not the other.
    for (const std::size_t loop : {6U, 7U})
        EXPECT_TRUE(
            lines[loop].starts_with("while ((Test-Path $lock) -and ((Get-Content $lock) -eq $tok) -and "
                                    "(-not $p.HasExited)) {"))
            << loop;
}

TEST(WatcherScript, Launcher) {
    // The path passes through two readers: the single quotes serve the first PowerShell, and the
    // double quotes added through [char]34 keep the path in one piece for the second.
    EXPECT_EQ(tun_launcher_command(R"(C:\Users\O'Brien\AppData\Local\com.quorvatide.app\tun-watch.ps1)"),
              "Start-Process powershell -ErrorAction Stop -Verb RunAs -WindowStyle Hidden -ArgumentList "
              "'-NoProfile','-ExecutionPolicy','Bypass','-WindowStyle','Hidden','-File',([string][char]34+"
              R"('C:\Users\O''Brien\AppData\Local\com.quorvatide.app\tun-watch.ps1')"
              "+[char]34)");
    // The launcher has no double quote of its own.
    EXPECT_EQ(tun_launcher_command(R"(C:\x\tun-watch.ps1)").find('"'), std::string::npos);
}

// Awkward paths come back unchanged through the quoting and the watcher stand-in's reading.
TEST(WatcherScript, RoundTripThroughTheStandIn) {
    // The samples mix what could end a literal early or be expanded: both sorts of quote, doubled
    // apostrophes, a dollar sign, backticks and non-ASCII letters. The empty string checks that a
    // bare pair of quotes is read as an empty value.
    const std::string awkward[] = {
        "",
        "/home/o'brien/it''s",
        "/home/\u2018left\u2019 \u201Alow\u201B/x",
        "'\u2019'\u2018",
        "/tmp/with spaces/and \"double\" quotes/$HOME/`tick`",
        "/tmp/\u00e9t\u00e9/\u4e2d\u6587/\u0436",
        "C:\\Users\\Анна\\AppData",
    };
    for (const auto& path : awkward) {
        const std::string quoted = powershell_quote(path);
        std::size_t pos = 0;
        // The extra text proves that reading stops at the closing quote: the position afterwards
        // equals the length of the quoted part and does not reach "; rest".
        EXPECT_EQ(host::read_single_quoted(quoted + "; rest", pos), path) << path;
        EXPECT_EQ(pos, quoted.size()) << path;
        EXPECT_EQ(host::launcher_script(tun_launcher_command(path)), path) << path;

        WatcherValues v = sample_values();
        // The same path goes into ten fields at once, so each place where a value enters the
        // script is tested with each sample.
        v.sing_box = v.config = v.lock = v.work_dir = v.pid_file = v.ready_file = v.out_log = v.err_log =
            v.watch_log = v.adapter = path;
        v.token = "7";
        const auto job = host::read_watcher_script(watcher_script_file(v));
        ASSERT_TRUE(job.has_value()) << path;
        for (const std::string* got :
             {&job->sing_box, &job->config, &job->lock, &job->work_dir, &job->pid_file, &job->ready_file,
              &job->adapter, &job->out_log, &job->err_log, &job->watch_log})
            EXPECT_EQ(*got, path);
        EXPECT_EQ(job->token, "7");
    }
}

TEST(WatcherScript, StandInRefusesOtherText) {
    std::size_t pos = 0;
    EXPECT_FALSE(host::read_single_quoted("'never ends", pos).has_value());
    // The position is both input and output, so it is set back before the next call.
    pos = 0;
    EXPECT_FALSE(host::read_single_quoted("\"double\"", pos).has_value());

    const std::string launcher = tun_launcher_command("/x/tun-watch.ps1");
    // One change at a time is made to a valid launcher: text added at the end, the closing
    // parenthesis cut off, and a different command altogether.
    EXPECT_FALSE(host::launcher_script(launcher + "; calc").has_value());
    EXPECT_FALSE(host::launcher_script(launcher.substr(0, launcher.size() - 1)).has_value());
    EXPECT_FALSE(host::launcher_script("Start-Process calc").has_value());

    const std::string file = watcher_script_file(sample_values());
    // The unchanged file is accepted first, which shows that the refusals below come from the
    // change made to it.
    EXPECT_TRUE(host::read_watcher_script(file).has_value());
    EXPECT_FALSE(host::read_watcher_script(file.substr(3)).has_value());  // no byte-order mark
    EXPECT_FALSE(host::read_watcher_script(file + "\r\n").has_value());   // a fourteenth line
    EXPECT_FALSE(host::read_watcher_script(file + "\r\nRemove-Item C:\\").has_value());
    WatcherValues v = sample_values();
    // The apostrophe would be quoted correctly in the script, yet the token is refused for its
    // content.
    v.token = "4'2";
    EXPECT_FALSE(host::read_watcher_script(watcher_script_file(v)).has_value());
}

TEST(WatcherStandIn, AdapterReadiness) {
    struct Case {
        const char* what;
        const char* operstate;  // null: no adapter
        const char* flags;
        const char* routes;  // lines after the header
        bool ready;
    };
    const Case cases[] = {
        {"default route", "up", "0x1091", "A\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", true},
        {"split route", "up", "0x1091", "A\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n", true},
        {"unknown state, IFF_UP", "unknown", "0x1091",
         "A\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", true},
        {"unknown state, down", "unknown", "0x1090",
         "A\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", false},
        {"down", "down", "0x1090", "A\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", false},
        {"no adapter", nullptr, nullptr, "A\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", false},
        {"no routes", "up", "0x1091", "", false},
        {"only 10.0.0.0/8", "up", "0x1091", "A\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n",
         false},
        {"upper half only", "up", "0x1091", "A\t00000080\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n",
         false},
        {"default route of another adapter", "up", "0x1091",
         "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", false},
        {"among others", "up", "0x1091",
         "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         "A\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"
         "A\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n",
         true},
    };
    for (const auto& c : cases) {
        test::ScratchDir root;
        // Without the two files under sys/class/net the adapter does not exist, even though the
        // routing table may still name it.
        if (c.operstate != nullptr) {
            test::write_bytes(root.path() / "sys/class/net/A/operstate", std::string(c.operstate) + "\n");
            test::write_bytes(root.path() / "sys/class/net/A/flags", std::string(c.flags) + "\n");
        }
        // The header is written in each case, so "no routes" means a table without entries and not
        // an absent file.
        test::write_bytes(
            root.path() / "proc/net/route",
            std::string("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\t"
                        "Window\tIRTT\n") +
                c.routes);
        EXPECT_EQ(host::adapter_ready(root.path(), "A"), c.ready) << c.what;
    }
}

TEST(WatcherStandIn, FileHoldsLikeGetContentEq) {
    // The rules are those of PowerShell's "(Get-Content file) -eq value": line ends and the
    // byte-order mark are not part of the text, letter case is ignored, and with several lines one
    // equal line is enough. A trailing space does count, so "42 " does not match.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"42", "42", true},
        {"42\r\n", "42", true},
        {"42\n", "42", true},
        {"\xEF\xBB\xBF"
         "42",
         "42", true},
        {"42 ", "42", false},
        {"420", "42", false},
        {"", "42", false},
        {"Ab\r\n", "aB", true},
        {"1\r\n42\r\n", "42", true},
    };
    for (const auto& [content, value, holds] : cases) {
        test::ScratchDir dir;
        test::write_bytes(dir.path() / "f", content);
        EXPECT_EQ(host::file_holds(dir.path() / "f", value), holds) << content;
    }
    test::ScratchDir dir;
    // An absent file holds no value, so the answer is false and not an error; the watcher depends
    // on this when the lock is deleted.
    EXPECT_FALSE(host::file_holds(dir.path() / "missing", "42"));
}

}  // namespace
}  // namespace qv::tun
