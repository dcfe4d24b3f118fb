#include "config/xray_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine_support.hpp"
#include "text/result.hpp"

namespace qv::config {
namespace {

using json = nlohmann::json;

const std::filesystem::path kFixtures = std::filesystem::path(QV_FIXTURES_DIR) / "engine";
const char* kVless = "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:443?security=tls&type=ws#n";
const char* kStoredRefused = "Сохранённый профиль не содержит полного конфига. Обновите подписку.";

json read_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

Result<json> make(const json& node, const json& opts = json::object(), bool tunnel = false,
                  std::uint16_t api = 10085) {
    return make_xray_config(node, opts, 10808, 10809, "127.0.0.1", api, tunnel);
}

std::string error_of(const json& node, const json& opts = json::object()) {
    const auto out = make(node, opts);
    EXPECT_FALSE(out) << node.dump();
    return out ? std::string() : out.error();
}

// Whole configurations: each fixture holds the request and the configuration (or the error) it answers.
TEST(XrayConfig, WholeConfigurationFixtures) {
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kFixtures / "configs")) {
        const json fixture = read_json(entry.path());
        const json& r = fixture.at("request");
        const auto out =
            make_xray_config(r.at("node"), r.at("opts"), r.at("socksPort").get<std::uint16_t>(),
                             r.at("httpPort").get<std::uint16_t>(), r.at("listenAddr").get<std::string>(),
                             r.at("apiPort").get<std::uint16_t>(), r.at("tunnel").get<bool>());
        const std::string name = entry.path().filename().string();
        if (fixture.contains("error")) {
            ASSERT_FALSE(out) << name;
            EXPECT_EQ(out.error(), fixture["error"].get<std::string>()) << name;
        } else {
            ASSERT_TRUE(out) << name << ": " << out.error();
            EXPECT_EQ(*out, fixture.at("config")) << name << "\n" << out->dump(1);
        }
        ++seen;
    }
    EXPECT_GE(seen, 7);
}

// The finished proxy outbound for each protocol with its transports and security layers.
TEST(XrayConfig, ProxyOutboundFixtures) {
    const json cases = read_json(kFixtures / "proxy_outbounds.json");
    ASSERT_FALSE(cases.empty());
    for (const json& c : cases) {
        const auto out =
            make(json{{"type", c.at("type")}, {"rawLink", c.at("rawLink")}}, json::object(), false, 0);
        ASSERT_TRUE(out) << c["rawLink"] << ": " << out.error();
        EXPECT_EQ((*out)["outbounds"][0], c.at("outbound")) << c["rawLink"];
    }
}

// Errors come in the order of the steps: the stored-outbound refusal, the port, the options, the build.
TEST(XrayConfig, ErrorsInStepOrder) {
    struct Case {
        const char* node;
        const char* opts;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"{}", "{}", "Config generation for xray not yet implemented"},
        {"null", "{}", "Config generation for xray not yet implemented"},
        {R"("vless://x@127.0.0.1")", "{}", "Config generation for xray not yet implemented"},
        {R"([{"type":"vless"}])", "{}", "Config generation for xray not yet implemented"},
        // Without "type" the link's own protocol does not count.
        {R"({"rawLink":"vless://x@127.0.0.1:443"})", "{}", "Config generation for xray not yet implemented"},
        {R"({"type":5,"rawLink":"vless://x@127.0.0.1:443"})", "{}",
         "Config generation for xray not yet implemented"},
        {R"({"type":"hy2"})", "{}", "Config generation for hy2 not yet implemented"},
        {R"({"outbound":null})", "{}", kStoredRefused},
        {R"({"outbound":{"protocol":"vless"},"type":"vless","rawLink":"vless://x@127.0.0.1:443"})", "{}",
         kStoredRefused},
        {R"({"outbound":{},"port":70000})", "null", kStoredRefused},
        {R"({"port":70000})", "null", "Неверный порт"},
        {R"({"port":65536,"type":"vless","rawLink":"vless://x@127.0.0.1:443"})", "{}", "Неверный порт"},
        {R"({"type":"vless","rawLink":"vless://x@127.0.0.1:443"})", "null",
         "invalid type: null, expected struct XrayOpts"},
        {R"({"type":"vless","rawLink":"vless://x@127.0.0.1:443"})", R"({"mux":1,"ipPref":2})",
         "invalid type: integer `2`, expected a string"},
        {R"({"type":"vless","rawLink":"vless://x@127.0.0.1:443?type=xhttp&extra=%5B%5D"})", "null",
         "invalid type: null, expected struct XrayOpts"},
        {R"({"type":"vless","rawLink":"vless://x@127.0.0.1:443?type=xhttp&extra=%5B%5D"})", "{}",
         "XHTTP extra должен быть JSON-объектом"},
        {R"({"type":"vless","rawLink":"vless://x@127.0.0.1:70000"})", "{}", "invalid port number"},
        {R"({"type":"vless","rawLink":""})", "{}", "empty host"},
        {R"({"type":"hysteria2","rawLink":"hy2://p@127.0.0.1"})", "{}",
         "Hysteria2 требует ядра sing-box — этот протокол xray не поддерживает. Выберите сервер VLESS / "
         "VMess / Trojan / Shadowsocks."},
        {R"({"outbound":{},"providerConfig":"{\"outbounds\":[]}"})", "{}",
         "В полном конфиге провайдера отсутствуют outbounds"},
        {R"({"providerConfig":null})", "{}", "В полном конфиге провайдера отсутствуют outbounds"},
        {R"({"providerConfig":{"outbounds":[{}],"routing":{"rules":[{"inboundTag":["api"]}]}}})", "{}",
         "Правило ссылается на неподдерживаемый локальный inbound \"api\". Настройте SOCKS/HTTP вход "
         "профиля."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(json::parse(c.node), json::parse(c.opts)), c.error) << c.node << " / " << c.opts;
    }
}

TEST(XrayConfig, PortRules) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"65535", true}, {"0", true},     {"65536", false}, {"18446744073709551615", false},
        {"-1", true},    {"443.5", true}, {"1e3", true},    {R"("8080")", true},
        {"true", true},  {"null", true},
    };
    for (const auto& [port, accepted] : cases) {
        json node =
            json::parse(std::string(R"({"type":"vless","rawLink":")") + kVless + R"(","port":)" + port + "}");
        const auto out = make(node);
        EXPECT_EQ(out.has_value(), accepted) << port;
        if (!accepted) {
            EXPECT_EQ(out.error(), "Неверный порт") << port;
        }
    }
}

// The node's name, address and port and the link's own name do not reach the configuration.
TEST(XrayConfig, DisplayMembersDoNotShape) {
    const json plain = *make(json{{"type", "vless"}, {"rawLink", kVless}});
    const json decorated = *make(json{{"type", "vless"},
                                      {"rawLink", kVless},
                                      {"id", 5},
                                      {"name", "Other"},
                                      {"address", "192.0.2.1"},
                                      {"port", 8443},
                                      {"transport", "gRPC"},
                                      {"tavrin", {{"token", "t"}}}});
    EXPECT_EQ(plain, decorated);
}

TEST(XrayConfig, StoredTextsAreCompact) {
    // A provider DNS with white space and unsorted keys reaches the configuration as the same value.
    const json dns = json::parse(R"({"b": 1, "a": [1, 2]})");
    const auto out = make(json{{"type", "vless"}, {"rawLink", kVless}, {"providerDns", dns}});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["dns"], dns);
    // Empty stored values count as absent: the user's DNS settings are used.
    for (const json& empty : {json(nullptr), json(false), json(0), json("")}) {
        const auto built = make(json{{"type", "vless"}, {"rawLink", kVless}, {"providerDns", empty}},
                                json::parse(R"({"routing":{"remoteDns":"127.0.0.1"}})"));
        ASSERT_TRUE(built);
        EXPECT_EQ((*built)["dns"], json::parse(R"({"servers":["127.0.0.1"],"hosts":{}})")) << empty.dump();
    }
    // "outbound" {} with "providerConfig" null passes the entry; the provider branch then refuses it.
    EXPECT_EQ(error_of(json{{"outbound", json::object()}, {"providerConfig", nullptr}}),
              "В полном конфиге провайдера отсутствуют outbounds");
}

TEST(XrayConfig, TunnelFlag) {
    const json node{{"type", "vless"}, {"rawLink", kVless}};
    const json plain = *make(node);
    json tun = *make(node, json::object(), true);
    EXPECT_EQ(tun["inbounds"].back()["tag"], "quorvatide-tun-dns");
    EXPECT_EQ(tun["outbounds"].back()["tag"], "quorvatide-tun-dns");
    EXPECT_EQ(tun["routing"]["rules"][0]["outboundTag"], "quorvatide-tun-dns");
    EXPECT_EQ(tun["routing"]["rules"][1]["outboundTag"], "api");
    tun["inbounds"].erase(tun["inbounds"].size() - 1);
    tun["outbounds"].erase(tun["outbounds"].size() - 1);
    tun["routing"]["rules"].erase(0);
    EXPECT_EQ(tun, plain);

    // A provider configuration that already uses the reserved tag fails only in TUN mode.
    const json provider{{"providerConfig", {{"outbounds", {{{"tag", "quorvatide-tun-dns"}}}}}}};
    EXPECT_TRUE(make(provider));
    const auto out = make(provider, json::object(), true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Зарезервированный тег quorvatide-tun-dns уже используется");
    const json routing_null{{"providerConfig", {{"outbounds", {json::object()}}, {"routing", nullptr}}}};
    EXPECT_EQ(make(routing_null, json::object(), true).error(), "routing должен быть объектом");
}

}  // namespace
}  // namespace qv::config
