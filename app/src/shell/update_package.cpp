#include "update_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <memory>
#include <ranges>
#include <utility>

#include "platform/folders.hpp"
#include "text/base64.hpp"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::optional<unsigned long long> version_number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// --- minisign ---

constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSigSize = 64;

struct PublicKey {
    std::array<unsigned char, kKeyIdSize> id{};
    std::array<unsigned char, kKeySize> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<unsigned char, kKeyIdSize> key_id{};
    std::array<unsigned char, kSigSize> sig{};
    std::string trusted_comment;
    std::array<unsigned char, kSigSize> global_sig{};
};

// The lines of a text file, without their line ends.
std::vector<std::string> text_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (auto line : split(text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view from) {
    std::copy_n(from.begin(), N, out.begin());
}

std::optional<PublicKey> parse_public_key(std::string_view file_b64) {
    auto text = decode_base64(file_b64);
    if (!text) return std::nullopt;
    const auto lines = text_lines(*text);
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
    auto raw = decode_base64(lines[1]);
    if (!raw || raw->size() != 2 + kKeyIdSize + kKeySize || !raw->starts_with("Ed")) return std::nullopt;
    PublicKey k;
    copy_into(k.id, std::string_view(*raw).substr(2));
    copy_into(k.key, std::string_view(*raw).substr(2 + kKeyIdSize));
    return k;
}

Result<Signature> parse_signature(std::string_view file_b64) {
    const std::string bad = "the package's signature is unreadable";
    auto text = decode_base64(file_b64);
    if (!text) return std::unexpected(bad);
    const auto lines = text_lines(*text);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
        return std::unexpected(bad);
    auto raw = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    if (!raw || raw->size() != 2 + kKeyIdSize + kSigSize || !global || global->size() != kSigSize)
        return std::unexpected(bad);
    Signature s;
    if (raw->starts_with("ED")) {
        s.prehashed = true;
    } else if (!raw->starts_with("Ed")) {
        return std::unexpected(std::string("the package's signature uses an unknown algorithm"));
    }
    copy_into(s.key_id, std::string_view(*raw).substr(2));
    copy_into(s.sig, std::string_view(*raw).substr(2 + kKeyIdSize));
    s.trusted_comment = lines[2].substr(kTrusted.size());
    copy_into(s.global_sig, *global);
    return s;
}

// minisign shows key ids as the hex of a little-endian 64-bit number.
std::string key_id_text(const std::array<unsigned char, kKeyIdSize>& id) {
    std::string out;
    for (const unsigned char byte : std::views::reverse(id)) out += fmt::format("{:02X}", byte);
    return out;
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const PublicKey& key, const std::array<unsigned char, kSigSize>& sig,
                    std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// --- Ed25519 over a stream ---
//
// OpenSSL verifies Ed25519 only over a message held whole. Verifying needs the message once, though, as
// SHA-512(R || A || M): so the hash runs as the package arrives, and the curve check (RFC 8032 5.1.7, the
// same cofactorless check as OpenSSL's: encode([S]B - [k]A) == R) is done here with OpenSSL's big numbers.
// The public key is decoded strictly as RFC 8032 5.1.3 says: a y not below p, or x = 0 with its sign bit
// set, names no point. OpenSSL reduces such a y and ignores that sign bit, so it accepts those non-canonical
// keys; here they are refused. Nothing here is secret, so nothing needs constant time.

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
    Bn b(BN_new());
    if (!b) throw std::bad_alloc();
    return b;
}

struct Curve {
    Bn p, d, l, two_d;
    BN_CTX* ctx;
    explicit Curve(BN_CTX* c) : p(bn()), d(bn()), l(bn()), two_d(bn()), ctx(c) {
        // p = 2^255 - 19; L = 2^252 + 27742317777372353535851937790883648493; d = -121665 / 121666.
        BIGNUM* raw = nullptr;
        BN_hex2bn(&raw, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
        p.reset(raw);
        raw = nullptr;
        BN_hex2bn(&raw, "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
        l.reset(raw);
        Bn num = bn();
        Bn den = bn();
        BN_set_word(num.get(), 121665);
        BN_sub(num.get(), p.get(), num.get());
        BN_set_word(den.get(), 121666);
        BN_mod_inverse(den.get(), den.get(), p.get(), ctx);
        BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx);
        BN_mod_add(two_d.get(), d.get(), d.get(), p.get(), ctx);
    }
    void mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) const { BN_mod_mul(r, a, b, p.get(), ctx); }
    void add(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) const { BN_mod_add(r, a, b, p.get(), ctx); }
    void sub(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) const { BN_mod_sub(r, a, b, p.get(), ctx); }
};

// A point in extended coordinates: x = X/Z, y = Y/Z, x*y = T/Z.
struct Point {
    Bn x = bn(), y = bn(), z = bn(), t = bn();
};

Point identity() {
    Point q;
    BN_zero(q.x.get());
    BN_one(q.y.get());
    BN_one(q.z.get());
    BN_zero(q.t.get());
    return q;
}

// The complete addition law of RFC 8032 5.1.4 (it doubles as well).
void point_add(const Curve& c, Point& r, const Point& a, const Point& b) {
    Bn e = bn(), f = bn(), g = bn(), h = bn(), u = bn(), v = bn();
    c.sub(u.get(), a.y.get(), a.x.get());
    c.sub(v.get(), b.y.get(), b.x.get());
    c.mul(e.get(), u.get(), v.get());  // A
    c.add(u.get(), a.y.get(), a.x.get());
    c.add(v.get(), b.y.get(), b.x.get());
    c.mul(h.get(), u.get(), v.get());  // B
    c.mul(u.get(), a.t.get(), b.t.get());
    c.mul(f.get(), u.get(), c.two_d.get());  // C
    c.mul(u.get(), a.z.get(), b.z.get());
    c.add(g.get(), u.get(), u.get());  // D
    c.sub(u.get(), h.get(), e.get());  // E = B - A
    c.add(v.get(), h.get(), e.get());  // H = B + A
    c.sub(e.get(), g.get(), f.get());  // F = D - C
    c.add(h.get(), g.get(), f.get());  // G = D + C
    c.mul(r.x.get(), u.get(), e.get());
    c.mul(r.y.get(), h.get(), v.get());
    c.mul(r.t.get(), u.get(), v.get());
    c.mul(r.z.get(), e.get(), h.get());
}

// RFC 8032 5.1.3; nothing for an encoding that names no point (or a y not below p).
std::optional<Point> point_decode(const Curve& c, const unsigned char* bytes) {
    std::array<unsigned char, 32> le{};
    std::copy_n(bytes, 32, le.begin());
    const bool x_odd = (le[31] & 0x80) != 0;
    le[31] &= 0x7F;
    Point q;
    if (BN_lebin2bn(le.data(), 32, q.y.get()) == nullptr || BN_cmp(q.y.get(), c.p.get()) >= 0)
        return std::nullopt;
    Bn yy = bn(), u = bn(), v = bn(), w = bn();
    c.mul(yy.get(), q.y.get(), q.y.get());
    c.sub(u.get(), yy.get(), BN_value_one());
    c.mul(v.get(), yy.get(), c.d.get());
    c.add(v.get(), v.get(), BN_value_one());
    if (BN_mod_inverse(v.get(), v.get(), c.p.get(), c.ctx) == nullptr) return std::nullopt;
    c.mul(w.get(), u.get(), v.get());  // x^2
    if (BN_is_zero(w.get())) {
        if (x_odd) return std::nullopt;
        BN_zero(q.x.get());
    } else {
        // No square root: no point. OpenSSL queued an error for it, which is no error of ours and must not
        // be read later as the cause of some other call's failure.
        if (BN_mod_sqrt(q.x.get(), w.get(), c.p.get(), c.ctx) == nullptr) {
            ERR_clear_error();
            return std::nullopt;
        }
        if ((BN_is_odd(q.x.get()) != 0) != x_odd) BN_sub(q.x.get(), c.p.get(), q.x.get());
    }
    BN_one(q.z.get());
    c.mul(q.t.get(), q.x.get(), q.y.get());
    return q;
}

std::array<unsigned char, 32> point_encode(const Curve& c, const Point& q) {
    Bn zi = bn(), x = bn(), y = bn();
    BN_mod_inverse(zi.get(), q.z.get(), c.p.get(), c.ctx);
    c.mul(x.get(), q.x.get(), zi.get());
    c.mul(y.get(), q.y.get(), zi.get());
    std::array<unsigned char, 32> out{};
    BN_bn2lebinpad(y.get(), out.data(), 32);
    if (BN_is_odd(x.get()) != 0) out[31] |= 0x80;
    return out;
}

}  // namespace

struct Ed25519Stream::Hash {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
};

Ed25519Stream::Ed25519Stream(const std::array<unsigned char, 32>& public_key,
                             const std::array<unsigned char, 64>& signature)
    : key_(public_key), sig_(signature), hash_(std::make_unique<Hash>()) {
    ok_ = hash_->ctx && EVP_DigestInit_ex(hash_->ctx.get(), EVP_sha512(), nullptr) == 1 &&
          EVP_DigestUpdate(hash_->ctx.get(), sig_.data(), 32) == 1 &&
          EVP_DigestUpdate(hash_->ctx.get(), key_.data(), key_.size()) == 1;
}
// A check moved from holds nothing and refuses: only the one it was moved to may pass.
Ed25519Stream::Ed25519Stream(Ed25519Stream&& other) noexcept
    : key_(other.key_),
      sig_(other.sig_),
      hash_(std::move(other.hash_)),
      ok_(std::exchange(other.ok_, false)) {
    other.key_.fill(0);
    other.sig_.fill(0);
}
Ed25519Stream& Ed25519Stream::operator=(Ed25519Stream&& other) noexcept {
    if (this == &other) return *this;
    key_ = std::exchange(other.key_, {});
    sig_ = std::exchange(other.sig_, {});
    hash_ = std::move(other.hash_);
    ok_ = std::exchange(other.ok_, false);
    return *this;
}
Ed25519Stream::~Ed25519Stream() = default;

void Ed25519Stream::update(std::string_view piece) {
    ok_ = ok_ && hash_ && EVP_DigestUpdate(hash_->ctx.get(), piece.data(), piece.size()) == 1;
}

bool Ed25519Stream::finish() {
    std::array<unsigned char, 64> digest{};
    unsigned int n = 0;
    if (!ok_ || !hash_ || EVP_DigestFinal_ex(hash_->ctx.get(), digest.data(), &n) != 1 || n != digest.size())
        return false;
    ok_ = false;  // once
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!ctx) return false;
    const Curve c(ctx.get());
    Bn s = bn(), k = bn();
    // S must be below L; k = SHA-512(R || A || M) mod L.
    if (BN_lebin2bn(sig_.data() + 32, 32, s.get()) == nullptr || BN_cmp(s.get(), c.l.get()) >= 0)
        return false;
    if (BN_lebin2bn(digest.data(), 64, k.get()) == nullptr ||
        BN_nnmod(k.get(), k.get(), c.l.get(), c.ctx) != 1)
        return false;
    auto a = point_decode(c, key_.data());
    static constexpr std::array<unsigned char, 32> kBase = {
        0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
    auto b = point_decode(c, kBase.data());
    if (!a || !b) return false;
    // -A
    BN_sub(a->x.get(), c.p.get(), a->x.get());
    BN_nnmod(a->x.get(), a->x.get(), c.p.get(), c.ctx);
    BN_sub(a->t.get(), c.p.get(), a->t.get());
    BN_nnmod(a->t.get(), a->t.get(), c.p.get(), c.ctx);
    // [S]B + [k](-A), both scalars walked together from the top bit.
    Point q = identity();
    Point r;
    for (int bit = 255; bit >= 0; --bit) {
        point_add(c, r, q, q);
        std::swap(q, r);
        if (BN_is_bit_set(s.get(), bit) != 0) {
            point_add(c, r, q, *b);
            std::swap(q, r);
        }
        if (BN_is_bit_set(k.get(), bit) != 0) {
            point_add(c, r, q, *a);
            std::swap(q, r);
        }
    }
    const auto encoded = point_encode(c, q);
    return CRYPTO_memcmp(encoded.data(), sig_.data(), 32) == 0;
}

namespace {

// --- the package ---

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archive_error(archive* a) {
    const char* s = archive_error_string(a);
    return s != nullptr ? s : "unknown error";
}

Result<ArchivePtr> open_package(const fs::path& file) {
    ArchivePtr a(archive_read_new());
    if (!a) return std::unexpected(std::string("out of memory"));
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::unexpected("the package is not a gzip tar: " + archive_error(a.get()));
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
        return std::unexpected(std::string("the package is not a gzip tar"));
    return a;
}

struct Entry {
    fs::path rel;  // empty: the package's root folder
    bool folder = false;
    unsigned mode = 0644;
};

// Reads one entry's header and decides whether it may be installed.
Result<Entry> check_entry(archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr) return std::unexpected(std::string("the package was refused: an entry has no name"));
    const std::string_view name(raw);
    auto refuse = [&](std::string_view why) {
        return std::unexpected(fmt::format("the package was refused: entry \"{}\" {}", name, why));
    };
    if (name.empty()) return refuse("has an empty name");
    if (name.front() == '/') return refuse("has an absolute path");
    Entry out;
    for (auto part : split(name, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return refuse("leaves the program's folder");
        out.rel /= std::string(part);
    }
    if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr ||
        archive_entry_filetype(e) == AE_IFLNK)
        return refuse("is a link");
    const auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
        out.folder = true;
    } else if (type != AE_IFREG) {
        return refuse("is not a file or a folder");
    } else if (out.rel.empty()) {
        return refuse("has no file name");
    }
    // Owner read-write always; execute bits as packed; nothing writable by others.
    out.mode = (static_cast<unsigned>(archive_entry_perm(e)) & 0755u) | 0600u;
    return out;
}

// Written files waiting for their rename, and folders made for them; undone unless committed.
class Staging {
  public:
    explicit Staging(fs::path dir) : dir_(std::move(dir)) {}
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() {
        std::error_code ec;
        for (const auto& [temp, target] : files_) fs::remove(temp, ec);
        for (const auto& folder : std::views::reverse(made_)) fs::remove(folder, ec);  // only when empty
    }

    Result<void> make_folders(const fs::path& rel) {
        fs::path at = dir_;
        for (const auto& part : rel) {
            at /= part;
            struct stat st{};
            if (lstat(at.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode))
                    return std::unexpected(fmt::format("cannot install {}: {} is not a folder",
                                                       rel.generic_string(), at.string()));
                continue;
            }
            if (mkdir(at.c_str(), 0755) != 0)
                return std::unexpected(
                    fmt::format("cannot create {}: {}", at.string(), platform::errno_text(errno)));
            made_.push_back(at);
        }
        return {};
    }

    Result<void> write_file(archive* a, archive_entry* e, const Entry& entry) {
        const fs::path target = dir_ / entry.rel;
        if (auto ok = make_folders(entry.rel.parent_path()); !ok) return ok;
        struct stat st{};
        if (lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return std::unexpected(fmt::format("cannot install {}: a folder of that name is in the way",
                                               entry.rel.generic_string()));
        std::string temp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX"));
        const int fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(
                fmt::format("cannot write beside {}: {}", target.string(), platform::errno_text(errno)));
        files_.emplace_back(temp, target);
        auto fail = [&](std::string text) {
            close(fd);
            return std::unexpected(std::move(text));
        };
        const void* buf = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int r = archive_read_data_block(a, &buf, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) return fail("the package is damaged: " + archive_error(a));
            // Sparse entries come with offsets; write each block where it belongs.
            const char* p = static_cast<const char*>(buf);
            std::size_t left = size;
            auto at = static_cast<off_t>(offset);
            while (left > 0) {
                const ssize_t n = pwrite(fd, p, left, at);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail(fmt::format("cannot write {}: {}", temp, platform::errno_text(errno)));
                }
                p += n;
                left -= static_cast<std::size_t>(n);
                at += n;
            }
        }
        // A sparse file may end in a hole.
        if (archive_entry_size_is_set(e) != 0 &&
            ftruncate(fd, static_cast<off_t>(archive_entry_size(e))) != 0)
            return fail(fmt::format("cannot write {}: {}", temp, platform::errno_text(errno)));
        if (fchmod(fd, static_cast<mode_t>(entry.mode)) != 0 || fsync(fd) != 0)
            return fail(fmt::format("cannot write {}: {}", temp, platform::errno_text(errno)));
        if (close(fd) != 0)
            return std::unexpected(fmt::format("cannot write {}: {}", temp, platform::errno_text(errno)));
        return {};
    }

    // Renames every written file over its target, all or nothing: the file each one replaces is kept
    // (a second link to it) until every rename has succeeded, and put back when one fails.
    Result<void> commit() {
        struct Replaced {
            fs::path target;
            std::string kept;  // empty: the target did not exist
            bool renamed = false;
        };
        std::vector<Replaced> done;
        auto undo = [&](std::string error) -> Result<void> {
            for (auto& r : std::views::reverse(done)) {
                if (r.renamed) {
                    const int rc = r.kept.empty() ? ::unlink(r.target.c_str())
                                                  : std::rename(r.kept.c_str(), r.target.c_str());
                    if (rc != 0) {
                        error += fmt::format("; {} could not be put back: {}", r.target.string(),
                                             platform::errno_text(errno));
                        continue;  // keep the old file under its other name rather than lose it
                    }
                    if (!r.kept.empty()) continue;
                }
                if (!r.kept.empty()) ::unlink(r.kept.c_str());
            }
            return std::unexpected(std::move(error));
        };
        for (const auto& [temp, target] : files_) {
            Replaced r{target, {}, false};
            struct stat st{};
            const bool exists = lstat(target.c_str(), &st) == 0;
            if (!exists && errno != ENOENT)
                return undo(
                    fmt::format("cannot replace {}: {}", target.string(), platform::errno_text(errno)));
            // A folder in the way stays as it is: its rename fails and undoes the others.
            if (exists && !S_ISDIR(st.st_mode)) {
                r.kept = temp + ".old";
                if (::link(target.c_str(), r.kept.c_str()) != 0)
                    return undo(fmt::format("cannot keep {} while replacing it: {}", target.string(),
                                            platform::errno_text(errno)));
            }
            done.push_back(std::move(r));
        }
        for (std::size_t i = 0; i < files_.size(); ++i) {
            const auto& [temp, target] = files_[i];
            if (std::rename(temp.c_str(), target.c_str()) != 0)
                return undo(
                    fmt::format("cannot replace {}: {}", target.string(), platform::errno_text(errno)));
            done[i].renamed = true;
        }
        for (const auto& r : done)
            if (!r.kept.empty()) ::unlink(r.kept.c_str());
        files_.clear();
        made_.clear();
        return {};
    }

  private:
    fs::path dir_;
    std::vector<std::pair<std::string, fs::path>> files_;  // (written file, its target)
    std::vector<fs::path> made_;
};

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!identifier_chars(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer v;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
                return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    const auto parts = split(text, '.');
    if (parts.size() != 3) return std::nullopt;
    auto major = version_number(parts[0]);
    auto minor = version_number(parts[1]);
    auto patch = version_number(parts[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
        return c;
    // A release ranks above its pre-releases.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        const bool xn = all_digits(x);
        const bool yn = all_digits(y);
        std::strong_ordering c = std::strong_ordering::equal;
        if (xn && yn) {
            c = x.size() != y.size() ? x.size() <=> y.size() : x <=> y;
        } else if (xn != yn) {
            c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            c = x <=> y;
        }
        if (c != 0) return c;
    }
    return a.pre.size() <=> b.pre.size();
}

std::optional<std::string> decode_base64(std::string_view text) {
    // Padding may be left out; where it is written it must be the canonical one.
    std::string padded(text);
    if (padded.size() % 4 != 0) {
        if (text.contains('=')) return std::nullopt;
        padded.append(4 - padded.size() % 4, '=');
    }
    auto decoded = text::base64_decode_strict(padded);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

struct PackageSignature::State {
    PublicKey key;
    Signature sig;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> blake;  // the prehashed form's hash
    std::optional<Ed25519Stream> legacy;           // the legacy form's check
    bool hash_failed = false;
};

PackageSignature::PackageSignature(std::unique_ptr<State> s) : s_(std::move(s)) {}
// (moved from, it holds no state: it hashes nothing and refuses every package)
PackageSignature::PackageSignature(PackageSignature&&) noexcept = default;
PackageSignature& PackageSignature::operator=(PackageSignature&&) noexcept = default;
PackageSignature::~PackageSignature() = default;

Result<PackageSignature> PackageSignature::open(std::string_view pubkey_file_b64,
                                                std::string_view signature_file_b64) {
    const auto key = parse_public_key(pubkey_file_b64);
    if (!key) return std::unexpected(std::string("the updater's public key is unreadable"));
    auto sig = parse_signature(signature_file_b64);
    if (!sig) return std::unexpected(sig.error());
    if (sig->key_id != key->id)
        return std::unexpected(fmt::format("the package is signed with another key ({}, expected {})",
                                           key_id_text(sig->key_id), key_id_text(key->id)));
    // The trusted comment is checked first: it says which release the package is.
    std::string global(sig->sig.begin(), sig->sig.end());
    global += sig->trusted_comment;
    if (!ed25519_verify(*key, sig->global_sig, global))
        return std::unexpected(std::string("the package signature's trusted comment does not match"));
    auto state = std::make_unique<State>();
    state->key = *key;
    state->sig = std::move(*sig);
    if (state->sig.prehashed) {
        state->blake.reset(EVP_MD_CTX_new());
        if (!state->blake || EVP_DigestInit_ex(state->blake.get(), EVP_blake2b512(), nullptr) != 1)
            return std::unexpected(std::string("cannot start the package's hash"));
    } else {
        state->legacy.emplace(state->key.key, state->sig.sig);
    }
    return PackageSignature(std::move(state));
}

const std::string& PackageSignature::trusted_comment() const {
    static const std::string none;
    return s_ ? s_->sig.trusted_comment : none;
}

void PackageSignature::update(std::string_view piece) {
    if (!s_) return;
    State& s = *s_;
    if (s.blake) {
        s.hash_failed = s.hash_failed || EVP_DigestUpdate(s.blake.get(), piece.data(), piece.size()) != 1;
    } else if (auto& legacy = s.legacy) {
        legacy->update(piece);
    }
}

Result<void> PackageSignature::finish() {
    bool good = false;
    if (!s_ || s_->hash_failed) {
        good = false;
    } else if (s_->blake) {
        std::string digest(EVP_MAX_MD_SIZE, '\0');
        unsigned int n = 0;
        good = EVP_DigestFinal_ex(s_->blake.get(), reinterpret_cast<unsigned char*>(digest.data()), &n) == 1;
        digest.resize(n);
        good = good && ed25519_verify(s_->key, s_->sig.sig, digest);
    } else if (auto& legacy = s_->legacy) {
        good = legacy->finish();
    }
    if (!good) return std::unexpected(std::string("the package's signature does not match"));
    return {};
}

Result<SignedRelease> parse_signed_release(std::string_view trusted_comment) {
    std::optional<std::string> version;
    std::optional<std::string> target;
    std::size_t at = 0;
    while (at < trusted_comment.size()) {
        const std::size_t end = std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
        const std::string_view field = trusted_comment.substr(at, end - at);
        at = end + 1;
        for (auto [name, slot] : {std::pair{std::string_view("version:"), &version},
                                  std::pair{std::string_view("target:"), &target}}) {
            if (!field.starts_with(name)) continue;
            if (*slot)
                return std::unexpected(fmt::format("the package's signature names more than one {}",
                                                   name.substr(0, name.size() - 1)));
            *slot = std::string(field.substr(name.size()));
        }
    }
    if (!version || version->empty())
        return std::unexpected(std::string("the package's signature names no version"));
    if (!target || target->empty())
        return std::unexpected(std::string("the package's signature names no target"));
    return SignedRelease{std::move(*version), std::move(*target)};
}

Result<void> verify_package_signature(std::string_view pubkey_file_b64, std::string_view signature_file_b64,
                                      const fs::path& file) {
    auto check = PackageSignature::open(pubkey_file_b64, signature_file_b64);
    if (!check) return std::unexpected(check.error());
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(std::string("the downloaded package cannot be read"));
    std::array<char, 64 * 1024> buf{};
    while (in) {
        in.read(buf.data(), buf.size());
        if (in.gcount() > 0)
            check->update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) return std::unexpected(std::string("the downloaded package cannot be read"));
    return check->finish();
}

Result<void> install_package(const fs::path& archive, const fs::path& dir) {
    // First pass: every entry is checked before anything is written.
    std::vector<Entry> entries;
    {
        auto a = open_package(archive);
        if (!a) return std::unexpected(a.error());
        archive_entry* e = nullptr;
        for (;;) {
            const int r = archive_read_next_header(a->get(), &e);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN)
                return std::unexpected("the package is damaged: " + archive_error(a->get()));
            auto entry = check_entry(e);
            if (!entry) return std::unexpected(entry.error());
            entries.push_back(std::move(*entry));
            if (archive_read_data_skip(a->get()) < ARCHIVE_WARN)
                return std::unexpected("the package is damaged: " + archive_error(a->get()));
        }
    }
    if (std::none_of(entries.begin(), entries.end(), [](const Entry& x) { return !x.folder; }))
        return std::unexpected(std::string("the package holds no files"));

    // Second pass: every file written beside its target, then all renamed over their targets.
    auto a = open_package(archive);
    if (!a) return std::unexpected(a.error());
    Staging staging(dir);
    archive_entry* e = nullptr;
    for (const Entry& entry : entries) {
        if (archive_read_next_header(a->get(), &e) < ARCHIVE_WARN)
            return std::unexpected("the package is damaged: " + archive_error(a->get()));
        auto ok = entry.folder ? staging.make_folders(entry.rel) : staging.write_file(a->get(), e, entry);
        if (!ok) return ok;
    }
    return staging.commit();
}

}  // namespace qv::shell
