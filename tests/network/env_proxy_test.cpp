// The environment's proxy settings. These cases run inside a network namespace that has only loopback:
// a request that wrongly goes direct to a made-up host fails there, instead of reaching any network.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "network/http.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/proxy_env.hpp"
#include "support/test_app.hpp"
#include "support/tls_certs.hpp"

namespace qv::network::http {
namespace {

using test::HttpProxy;
using test::HttpServer;
using test::ScriptedResponse;

TEST(EnvProxy, CasesRunInALoopbackOnlyNamespace) {
    if (test::in_loopback_netns()) GTEST_SKIP() << "this is the namespace run";
    const auto code = test::run_self_in_loopback_netns("EnvProxyInNamespace*:Cases/EnvProxyInNamespace.*");
    if (!code) GTEST_SKIP() << "missing on this machine: network namespaces";
    EXPECT_EQ(*code, 0);
}

// A proxy variable that holds no proxy address fails the request; it never quietly goes direct. (Outside
// the namespace: the origin is on loopback, so a request that went direct would succeed.)
TEST(EnvProxy, AValueThatIsNoProxyAddressFailsTheRequest) {
    HttpServer origin;
    origin.route("/x", ScriptedResponse::text("direct"));
    const std::string url = origin.url("/x");
    const std::pair<const char*, const char*> cases[] = {
        {"HTTP_PROXY", "ftp://127.0.0.1:21"},
        {"http_proxy", "http://[::1"},
        {"ALL_PROXY", "gopher://127.0.0.1:70"},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        test::clear_proxy_env();
        ::setenv(name, value, 1);
        auto r = Client::build(ClientOptions{})->send(Request{"GET", url, {}, std::nullopt, {}});
        test::clear_proxy_env();
        ASSERT_FALSE(r) << "the request went direct";
        EXPECT_TRUE(r.error().starts_with(fmt::format(
            "request to {} failed: invalid proxy in the environment: invalid proxy URL {}: ", url, value)))
            << r.error();
    }
    EXPECT_EQ(origin.connections(), 0U);
}

struct EnvCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;  // "{proxy}" is the test proxy's address
    const char* url;                                       // "{port}" is the origin's port
    bool via_proxy;
};

void PrintTo(const EnvCase& c, std::ostream* os) {
    *os << c.name;
}

class EnvProxyInNamespace : public testing::TestWithParam<EnvCase> {
  protected:
    void SetUp() override {
        if (!test::in_loopback_netns()) GTEST_SKIP() << "runs inside the namespace only";
        test::clear_proxy_env();
    }
    void TearDown() override { test::clear_proxy_env(); }
};

TEST_P(EnvProxyInNamespace, ChoosesTheProxy) {
    const EnvCase& c = GetParam();
    test::ScratchDir dir;
    HttpServer plain;
    HttpServer tls(&test::TestPki::get().leaf);
    HttpProxy proxy;
    const std::string url =
        fmt::format(fmt::runtime(c.url), fmt::arg("port", plain.port()), fmt::arg("tport", tls.port()));
    proxy.set_upstream(url.starts_with("https") ? tls.port() : plain.port());
    plain.set_handler(
        [](const test::RecordedRequest&) { return ScriptedResponse::text("via", {{"X-Origin", "1"}}); });
    tls.set_handler(
        [](const test::RecordedRequest&) { return ScriptedResponse::text("via", {{"X-Origin", "1"}}); });
    for (const auto& [name, value] : c.env) {
        ::setenv(name,
                 fmt::format(fmt::runtime(value), fmt::arg("proxy", proxy.url()),
                             fmt::arg("proxy_port", proxy.port()))
                     .c_str(),
                 1);
    }

    ClientOptions o;
    o.ca_file = test::TestPki::get().write_ca(dir.path());
    o.timeout = std::chrono::seconds(20);
    auto r = Client::build(o)->send(Request{"GET", url, {}, std::nullopt, {}});
    if (c.via_proxy) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->bytes(), "via");
        EXPECT_EQ(find_header(r->headers(), "x-proxy-answer"), nullptr);
        ASSERT_EQ(proxy.request_lines().size(), 1U);
        const std::string host =
            url.substr(url.find("://") + 3, url.find('/', url.find("://") + 3) - url.find("://") - 3);
        EXPECT_EQ(proxy.request_lines()[0], url.starts_with("https")
                                                ? fmt::format("CONNECT {} HTTP/1.1", host)
                                                : fmt::format("GET {} HTTP/1.1", url));
    } else {
        EXPECT_TRUE(proxy.request_lines().empty());
        if (url.find("subs.invalid") != std::string::npos) {
            EXPECT_FALSE(r);  // direct: the name leads nowhere in here
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(plain.requests().at(0).target, "/x");  // origin form: it came direct
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvProxyInNamespace,
    testing::Values(
        EnvCase{"upper_http_proxy", {{"HTTP_PROXY", "{proxy}"}}, "http://subs.invalid/x", true},
        EnvCase{"lower_http_proxy", {{"http_proxy", "{proxy}"}}, "http://subs.invalid/x", true},
        EnvCase{"proxy_without_scheme",
                {{"HTTP_PROXY", "127.0.0.1:{proxy_port}"}},
                "http://subs.invalid/x",
                true},
        EnvCase{"upper_all_proxy", {{"ALL_PROXY", "{proxy}"}}, "http://subs.invalid/x", true},
        EnvCase{"https_proxy_not_for_http", {{"HTTPS_PROXY", "{proxy}"}}, "http://subs.invalid/x", false},
        EnvCase{
            "upper_https_proxy_tunnels", {{"HTTPS_PROXY", "{proxy}"}}, "https://localhost:{tport}/y", true},
        EnvCase{
            "lower_https_proxy_tunnels", {{"https_proxy", "{proxy}"}}, "https://localhost:{tport}/y", true},
        EnvCase{"no_proxy_exact",
                {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "subs.invalid"}},
                "http://subs.invalid/x",
                false},
        EnvCase{"no_proxy_lower_suffix",
                {{"HTTP_PROXY", "{proxy}"}, {"no_proxy", "other.test, .invalid"}},
                "http://subs.invalid/x",
                false},
        EnvCase{
            "no_proxy_star", {{"ALL_PROXY", "{proxy}"}, {"NO_PROXY", "*"}}, "http://subs.invalid/x", false},
        EnvCase{"no_proxy_other_host",
                {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "example.test,10.0.0.0/8"}},
                "http://subs.invalid/x",
                true},
        EnvCase{"no_proxy_not_a_suffix_match",
                {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "bs.invalid"}},
                "http://subs.invalid/x",
                true},
        EnvCase{"no_proxy_cidr",
                {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "127.0.0.0/8"}},
                "http://127.0.0.1:{port}/x",
                false},
        EnvCase{"empty_value_is_unset",
                {{"http_proxy", ""}, {"HTTP_PROXY", "{proxy}"}},
                "http://subs.invalid/x",
                true}),
    [](const testing::TestParamInfo<EnvCase>& p) { return std::string(p.param.name); });

TEST(EnvProxyInNamespaceExplicit, NoProxyNeverBypassesAnExplicitProxy) {
    if (!test::in_loopback_netns()) GTEST_SKIP() << "runs inside the namespace only";
    test::clear_proxy_env();
    HttpServer server;
    HttpProxy proxy;
    proxy.set_upstream(server.port());
    server.route("/x", ScriptedResponse::text("ok"));
    ::setenv("NO_PROXY", "*", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);  // the environment's proxy is not the explicit one
    ClientOptions o;
    o.proxy = proxy.url();
    auto r = Client::build(o)->send(Request{"GET", "http://subs.invalid/x", {}, std::nullopt, {}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bytes(), "ok");
    EXPECT_EQ(proxy.request_lines().size(), 1U);
    test::clear_proxy_env();
}

}  // namespace
}  // namespace qv::network::http
