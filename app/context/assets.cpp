/*
 * Looks up Brotli-compressed files by key and derives what goes with them: the plain bytes, a
 * content type and a quoted script hash. A caller takes an Asset from the lookup, checks it for
 * null and passes it to decompress, while the content type needs the key alone. The functions
 * share no state, and the table's entries stay compressed in place.
 */
#include "assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "text/result.hpp"

namespace qv::context {

const Asset* AssetSet::find(std::string_view key) const {
    const auto it = std::lower_bound(assets.begin(), assets.end(), key,
                                     [](const Asset& a, std::string_view k) { return a.key < k; });
    // The binary search stops at the first key not below the wanted one: with "/a" and "/c"
    // stored, "/b" lands on "/c", so equality must still be tested. An unsorted table would make
    // present keys look missing.
    if (it == assets.end() || it->key != key) return nullptr;
    return &*it;
}

Result<std::string> decompress(const Asset& asset) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) return std::unexpected("brotli: out of memory");
    std::string out;
    const std::uint8_t* next_in = asset.data;
    std::size_t avail_in = asset.size;
    std::array<std::uint8_t, 64 * 1024> buf{};
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = buf.data();
        std::size_t avail_out = buf.size();
        // Each round refills the same 64 KiB buffer and appends only the part written: 150000
        // bytes arrive as 65536, 65536 and 18928.
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    }
    std::string err;
    if (r != BROTLI_DECODER_RESULT_SUCCESS) {
        err = std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st));
        // The whole input was offered at once, so a wish for more means the stream was cut short.
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) err = "brotli: truncated stream";
    } else if (avail_in != 0) {
        err = "brotli: trailing bytes after the stream";
    }
    BrotliDecoderDestroyInstance(st);
    if (!err.empty()) return std::unexpected(err);
    return out;
}

std::string_view mime_type_for(std::string_view key) {
    struct Kind {
        std::string_view ext;
        std::string_view mime;
    };
    static constexpr std::array<Kind, 12> kinds{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".jpg", "image/jpeg"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    for (const auto& k : kinds) {
        // The comparison is case-sensitive, so "/A.PNG" gets the fallback type.
        if (key.ends_with(k.ext)) return k.mime;
    }
    return "application/octet-stream";
}

std::string script_hash(std::string_view data) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    // A 32-byte digest gives 4 * 11 = 44 characters, plus one byte for the terminator
    // EVP_EncodeBlock writes but leaves out of n.
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
    const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n)) +
           "'";
}

}  // namespace qv::context
