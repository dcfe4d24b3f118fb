/*
 * Decides whether the TUN sing-box still runs by reading the process id its watcher wrote and
 * looking that id up in the output of tasklist. Both the id and the image name have to match,
 * because Windows reuses process ids and another program may hold the old one.
 */
#include "tun/tun_alive.hpp"

#include <fmt/format.h>

#include <limits>

#include "platform/process.hpp"
#include "text/text.hpp"
#include "tun/sing_box_files.hpp"

namespace qv::tun {

std::optional<std::uint32_t> parse_tun_pid(std::string_view text) {
    std::string_view s = qv::text::trim_unicode(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so n is at most 4294967295 before the next step and the 64-bit
        // product cannot overflow. "4294967296" is refused at its last digit.
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

bool tasklist_lists_process(std::string_view tasklist_output, std::string_view image, std::uint32_t pid) {
    const std::string lowered = qv::text::to_lower_unicode(qv::text::utf8_lossy(tasklist_output));
    // For sing-box.exe and id 412 this is "sing-box.exe","412" with the quotes included; the
    // closing quote keeps 412 from matching a process with id 4120.
    const std::string wanted = fmt::format("\"{}\",\"{}\"", qv::text::to_lower_unicode(image), pid);
    std::string_view rest = lowered;
    while (true) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with(wanted)) return true;
        // Tested after the comparison, so a last line without a newline is still examined.
        if (nl == std::string_view::npos) return false;
        rest.remove_prefix(nl + 1);
    }
}

bool tun_process_alive(const platform::App& app) {
    auto content = platform::read_file_no_follow(app.folders.temp / kTunPidFile);
    if (!content || !qv::text::is_valid_utf8(*content)) return false;
    const auto pid = parse_tun_pid(*content);
    if (!pid) return false;
    const std::string image = sing_box_image_name(app.folders);
    platform::Command cmd;
    cmd.program = app.programs.resolve("tasklist");
    cmd.args = {
        "/FI", fmt::format("PID eq {}", *pid), "/FI", fmt::format("IMAGENAME eq {}", image), "/FO", "CSV",
        "/NH"};
    cmd.no_console = true;
    const auto out = platform::run(cmd);
    if (!out) return false;
    // tasklist prints a message instead of a record when no process passes the filters, so the
    // answer comes from the text and not from the exit code.
    return tasklist_lists_process(out->out, image, *pid);
}

}  // namespace qv::tun
