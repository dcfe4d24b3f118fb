// Latency probes: one round trip to a server by a TCP connect, a UDP or QUIC datagram, an HTTPS request or
// the system's ping. Each answers whole milliseconds or one error text. Every socket and client belongs to
// one call; nothing is kept between calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/async.hpp"

namespace qv::ping {

asio::awaitable<Result<std::uint64_t>> tcp_ping(platform::App& app, std::string host, std::uint16_t port);
asio::awaitable<Result<std::uint64_t>> udp_ping(platform::App& app, std::string host, std::uint16_t port);
asio::awaitable<Result<std::uint64_t>> quic_ping(platform::App& app, std::string host, std::uint16_t port);
asio::awaitable<Result<std::uint64_t>> http_ping(platform::App& app, std::string host, std::uint16_t port,
                                                 std::string method);
asio::awaitable<Result<std::uint64_t>> icmp_ping(platform::App& app, std::string host);

// --- the pieces, exposed for tests ---

// "{trimmed host}:{port}"; the host is not bracketed or checked.
std::string probe_address(std::string_view host, std::uint16_t port);

// A timed TCP connect to the address text under one deadline covering look-up and every attempt. Either
// milliseconds, or `timed_out` / the last error.
struct ConnectFailure {
    bool timed_out = false;
    std::string error;
};
inline constexpr std::chrono::milliseconds kConnectDeadline{2000};
asio::awaitable<std::expected<std::uint64_t, ConnectFailure>> timed_tcp_connect(platform::Runtime& runtime,
                                                                                std::string address);

inline constexpr std::size_t kUdpProbeSize = 20;
inline constexpr std::size_t kQuicProbeSize = 1200;
// A QUIC Initial long header with a reserved version, which any QUIC server answers with a Version
// Negotiation packet and no handshake.
std::array<std::uint8_t, kQuicProbeSize> quic_probe_datagram();

// The value of the first "time=" token of ping's output whose rest is a number, rounded half away from zero
// and saturated into 0..UINT64_MAX.
std::optional<std::uint64_t> parse_ping_time(std::string_view output);

}  // namespace qv::ping
