// The subscription download and the geo data cache as the page calls them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "commands/dispatch.hpp"
#include "support/dispatch_call.hpp"
#include "support/http_server.hpp"
#include "support/namespace_run.hpp"
#include "support/proxy_env.hpp"
#include "support/test_state.hpp"
#include "support/tls_certs.hpp"

namespace qv::commands {
namespace {

using nlohmann::json;

using test::Answer;
using test::call;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

class NetworkCommands : public testing::Test {
  protected:
    void SetUp() override {
        test::clear_proxy_env();
        t_.fake_program_printing("reg", "");  // a machine without the registry values
    }
    test::TestState t_;
    test::HttpServer server_;
};

// The command trusts only the system's certificate store: the https case runs again in a mount namespace,
// where the store is replaced by one that also holds the test CA (made by that run).
TEST_F(NetworkCommands, FetchSubscriptionOverHttps) {
    const auto run = test::rerun_in_namespace({"-r", "-m"}, "true", {}, "NetworkCommandsInside.*");
    if (!run.available) GTEST_SKIP() << "missing on this machine: user and mount namespaces";
    EXPECT_EQ(run.exit_code, 0);
}

class NetworkCommandsInside : public NetworkCommands {
  protected:
    void SetUp() override {
        if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside its namespace";
        NetworkCommands::SetUp();
        const auto ca = test::TestPki::get().write_ca(dir_.path());
        const auto bundle = dir_.path() / "bundle.pem";
        std::ofstream(bundle) << std::ifstream(kSystemBundle).rdbuf() << std::ifstream(ca).rdbuf();
        ASSERT_EQ(::mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
    }
    test::ScratchDir dir_;
};

TEST_F(NetworkCommandsInside, FetchSubscriptionAnswersTheResultAsAJsonString) {
    test::HttpServer server(&test::TestPki::get().leaf);
    server.route("/sub", test::ScriptedResponse::text("[\"ok\"]", {{"profile-title", "T"}}));
    const auto a =
        call(t_.state, "fetch_subscription_native", json{{"url", server.url("/sub")}, {"sendHwid", nullptr}});
    ASSERT_TRUE(a.result) << a.result.error();
    EXPECT_NE(a.thread, std::this_thread::get_id());
    ASSERT_TRUE(a.result->is_string());
    const auto data = json::parse(a.result->get<std::string>());
    EXPECT_EQ(data["body"], "[\"ok\"]");
    EXPECT_EQ(data["profile_title"], "T");

    const auto seen = server.requests().at(0);
    const auto hwid = seen.header("x-hwid");
    ASSERT_TRUE(hwid);
    EXPECT_TRUE(hwid->starts_with("qrvt-")) << *hwid;
    EXPECT_EQ(seen.header("x-device-os"), "Windows");
    EXPECT_EQ(seen.header("x-ver-os"), std::nullopt);
    EXPECT_EQ(seen.header("x-device-model"), std::nullopt);
    EXPECT_EQ(seen.header("user-agent"), "QUORVATIDE/1.0");
}

// A plain-http address gets the subscription, but not the device's identifier and details.
TEST_F(NetworkCommands, FetchSubscriptionOverHttpSendsNoDeviceHeaders) {
    server_.route("/sub", test::ScriptedResponse::text("[\"ok\"]", {{"profile-title", "T"}}));
    const auto a =
        call(t_.state, "fetch_subscription_native", json{{"url", server_.url("/sub")}, {"sendHwid", true}});
    ASSERT_TRUE(a.result) << a.result.error();
    EXPECT_EQ(json::parse(a.result->get<std::string>())["body"], "[\"ok\"]");
    const auto seen = server_.requests().at(0);
    for (const char* name : {"x-hwid", "x-device-os", "x-ver-os", "x-device-model"})
        EXPECT_EQ(seen.header(name), std::nullopt) << name;
    EXPECT_EQ(seen.header("user-agent"), "QUORVATIDE/1.0");
}

TEST_F(NetworkCommands, FetchSubscriptionReadsItsKeysInOrder) {
    const std::vector<std::pair<json, std::string>> cases = {
        {json::object(),
         "invalid args `url` for command `fetch_subscription_native`: command fetch_subscription_native "
         "missing required key url"},
        {json{{"url", 1}, {"sendHwid", "x"}},
         "invalid args `url` for command `fetch_subscription_native`: invalid type: integer `1`, expected a "
         "string"},
        {json{{"url", "http://127.0.0.1:1/"}, {"sendHwid", "x"}, {"userAgent", 2}},
         "invalid args `sendHwid` for command `fetch_subscription_native`: invalid type: string \"x\", "
         "expected a "
         "boolean"},
    };
    for (const auto& [args, error] : cases) {
        const auto a = call(t_.state, "fetch_subscription_native", args);
        ASSERT_FALSE(a.result) << args;
        EXPECT_EQ(a.result.error(), error);
    }
    EXPECT_EQ(server_.connections(), 0U);
    EXPECT_TRUE(t_.calls("reg").empty());
}

TEST_F(NetworkCommands, EnsureGeoAssetsUsesTheShippedFolder) {
    const auto none =
        call(t_.state, "ensure_geo_assets", json{{"geoipUrl", nullptr}, {"geositeUrl", "ftp://x"}});
    EXPECT_EQ(none.result, std::unexpected(std::string("no geo assets")));

    const auto shipped = t_.app.folders.resource_dir / "assets" / "geo";
    test::write_bytes(shipped / "geoip.dat", std::string(2000, 'i'));
    test::write_bytes(shipped / "geosite.dat", std::string(2000, 's'));
    EXPECT_EQ(call(t_.state, "ensure_geo_assets", json::object()).result, json(shipped.string()));

    server_.route("/site", test::ScriptedResponse::text(std::string(1500, 'S')));
    const auto a = call(t_.state, "ensure_geo_assets", json{{"geositeUrl", server_.url("/site")}});
    ASSERT_TRUE(a.result) << a.result.error();
    const std::filesystem::path folder = a.result->get<std::string>();
    EXPECT_EQ(folder.parent_path(), t_.app.folders.app_data / "geo-cache");
    EXPECT_EQ(test::read_bytes(folder / "geoip.dat"), std::string(2000, 'i'));
    EXPECT_EQ(test::read_bytes(folder / "geosite.dat"), std::string(1500, 'S'));

    const auto bad = call(t_.state, "ensure_geo_assets", json{{"geoipUrl", 5}});
    EXPECT_EQ(bad.result.error(),
              "invalid args `geoipUrl` for command `ensure_geo_assets`: invalid type: integer `5`, expected "
              "a string");
}

}  // namespace
}  // namespace qv::commands
