// The page's files, embedded in the program Brotli-compressed, and the hashes of its scripts. The build
// generates the table from the page's build output; nothing is read from disk at run time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "text/result.hpp"

namespace qv::context {

struct Asset {
    std::string_view key;       // "/index.html", "/assets/index-1a2b3c4d.js", "/flags/de.svg"
    const unsigned char* data;  // one Brotli stream
    std::size_t size;
};

struct AssetSet {
    std::span<const Asset> assets;  // sorted by key, keys unique
    // One "'sha256-<base64>'" text per script asset, in ascending order of their keys.
    std::span<const std::string_view> script_hashes;

    // Exact-match lookup; null when no entry holds the key.
    [[nodiscard]] const Asset* find(std::string_view key) const;
};

// The asset's file, decompressed.
Result<std::string> decompress(const Asset& asset);

// The content type served for a key, by its extension ("application/octet-stream" when unknown).
std::string_view mime_type_for(std::string_view key);

// "'sha256-" + base64(SHA-256(data)) + "'".
std::string script_hash(std::string_view data);

// The table built into the program (defined by the generated source of the program's build).
AssetSet embedded_assets();

}  // namespace qv::context
