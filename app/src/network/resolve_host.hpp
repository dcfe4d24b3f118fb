// Host resolution: one IP address text for a server's host, IPv4 preferred.
#pragma once

#include <string>

#include "platform/app.hpp"
#include "platform/async.hpp"

namespace qv::network {

// The trimmed host itself when it is an IP literal; otherwise the first IPv4 address (else the first
// address) that the look-up of "{host}:443" gives. Errors: "empty host", "no address", or the resolver's
// own text.
asio::awaitable<Result<std::string>> resolve_host(platform::App& app, std::string host);

}  // namespace qv::network
