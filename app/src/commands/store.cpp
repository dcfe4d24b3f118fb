#include "commands/store.hpp"

#include <sys/stat.h>

#include "platform/folders.hpp"
#include "text/result.hpp"
#include "text/text.hpp"

namespace qv::commands {
namespace {

bool keeps(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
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
    // On disk before the rename, so that a crash cannot leave an empty entry; a failed write's temporary
    // file stays until the next write of the key makes it anew.
    return platform::write_file_replacing(store_file_path(*dir, key), store_temp_path(*dir, key), value,
                                          {.private_file = true, .flush = true, .keep_failed_temp = true});
}

Result<std::optional<std::string>> store_get(const platform::App& app, std::string_view key) {
    auto dir = store_dir(app);
    if (!dir) return std::unexpected(std::move(dir.error()));
    const auto entry = store_file_path(*dir, key);
    struct stat st{};
    if (::stat(entry.c_str(), &st) != 0) return std::optional<std::string>{};
    // The call holds the store's one thread: a link, a FIFO, a device or an entry past the bound is refused,
    // never followed, waited on or read whole.
    auto data = platform::read_bounded_file(entry, kMaxStoreEntry);
    if (!data) return std::unexpected(std::move(data.error()));
    if (!text::is_valid_utf8(*data))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(*data));
}

}  // namespace qv::commands
