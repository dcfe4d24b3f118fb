/*
 * Turns text into IP addresses and endpoints, by strict parsing where possible and through the
 * system resolver otherwise. The parsers answer a bad text with an empty optional, the resolving
 * functions with an error text. `lookup_host` tries `parse_socket_address` first and only then
 * splits off the port and sends `resolve_name` to the blocking pool, because `getaddrinfo` can
 * block for long.
 */
#include "network/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/folders.hpp"

namespace qv::network {

namespace {

// Digits only, so signs and spaces fail. Leading zeros pass ("00080" is 80). 65536 fits `unsigned`
// and is stopped by the comparison, while a number too long for `unsigned` is stopped by `ec`.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::address_v4> parse_v4(std::string_view text) {
    // inet_pton takes only the four-part dotted decimal form and refuses leading zeros.
    const std::string s(text);
    in_addr a{};
    if (s.contains('\0') || inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    asio::ip::address_v4::bytes_type bytes{};
    // Both sides hold the bytes in network order, so they are copied without swapping.
    std::memcpy(bytes.data(), &a, bytes.size());
    return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::address_v6> parse_v6(std::string_view text) {
    const std::string s(text);
    in6_addr a{};
    if (s.contains('\0') || inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
    asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), &a, bytes.size());
    return asio::ip::address_v6(bytes);
}

}  // namespace

// No text satisfies both parsers, since IPv6 text has a colon and dotted IPv4 has none; the order
// does not affect the result.
std::optional<asio::ip::address> parse_ip_literal(std::string_view text) {
    if (auto v4 = parse_v4(text)) return asio::ip::address(*v4);
    if (auto v6 = parse_v6(text)) return asio::ip::address(*v6);
    return std::nullopt;
}

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:443" `close` is 4, so the address is the 3 characters from index 1 and the
        // port starts at index 6.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        const auto v6 = parse_v6(text.substr(1, close - 1));
        const auto port = parse_port(text.substr(close + 2));
        if (!v6 || !port) return std::nullopt;
        return asio::ip::tcp::endpoint(asio::ip::address(*v6), *port);
    }
    // IPv6 without brackets fails here: "::1:80" splits into "::1" and "80", and `parse_v4`
    // refuses the first part.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto v4 = parse_v4(text.substr(0, colon));
    const auto port = parse_port(text.substr(colon + 1));
    if (!v4 || !port) return std::nullopt;
    return asio::ip::tcp::endpoint(asio::ip::address(*v4), *port);
}

Result<std::vector<asio::ip::address>> resolve_name(const std::string& name) {
    if (name.contains('\0')) return std::unexpected(std::string("invalid host name"));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        // For `EAI_SYSTEM` the real cause is in `errno`, which must be read before another call
        // can change it.
        if (rc == EAI_SYSTEM) return std::unexpected(platform::errno_text(errno));
        return std::unexpected(std::string(gai_strerror(rc)));
    }
    // Frees the list on every way out, including an exception while `out` grows.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);
    std::vector<asio::ip::address> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        // Family and length are checked before the copy, so it never reads past the entry's
        // address. Other families are skipped, which can leave the list empty.
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sa{};
            std::memcpy(&sa, ai->ai_addr, sizeof sa);
            asio::ip::address_v4::bytes_type bytes{};
            std::memcpy(bytes.data(), &sa.sin_addr, bytes.size());
            out.emplace_back(asio::ip::address_v4(bytes));
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 sa{};
            std::memcpy(&sa, ai->ai_addr, sizeof sa);
            asio::ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), &sa.sin6_addr, bytes.size());
            // The scope id is kept because a link-local address cannot be reached without its
            // interface.
            out.emplace_back(asio::ip::address_v6(bytes, sa.sin6_scope_id));
        }
    }
    return out;
}

asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> lookup_host(platform::Runtime& runtime,
                                                                          std::string text) {
    using Endpoints = std::vector<asio::ip::tcp::endpoint>;
    if (auto direct = parse_socket_address(text)) co_return Endpoints{*direct};

    const auto colon = text.rfind(':');
    if (colon == std::string::npos) co_return std::unexpected(std::string("invalid socket address"));
    // The port is checked before the look-up, so a bad one costs no resolver call.
    const auto port = parse_port(std::string_view(text).substr(colon + 1));
    if (!port) co_return std::unexpected(std::string("invalid port value"));
    std::string name = text.substr(0, colon);

    auto work = [name = std::move(name)] { return resolve_name(name); };
    auto found = co_await platform::run_blocking(runtime, std::move(work));
    // Two layers of failure: the outer one means the pool gave no result, the inner one carries
    // the text from `resolve_name`.
    if (!found) co_return std::unexpected(std::string("host look-up did not finish"));
    if (!*found) co_return std::unexpected(std::move(found->error()));
    Endpoints out;
    out.reserve(found->value().size());
    for (const auto& a : found->value()) out.emplace_back(a, *port);
    co_return out;
}

}  // namespace qv::network
