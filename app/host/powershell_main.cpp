// Runs the program's own PowerShell scripts by doing their job on this host:
//  - the proxy-settings refresh (`-Command` with the InternetSetOption calls): nothing to refresh here;
//  - the installed-applications script (`-File ...\quorvatide-listapps.ps1`): the applications of the XDG
//    desktop entries, printed as name|exec|path lines;
//  - the elevated TUN launcher (`-Command Start-Process powershell ... -Verb RunAs ... -File '<script>'`) and
//    the TUN watcher script it starts (`-File ...\tun-watch.ps1`): tun_watcher.hpp.
// Anything else is refused with a message on standard error and exit code 1.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common.hpp"
#include "platform/folders.hpp"
#include "tun_watcher.hpp"

namespace fs = std::filesystem;

namespace {

using qv::host::err;
using qv::host::iequals;
using qv::host::lower_ascii;
using qv::host::out;

// parse sets exactly one of command and file, and the recognisers in the script table tell the
// jobs apart by which one is present.
struct Invocation {
    std::optional<std::string> command;  // -Command: the rest of the line, joined by spaces
    std::optional<std::string> file;     // -File
    std::vector<std::string> file_args;
};

// Reads switches, in any letter case, until the first -Command or -File, which claims everything
// after it. `-NoProfile -File a.ps1 x y` gives the file "a.ps1" and the arguments "x" and "y". An
// unknown switch, a switch lacking its value or a line with neither of the two yields nullopt,
// which main turns into the refusal.
std::optional<Invocation> parse(const std::vector<std::string>& args) {
    Invocation inv;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (iequals(a, "-NoProfile") || iequals(a, "-NonInteractive") || iequals(a, "-NoLogo")) continue;
        if ((iequals(a, "-ExecutionPolicy") || iequals(a, "-WindowStyle")) && i + 1 < args.size()) {
            // Steps over the switch's value, which would otherwise be read as an unknown switch.
            ++i;
            continue;
        }
        if (iequals(a, "-Command") && i + 1 < args.size()) {
            std::string text;
            // The shell has already split the line, so the command is put together again with
            // single spaces; quotes it removed and runs of blanks do not come back.
            for (std::size_t j = i + 1; j < args.size(); ++j) text += (j > i + 1 ? " " : "") + args[j];
            inv.command = text;
            return inv;
        }
        if (iequals(a, "-File") && i + 1 < args.size()) {
            inv.file = args[i + 1];
            // The test above ensures i + 1 is a valid index, so i + 2 is at most the end, and a
            // script without arguments gets an empty list.
            inv.file_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end());
            return inv;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The file name of a script path given in either Windows or host form.
std::string script_name(const std::string& path) {
    // Cuts at the last separator of either kind: "C:\x\tun-watch.ps1" gives "tun-watch.ps1". A
    // path ending in a separator gives an empty name, which matches no script.
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// --- the installed-applications script -------------------------------------------------------------------

std::vector<fs::path> application_dirs() {
    // The order is significant: the user's folder comes first, so its entries win over those of
    // the system folders in list_apps. A relative XDG_DATA_HOME is ignored in favour of the one
    // under HOME.
    std::vector<fs::path> dirs;
    if (const char* h = std::getenv("XDG_DATA_HOME"); h != nullptr && *h == '/')
        dirs.emplace_back(h);
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        dirs.push_back(fs::path(home) / ".local" / "share");
    const char* data_dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view rest =
        (data_dirs != nullptr && *data_dirs != '\0') ? data_dirs : "/usr/local/share:/usr/share";
    while (true) {
        const auto colon = rest.find(':');
        const auto part = rest.substr(0, colon);
        // Empty and relative parts are dropped: "/a::b:/c" leaves "/a" and "/c".
        if (!part.empty() && part.front() == '/') dirs.emplace_back(std::string(part));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    for (auto& d : dirs) d /= "applications";
    return dirs;
}

struct DesktopEntry {
    std::string name, exec, type;
    bool hidden = false;
};

// Returns nullopt only when the file cannot be read. A file without the main group still gives an
// entry, but its type is empty, so list_apps passes over it. If a key is repeated, the later value
// replaces the earlier one.
std::optional<DesktopEntry> read_entry(const fs::path& file) {
    const auto text = qv::platform::read_file(file);
    if (!text) return std::nullopt;
    DesktopEntry e;
    bool in_main = false;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = qv::host::trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Other groups, such as "[Desktop Action new]", have a Name and Exec of their own that
            // must not replace the application's.
            in_main = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = qv::host::trim(line.substr(0, eq));
        const auto value = std::string(qv::host::trim(line.substr(eq + 1)));
        // Keys are compared whole, so a translated "Name[de]" does not override the plain name.
        if (key == "Name")
            e.name = value;
        else if (key == "Exec")
            e.exec = value;
        else if (key == "Type")
            e.type = value;
        else if ((key == "Hidden" || key == "NoDisplay") && value == "true")
            e.hidden = true;
    }
    return e;
}

// The program of an Exec line: its first word, unquoted by the desktop-entry rules.
std::string exec_program(std::string_view exec) {
    // `"/opt/My App/run" %U` gives /opt/My App/run, and `firefox %u` gives firefox. Inside quotes
    // a backslash is dropped and the next character taken as it is, so an escaped quote does not
    // end the word.
    std::string word;
    if (!exec.empty() && exec.front() == '"') {
        for (std::size_t i = 1; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            word += exec[i];
        }
        return word;
    }
    return std::string(exec.substr(0, exec.find_first_of(" \t")));
}

bool is_executable_file(const fs::path& p) {
    struct stat st{};
    // stat follows links, so a link to a program counts. The regular-file test is needed because
    // directories commonly pass the X_OK check as well.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A name with a slash is tested as it stands; a bare name is tried in the PATH folders in order,
// and the first executable wins. An empty name, an unset PATH or no hit gives nullopt, and the
// desktop entry is then left out.
std::optional<fs::path> locate(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.contains('/')) {
        if (is_executable_file(program)) return fs::path(program);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const auto dir = rest.substr(0, colon);
        if (!dir.empty() && is_executable_file(fs::path(std::string(dir)) / program))
            return fs::path(std::string(dir)) / program;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Walks the folders in order of precedence, collects the desktop files of each, and filters them
// down to one line per executable. The text is written in one go at the end, and finding nothing
// is still a success with empty output.
int list_apps(const Invocation& inv) {
    if (!inv.file) return 1;  // the script table matches on it
    const std::string& script = *inv.file;
    std::error_code ec;
    // The script only has to exist, as it would for PowerShell; its content is not read.
    if (!fs::is_regular_file(script, ec)) {
        err(fmt::format(
            "The argument '{}' to the -File parameter does not exist. Provide the path to an existing "
            "'.ps1' file as an argument to the -File parameter.\r\n",
            script));
        return 1;
    }
    // The script's own rule: installers, uninstallers and runtimes are not applications to pick.
    static const std::regex skipped(
        "^(unins|setup|uninstall|vcredist|vc_redist|dotnet|python|node|readme|help|repair|remove)");
    std::set<std::string> seen_ids;    // a desktop id in an earlier folder hides the same id later
    std::set<std::string> seen_execs;  // one line per executable, letter case ignored
    std::string lines;
    for (const auto& dir : application_dirs()) {
        std::vector<fs::path> files;
        // The error-code forms keep a missing or failing folder from throwing: the walk of that
        // folder ends, and files found before the error are still used.
        for (auto it =
                 fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().extension() == ".desktop" && it->is_regular_file(ec)) files.push_back(it->path());
        }
        ec.clear();
        // Directory order is unspecified. Sorting makes the output repeatable and settles which of
        // two entries for the same executable is kept.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::string id = file.lexically_relative(dir).string();
            // The id is the path below the folder with dashes for slashes: "kde/foo.desktop"
            // becomes "kde-foo.desktop".
            std::replace(id.begin(), id.end(), '/', '-');
            // The id is recorded before the file is read, so a user's entry marked Hidden also
            // suppresses the system entry with the same id.
            if (!seen_ids.insert(id).second) continue;
            const auto entry = read_entry(file);
            if (!entry || entry->hidden || entry->type != "Application") continue;
            const auto program = locate(exec_program(entry->exec));
            if (!program) continue;
            const std::string exec_name = program->filename().string();
            const std::string lower = lower_ascii(exec_name);
            // The pattern is lower-case and anchored at the start, so it needs the folded name:
            // "Setup-tool" and "python3" are skipped, "mysetup" is kept.
            if (std::regex_search(lower, skipped)) continue;
            // Only the file name counts, so programs of the same name in different folders share
            // one line. This comes after the other filters so that a rejected entry cannot use up
            // the name.
            if (!seen_execs.insert(lower).second) continue;
            // An entry without a Name is listed under its file name without the extension.
            const std::string name = entry->name.empty() ? file.stem().string() : entry->name;
            lines += fmt::format("{}|{}|{}\r\n", name, exec_name, program->string());
        }
    }
    out(lines);
    return 0;
}

// --- the TUN watcher ------------------------------------------------------------------------------------

int run_tun_watcher(const Invocation& inv) {
    if (!inv.file) return 1;  // the script table matches on it
    // The script's bytes serve as input to read_watcher_script, which yields a job or nothing;
    // run_watcher then does the work, and its result becomes the exit code.
    const std::string& script = *inv.file;
    const auto bytes = qv::platform::read_file(script);
    if (!bytes) {
        err(fmt::format(
            "The argument '{}' to the -File parameter does not exist. Provide the path to an existing "
            "'.ps1' file as an argument to the -File parameter.\r\n",
            script));
        return 1;
    }
    const auto job = qv::host::read_watcher_script(*bytes);
    if (!job) {
        err("powershell: this TUN watcher script is not the program's own.\r\n");
        return 1;
    }
    return qv::host::run_watcher(*job);
}

// --- dispatch ------------------------------------------------------------------------------------------

struct Script {
    const char* what;
    std::function<bool(const Invocation&)> recognises;
    std::function<int(const Invocation&)> run;
};

// Searched from the top, and the first entry that accepts the line runs. A new entry must
// therefore not accept lines meant for one further down.
const std::vector<Script>& scripts() {
    static const std::vector<Script> table = {
        {"proxy-settings refresh",
         [](const Invocation& inv) {
             // A substring is enough here, so the rest of the command text is free to vary.
             return inv.command && inv.command->contains("[Pinvoke.Wininet]::InternetSetOption");
         },
         [](const Invocation&) { return 0; }},
        {"installed applications",
         [](const Invocation& inv) {
             return inv.file && iequals(script_name(*inv.file), "quorvatide-listapps.ps1");
         },
         list_apps},
        {"TUN launcher",
         [](const Invocation& inv) {
             return inv.command && qv::host::launcher_script(*inv.command).has_value();
         },
         [](const Invocation& inv) {
             // Dereferenced without a check because the recogniser above has just obtained a value
             // from the same command text.
             return qv::host::run_launcher(*qv::host::launcher_script(*inv.command));
         }},
        {"TUN watcher",
         [](const Invocation& inv) { return inv.file && iequals(script_name(*inv.file), "tun-watch.ps1"); },
         run_tun_watcher},
    };
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Covers parsing, recognising and running, so an exception from a job becomes a message and
    // exit code 1 and does not end the process abnormally.
    try {
        // An unparsable line and a parsed one that no entry accepts both fall through to the
        // refusal at the end.
        if (const auto inv = parse(args)) {
            for (const auto& s : scripts())
                if (s.recognises(*inv)) return s.run(*inv);
        }
    } catch (const std::exception& e) {
        err(fmt::format("powershell: {}\r\n", e.what()));
        return 1;
    }
    err("powershell: this host runs only the program's own scripts (proxy-settings refresh, installed "
        "applications, TUN launcher and watcher); this command line is not one of them.\r\n");
    return 1;
}
