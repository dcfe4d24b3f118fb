// Address texts as the network commands take them: IP literals, socket-address texts, and the host look-up
// that turns "host:port" into addresses.
#pragma once

#include <asio.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async.hpp"
#include "platform/runtime.hpp"

namespace qv::network {

// A strict IP literal: IPv4 as exactly four dotted decimal numbers 0-255 without leading zeros, else IPv6 in
// its standard textual forms ("::" compression and a trailing dotted IPv4 part allowed; no brackets, no
// zone). Anything else is not a literal.
std::optional<asio::ip::address> parse_ip_literal(std::string_view text);

// A socket-address text: "a.b.c.d:port" or "[v6]:port", the port decimal from 0 to 65535.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// The addresses for "host:port": a socket-address text is used as it is; otherwise the text is split at
// its last colon and the part before it is looked up with the system resolver on the blocking pool, in the
// resolver's order, each with the port after the colon. An empty list is a successful look-up. The error is
// the system's text.
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> lookup_host(platform::Runtime& runtime,
                                                                          std::string text);

// The blocking look-up itself (getaddrinfo), for callers already on the blocking pool.
Result<std::vector<asio::ip::address>> resolve_name(const std::string& name);

}  // namespace qv::network
