// `tasklist /FI "PID eq N" /FI "IMAGENAME eq name" /FO CSV [/NH]`, answered from /proc. A Windows image name
// "x.exe" matches the host process "x"; letter case is ignored, as on Windows.
#include <dirent.h>
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "platform/folders.hpp"

namespace {

using qv::host::err;
using qv::host::iequals;
using qv::host::lower_ascii;
using qv::host::out;

// An unset field lets every process through; with both set, a process must pass both. A repeated
// /FI on the same field replaces the earlier value.
struct Filters {
    std::optional<long> pid;
    std::optional<std::string> image;
};

struct Proc {
    long pid = 0;
    std::string name;
    unsigned long rss_kb = 0;
};

// A failed read comes back as an empty string, so a process that ends between two reads yields
// missing data rather than an error.
std::string read_proc(const std::string& path) {
    auto r = qv::platform::read_file(path);
    return r ? *r : std::string();
}

// The process's name: comm, which the kernel cuts at 15 bytes; a cut name is completed from the
// executable's path or argv[0] when they begin with it.
std::optional<Proc> read_process(long pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = read_proc(base + "/stat");
    // The name in parentheses may itself hold spaces and ")", so the last ")" is the one to find.
    // In "42 (a) b) S 1" it is at index 8 and the state letter at 10.
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return std::nullopt;
    if (stat[close_paren + 2] == 'Z') return std::nullopt;  // ended, not yet reaped: not running
    Proc p;
    p.pid = pid;
    p.name = std::string(qv::host::trim(read_proc(base + "/comm")));
    // A name of exactly 15 bytes may be cut or complete. The prefix tests keep a process that
    // renamed itself from taking an unrelated file name; when neither source begins with the name,
    // the short one stays.
    if (p.name.size() == 15) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink(base + "/exe", ec).filename().string();
        const std::string cmdline = read_proc(base + "/cmdline");
        const auto argv0 = std::filesystem::path(cmdline.substr(0, cmdline.find('\0'))).filename().string();
        if (!ec && exe.starts_with(p.name))
            p.name = exe;
        else if (argv0.starts_with(p.name))
            p.name = argv0;
    }
    const std::string status = read_proc(base + "/status");
    if (const auto at = status.find("\nVmRSS:"); at != std::string::npos) {
        // at + 7 steps over "\nVmRSS:". from_chars does not skip leading blanks, hence the trim,
        // and it stops at the first non-digit, so the unit after the number is ignored.
        std::string_view rest = qv::host::trim(std::string_view(status).substr(at + 7, 32));
        std::from_chars(rest.data(), rest.data() + rest.size(), p.rss_kb);
    }
    return p;
}

// The name to print, or nullopt when the process does not pass the image-name filter.
std::optional<std::string> match_image(const Proc& p, const std::optional<std::string>& image) {
    if (!image) return p.name;
    if (iequals(*image, p.name)) return p.name;
    const std::string l = lower_ascii(*image);
    // Answers with the filter's own spelling: "Foo.EXE" against a process "foo" prints "Foo.EXE",
    // so a caller finds the name it asked for in the output.
    if (l.ends_with(".exe") && l.substr(0, l.size() - 4) == lower_ascii(p.name)) return image;
    return std::nullopt;
}

std::string grouped(unsigned long n) {
    std::string digits = std::to_string(n);
    std::string r;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in when the count of digits left is a multiple of three: 1234567 gets one
        // at i = 1 (six left) and at i = 4 (three left), giving 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0) r += ',';
        r += digits[i];
    }
    return r;
}

int bad_option(std::string_view opt) {
    err(fmt::format("ERROR: Invalid argument/option - '{}'.\r\nType \"TASKLIST /?\" for usage.\r\n", opt));
    return 1;
}

int bad_filter() {
    err("ERROR: The search filter cannot be recognized.\r\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    Filters filters;
    bool csv = false;
    bool header = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (iequals(a, "/FI") && i + 1 < args.size()) {
            const std::string& f = args[++i];
            // "<FIELD> eq <value>", the operator in any letter case.
            const auto s1 = f.find(' ');
            // "PID eq 42" gives s1 = 3 and s2 = 6, so the operator is the two characters from
            // index 4. Without a first space s2 becomes npos too, and one check covers both.
            const auto s2 = s1 == std::string::npos ? s1 : f.find(' ', s1 + 1);
            if (s2 == std::string::npos || !iequals(f.substr(s1 + 1, s2 - s1 - 1), "eq")) return bad_filter();
            const std::string field = f.substr(0, s1);
            const std::string value(qv::host::trim(f.substr(s2 + 1)));
            if (iequals(field, "PID")) {
                long pid = -1;
                const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
                if (ec != std::errc() || end != value.data() + value.size() || pid < 0) return bad_filter();
                filters.pid = pid;
            } else if (iequals(field, "IMAGENAME")) {
                filters.image = value;
            } else {
                return bad_filter();
            }
        } else if (iequals(a, "/FO") && i + 1 < args.size()) {
            if (!iequals(args[++i], "CSV")) return bad_option(args[i]);
            csv = true;
        } else if (iequals(a, "/NH")) {
            header = false;
        } else {
            return bad_option(a);
        }
    }
    if (!csv) return bad_option("/FO");  // only the CSV form is answered here

    std::vector<Proc> procs;
    if (filters.pid) {
        if (auto p = read_process(*filters.pid)) procs.push_back(*p);
    } else if (DIR* d = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(d)) {
            long pid = 0;
            const std::string_view n(e->d_name);
            const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), pid);
            // Entries that are not wholly a number, such as "self", are not processes.
            if (ec != std::errc() || end != n.data() + n.size()) continue;
            if (auto p = read_process(pid)) procs.push_back(*p);
        }
        ::closedir(d);
    }
    std::string lines;
    for (const auto& p : procs) {
        const auto name = match_image(p, filters.image);
        if (!name) continue;
        lines += fmt::format("\"{}\",\"{}\",\"Console\",\"1\",\"{} K\"\r\n", *name, p.pid, grouped(p.rss_kb));
    }
    // No match still exits with 0 and prints no CSV header, so a caller has to look at the text,
    // not the exit code.
    if (lines.empty()) {
        out("INFO: No tasks are running which match the specified criteria.\r\n");
        return 0;
    }
    if (header) out("\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n");
    out(lines);
    return 0;
}
