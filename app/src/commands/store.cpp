#include "commands/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/folders.hpp"
#include "text/result.hpp"
#include "text/text.hpp"

namespace qv::commands {
namespace {

using platform::errno_text;

bool keeps(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Writes all bytes to a fresh or emptied owner-only file, flushed to disk before it is closed so that a
// later rename cannot expose an empty entry after a crash.
Result<void> write_temp(const std::filesystem::path& file, std::string_view data) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text(errno));
    auto fail = [fd](int err) {
        ::close(fd);
        return std::unexpected(errno_text(err));
    };
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace

Result<std::filesystem::path> store_dir(const platform::App& app) {
    if (app.folders.app_data.empty()) return std::unexpected(std::string("unknown path"));
    return app.folders.app_data / "store";
}

std::string sanitize_store_key(std::string_view key) {
    // Repaired first, so that every ill-formed sequence also counts as one character.
    const std::string repaired = text::utf8_lossy(key);
    std::string out;
    out.reserve(repaired.size());
    for (const char c : repaired) {
        const auto u = static_cast<unsigned char>(c);
        if ((u & 0xC0) == 0x80) continue;  // continuation byte of the character already replaced
        out += keeps(c) ? c : '_';
    }
    return out;
}

std::filesystem::path store_file_path(const std::filesystem::path& dir, std::string_view key) {
    return dir / (sanitize_store_key(key) + ".json");
}

std::filesystem::path store_temp_path(const std::filesystem::path& dir, std::string_view key) {
    // The entry's extension "json" becomes "json.tmp"; the empty key's entry ".json" has no extension,
    // so its temporary file is ".json.json.tmp".
    const std::string name = sanitize_store_key(key);
    if (name.empty()) return dir / ".json.json.tmp";
    return dir / (name + ".json.tmp");
}

Result<void> store_set(const platform::App& app, std::string_view key, std::string_view value) {
    auto dir = store_dir(app);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (auto made = platform::ensure_private_dir(*dir); !made)
        return std::unexpected(std::move(made.error()));
    const auto entry = store_file_path(*dir, key);
    const auto temp = store_temp_path(*dir, key);
    if (auto written = write_temp(temp, value); !written) return written;
    if (::rename(temp.c_str(), entry.c_str()) != 0) return std::unexpected(errno_text(errno));
    return {};
}

Result<std::optional<std::string>> store_get(const platform::App& app, std::string_view key) {
    auto dir = store_dir(app);
    if (!dir) return std::unexpected(std::move(dir.error()));
    const auto entry = store_file_path(*dir, key);
    struct stat st{};
    if (::stat(entry.c_str(), &st) != 0) return std::optional<std::string>{};
    auto data = platform::read_file(entry);
    if (!data) return std::unexpected(std::move(data.error()));
    if (!text::is_valid_utf8(*data))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(*data));
}

}  // namespace qv::commands
