#include "text/url.hpp"

#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/stringpiece.h>

#include <array>
#include <cstddef>
#include <memory>

#include "text/result.hpp"
#include "text/text.hpp"

namespace qv::url {

namespace {

constexpr char kEmptyHost[] = "empty host";
constexpr char kInvalidPort[] = "invalid port number";
constexpr char kInvalidIdn[] = "invalid international domain name";
constexpr char kInvalidIpv4[] = "invalid IPv4 address";
constexpr char kInvalidIpv6[] = "invalid IPv6 address";
constexpr char kInvalidDomainChar[] = "invalid domain character";

using Fail = std::unexpected<std::string>;

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return text::ascii_lower(c) - 'a' + 10;
}

// The percent-encode sets, each a superset of the one before it (fragment stands apart).
enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;  // C0 control percent-encode set
    if (set == EncodeSet::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
    if (set == EncodeSet::Query) return false;
    if (set == EncodeSet::SpecialQuery) return c == '\'';
    if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
    if (set == EncodeSet::Path) return false;
    return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

// Input is well-formed UTF-8 by the time it gets here, so encoding byte by byte equals encoding the
// UTF-8 of each code point.
void percent_encode_into(std::string& out, std::string_view s, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool forbidden_domain_code_point(unsigned char c) {
    // C0 controls, space and DELETE, then the printable ones.
    return c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").contains(static_cast<char>(c));
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// An IPv4 number part ("0x" hex, leading-"0" octal, decimal). Values saturate well above 2^32 so that
// oversized parts still read as "too large" rather than wrapping.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (const char c : s) {
        const bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : (c >= '0' && c <= '7');
        if (!ok) return std::nullopt;
        if (value < kCap) value = value * radix + static_cast<std::uint64_t>(hex_value(c));
    }
    return value;
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Fail(kInvalidIpv4);
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n) return Fail(kInvalidIpv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return Fail(kInvalidIpv4);
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return Fail(kInvalidIpv4);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

Result<std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    const auto eof = [&] { return p >= in.size(); };

    if (at(p) == ':' && !eof()) {
        if (at(p + 1) != ':' || p + 1 >= in.size()) return Fail(kInvalidIpv6);
        p += 2;
        compress = ++piece;
    }
    while (!eof()) {
        if (piece == 8) return Fail(kInvalidIpv6);
        if (in[p] == ':') {
            if (compress) return Fail(kInvalidIpv6);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !eof() && is_hex(in[p])) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
            ++p;
            ++length;
        }
        if (!eof() && in[p] == '.') {
            if (length == 0) return Fail(kInvalidIpv6);
            p -= length;
            if (piece > 6) return Fail(kInvalidIpv6);
            int numbers_seen = 0;
            while (!eof()) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (in[p] == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return Fail(kInvalidIpv6);
                    }
                }
                if (eof() || !is_digit(in[p])) return Fail(kInvalidIpv6);
                do {
                    const auto digit = static_cast<unsigned>(in[p] - '0');
                    if (!v4) {
                        v4 = digit;
                    } else if (*v4 == 0) {
                        return Fail(kInvalidIpv6);
                    } else {
                        v4 = *v4 * 10 + digit;
                    }
                    if (*v4 > 255) return Fail(kInvalidIpv6);
                    ++p;
                } while (!eof() && is_digit(in[p]));
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return Fail(kInvalidIpv6);
            break;
        }
        if (!eof() && in[p] == ':') {
            ++p;
            if (eof()) return Fail(kInvalidIpv6);
        } else if (!eof()) {
            return Fail(kInvalidIpv6);
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return Fail(kInvalidIpv6);
    }

    // Serialise: the first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> run_start;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            run_start = i;
        }
        i = j;
    }
    std::string out = "[";
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
        if (run_start && i == *run_start) {
            out += i == 0 ? "::" : ":";
            i += best - 1;
            continue;
        }
        const unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nib = (v >> shift) & 0xF;
            if (nib != 0 || started || shift == 0) {
                out.push_back(kHex[nib]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

bool needs_idna(std::string_view domain) {
    for (const char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    for (const auto label : split_dots(domain)) {
        if (label.size() >= 4 && text::ascii_lower(label[0]) == 'x' && text::ascii_lower(label[1]) == 'n' &&
            label[2] == '-' && label[3] == '-') {
            return true;
        }
    }
    return false;
}

// UTS 46 ToASCII as the URL Standard configures it: non-transitional, CheckBidi and CheckJoiners on,
// UseSTD3ASCIIRules, CheckHyphens and VerifyDnsLength off.
Result<std::string> domain_to_ascii(std::string_view domain) {
    if (!needs_idna(domain)) {
        // For ASCII without "xn--" labels the full mapping reduces to lower-casing.
        return text::ascii_lower(domain);
    }
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, status));
    if (U_FAILURE(status) || !idna) return Fail(kInvalidIdn);
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    icu::IDNAInfo info;
    idna->nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<std::int32_t>(domain.size())), sink,
                           info, status);
    // CheckHyphens and VerifyDnsLength are off: their errors do not count.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.getErrors() & ~kIgnored) != 0) return Fail(kInvalidIdn);
    return out;
}

}  // namespace

Result<std::string> parse_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return Fail(kInvalidIpv6);
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (input.empty()) return Fail(kEmptyHost);
    const std::string domain = text::utf8_lossy(percent_decode_bytes(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    if (ascii->empty()) return Fail(kEmptyHost);
    for (const char c : *ascii) {
        if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return Fail(kInvalidDomainChar);
    }
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

Result<Url> parse(std::string_view raw, DefaultPort on_default_port) {
    // Repair, trim C0 controls and spaces at both ends, then drop tabs and newlines anywhere.
    const std::string repaired = text::utf8_lossy(raw);
    std::string_view trimmed = repaired;
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
    std::string in;
    in.reserve(trimmed.size());
    for (const char c : trimmed) {
        if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);
    }

    Url url;
    std::size_t p = 0;
    const std::size_t n = in.size();

    // Scheme.
    if (n == 0 || !is_alpha(in[0])) return Fail("relative URL without a base");
    while (p < n && (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) {
        url.scheme.push_back(text::ascii_lower(in[p]));
        ++p;
    }
    if (p >= n || in[p] != ':') return Fail("relative URL without a base");
    ++p;
    const auto default_port_of_scheme = default_port(url.scheme);
    if (!default_port_of_scheme) return Fail("unsupported scheme");

    // Any run of slashes (either kind) before the authority is skipped.
    while (p < n && (in[p] == '/' || in[p] == '\\')) ++p;

    const auto ends_authority = [&](std::size_t i) {
        return i >= n || in[i] == '/' || in[i] == '\\' || in[i] == '?' || in[i] == '#';
    };

    // Authority: userinfo up to the last "@" before the end of the authority.
    std::size_t host_start = p;
    bool at_sign_seen = false;
    bool password_token_seen = false;
    for (std::size_t i = p;; ++i) {
        if (ends_authority(i)) {
            if (at_sign_seen && i == host_start) return Fail(kEmptyHost);
            break;
        }
        if (in[i] != '@') continue;
        std::string_view buffer(in.data() + host_start, i - host_start);
        if (at_sign_seen) {
            (password_token_seen ? url.password : url.username) += "%40";
        }
        at_sign_seen = true;
        for (std::size_t k = 0; k < buffer.size(); ++k) {
            if (buffer[k] == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
            }
            percent_encode_into(password_token_seen ? url.password : url.username, buffer.substr(k, 1),
                                EncodeSet::Userinfo);
        }
        host_start = i + 1;
    }

    // Host, up to a ":" outside brackets or the end of the authority.
    p = host_start;
    bool inside_brackets = false;
    std::string host_buffer;
    while (!ends_authority(p) && (in[p] != ':' || inside_brackets)) {
        if (in[p] == '[') inside_brackets = true;
        if (in[p] == ']') inside_brackets = false;
        host_buffer.push_back(in[p]);
        ++p;
    }
    if (host_buffer.empty()) return Fail(kEmptyHost);
    auto host = parse_host(host_buffer);
    if (!host) return std::unexpected(std::move(host.error()));
    url.host = std::move(*host);

    // Port: digits only; none at all leaves it absent.
    if (p < n && in[p] == ':') {
        ++p;
        std::uint32_t port = 0;
        bool any = false;
        while (!ends_authority(p)) {
            if (!is_digit(in[p])) return Fail(kInvalidPort);
            port = port * 10 + static_cast<std::uint32_t>(in[p] - '0');
            if (port > 65535) return Fail(kInvalidPort);
            any = true;
            ++p;
        }
        if (any && (port != *default_port_of_scheme || on_default_port == DefaultPort::keep))
            url.port = static_cast<std::uint16_t>(port);
    }

    // Path, with "." and ".." segments (also written with %2e) resolved.
    if (p < n && (in[p] == '/' || in[p] == '\\')) ++p;
    std::vector<std::string> segments;
    const auto is_single_dot = [](std::string_view s) {
        return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && text::ascii_lower(s[2]) == 'e');
    };
    const auto is_double_dot = [&](std::string_view s) {
        if (s == "..") return true;
        if (s.size() == 4)
            return (s[0] == '.' && is_single_dot(s.substr(1))) ||
                   (s[3] == '.' && is_single_dot(s.substr(0, 3)));
        return s.size() == 6 && is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
    };
    std::string segment;
    for (;; ++p) {
        const bool end = p >= n || in[p] == '?' || in[p] == '#';
        if (end || in[p] == '/' || in[p] == '\\') {
            const bool slash = !end;
            if (is_double_dot(segment)) {
                if (!segments.empty()) segments.pop_back();
                if (!slash) segments.emplace_back();
            } else if (is_single_dot(segment)) {
                if (!slash) segments.emplace_back();
            } else {
                segments.push_back(segment);
            }
            segment.clear();
            if (end) break;
            continue;
        }
        percent_encode_into(segment, std::string_view(&in[p], 1), EncodeSet::Path);
    }
    for (const auto& s : segments) url.path += '/' + s;

    // Query and fragment.
    if (p < n && in[p] == '?') {
        ++p;
        const std::size_t hash = in.find('#', p);
        const std::size_t end = hash == std::string::npos ? n : hash;
        url.query.emplace();
        percent_encode_into(*url.query, std::string_view(in).substr(p, end - p), EncodeSet::SpecialQuery);
        p = end;
    }
    if (p < n && in[p] == '#') {
        ++p;
        url.fragment.emplace();
        percent_encode_into(*url.fragment, std::string_view(in).substr(p), EncodeSet::Fragment);
    }
    return url;
}

std::string Url::href() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ':' + password;
        out += '@';
    }
    out += host;
    if (port) out += ':' + std::to_string(*port);
    out += path;
    if (query) out += '?' + *query;
    if (fragment) out += '#' + *fragment;
    return out;
}

std::uint16_t Url::port_or_default() const {
    if (port) return *port;
    return default_port(scheme).value_or(0);
}

std::string percent_decode_bytes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto decode = [](std::string_view s) {
        std::string plus(s);
        for (char& c : plus) {
            if (c == '+') c = ' ';
        }
        return text::utf8_lossy(percent_decode_bytes(plus));
    };
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view piece = query.substr(start, amp - start);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                pairs.emplace_back(decode(piece), std::string());
            } else {
                pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
            }
        }
        start = amp + 1;
    }
    return pairs;
}

}  // namespace qv::url
