// Latency probes against loopback peers: listeners, refusing ports, a full backlog, UDP responders that
// answer late, empty or not at all.
#include "ping/probes.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/loopback_sockets.hpp"
#include "support/netns.hpp"
#include "support/task_app.hpp"

namespace qv::ping {
namespace {

using namespace std::chrono_literals;
using test::RefusingPort;
using test::TcpListener;
using test::UdpResponder;

// A peer's count once its own thread has caught up with connects the client already saw complete.
long settled(const std::function<long()>& count, long expected) {
    test::eventually([&] { return count() >= expected; });
    return count();
}

// A UDP responder and a TCP listener on the same port number, or no listener (`tcp` false) with the TCP port
// kept refusing. The pair is retried until the UDP port's TCP twin is free.
struct UdpWithTcp {
    std::unique_ptr<UdpResponder> udp;
    std::unique_ptr<TcpListener> tcp;
    std::uint16_t port() const { return udp->port(); }
};
UdpWithTcp udp_with_tcp(const std::string& ip, UdpResponder::Script script, bool tcp) {
    for (int i = 0; i < 50; ++i) {
        UdpWithTcp p;
        p.udp = std::make_unique<UdpResponder>(ip, script);
        p.tcp = std::make_unique<TcpListener>(ip, p.udp->port());
        if (!p.tcp->ok()) continue;
        if (!tcp) p.tcp.reset();  // the port was free a moment ago; nothing listens on it now
        return p;
    }
    throw std::runtime_error("no free port pair");
}

std::string as_text(const auto& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(ProbeAddress, TrimsTheHostAndAddsThePort) {
    EXPECT_EQ(probe_address(" \t127.0.0.1\u3000 ", 80), "127.0.0.1:80");
    EXPECT_EQ(probe_address("::1", 443), "::1:443");  // no brackets added
    EXPECT_EQ(probe_address("host:1", 2), "host:1:2");
}

TEST(QuicProbe, DatagramLayout) {
    const auto d = quic_probe_datagram();
    ASSERT_EQ(d.size(), 1200u);
    const std::vector<std::uint8_t> head{0xC0, 0x0A, 0x1A, 0x2A, 0x3A, 0x08, 0x01, 0x02,
                                         0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x08, 0x11,
                                         0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), d.begin()));
    EXPECT_TRUE(std::all_of(d.begin() + 23, d.end(), [](std::uint8_t b) { return b == 0; }));
}

class Probes : public ::testing::Test {
  protected:
    platform::App app = test::make_task_app();
};

TEST_F(Probes, TcpPingConnectsAndTrimsTheHost) {
    TcpListener listener("127.0.0.1");
    for (const std::string host : {"127.0.0.1", "  127.0.0.1\t", "localhost"}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(test::run(app, tcp_ping(app, host, listener.port())).has_value());
    }
}

TEST_F(Probes, TcpPingOverIpv6) {
    TcpListener listener("::1");
    if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback";
    EXPECT_TRUE(test::run(app, tcp_ping(app, "::1", listener.port())).has_value());
}

TEST_F(Probes, TcpPingTellsRefusalFromTimeout) {
    RefusingPort refusing;
    EXPECT_EQ(test::run(app, tcp_ping(app, "127.0.0.1", refusing.port())),
              std::unexpected(std::string("Connection failed: Connection refused")));

    test::FullBacklogListener silent;
    EXPECT_EQ(test::run(app, tcp_ping(app, "127.0.0.1", silent.port())),
              std::unexpected(std::string("timeout")));
}

TEST_F(Probes, TcpPingPortZeroFails) {
    const auto r = test::run(app, tcp_ping(app, "127.0.0.1", 0));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Connection failed: ")) << r.error();
}

TEST_F(Probes, UdpPingCountsAnyReplyAndSendsTwentyZeroBytes) {
    for (const std::size_t size : {0u, 1u, 700u}) {
        SCOPED_TRACE(size);
        // The TCP twin listens too, so a fall-back would also succeed: only its count tells them apart.
        auto peers = udp_with_tcp("127.0.0.1", {.delay = 20ms, .reply_size = size}, true);
        EXPECT_TRUE(test::run(app, udp_ping(app, " 127.0.0.1 ", peers.port())).has_value());
        EXPECT_EQ(peers.udp->datagrams(), std::vector<std::string>{std::string(20, '\0')});
        EXPECT_EQ(peers.tcp->accepted(), 0);
    }
}

TEST_F(Probes, UdpPingFallsBackToTcpOnSilenceOrLateReply) {
    // Silent, or answering only after the wait: the TCP connect to the same port gives the figure.
    for (const auto& script : {UdpResponder::Script{.delay = 0ms, .reply_size = std::nullopt},
                               UdpResponder::Script{.delay = 1800ms, .reply_size = 1}}) {
        auto peers = udp_with_tcp("127.0.0.1", script, true);
        EXPECT_TRUE(test::run(app, udp_ping(app, "127.0.0.1", peers.port())).has_value());
        EXPECT_EQ(peers.udp->datagrams().size(), 1u);
        EXPECT_EQ(settled([&] { return static_cast<long>(peers.tcp->accepted()); }, 1), 1);
    }
}

bool port_443_taken() {
    platform::App app = test::make_task_app(1);
    return test::run(app, tcp_ping(app, "127.0.0.1", 443)).has_value();
}

TEST_F(Probes, UdpPingWithoutAnyReplyFails) {
    // Nothing on the UDP port (the receive fails at once), nothing on TCP, nothing on 443 of loopback.
    if (port_443_taken()) GTEST_SKIP() << "something listens on 127.0.0.1:443 here";
    RefusingPort refusing;
    EXPECT_EQ(test::run(app, udp_ping(app, "127.0.0.1", refusing.port())),
              std::unexpected(std::string("no UDP/TCP reply")));
}

TEST_F(Probes, UdpAndQuicSendNoDatagramToAnIpv6OnlyHost) {
    auto v6 = std::make_unique<UdpResponder>("::1", UdpResponder::Script{.delay = 0ms, .reply_size = 1});
    TcpListener tcp("::1", v6->port());
    if (!tcp.ok()) GTEST_SKIP() << "no IPv6 loopback pair";
    EXPECT_TRUE(test::run(app, udp_ping(app, "::1", v6->port())).has_value());
    EXPECT_TRUE(test::run(app, quic_ping(app, "::1", v6->port())).has_value());
    EXPECT_TRUE(v6->datagrams().empty());
    EXPECT_EQ(settled([&] { return static_cast<long>(tcp.accepted()); }, 2), 2);
}

TEST_F(Probes, QuicPingTimesTheReplyToItsDatagram) {
    auto peers = udp_with_tcp("127.0.0.1", {.delay = 30ms, .reply_size = 40}, true);
    EXPECT_TRUE(test::run(app, quic_ping(app, "127.0.0.1 ", peers.port())).has_value());
    EXPECT_EQ(peers.udp->datagrams(), std::vector<std::string>{as_text(quic_probe_datagram())});
    EXPECT_EQ(peers.tcp->accepted(), 0);
}

TEST_F(Probes, QuicPingFallsBackToTcp) {
    // An empty reply, silence past the wait, and a refused UDP port all end in the TCP connect.
    for (const auto& script : {UdpResponder::Script{.delay = 0ms, .reply_size = 0},
                               UdpResponder::Script{.delay = 2000ms, .reply_size = 1},
                               UdpResponder::Script{.delay = 0ms, .reply_size = std::nullopt}}) {
        auto peers = udp_with_tcp("127.0.0.1", script, true);
        EXPECT_TRUE(test::run(app, quic_ping(app, "127.0.0.1", peers.port())).has_value());
        EXPECT_EQ(settled([&] { return static_cast<long>(peers.tcp->accepted()); }, 1), 1);
    }
    TcpListener tcp_only("127.0.0.1");
    EXPECT_TRUE(test::run(app, quic_ping(app, "127.0.0.1", tcp_only.port())).has_value());
    EXPECT_EQ(settled([&] { return static_cast<long>(tcp_only.accepted()); }, 1), 1);
}

TEST_F(Probes, QuicPingWithoutAnyReplyFails) {
    auto peers = udp_with_tcp("127.0.0.1", {.delay = 0ms, .reply_size = 0}, false);
    EXPECT_EQ(test::run(app, quic_ping(app, "127.0.0.1", peers.port())),
              std::unexpected(std::string("no QUIC/TCP reply")));
}

TEST_F(Probes, AWaitingProbeHoldsNoWorker) {
    // One worker: a probe that waits out its deadlines leaves it free for the next probe.
    platform::App one = test::make_task_app(1);
    UdpResponder silent("127.0.0.1", {.delay = 0ms, .reply_size = std::nullopt});
    auto slow = test::start(one, quic_ping(one, "127.0.0.1", silent.port()));
    TcpListener listener("127.0.0.1");
    EXPECT_TRUE(test::run(one, tcp_ping(one, "127.0.0.1", listener.port())).has_value());
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    slow.wait();
}

// Port 443 of loopback needs a namespace of our own: there the test is root and may bind it.
TEST(ProbesOn443, FallBackToPort443) {
    if (test::in_loopback_netns()) GTEST_SKIP() << "outer test only";
    const auto exit_code = test::run_self_in_loopback_netns("ProbesOn443Inside.*");
    if (!exit_code) GTEST_SKIP() << "missing on this machine: user and network namespaces";
    EXPECT_EQ(*exit_code, 0);
}

TEST(ProbesOn443Inside, UdpPingTriesPort443Once) {
    if (!test::in_loopback_netns()) GTEST_SKIP() << "runs inside its namespace";
    platform::App app = test::make_task_app();
    TcpListener on443("127.0.0.1", 443);
    ASSERT_TRUE(on443.ok());
    // Another port, nothing there: the second connect, on 443, gives the figure.
    RefusingPort refusing;
    EXPECT_TRUE(test::run(app, udp_ping(app, "127.0.0.1", refusing.port())).has_value());
    EXPECT_EQ(settled([&] { return static_cast<long>(on443.accepted()); }, 1), 1);
    // Port 443 itself: one connect.
    EXPECT_TRUE(test::run(app, udp_ping(app, "127.0.0.1", 443)).has_value());
    EXPECT_EQ(settled([&] { return static_cast<long>(on443.accepted()); }, 2), 2);
    // quic_ping has no second try on 443.
    EXPECT_EQ(test::run(app, quic_ping(app, "127.0.0.1", refusing.port())),
              std::unexpected(std::string("no QUIC/TCP reply")));
    EXPECT_EQ(settled([&] { return static_cast<long>(on443.accepted()); }, 2), 2);
}

}  // namespace
}  // namespace qv::ping
