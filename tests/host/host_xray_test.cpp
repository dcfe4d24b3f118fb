// The host xray's own pieces: reading the host core's statistics reply, refusing what it cannot do, and
// adapting what only a newer core reads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config_adapt.hpp"
#include "config_check.hpp"
#include "platform/process.hpp"
#include "platform/programs.hpp"
#include "stats_text.hpp"
#include "support/test_app.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

TEST(HostStats, Replies) {
    struct Case {
        std::string text;
        json expected;  // null: refused
    };
    const std::vector<Case> cases = {
        {"", json{{"stat", json::array()}}},
        {"stat: <\n  name: \"outbound>>>proxy>>>traffic>>>uplink\"\n  value: 1234\n>\n"
         "stat: <\n  name: \"outbound>>>proxy>>>traffic>>>downlink\"\n>\n",
         json{{"stat",
               {{{"name", "outbound>>>proxy>>>traffic>>>uplink"}, {"value", 1234}},
                {{"name", "outbound>>>proxy>>>traffic>>>downlink"}, {"value", 0}}}}}},
        {"stat { name: \"a\\\"b\\\\c\\101\" value: 18446744073709551615 }",
         json{{"stat", {{{"name", "a\"b\\cA"}, {"value", 18446744073709551615ULL}}}}}},
        {"stat: < name: \"x\" value: -5 >", json{{"stat", {{{"name", "x"}, {"value", -5}}}}}},
        {"stat: < name: x >", nullptr},
        {"stat: < name: \"x\"", nullptr},
        {"other: < >", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = host::stats_text_to_json(c.text);
        if (c.expected.is_null()) {
            EXPECT_FALSE(got);
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.expected);
        }
    }
}

json outbound(json stream, json settings) {
    return {{"tag", "proxy"}, {"protocol", "vless"}, {"streamSettings", stream}, {"settings", settings}};
}

TEST(HostConfigCheck, RefusesWhatTheHostCoreWouldIgnore) {
    const json user_vnext = {
        {"vnext", {{{"address", "a"}, {"port", 1}, {"users", {{{"id", "u"}, {"flow", ""}}}}}}}};
    auto vision = user_vnext;
    vision["vnext"][0]["users"][0]["flow"] = "xtls-rprx-vision";
    struct Case {
        json outbounds;
        std::string refused;  // empty: accepted
    };
    // json::array: a braced single element is read as that element by some compilers, not as a list.
    const std::vector<Case> cases = {
        {json::array({outbound({{"network", "ws"}, {"security", "tls"}}, user_vnext)}), ""},
        {json::array({outbound({{"security", "none"}}, user_vnext)}), ""},
        {json::array({outbound({{"security", "reality"}}, user_vnext)}),
         "outbound proxy: security \"reality\" is not supported"},
        {json::array({outbound({{"security", "tls"}}, vision)}),
         "outbound proxy: flow \"xtls-rprx-vision\" is not supported"},
        {json::array({json{{"tag", "fragment"},
                           {"protocol", "freedom"},
                           {"settings", {{"fragment", {{"packets", "1-3"}}}}}}}),
         "outbound fragment: fragment is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outbounds.dump());
        const auto got = host::unsupported_feature({{"outbounds", c.outbounds}});
        EXPECT_EQ(got.value_or(""), c.refused);
    }
}

TEST(HostConfigAdapt, WhatOnlyXrayReads) {
    const auto sniffing = [](std::string_view dest_override) {
        return json::parse(fmt::format(R"({{"inbounds": [{{"tag": "socks", "protocol": "socks",
            "sniffing": {{"enabled": true, "destOverride": {}, "routeOnly": true}}}},
            {{"tag": "api", "protocol": "dokodemo-door"}}]}})",
                                       dest_override));
    };
    const auto rule = [](std::string_view fields) {
        return json::parse(
            fmt::format(R"({{"routing": {{"rules": [{{{}, "outboundTag": "proxy"}}]}}}})", fields));
    };
    struct Case {
        json config;
        json expected;  // null: left as it is
    };
    const std::vector<Case> cases = {
        {sniffing(R"(["http", "tls", "quic", "fakedns"])"), sniffing(R"(["http", "tls"])")},
        // Both cores read the values in any case; what the host core has stays as written.
        {sniffing(R"(["HTTP", "QUIC", "FakeDNS+Others", "ssl", "https"])"),
         sniffing(R"(["HTTP", "ssl", "https"])")},
        {sniffing(R"(["quic"])"), sniffing("[]")},
        {sniffing(R"("http,quic")"), sniffing(R"(["http"])")},
        {sniffing(R"(["http", "tls"])"), nullptr},
        {sniffing(R"("http,tls")"), nullptr},
        // What xray refuses too is left for the host core to refuse.
        {sniffing(R"(["bittorrent", 7])"), nullptr},
        // The keys as the core reads them.
        {json::parse(R"({"Inbounds": [{"SNIFFING": {"destoverride": ["tls", "fakedns"]}}]})"),
         json::parse(R"({"Inbounds": [{"SNIFFING": {"destoverride": ["tls"]}}]})")},
        {json::parse(
             R"({"inbounds": [{"sniffing": {"destOverride": ["quic"], "de\u017ftOverride": ["quic"]}}]})"),
         json::parse(R"({"inbounds": [{"sniffing": {"destOverride": [], "de\u017ftOverride": []}}]})")},
        {json::parse(R"({"inbounds": {"sniffing": {"destOverride": ["quic"]}}})"), nullptr},
        {json::parse(R"({"outbounds": [{"sniffing": {"destOverride": ["quic"]}}]})"), nullptr},
        // Rules: xray reads every one as a field rule.
        {rule(R"("type": "field", "network": "tcp")"), nullptr},
        {rule(R"("TYPE": "Field", "network": "tcp")"), nullptr},
        {rule(R"("network": "tcp")"), rule(R"("type": "field", "network": "tcp")")},
        {rule(R"("type": "", "network": "tcp")"), rule(R"("type": "field", "network": "tcp")")},
        {rule(R"("Type": "chinaip", "type": "field", "network": "tcp")"),
         rule(R"("type": "field", "network": "tcp")")},
        {rule(R"("type": 1, "network": "tcp")"), rule(R"("type": "field", "network": "tcp")")},
        {json::parse(R"({"Routing": {"RULES": [{"ip": ["10.0.0.0/8"]}]}})"),
         json::parse(R"({"Routing": {"RULES": [{"ip": ["10.0.0.0/8"], "type": "field"}]}})")},
        {json::parse(R"({"routing": {"rules": ["not a rule"]}})"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump());
        json config = c.config;
        EXPECT_EQ(host::adapt_for_host_core(config), !c.expected.is_null());
        EXPECT_EQ(config, c.expected.is_null() ? c.config : c.expected);
    }
}

// The host xray's three operations, run as the program runs them.
TEST(HostXray, OperationsOnTheHostCore) {
    if (platform::ProgramSearch::standard({}).resolve("v2ray") == "v2ray")
        GTEST_SKIP() << "missing on this machine: the host proxy core (v2ray)";
    ScratchDir dir;
    const auto xray = std::filesystem::path(QV_BIN_DIR) / "xray";
    auto run = [&](std::vector<std::string> args) {
        platform::Command cmd;
        cmd.program = xray;
        cmd.args = std::move(args);
        auto out = platform::run(cmd);
        EXPECT_TRUE(out);
        return out ? *out : platform::Output{};
    };
    const auto good = dir.path() / "good.json";
    write_bytes(good, R"({"outbounds": [{"protocol": "freedom", "tag": "direct"}]})");
    EXPECT_EQ(run({"run", "-test", "-c", good.string()}).exit_code, 0);

    // What only xray reads (its sniffers, a rule without a type) passes the test; the file stays as written.
    const auto newer = dir.path() / "newer.json";
    const std::string newer_text = R"({"inbounds": [{"protocol": "socks", "listen": "127.0.0.1", "port": 1,
        "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic", "fakedns"]}}],
        "outbounds": [{"protocol": "freedom", "tag": "direct"}],
        "routing": {"rules": [{"network": "tcp", "outboundTag": "direct"}]}})";
    write_bytes(newer, newer_text);
    const auto newer_out = run({"run", "-test", "-c", newer.string()});
    EXPECT_EQ(newer_out.exit_code, 0) << newer_out.out << newer_out.err;
    EXPECT_EQ(read_bytes(newer), newer_text);
    // Also where the core's process number is not the one /proc knows it by (a pid namespace of its own
    // under the outer /proc): the adapted text is named through the core's own view of itself.
    {
        platform::Command cmd;
        cmd.program = "/usr/bin/unshare";
        cmd.args = {"--pid", "--fork", xray.string(), "run", "-test", "-c", newer.string()};
        const auto in_pid_ns = platform::run(cmd);
        ASSERT_TRUE(in_pid_ns);
        EXPECT_EQ(in_pid_ns->exit_code, 0) << in_pid_ns->out << in_pid_ns->err;
    }

    const auto reality = dir.path() / "reality.json";
    write_bytes(reality,
                R"({"outbounds": [{"protocol": "vless", "streamSettings": {"security": "reality"}}]})");
    auto out = run({"run", "-test", "-c", reality.string()});
    EXPECT_NE(out.exit_code, 0);
    EXPECT_NE(out.out.find("security \"reality\" is not supported"), std::string::npos) << out.out;

    const auto xhttp = dir.path() / "xhttp.json";
    write_bytes(xhttp, R"({"outbounds": [{"protocol": "vless", "streamSettings": {"network": "xhttp"}}]})");
    out = run({"run", "-test", "-c", xhttp.string()});
    EXPECT_NE(out.exit_code, 0);
    EXPECT_NE((out.out + out.err).find("xhttp"), std::string::npos);

    // The asset folder reaches the host core: it looks for its geo files there.
    const auto geo = dir.path() / "geo.json";
    write_bytes(geo, R"({"outbounds": [{"protocol": "freedom", "tag": "direct"}],
        "routing": {"rules": [{"type": "field", "ip": ["geoip:cn"], "outboundTag": "direct"}]}})");
    {
        platform::Command cmd;
        cmd.program = xray;
        cmd.args = {"run", "-test", "-c", geo.string()};
        cmd.env = {{"XRAY_LOCATION_ASSET", (dir.path() / "assets").string()}};
        const auto with_assets = platform::run(cmd);
        ASSERT_TRUE(with_assets);
        EXPECT_NE(with_assets->exit_code, 0);
        EXPECT_NE(with_assets->out.find((dir.path() / "assets" / "geoip.dat").string()), std::string::npos)
            << with_assets->out;
    }

    // Nothing listens on this port: a non-zero code and the client's message.
    out = run({"api", "statsquery", "--server=127.0.0.1:1"});
    EXPECT_NE(out.exit_code, 0);
    EXPECT_FALSE(out.err.empty());
    EXPECT_TRUE(out.out.empty());
}

}  // namespace
}  // namespace qv::test
