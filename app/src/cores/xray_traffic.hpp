// The traffic counters of the running xray core, read through its statistics API.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace qv::cores {

inline constexpr std::string_view kUplinkCounter = "outbound>>>proxy>>>traffic>>>uplink";
inline constexpr std::string_view kDownlinkCounter = "outbound>>>proxy>>>traffic>>>downlink";

// [uplink, downlink] of the proxy outbound.
using TrafficCounters = std::array<std::uint64_t, 2>;

// A counter value as the statistics reply gives it: a decimal text (one leading "+" allowed) or a
// non-negative whole JSON number. Anything else, including an overflow, reads as 0.
std::uint64_t read_counter_value(const nlohmann::json& value);

// The two counters from a parsed statistics reply; what is missing or malformed counts as 0.
TrafficCounters read_traffic_counters(const nlohmann::json& reply);

// Runs "xray api statsquery" against 127.0.0.1:<api_port> and reads the reply.
std::expected<TrafficCounters, std::string> xray_traffic(const platform::App& app, std::uint16_t api_port);

}  // namespace qv::cores
