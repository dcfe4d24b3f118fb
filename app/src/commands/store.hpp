// The page's small persistent store: one text value per key, one file per key in <app data>/store.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "text/result.hpp"

namespace qv::commands {

// <app data>/store, or "unknown path" when the app data folder is not known. Creates nothing.
Result<std::filesystem::path> store_dir(const platform::App& app);

// The key with every character (not byte) other than A-Z, a-z, 0-9, '-' and '_' replaced by one '_'.
std::string sanitize_store_key(std::string_view key);

// <dir>/<sanitised key>.json
std::filesystem::path store_file_path(const std::filesystem::path& dir, std::string_view key);
// <dir>/<sanitised key>.json.tmp: where a new value is written before it replaces the entry.
std::filesystem::path store_temp_path(const std::filesystem::path& dir, std::string_view key);

// Writes the value's bytes to the temporary file and renames it over the entry, so the entry holds the
// old or the new value, never a part. Creates the store folder (owner-only) when needed.
Result<void> store_set(const platform::App& app, std::string_view key, std::string_view value);

// The most bytes of an entry that store_get reads: the page's message to store_set is bounded alike, and its
// largest value (the subscription list of 200,000 servers) is some 65 MB.
inline constexpr std::size_t kMaxStoreEntry = std::size_t{256} << 20;

// The stored text, or nullopt when there is no entry. A non-UTF-8 entry fails with
// "stream did not contain valid UTF-8"; one that is not a regular file of at most kMaxStoreEntry bytes
// (a link, a FIFO, a device, a folder, a longer file) fails with a text of its own.
Result<std::optional<std::string>> store_get(const platform::App& app, std::string_view key);

}  // namespace qv::commands
