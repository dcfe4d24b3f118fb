// Small helpers for the engine's tests: options and nodes from JSON text.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "config/records.hpp"

namespace qv::config::testing {

// Options read by the real reader; a test that passes unreadable options is itself broken.
inline XrayOpts opts_from(const std::string& text) {
    auto opts = deserialize_xray_opts(nlohmann::json::parse(text));
    EXPECT_TRUE(opts.has_value()) << text << ": " << (opts ? "" : opts.error());
    return opts ? *opts : XrayOpts{};
}

// Standard base64 with padding, for building "vmess://" payloads.
inline std::string base64(const std::string& bytes, bool pad = true) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
        if (!pad) out.erase(out.find('='));
    }
    return out;
}

inline std::string vmess_link(const nlohmann::json& payload) {
    return "vmess://" + base64(payload.dump());
}

inline XrayOpts routing_opts(const std::string& routing_text) {
    return opts_from(R"({"routing":)" + routing_text + "}");
}

}  // namespace qv::config::testing
