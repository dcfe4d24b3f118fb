// The pieces of the self-updater that touch no network and no toolkit: versions, the check of a package's
// minisign signature, and installing a package (a gzip tar) into the program's folder.
#pragma once

#include <compare>
#include <filesystem>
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

// Checks `file` against a minisign signature file with the public key of a minisign key file (both given
// as the base64 of the file's text): the key id, the signature over the file ("Ed") or over its BLAKE2b-512
// ("ED"), then the global signature over the signature and the trusted comment. The error is one line.
Result<void> verify_package_signature(std::string_view pubkey_file_b64, std::string_view signature_file_b64,
                                      const std::filesystem::path& file);

// Installs a gzip tar into `dir`: every regular file is written beside its target and renamed over it
// once all of them are written. The package is refused before anything is written when an entry has an
// absolute path, a ".." component, is a link or anything but a file or a folder. On a failure nothing of
// the package is left in `dir`.
Result<void> install_package(const std::filesystem::path& archive, const std::filesystem::path& dir);

}  // namespace qv::shell
