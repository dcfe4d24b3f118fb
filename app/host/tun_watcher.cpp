/*
 * Recognises two fixed PowerShell texts, a launcher command and a watcher script, and carries out
 * their work with POSIX calls. launcher_script yields a script path, which run_launcher passes to
 * a detached run of this same executable; read_watcher_script turns script bytes into the
 * WatcherJob that run_watcher works through. Control from outside goes through the lock file:
 * sing-box is kept running while that file holds the job's token, and deleting or rewriting it
 * ends the watch. The pid and ready files report progress the other way.
 */
#include "tun_watcher.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#include "common.hpp"
#include "platform/folders.hpp"

namespace fs = std::filesystem;

namespace qv::host {

namespace {

// The plain quote is one byte and the other four are three bytes each in UTF-8, so callers must
// advance by the length quote_at returns, not by one.
constexpr std::array<std::string_view, 5> kQuotes = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};

// The length of the single quote at `pos`, or 0.
std::size_t quote_at(std::string_view text, std::size_t pos) {
    // substr throws when `pos` is beyond the end, so callers keep pos <= text.size(); at the end
    // itself the result is 0.
    for (const auto q : kQuotes)
        if (text.substr(pos).starts_with(q)) return q.size();
    return 0;
}

// The script path stands as a single-quoted literal between head and tail. [char]34 is the double
// quote, put on both sides so that a path with spaces stays one argument.
constexpr std::string_view kLauncherHead =
    "Start-Process powershell -ErrorAction Stop -Verb RunAs -WindowStyle Hidden -ArgumentList "
    "'-NoProfile','-ExecutionPolicy','Bypass','-WindowStyle','Hidden','-File',([string][char]34+";
constexpr std::string_view kLauncherTail = "+[char]34)";
constexpr std::string_view kFirstLine = "$ErrorActionPreference='Continue';";

// Appends one line to a log in Windows form.
void append_line(const fs::path& file, std::string_view line, bool truncate) {
    // O_CLOEXEC keeps the log descriptor out of sing-box. If the open or a write fails, the line
    // is dropped and the watcher carries on.
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0644);
    if (fd < 0) return;
    std::string data = std::string(line) + "\r\n";
    std::string_view rest = data;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// Leaves the file alone once it no longer names this watcher, for example when a later start has
// written its own token to the lock.
void remove_if_holds(const fs::path& file, std::string_view value) {
    if (!file_holds(file, value)) return;
    std::error_code ec;
    fs::remove(file, ec);
}

// "Get-Date -Format o": local time with seven fractional digits and the offset.
std::string round_trip_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);
    const long offset = local.tm_gmtoff;
    const long abs_offset = offset < 0 ? -offset : offset;
    // Seven digits come from nanoseconds / 100: 123456789 becomes 1234567. The sign is printed
    // apart from the absolute offset, so -12600 seconds gives "-03:30" without a minus in both
    // parts.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}{}{:02}:{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       ts.tv_nsec / 100, offset < 0 ? '-' : '+', abs_offset / 3600, (abs_offset % 3600) / 60);
}

std::string_view bool_text(bool b) {
    return b ? "True" : "False";
}

// sing-box as Start-Process runs it: its own folder, both outputs replacing the two logs.
int start_sing_box(const WatcherJob& job, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, job.out_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, job.err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added, so relative log paths resolve against the watcher's
    // folder, while a relative program path is looked up after this change of folder.
    posix_spawn_file_actions_addchdir_np(&actions, job.work_dir.c_str());
    std::string run = "run", c = "-c";
    std::string program = job.sing_box, config = job.config;
    std::array<char*, 5> argv = {program.data(), run.data(), c.data(), config.data(), nullptr};
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

// `pos` moves only when a complete literal was read. The opening and closing quotes may be of
// different kinds.
std::optional<std::string> read_single_quoted(std::string_view text, std::size_t& pos) {
    std::size_t q = quote_at(text, pos);
    if (q == 0) return std::nullopt;
    std::size_t i = pos + q;
    std::string value;
    while (i < text.size()) {
        q = quote_at(text, i);
        if (q == 0) {
            value += text[i++];
            continue;
        }
        // In 'it''s' the quote at index 3 is followed by another at 4, so one quote is kept and i
        // becomes 5. The quote at 6 has none after it, which ends the literal with pos = 7.
        const std::size_t next = quote_at(text, i + q);
        if (next == 0) {
            pos = i + q;
            return value;
        }
        // A doubled quote: PowerShell keeps the second of the two.
        value += text.substr(i + q, next);
        i += q + next;
    }
    return std::nullopt;
}

std::optional<std::string> launcher_script(std::string_view command) {
    if (!command.starts_with(kLauncherHead)) return std::nullopt;
    std::size_t pos = kLauncherHead.size();
    auto script = read_single_quoted(command, pos);
    if (!script || command.substr(pos) != kLauncherTail) return std::nullopt;
    return script;
}

std::optional<WatcherJob> read_watcher_script(std::string_view bytes) {
    if (!bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    bytes.remove_prefix(3);
    std::vector<std::string_view> lines;
    while (true) {
        const auto end = bytes.find("\r\n");
        lines.push_back(bytes.substr(0, end));
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 2);
    }
    // The text after the last CRLF counts as a line, so a script that ends in CRLF has one line
    // too many and is refused.
    if (lines.size() != 13 || lines[0] != kFirstLine) return std::nullopt;

    const std::string_view line = lines[1];
    WatcherJob job;
    // The order is part of the format: the loop expects these names one after another, with "; "
    // between them and a single ";" at the end.
    const std::array<std::pair<std::string_view, std::string*>, 11> slots = {{
        {"$sb=", &job.sing_box},
        {"$cfg=", &job.config},
        {"$lock=", &job.lock},
        {"$wd=", &job.work_dir},
        {"$tok=", &job.token},
        {"$pidFile=", &job.pid_file},
        {"$ready=", &job.ready_file},
        {"$ifname=", &job.adapter},
        {"$out=", &job.out_log},
        {"$err=", &job.err_log},
        {"$wl=", &job.watch_log},
    }};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (i > 0) {
            if (line.substr(pos, 2) != "; ") return std::nullopt;
            pos += 2;
        }
        if (line.substr(pos, slots[i].first.size()) != slots[i].first) return std::nullopt;
        pos += slots[i].first.size();
        auto value = read_single_quoted(line, pos);
        if (!value) return std::nullopt;
        *slots[i].second = std::move(*value);
    }
    if (line.substr(pos) != ";") return std::nullopt;
    // An empty token would match a blank line in file_holds, so a lock file with just a line break
    // would look held.
    if (job.token.empty() || job.token.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return job;
}

bool adapter_ready(const fs::path& root, std::string_view adapter) {
    // The name becomes one path component; a slash or a dot name would lead the lookup out of
    // sys/class/net.
    if (adapter.empty() || adapter.contains('/') || adapter == "." || adapter == "..") return false;
    const fs::path dev = root / "sys/class/net" / std::string(adapter);
    const auto operstate = platform::read_file(dev / "operstate");
    if (!operstate) return false;
    const std::string state = lower_ascii(trim(*operstate));
    // A TUN device has no carrier of its own and reports "unknown" while up; its flags say IFF_UP then.
    bool up = state == "up";
    if (state == "unknown") {
        const auto flags = platform::read_file(dev / "flags");
        // Base 0 lets strtoul take the "0x" prefix: "0x1003" has bit 0 set and counts as up.
        up = flags && (std::strtoul(std::string(trim(*flags)).c_str(), nullptr, 0) & 0x1U) != 0;
    }
    if (!up) return false;

    const auto routes = platform::read_file(root / "proc/net/route");
    if (!routes) return false;
    std::string_view rest = *routes;
    bool header = true;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string line(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (header) {
            header = false;
            continue;
        }
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; addresses as the host prints a
        // network-order word.
        std::array<std::string, 8> f;
        std::size_t n = 0;
        std::size_t i = 0;
        while (n < f.size()) {
            i = line.find_first_not_of(" \t", i);
            if (i == std::string::npos) break;
            const auto e = line.find_first_of(" \t", i);
            f[n++] = line.substr(i, e == std::string::npos ? std::string::npos : e - i);
            if (e == std::string::npos) break;
            i = e;
        }
        if (n < f.size() || f[0] != adapter) continue;
        char* end = nullptr;
        const auto dest = static_cast<std::uint32_t>(std::strtoul(f[1].c_str(), &end, 16));
        if (*end != '\0') continue;
        const auto mask_word = static_cast<std::uint32_t>(std::strtoul(f[7].c_str(), &end, 16));
        if (*end != '\0') continue;
        std::array<unsigned char, 4> mask{};
        std::memcpy(mask.data(), &mask_word, 4);
        const bool slash0 = mask == std::array<unsigned char, 4>{0, 0, 0, 0};
        const bool slash1 = mask == std::array<unsigned char, 4>{0x80, 0, 0, 0};
        if (dest == 0 && (slash0 || slash1)) return true;
    }
    return false;
}

// Compares whole lines, so 12 is not found in a file holding 123. A file that cannot be read holds
// nothing, which is how deleting the lock stops the watcher.
bool file_holds(const fs::path& file, std::string_view value) {
    auto data = platform::read_file(file);
    if (!data) return false;
    std::string_view rest = *data;
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    const std::string wanted = lower_ascii(value);
    while (!rest.empty()) {
        const auto end = rest.find_first_of("\r\n");
        if (lower_ascii(rest.substr(0, end)) == wanted) return true;
        if (end == std::string_view::npos) break;
        // CRLF is one line break; a lone CR or LF is a break too.
        rest.remove_prefix(end + (rest.substr(end, 2) == "\r\n" ? 2 : 1));
    }
    return false;
}

int run_launcher(const std::string& script) {
    if (const char* mode = std::getenv("QV_HOST_ELEVATION");
        mode != nullptr && std::string_view(mode) == "decline") {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        err("Start-Process : This command cannot be run due to the error: The operation was canceled by the "
            "user.\r\n");
        return 1;
    }
    // Detached, as Start-Process leaves it: its own session, no descriptor of ours (so whoever waits for
    // the launcher's output is not held up), and not our child.
    const pid_t first = ::fork();
    if (first < 0) {
        err(fmt::format("Start-Process : {}\r\n", platform::errno_text(errno)));
        return 1;
    }
    if (first == 0) {
        ::setsid();
        // The middle process leaves at once, so the grandchild is orphaned and adopted by the
        // system. _exit keeps it from flushing stdio buffers copied from the parent, which would
        // print their contents twice.
        if (::fork() != 0) ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::closefrom(3);
        std::array<const char*, 9> argv = {"powershell", "-NoProfile",   "-ExecutionPolicy",
                                           "Bypass",     "-WindowStyle", "Hidden",
                                           "-File",      script.c_str(), nullptr};
        ::execve("/proc/self/exe", const_cast<char* const*>(argv.data()), environ);
        ::_exit(127);
    }
    int status = 0;
    // This reaps just the middle process and so returns quickly; the watcher's own outcome is not
    // known here.
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

int run_watcher(const WatcherJob& job) {
    std::error_code ec;
    const bool wintun = fs::exists(fs::path(job.work_dir) / "wintun.dll", ec);
    append_line(job.watch_log,
                fmt::format("[{}] watcher start; wintun={}", round_trip_time(), bool_text(wintun)), true);

    pid_t pid = 0;
    if (const int rc = start_sing_box(job, pid); rc != 0) {
        append_line(job.watch_log,
                    fmt::format("Start-Process : This command cannot be run due to the error: {}.",
                                platform::errno_text(rc)),
                    false);
        // The pid and ready files have not been written yet, so the lock is all there is to
        // release.
        remove_if_holds(job.lock, job.token);
        return 1;
    }
    (void)platform::write_file_no_follow(job.pid_file, fmt::format("{}\r\n", pid), false);
    append_line(job.watch_log, fmt::format("pid={}", pid), false);

    bool exited = false;
    auto has_exited = [&] {
        // The answer must be remembered: once waitpid has reaped the child, another call fails
        // with -1 and the child would seem to be running again.
        if (!exited) {
            int status = 0;
            exited = ::waitpid(pid, &status, WNOHANG) == pid;
        }
        return exited;
    };
    auto holding = [&] { return file_holds(job.lock, job.token) && !has_exited(); };

    const fs::path root = host_root();
    // Polls quickly until the adapter is ready, then once a second. If the lock or sing-box goes
    // first, no ready file is written and the second loop ends at once.
    while (holding()) {
        if (adapter_ready(root, job.adapter)) {
            (void)platform::write_file_no_follow(job.ready_file, job.token + "\r\n", false);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    while (holding()) std::this_thread::sleep_for(std::chrono::seconds(1));

    // Logged before the kill, so `exited` tells whether sing-box ended by itself.
    append_line(job.watch_log, fmt::format("loop end; exited={}", bool_text(has_exited())), false);
    if (!has_exited()) {
        // Still our unreaped child, so the id cannot have been reused.
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Cleanup starts after sing-box has been reaped, and the lock goes last, so a lock removed
    // here means the other two files have been dealt with.
    remove_if_holds(job.pid_file, std::to_string(pid));
    remove_if_holds(job.ready_file, job.token);
    remove_if_holds(job.lock, job.token);
    return 0;
}

}  // namespace qv::host
