/*
 * Packs sample text with Brotli at run time, puts it in small hand-built tables and checks lookup,
 * unpacking, MIME types and script hashes on known input. The same functions then run over the
 * table embedded in the program, where keys, order, hashes and page content have to agree with
 * each other. The hand-built entries take raw pointers into strings held by the test, so each
 * compressed string must outlive the table or entry made from it.
 */
#include "context/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>

#include "context/icon.hpp"

namespace qv::context {
namespace {

// The buffer starts at Brotli's worst-case size plus some slack. `size` goes in as the capacity
// and comes back as the number of bytes written, so the final resize cuts off the unused zeros.
std::string brotli(std::string_view data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// Gives a view of the string's own buffer without copying. The string must stay alive and
// unchanged while the pointer is in use, so a temporary must not be passed and then kept.
const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(Assets, LookupIsExact) {
    const std::string a = brotli("<html></html>");
    const std::string b = brotli("console.log(1)");
    // Rows stand in ascending key order ("/a" before "/i"), the same order the embedded table is
    // checked for below.
    const Asset table[] = {{"/assets/index-12345678.js", bytes(b), b.size()},
                           {"/index.html", bytes(a), a.size()}};
    const AssetSet set{table, {}};
    ASSERT_NE(set.find("/index.html"), nullptr);
    EXPECT_EQ(decompress(*set.find("/index.html")).value(), "<html></html>");
    EXPECT_EQ(decompress(*set.find("/assets/index-12345678.js")).value(), "console.log(1)");
    // Near misses on either side of a real key: no leading slash, one character short, one too
    // many, other case. "/" sorts before both keys and "/zzz" after both, so the ends of the table
    // are covered too.
    for (std::string_view miss : {"index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "", "/", "/zzz"})
        EXPECT_EQ(set.find(miss), nullptr) << miss;
}

TEST(Assets, DecompressRejectsDamagedStreams) {
    // A long run of one letter packs into very few bytes, so unpacking has to produce far more
    // output than it is given as input.
    const std::string text(100000, 'q');
    const std::string good = brotli(text);
    EXPECT_EQ(decompress({"/x", bytes(good), good.size()}).value(), text);
    // Half a stream ends before its end marker; this must be an error, not a shorter text.
    const std::string truncated = good.substr(0, good.size() / 2);
    EXPECT_FALSE(decompress({"/x", bytes(truncated), truncated.size()}).has_value());
    // Here the stream itself is complete, and only the four bytes left over after it cause the
    // refusal.
    const std::string trailing = good + "junk";
    EXPECT_FALSE(decompress({"/x", bytes(trailing), trailing.size()}).has_value());
    const std::string garbage = "\xff\xff\xff\xff not brotli";
    EXPECT_FALSE(decompress({"/x", bytes(garbage), garbage.size()}).has_value());
}

TEST(Assets, MimeTypes) {
    // Only the last extension counts: "/x.js.map" is not treated as JavaScript. A missing or
    // unknown extension gives the generic binary type.
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-12345678.js", "text/javascript; charset=utf-8"},
        {"/assets/index-12345678.css", "text/css; charset=utf-8"},
        {"/assets/brand-icon-12345678.png", "image/png"},
        {"/flags/de.svg", "image/svg+xml"},
        {"/noext", "application/octet-stream"},
        {"/x.js.map", "application/octet-stream"},
    };
    for (const auto& [key, mime] : cases) EXPECT_EQ(mime_type_for(key), mime) << key;
}

TEST(Assets, ScriptHashForm) {
    EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // 53 is the opening quote and "sha256-" (8), the Base64 of a 32-byte digest (44) and the
    // closing quote (1).
    EXPECT_EQ(script_hash("x").size(), 53u);
}

// The table the build made from the page.
TEST(EmbeddedAssets, IndexPageContract) {
    const AssetSet set = embedded_assets();
    const Asset* index = set.find("/index.html");
    ASSERT_NE(index, nullptr);
    const std::string html = decompress(*index).value();
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(html.find("<title>QUORVATIDE</title>"), std::string::npos);
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(html.find("user-scalable=no"), std::string::npos);
    // The eight characters after "index-" may include "-" and "_", so the pattern accepts
    // URL-style Base64 as well as letters and digits.
    EXPECT_TRUE(
        std::regex_search(html, std::regex(R"(<script type="module"[^>]*src="/assets/index-[\w-]{8}\.js")")));
    EXPECT_TRUE(std::regex_search(
        html, std::regex(R"(<link rel="stylesheet"[^>]*href="/assets/index-[\w-]{8}\.css")")));
    // Script only from the embedded files: no inline script in the page.
    EXPECT_FALSE(std::regex_search(html, std::regex(R"(<script(?![^>]*\bsrc=)[^>]*>)")));
}

TEST(EmbeddedAssets, EveryEntryAndHash) {
    const AssetSet set = embedded_assets();
    ASSERT_FALSE(set.assets.empty());
    std::vector<std::string> hashes;
    std::size_t flags = 0;
    for (std::size_t i = 0; i < set.assets.size(); ++i) {
        const Asset& a = set.assets[i];
        EXPECT_TRUE(a.key.starts_with("/")) << a.key;
        if (i > 0) {
            // Strictly less, so a duplicate key fails as well as a wrong order.
            EXPECT_LT(set.assets[i - 1].key, a.key);
        }
        const auto data = decompress(a);
        ASSERT_TRUE(data.has_value()) << a.key << ": " << data.error();
        // Collected in table order and compared element by element after the loop, so a missing,
        // extra or reordered script hash fails.
        if (a.key.ends_with(".js")) hashes.push_back(script_hash(*data));
        if (a.key.starts_with("/flags/")) {
            ++flags;
            EXPECT_NE(data->find("<svg"), std::string::npos) << a.key;
        } else if (a.key != "/index.html") {
            EXPECT_TRUE(std::regex_match(std::string(a.key), std::regex(R"(/assets/[\w.-]+-[\w-]{8}\.\w+)")))
                << a.key;
        }
    }
    EXPECT_EQ(std::vector<std::string>(set.script_hashes.begin(), set.script_hashes.end()), hashes);
    // An exact count: adding or removing a flag file means changing this number.
    EXPECT_EQ(flags, 271u);
    EXPECT_NE(set.find("/flags/de.svg"), nullptr);
    EXPECT_NE(set.find("/flags/gb-eng.svg"), nullptr);
    EXPECT_EQ(set.find("/flags/aa.svg"), nullptr);
}

TEST(EmbeddedAssets, IconIsPng) {
    const auto png = tray_icon_png();
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()), 8), "\x89PNG\r\n\x1a\n");
    // IHDR: 128 x 128, 8-bit, colour type 6 (RGBA)
    auto be32 = [&](std::size_t at) {
        return (unsigned{png[at]} << 24) | (unsigned{png[at + 1]} << 16) | (unsigned{png[at + 2]} << 8) |
               png[at + 3];
    };
    // The signature takes 8 bytes and the chunk's length and type another 8, so width starts at
    // 16, height at 20, bit depth is at 24 and colour type at 25. Numbers are big-endian: bytes 0,
    // 0, 0, 128 give 128.
    EXPECT_EQ(be32(16), 128u);
    EXPECT_EQ(be32(20), 128u);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
}

}  // namespace
}  // namespace qv::context
