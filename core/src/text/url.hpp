// A URL parser for the special schemes (http, https, ws, wss, ftp), following the WHATWG URL Standard:
// host parsing (percent-decoding, IDNA through UTS 46, forbidden code points, IPv4 number forms, IPv6 with
// compressed serialisation), default ports dropped, userinfo/path/query/fragment percent-encode sets,
// tab/newline removal, C0-control-or-space trimming, "\" read as "/".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/result.hpp"

namespace qv::url {

struct Url {
    std::string scheme;                   // lower case, without ":"
    std::string username;                 // serialised (percent-encoded) form
    std::string password;                 // serialised (percent-encoded) form
    std::string host;                     // serialised host: domain, dotted IPv4, or "[v6]"
    std::optional<std::uint16_t> port;    // absent when none was given or (unless kept) it equals the
                                          // scheme's default
    std::string path;                     // serialised path, always begins with "/"
    std::optional<std::string> query;     // without the leading "?"
    std::optional<std::string> fragment;  // without the leading "#"

    // The serialisation of the whole URL ("href").
    [[nodiscard]] std::string href() const;
    // The port in effect: the given one, else the scheme's default.
    [[nodiscard]] std::uint16_t port_or_default() const;
};

// What becomes of a written port equal to the scheme's default: dropped, as the standard serialises a URL,
// or kept, for texts that only borrow the URL syntax and whose port has nothing to do with the scheme.
enum class DefaultPort : std::uint8_t { drop, keep };

// Parses an absolute URL. Only special schemes other than "file" are accepted. Failure messages:
// "empty host", "invalid port number", "invalid international domain name", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "relative URL without a base" (no scheme) and
// "unsupported scheme" (a scheme that is not special).
Result<Url> parse(std::string_view raw, DefaultPort on_default_port = DefaultPort::drop);

// Parses a host as the standard's host parser does for special schemes; returns the serialised host.
Result<std::string> parse_host(std::string_view input);

// Percent-decoding: "%" with two hex digits becomes that byte, any other "%" stays; the result is raw
// bytes (callers that need text apply qv::text::utf8_lossy).
std::string percent_decode_bytes(std::string_view s);

// application/x-www-form-urlencoded parsing: split at "&", empty pieces skipped, each split at its first
// "=", "+" becomes space, then percent-decoded and read as UTF-8 (ill-formed sequences become U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

}  // namespace qv::url
