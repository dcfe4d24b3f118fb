/*
 * Produces the PowerShell text that runs with elevated rights: the watcher script, and the command
 * that launches it through the elevation prompt. Paths and names enter both texts as single-quoted
 * literals from powershell_quote, so PowerShell expands nothing inside them. The watcher gets its
 * values as variables on one line, and the lines after it refer only to those variables.
 */
#include "tun/watcher_script.hpp"

#include <fmt/format.h>

#include <array>

namespace qv::tun {

namespace {

// The single quotes a PowerShell literal ends at, as UTF-8.
constexpr std::array<std::string_view, 4> kTypographicQuotes = {"\u2018", "\u2019", "\u201A", "\u201B"};

// While the lock holds this watcher's token and sing-box lives.
constexpr std::string_view kHolding =
    "(Test-Path $lock) -and ((Get-Content $lock) -eq $tok) -and (-not $p.HasExited)";

}  // namespace

// Wraps the text in single quotes and doubles each quote inside, so "it's" becomes 'it''s'.
// PowerShell lets the typographic single quotes end a literal too, so these are doubled in the
// same way.
std::string powershell_quote(std::string_view text) {
    std::string quoted = "'";
    quoted.reserve(text.size() + 2);
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\'') {
            quoted += "''";
            ++i;
            continue;
        }
        bool typographic = false;
        for (const auto q : kTypographicQuotes) {
            if (text.substr(i).starts_with(q)) {
                quoted += q;
                quoted += q;
                // A typographic quote is three bytes in UTF-8, and all of them are skipped
                // together.
                i += q.size();
                typographic = true;
                break;
            }
        }
        // Other characters are copied byte by byte, which keeps multi-byte UTF-8 sequences
        // unchanged.
        if (!typographic) quoted += text[i++];
    }
    quoted += '\'';
    return quoted;
}

// The token is placed between quotes without escaping, so it has to be plain text with no quote in
// it; start_tun passes decimal digits.
std::string watcher_script(const WatcherValues& v) {
    const std::array<std::string, 13> lines = {
        "$ErrorActionPreference='Continue';",
        fmt::format("$sb={}; $cfg={}; $lock={}; $wd={}; $tok='{}'; $pidFile={}; $ready={}; $ifname={}; "
                    "$out={}; $err={}; $wl={};",
                    powershell_quote(v.sing_box), powershell_quote(v.config), powershell_quote(v.lock),
                    powershell_quote(v.work_dir), v.token, powershell_quote(v.pid_file),
                    powershell_quote(v.ready_file), powershell_quote(v.adapter), powershell_quote(v.out_log),
                    powershell_quote(v.err_log), powershell_quote(v.watch_log)),
        "('[{0}] watcher start; wintun={1}' -f (Get-Date -Format o), (Test-Path (Join-Path $wd "
        "'wintun.dll'))) "
        "| Out-File $wl;",
        "try { $p=Start-Process -ErrorAction Stop -FilePath $sb -ArgumentList "
        "'run','-c',([string][char]34+$cfg+"
        "[char]34) -WorkingDirectory $wd -WindowStyle Hidden -PassThru -RedirectStandardOutput $out "
        "-RedirectStandardError $err } catch { $_ | Out-File $wl -Append; if ((Test-Path $lock) -and "
        "((Get-Content $lock) -eq $tok)) { Remove-Item $lock -Force }; exit 1 }",
        "$p.Id | Set-Content $pidFile -Encoding Ascii;",
        "('pid={0}' -f $p.Id) | Out-File $wl -Append;",
        fmt::format(
            "while ({}) {{ $nic=Get-NetAdapter -Name $ifname -ErrorAction SilentlyContinue; if ($nic -and "
            "($nic.Status -eq 'Up')) {{ $r=@(Get-NetRoute -InterfaceIndex $nic.ifIndex -AddressFamily IPv4 "
            "-ErrorAction SilentlyContinue | Where-Object {{ ($_.DestinationPrefix -eq '0.0.0.0/0') -or "
            "($_.DestinationPrefix -eq '0.0.0.0/1') }}); if ($r.Count -gt 0) {{ $tok | Set-Content $ready "
            "-Encoding Ascii; break }} }}; Start-Sleep -Milliseconds 300 }}",
            kHolding),
        fmt::format("while ({}) {{ Start-Sleep -Seconds 1 }}", kHolding),
        "('loop end; exited={0}' -f $p.HasExited) | Out-File $wl -Append;",
        "if (-not $p.HasExited) { Stop-Process -Id $p.Id -Force }",
        "if ((Test-Path $pidFile) -and ((Get-Content $pidFile) -eq $p.Id)) { Remove-Item $pidFile -Force }",
        "if ((Test-Path $ready) -and ((Get-Content $ready) -eq $tok)) { Remove-Item $ready -Force }",
        "if ((Test-Path $lock) -and ((Get-Content $lock) -eq $tok)) { Remove-Item $lock -Force }",
    };
    std::string script;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The separator goes between lines only, so the script does not end in a line break.
        if (i > 0) script += "\r\n";
        script += lines[i];
    }
    return script;
}

std::string watcher_script_file(const WatcherValues& v) {
    // The mark makes Windows PowerShell read the file as UTF-8; without it, a path with non-ASCII
    // letters, such as a user's folder, would be misread.
    return "\xEF\xBB\xBF" + watcher_script(v);
}

// Start-Process joins its argument list with spaces and adds no quotes, so a script path such as
// C:\My Data\w.ps1 would reach the elevated PowerShell as two arguments without the quotes built
// in here. -ErrorAction Stop turns a refused prompt into a non-zero exit code, which
// watch_tun_elevation relies on.
std::string tun_launcher_command(std::string_view script_path) {
    // No double quote of its own: the quotes that keep the path one argument of the elevated PowerShell
    // are made at run time from [char]34.
    return fmt::format(
        "Start-Process powershell -ErrorAction Stop -Verb RunAs -WindowStyle Hidden -ArgumentList "
        "'-NoProfile','-ExecutionPolicy','Bypass','-WindowStyle','Hidden','-File',([string][char]34+{}+[char]"
        "34)",
        powershell_quote(script_path));
}

}  // namespace qv::tun
