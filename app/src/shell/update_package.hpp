// The pieces of the self-updater that touch no network and no toolkit: versions, the check of a package's
// minisign signature, and installing a package (a gzip tar) into the program's folder.
#pragma once

#include <array>
#include <compare>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.hpp"

namespace qv::shell {

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release ("-rc.1") and optional build metadata
// ("+abc", ignored when comparing).
struct SemVer {
    unsigned long long major = 0;
    unsigned long long minor = 0;
    unsigned long long patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers of the pre-release
};
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: numbers first, then a release above its pre-releases, then the identifiers one by one.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// Strict standard base64 (padding optional); nullopt for any other character or a bad length.
std::optional<std::string> decode_base64(std::string_view text);

// Ed25519 verification of a message given in pieces, with the same result as a verification over the
// whole message: the hash that needs the message runs as the pieces come. It is OpenSSL's verdict but for
// the public key's encoding, which is read strictly (RFC 8032): a non-canonical key (y not below p, or a
// sign bit on x = 0), which OpenSSL accepts, is refused. Moved from, it holds nothing and refuses.
class Ed25519Stream {
  public:
    Ed25519Stream(const std::array<unsigned char, 32>& public_key,
                  const std::array<unsigned char, 64>& signature);
    Ed25519Stream(Ed25519Stream&&) noexcept;
    Ed25519Stream& operator=(Ed25519Stream&&) noexcept;
    ~Ed25519Stream();
    void update(std::string_view piece);
    // True when the signature is good for the pieces given; once.
    bool finish();

  private:
    struct Hash;
    std::array<unsigned char, 32> key_;
    std::array<unsigned char, 64> sig_;
    std::unique_ptr<Hash> hash_;
    bool ok_ = false;
};

// A package's minisign signature (the base64 of the signature file) against the public key (the base64
// of a minisign key file). Opening it checks the key id and the global signature over the trusted comment;
// the package is then fed as it arrives and `finish` checks the signature over it (over its BLAKE2b-512,
// or, in the legacy "Ed" form, over the package itself, hashed as it streams: nothing is held whole).
// Errors are one line. Moved from, it holds nothing: it refuses every package and names no comment.
class PackageSignature {
  public:
    static Result<PackageSignature> open(std::string_view pubkey_file_b64,
                                         std::string_view signature_file_b64);
    PackageSignature(PackageSignature&&) noexcept;
    PackageSignature& operator=(PackageSignature&&) noexcept;
    ~PackageSignature();

    [[nodiscard]] const std::string& trusted_comment() const;
    void update(std::string_view piece);
    Result<void> finish();  // once

  private:
    struct State;
    explicit PackageSignature(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// `PackageSignature` over a file read in pieces.
Result<void> verify_package_signature(std::string_view pubkey_file_b64, std::string_view signature_file_b64,
                                      const std::filesystem::path& file);

// The release a signature's trusted comment names: "version:<version>" and "target:<target>", among fields
// apart by spaces or tabs (others, such as a time stamp, are passed over). Either missing, empty or
// named twice: refused.
struct SignedRelease {
    std::string version;
    std::string target;
};
Result<SignedRelease> parse_signed_release(std::string_view trusted_comment);

// Installs a gzip tar into `dir`: every regular file is written beside its target and renamed over it
// once all of them are written; the files replaced are kept until every rename has succeeded, and put back
// when one fails. The package is refused before anything is written when an entry has an absolute path, a
// ".." component, is a link or anything but a file or a folder. On a failure `dir` is left as it was.
Result<void> install_package(const std::filesystem::path& archive, const std::filesystem::path& dir);

}  // namespace qv::shell
