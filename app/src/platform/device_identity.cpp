#include "platform/device_identity.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "text/text.hpp"

namespace qv::platform {
namespace {

constexpr std::string_view kCryptographyKey = "HKLM\\SOFTWARE\\Microsoft\\Cryptography";
constexpr std::string_view kCurrentVersionKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::string_view kBiosKey = "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS";

// `reg query <key> /v <name>`'s standard output, or nothing when reg cannot be started. The exit status
// does not matter: a missing value simply prints no value line.
std::optional<std::string> reg_query(const platform::ProgramSearch& programs, std::string_view key,
                                     std::string_view name) {
    platform::Command cmd;
    cmd.program = programs.resolve("reg");
    cmd.args = {"query", std::string(key), "/v", std::string(name)};
    cmd.no_console = true;
    auto out = platform::run(cmd);
    if (!out) return std::nullopt;
    return text::utf8_lossy(out->out);
}

std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> lines;
    while (true) {
        const auto nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return lines;
}

// The trimmed text after the first "REG_SZ" of a line that names the value, or nothing.
std::optional<std::string_view> reg_sz_data(std::string_view line, std::string_view name) {
    if (!line.contains(name)) return std::nullopt;
    const auto at = line.find("REG_SZ");
    if (at == std::string_view::npos) return std::nullopt;
    return text::trim_unicode(line.substr(at + 6));
}

// The last piece of a line split at Unicode white space.
std::string_view last_piece(std::string_view line) {
    std::string_view last;
    std::size_t piece_start = std::string_view::npos;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t next = i + 1;
        while (next < line.size() && (static_cast<unsigned char>(line[next]) & 0xC0) == 0x80) ++next;
        const bool space = text::trim_unicode(line.substr(i, next - i)).empty();
        if (space && piece_start != std::string_view::npos) {
            last = line.substr(piece_start, i - piece_start);
            piece_start = std::string_view::npos;
        } else if (!space && piece_start == std::string_view::npos) {
            piece_start = i;
        }
        i = next;
    }
    if (piece_start != std::string_view::npos) last = line.substr(piece_start);
    return last;
}

// A stored identifier goes into a request header: longer than this, or holding a control byte (other than
// tab), it would make every download fail, so it counts as unusable and is replaced.
constexpr std::size_t kMaxStoredHwid = 1024;
// The file is read no further than this; a larger one is unusable whatever it holds.
constexpr std::size_t kMaxHwidFile = 64 * 1024;

bool usable_hwid(std::string_view id) {
    return !id.empty() && id.size() <= kMaxStoredHwid && std::none_of(id.begin(), id.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != 0x09) || b == 0x7F;
    });
}

}  // namespace

std::optional<std::string> parse_machine_guid(std::string_view reg_output) {
    for (const auto line : lines_of(reg_output)) {
        if (!line.contains("MachineGuid")) continue;
        const auto piece = last_piece(line);
        if (piece.size() >= 8) return std::string(piece);
    }
    return std::nullopt;
}

std::string parse_reg_sz(std::string_view reg_output, std::string_view name) {
    for (const auto line : lines_of(reg_output)) {
        if (const auto data = reg_sz_data(line, name)) return std::string(*data);
    }
    return {};
}

std::string parse_device_model(std::string_view reg_output) {
    for (const auto line : lines_of(reg_output)) {
        const auto data = reg_sz_data(line, "SystemProductName");
        if (data && !data->empty()) return std::string(*data);
    }
    return {};
}

std::optional<std::string> machine_guid(const platform::ProgramSearch& programs) {
    const auto out = reg_query(programs, kCryptographyKey, "MachineGuid");
    if (!out) return std::nullopt;
    return parse_machine_guid(*out);
}

std::string reg_query_value(const platform::ProgramSearch& programs, std::string_view name) {
    const auto out = reg_query(programs, kCurrentVersionKey, name);
    if (!out) return {};
    return parse_reg_sz(*out, name);
}

std::string os_version_string(const platform::ProgramSearch& programs) {
    const std::string edition = reg_query_value(programs, "ProductName");
    const std::string version = reg_query_value(programs, "DisplayVersion");
    const std::string whole = edition + " " + version;
    return std::string(text::trim_unicode(whole));
}

std::string device_model(const platform::ProgramSearch& programs) {
    const auto out = reg_query(programs, kBiosKey, "SystemProductName");
    if (!out) return {};
    return parse_device_model(*out);
}

std::string generated_device_hwid() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    std::uint64_t ns = 0;
    if (since.count() > 0) {
        // Windows clocks tick in 100 ns steps; keep the same form here.
        ns = static_cast<std::uint64_t>(duration_cast<nanoseconds>(since).count()) / 100 * 100;
    }
    return fmt::format("qrvt-{}-{}", ns, static_cast<long>(::getpid()));
}

std::string load_device_hwid(const platform::App& app) {
    auto compute = [&] {
        auto guid = machine_guid(app.programs);
        return guid ? std::move(*guid) : generated_device_hwid();
    };
    if (app.folders.app_data.empty()) return compute();
    // Downloads running side by side ask at once: one reads or makes the id and its file at a time, so
    // they send the same id and no write takes the other's temporary file from under it.
    static std::mutex one_at_a_time;
    const std::scoped_lock lock(one_at_a_time);
    const auto file = app.folders.app_data / kDeviceHwidFile;
    if (const auto content = platform::read_bounded_file(file, kMaxHwidFile);
        content && text::is_valid_utf8(*content)) {
        const auto trimmed = text::trim_unicode(*content);
        if (usable_hwid(trimmed)) return std::string(trimmed);
    }
    std::string id = compute();
    (void)platform::ensure_private_dir(app.folders.app_data);
    // Replaced, not written in place: a link or a FIFO in the file's place is not written through.
    (void)platform::write_file_replacing(file, std::string(kDeviceHwidFile) + ".tmp", id, true);
    return id;
}

}  // namespace qv::platform
