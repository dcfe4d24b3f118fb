// resolve_host: literals without a look-up, and names from a hosts file of our own, bind-mounted in a
// private mount namespace (with a resolver configuration that only asks loopback).
#include "network/resolve_host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "network/address.hpp"
#include "support/namespace_run.hpp"
#include "support/task_app.hpp"

namespace qv::network {
namespace {

namespace fs = std::filesystem;

TEST(IpLiteral, StrictForms) {
    struct Case {
        const char* text;
        bool literal;
    };
    const Case cases[] = {
        {"10.0.0.1", true},       {"255.255.255.255", true},
        {"0.0.0.0", true},        {"010.0.0.1", false},
        {"1.2.3", false},         {"1.2.3.4.5", false},
        {"256.0.0.1", false},     {"1.2.3.4 ", false},
        {"0x7f.0.0.1", false},    {"::1", true},
        {"2001:DB8::1", true},    {"0:0:0:0:0:0:0:1", true},
        {"::ffff:1.2.3.4", true}, {"[::1]", false},
        {"fe80::1%1", false},     {"::ffff:01.2.3.4", false},
        {"1::2::3", false},       {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_ip_literal(c.text).has_value(), c.literal);
    }
}

TEST(SocketAddress, Forms) {
    struct Case {
        const char* text;
        const char* endpoint;  // nullptr: not a socket-address text
    };
    const Case cases[] = {
        {"127.0.0.1:80", "127.0.0.1:80"},
        {"[::1]:443", "[::1]:443"},
        {"[2001:DB8::1]:0", "[2001:db8::1]:0"},
        {"127.0.0.1:65535", "127.0.0.1:65535"},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:+1", nullptr},
        {"::1:443", nullptr},
        {"[::1]443", nullptr},
        {"localhost:80", nullptr},
        {"127.0.0.1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto ep = parse_socket_address(c.text);
        if (c.endpoint == nullptr) {
            EXPECT_FALSE(ep.has_value());
            continue;
        }
        ASSERT_TRUE(ep.has_value());
        const auto a = ep->address();
        EXPECT_EQ((a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep->port()),
                  c.endpoint);
    }
}

class ResolveHost : public ::testing::Test {
  protected:
    Result<std::string> resolve(const std::string& host) { return test::run(app, resolve_host(app, host)); }
    platform::App app = test::make_task_app();
};

TEST_F(ResolveHost, LiteralsAndEmptyHosts) {
    struct Case {
        std::string host;
        Result<std::string> result;
    };
    const std::vector<Case> cases = {
        {"", std::unexpected(std::string("empty host"))},
        {" \t\n", std::unexpected(std::string("empty host"))},
        {"\u3000\u00a0", std::unexpected(std::string("empty host"))},
        {" 10.0.0.1 ", "10.0.0.1"},
        {"2001:DB8:0:0::1", "2001:DB8:0:0::1"},  // the caller's own text
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        // Brackets make a socket address of the look-up text: the standard form comes back.
        {"[2001:DB8:0:0::1]", "2001:db8::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(resolve(c.host), c.result);
    }
}

// Names: the test program runs itself again inside a mount namespace where /etc/hosts and /etc/resolv.conf
// are ours.
TEST(ResolveHostNames, FromAPrivateHostsFile) {
    if (test::inside_test_namespace()) GTEST_SKIP() << "outer test only";
    char tmpl[] = "/tmp/qv-hosts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n"
                                    "::1 dual.test\n"
                                    "127.0.0.7 dual.test\n"
                                    "127.0.0.8 dual.test\n"
                                    "::1 v6only.test\n"
                                    "::2 v6only.test\n";
    std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    const auto run = test::rerun_in_namespace(
        {"-r", "-m"}, "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/resolv.conf || exit 90",
        {(dir / "hosts").string(), (dir / "resolv.conf").string()}, "ResolveHostInside.*");
    fs::remove_all(dir);
    if (!run.available) GTEST_SKIP() << "missing on this machine: user and mount namespaces";
    EXPECT_EQ(run.exit_code, 0);
}

class ResolveHostInside : public ResolveHost {
  protected:
    void SetUp() override {
        if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside its namespace";
    }
};

TEST_F(ResolveHostInside, PrefersTheFirstIpv4Address) {
    // The resolver's own order lists ::1 first (loopback IPv6 ranks highest); IPv4 still wins.
    const auto order = resolve_name("dual.test");
    ASSERT_TRUE(order.has_value()) << order.error();
    ASSERT_FALSE(order->empty());
    EXPECT_TRUE(order->front().is_v6());
    EXPECT_EQ(resolve("  dual.test "), "127.0.0.7");
}

TEST_F(ResolveHostInside, IPv6OnlyGivesTheFirstAddress) {
    const auto order = resolve_name("v6only.test");
    ASSERT_TRUE(order.has_value()) << order.error();
    ASSERT_EQ(order->size(), 2u);
    EXPECT_EQ(resolve("v6only.test"), order->front().to_string());
}

TEST_F(ResolveHostInside, FailuresCarryTheResolversText) {
    // A host with a port: its look-up text has two ports and the look-up of "dual.test:80" fails.
    const auto expected = resolve_name("dual.test:80");
    ASSERT_FALSE(expected.has_value());
    EXPECT_EQ(resolve("dual.test:80"), std::unexpected(expected.error()));
    EXPECT_EQ(resolve("unknown.test"), std::unexpected(resolve_name("unknown.test").error()));
}

TEST_F(ResolveHostInside, LeadingZerosAreLeftToTheResolver) {
    const auto order = resolve_name("010.0.0.1");
    ASSERT_TRUE(order.has_value()) << order.error();
    ASSERT_FALSE(order->empty());
    EXPECT_EQ(resolve("010.0.0.1"), order->front().to_string());
    EXPECT_NE(order->front().to_string(), "010.0.0.1");
}

}  // namespace
}  // namespace qv::network
