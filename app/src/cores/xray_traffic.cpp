#include "cores/xray_traffic.hpp"

#include <fmt/format.h>

#include <limits>

#include "platform/executables.hpp"
#include "platform/process.hpp"
#include "text/json_text.hpp"
#include "text/result.hpp"
#include "text/text.hpp"

namespace qv::cores {

std::uint64_t read_counter_value(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    if (!value.is_string()) return 0;
    std::string_view s = value.get_ref<const std::string&>();
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t n = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : s) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (kMax - digit) / 10) return 0;
        n = n * 10 + digit;
    }
    return n;
}

TrafficCounters read_traffic_counters(const nlohmann::json& reply) {
    TrafficCounters counters{0, 0};
    if (!reply.is_object() || !reply.contains("stat")) return counters;
    const auto& stat = reply.at("stat");
    if (!stat.is_array()) return counters;
    for (const auto& item : stat) {
        if (!item.is_object() || item.empty()) continue;
        std::string_view name;
        if (const auto it = item.find("name"); it != item.end() && it->is_string()) {
            name = it->get_ref<const std::string&>();
        }
        const auto it = item.find("value");
        const std::uint64_t value = it == item.end() ? 0 : read_counter_value(*it);
        if (name == kUplinkCounter)
            counters[0] = value;
        else if (name == kDownlinkCounter)
            counters[1] = value;
    }
    return counters;
}

Result<TrafficCounters> xray_traffic(const platform::App& app, std::uint16_t api_port) {
    auto exe = resolve_executable(app, "xray");
    if (!exe) return std::unexpected(fmt::format("sidecar: {}", exe.error()));
    platform::Command cmd;
    cmd.program = *exe;
    cmd.args = {"api", "statsquery", fmt::format("--server=127.0.0.1:{}", api_port)};
    cmd.no_console = true;
    auto out = platform::run(cmd);
    if (!out) return std::unexpected(fmt::format("xray api call failed: {}", out.error()));
    if (out->exit_code != 0) {
        return std::unexpected(fmt::format("xray api statsquery exited: {}", text::utf8_lossy(out->err)));
    }
    try {
        return read_traffic_counters(text::parse_json(text::utf8_lossy(out->out)));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("parse stats json: {}", e.what()));
    }
}

}  // namespace qv::cores
