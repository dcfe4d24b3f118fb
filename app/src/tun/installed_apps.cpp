/*
 * Builds the list of installed applications by writing a PowerShell script to the temporary
 * folder, running it and turning its output into JSON. The script drops duplicates by lower-cased
 * executable name, so a shortcut wins over a Store package with the same executable; the C++ side
 * only parses and sorts. Control runs from list_installed_apps through parse_installed_apps to
 * installed_apps_json, and the latter two touch no file or process. The "name|exe|path" line
 * format is the contract between script and parser, so a change to one needs the same change in
 * the other.
 */
#include "tun/installed_apps.hpp"

#include <algorithm>

#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "text/text.hpp"

namespace qv::tun {
namespace {

// Shortcuts from the start menus and desktops first, then Store packages; every executable once.
constexpr std::string_view kScript =
    R"ps1(# Lists the applications of the current user, one "name|exe|path" line each.
$ErrorActionPreference='SilentlyContinue'
[Console]::OutputEncoding=[System.Text.Encoding]::UTF8

$shell = New-Object -ComObject WScript.Shell
$seen = @{}
$skipExe = '^(unins|setup|uninstall|vcredist|vc_redist|dotnet|python|node|readme|help|repair|remove)'
$winDir = "$env:WINDIR".ToLower()

$folders = @(
    "$env:ProgramData\Microsoft\Windows\Start Menu\Programs",
    "$env:AppData\Microsoft\Windows\Start Menu\Programs",
    "$env:USERPROFILE\Desktop",
    "$env:PUBLIC\Desktop"
)

foreach ($folder in $folders) {
    Get-ChildItem -LiteralPath $folder -Filter '*.lnk' -Recurse | ForEach-Object {
        $link = $shell.CreateShortcut($_.FullName)
        $target = $link.TargetPath
        if (-not $target) { return }
        if (-not $target.ToLower().EndsWith('.exe')) { return }
        if (-not (Test-Path -LiteralPath $target)) { return }
        $exe = [System.IO.Path]::GetFileName($target)
        $path = $target
        # Self-updating applications start through a launcher stub that names the real executable.
        if ($exe.ToLower() -eq 'update.exe') {
            $m = [regex]::Match($link.Arguments, '--process[Ss]tart(?:AndWait)?[=\s]+"?([^"\s]+\.exe)"?')
            if (-not $m.Success) { return }
            $exe = [System.IO.Path]::GetFileName($m.Groups[1].Value)
            $real = Get-ChildItem -LiteralPath ([System.IO.Path]::GetDirectoryName($target)) -Filter $exe -Recurse | Select-Object -First 1
            if ($real) { $path = $real.FullName }
        }
        $key = $exe.ToLower()
        if ($key -match $skipExe) { return }
        if ($target.ToLower().StartsWith($winDir, [System.StringComparison]::Ordinal)) { return }
        if ($seen.ContainsKey($key)) { return }
        $seen[$key] = $true
        '{0}|{1}|{2}' -f [System.IO.Path]::GetFileNameWithoutExtension($_.Name), $exe, $path
    }
}

Get-AppxPackage | Where-Object {
    -not $_.IsFramework -and $_.SignatureKind -ne 'System' -and $_.InstallLocation
} | ForEach-Object {
    $pkg = $_
    $manifestPath = Join-Path $pkg.InstallLocation 'AppxManifest.xml'
    if (-not (Test-Path -LiteralPath $manifestPath)) { return }
    try { [xml]$manifest = Get-Content -LiteralPath $manifestPath -Raw } catch { return }
    if (-not $manifest) { return }
    $entry = @($manifest.Package.Applications.Application)[0]
    if (-not $entry -or -not $entry.Executable) { return }
    $exe = [System.IO.Path]::GetFileName($entry.Executable)
    $full = Join-Path $pkg.InstallLocation $entry.Executable
    $key = $exe.ToLower()
    if (-not $key) { return }
    if ($key -match '^(app|wwahost|backgroundtask)') { return }
    if ($seen.ContainsKey($key)) { return }
    if (-not (Test-Path -LiteralPath $full)) { return }
    $seen[$key] = $true
    '{0}|{1}|{2}' -f ($pkg.Name -replace '^.*\.', ''), $exe, $full
}
)ps1";

}  // namespace

std::string_view list_apps_script() {
    return kScript;
}

// Windows PowerShell takes a script file without the byte-order mark to be in the system's ANSI
// code page, so the mark keeps non-ASCII text in the script readable.
std::string list_apps_script_file() {
    return std::string("\xEF\xBB\xBF") + std::string(kScript);
}

std::vector<InstalledApp> parse_installed_apps(std::string_view output) {
    // The views in the loop below all point into this string, so it has to outlive them; each
    // record copies its fields out.
    const std::string decoded = text::utf8_lossy(output);
    std::vector<InstalledApp> apps;
    std::string_view rest = decoded;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // For a last line without a newline nl is npos, and substr then takes everything that is
        // left; the next statement empties rest, which ends the loop.
        const std::string_view raw = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // Trimming also removes the '\r' of Windows line ends, which would otherwise stay at the
        // end of the path.
        const std::string_view line = text::trim_unicode(raw);
        if (line.empty()) continue;
        const auto first = line.find('|');
        // A line with fewer than two bars is not a record and is skipped, so stray output does not
        // spoil the list.
        if (first == std::string_view::npos) continue;
        const auto second = line.find('|', first + 1);
        if (second == std::string_view::npos) continue;
        // For "Foo|foo.exe|C:\Foo\foo.exe" first is 3 and second is 11, so the name is characters
        // 0 to 2, the executable is the 7 characters from 4, and the path is everything after 11.
        // Further bars would stay in the path.
        apps.push_back(InstalledApp{std::string(line.substr(0, first)),
                                    std::string(line.substr(first + 1, second - first - 1)), std::string(),
                                    std::string(line.substr(second + 1))});
    }
    // Lower-case once per record; std::string's comparison is the byte order of the UTF-8 texts.
    std::vector<std::pair<std::string, InstalledApp>> keyed;
    keyed.reserve(apps.size());
    // std::move(a) is only a cast here: the lower-cased key is computed before emplace_back runs
    // and moves the record, so a.name is still intact when it is read.
    for (auto& a : apps) keyed.emplace_back(text::to_lower_unicode(a.name), std::move(a));
    // "Zoom" and "apple" compare as "zoom" and "apple", so apple comes first, although 'Z' sorts
    // before 'a' in bytes. Names with equal keys keep the order in which the script printed them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
        return std::string_view(x.first).compare(y.first) < 0;
    });
    // The vector still holds the moved-from records; without clearing, they would stay in front of
    // the sorted ones.
    apps.clear();
    for (auto& [key, a] : keyed) apps.push_back(std::move(a));
    return apps;
}

nlohmann::ordered_json installed_apps_json(const std::vector<InstalledApp>& apps) {
    // Made an array explicitly, because a default-constructed JSON value is null and an empty list
    // has to come out as [].
    auto out = nlohmann::ordered_json::array();
    for (const auto& a : apps) {
        // ordered_json keeps insertion order, so the order of these assignments is the order of
        // the keys in the output.
        nlohmann::ordered_json rec;
        rec["name"] = a.name;
        rec["exec"] = a.exec;
        rec["bundle_id"] = a.bundle_id;
        rec["path"] = a.path;
        out.push_back(std::move(rec));
    }
    return out;
}

nlohmann::ordered_json list_installed_apps(const platform::App& app) {
    const auto script = app.folders.temp / kListAppsScriptName;
    if (!platform::write_file_no_follow(script, list_apps_script_file(), false))
        return nlohmann::ordered_json::array();
    platform::Command cmd;
    cmd.program = app.programs.resolve("powershell");
    // -NoProfile keeps a user's profile from printing into the list, and the Bypass policy lets
    // the unsigned script file run where the default policy would refuse it.
    cmd.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string()};
    cmd.no_console = true;
    const auto out = platform::run(cmd);
    // Only a failed run gives the empty array here. The exit code is not looked at, so lines
    // printed before a script error still count.
    if (!out) return nlohmann::ordered_json::array();
    return installed_apps_json(parse_installed_apps(out->out));
}

}  // namespace qv::tun
