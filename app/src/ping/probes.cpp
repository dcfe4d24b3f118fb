// At -O2 GCC's -Wnull-dereference follows asio's scheduler, inlined here, into a path with no running thread
// (compensating_work_started), which asio rules out; the warning is off for this file.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "ping/probes.hpp"

#include <vector>

#include "network/address.hpp"
#include "text/text.hpp"

namespace qv::ping {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kUdpReplyWait{1200};
constexpr std::chrono::milliseconds kQuicReplyWait{1500};
constexpr std::size_t kReceiveBuffer = 1500;

std::uint64_t whole_ms(Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

struct ConnectOutcome {
    std::optional<Clock::time_point> connected_at;
    std::string error;
};

// Tries the resolved addresses in order and stops at the first that connects; the connection is closed at
// once, nothing is sent.
asio::awaitable<ConnectOutcome> connect_any(platform::Runtime& runtime, std::string address) {
    auto endpoints = co_await network::lookup_host(runtime, std::move(address));
    if (!endpoints) co_return ConnectOutcome{std::nullopt, std::move(endpoints.error())};
    if (endpoints->empty()) co_return ConnectOutcome{std::nullopt, "could not resolve to any addresses"};
    const auto ex = co_await asio::this_coro::executor;
    std::string last;
    for (const auto& ep : *endpoints) {
        asio::ip::tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(ep, platform::use_tuple);
        if (!ec) co_return ConnectOutcome{Clock::now(), {}};
        last = ec.message();
    }
    co_return ConnectOutcome{std::nullopt, std::move(last)};
}

// A UDP socket on 0.0.0.0 (IPv4 only, a port of the system's choice) connected to the first IPv4 address of
// the look-up, so that only that address can answer. nullopt on any failure.
asio::awaitable<std::optional<asio::ip::udp::socket>> connected_udp_socket(platform::Runtime& runtime,
                                                                           std::string address) {
    asio::ip::udp::socket socket(co_await asio::this_coro::executor);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) co_return std::nullopt;
    auto endpoints = co_await network::lookup_host(runtime, std::move(address));
    if (!endpoints) co_return std::nullopt;
    for (const auto& ep : *endpoints) {
        if (!ep.address().is_v4()) continue;
        socket.connect(asio::ip::udp::endpoint(ep.address(), ep.port()), ec);
        if (ec) co_return std::nullopt;
        co_return std::optional<asio::ip::udp::socket>(std::move(socket));
    }
    co_return std::nullopt;
}

struct Received {
    std::error_code error;
    std::size_t length = 0;
    Clock::time_point at;
};

// One datagram into a zero-filled buffer.
asio::awaitable<Received> receive_one(asio::ip::udp::socket& socket) {
    std::vector<std::uint8_t> buffer(kReceiveBuffer, 0);
    auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer), platform::use_tuple);
    co_return Received{ec, n, Clock::now()};
}

std::string trimmed_host(std::string_view host) {
    return std::string(text::trim_unicode(host));
}

}  // namespace

std::string probe_address(std::string_view host, std::uint16_t port) {
    return trimmed_host(host) + ":" + std::to_string(port);
}

std::array<std::uint8_t, kQuicProbeSize> quic_probe_datagram() {
    std::array<std::uint8_t, kQuicProbeSize> d{};
    d[0] = 0xC0;  // long header, fixed bit, Initial
    d[1] = 0x0A;  // version 0x0A1A2A3A, reserved for forcing version negotiation
    d[2] = 0x1A;
    d[3] = 0x2A;
    d[4] = 0x3A;
    d[5] = 8;  // destination connection ID
    for (std::uint8_t i = 0; i < 8; ++i) d[6 + i] = static_cast<std::uint8_t>(0x01 + i);
    d[14] = 8;  // source connection ID
    for (std::uint8_t i = 0; i < 8; ++i) d[15 + i] = static_cast<std::uint8_t>(0x11 + i);
    return d;  // the rest stays zero: a client Initial travels in at least 1200 bytes
}

asio::awaitable<std::expected<std::uint64_t, ConnectFailure>> timed_tcp_connect(platform::Runtime& runtime,
                                                                                std::string address) {
    const auto start = Clock::now();
    auto connect = connect_any(runtime, std::move(address));
    auto outcome = co_await platform::with_deadline(std::move(connect), kConnectDeadline);
    if (!outcome) co_return std::unexpected(ConnectFailure{true, {}});
    if (!outcome->connected_at) co_return std::unexpected(ConnectFailure{false, std::move(outcome->error)});
    co_return whole_ms(*outcome->connected_at - start);
}

asio::awaitable<Result<std::uint64_t>> tcp_ping(platform::App& app, std::string host, std::uint16_t port) {
    std::string address = probe_address(host, port);
    auto r = co_await timed_tcp_connect(*app.runtime, std::move(address));
    if (r) co_return *r;
    if (r.error().timed_out) co_return std::unexpected(std::string("timeout"));
    co_return std::unexpected("Connection failed: " + r.error().error);
}

asio::awaitable<Result<std::uint64_t>> udp_ping(platform::App& app, std::string host, std::uint16_t port) {
    auto& runtime = *app.runtime;
    const std::string address = probe_address(host, port);
    const auto start = Clock::now();
    if (auto socket = co_await connected_udp_socket(runtime, address)) {
        const std::array<std::uint8_t, kUdpProbeSize> probe{};
        // A failed send still waits: a reply can only be missing then, and the fall-back follows.
        (void)co_await socket->async_send(asio::buffer(probe), platform::use_tuple);
        auto receive = receive_one(*socket);
        auto got = co_await platform::with_deadline(std::move(receive), kUdpReplyWait);
        if (got && !got->error) co_return whole_ms(got->at - start);
    }
    if (auto r = co_await timed_tcp_connect(runtime, address)) co_return *r;
    if (port != 443) {
        std::string on_443 = trimmed_host(host) + ":443";
        if (auto r = co_await timed_tcp_connect(runtime, std::move(on_443))) co_return *r;
    }
    co_return std::unexpected(std::string("no UDP/TCP reply"));
}

asio::awaitable<Result<std::uint64_t>> quic_ping(platform::App& app, std::string host, std::uint16_t port) {
    auto& runtime = *app.runtime;
    const std::string address = probe_address(host, port);
    if (auto socket = co_await connected_udp_socket(runtime, address)) {
        const auto datagram = quic_probe_datagram();
        const auto start = Clock::now();  // after the look-up: the figure is the datagram's round trip
        auto [send_error, sent] = co_await socket->async_send(asio::buffer(datagram), platform::use_tuple);
        (void)sent;
        if (!send_error) {
            auto receive = receive_one(*socket);
            auto got = co_await platform::with_deadline(std::move(receive), kQuicReplyWait);
            // An empty datagram is no version negotiation.
            if (got && !got->error && got->length > 0) co_return whole_ms(got->at - start);
        }
    }
    if (auto r = co_await timed_tcp_connect(runtime, address)) co_return *r;
    co_return std::unexpected(std::string("no QUIC/TCP reply"));
}

}  // namespace qv::ping
