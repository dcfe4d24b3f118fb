/*
 * Prepares the values of one TUN start: a run number unique within the process, an adapter name
 * made from it, and the configuration with that name filled in. Only the run counter is shared
 * state; the rest depends on its arguments alone.
 */
#include "tun/tun_config.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "text/json_text.hpp"
#include "text/result.hpp"

namespace qv::tun {

std::atomic<std::uint64_t> tun_run_number{0};

std::uint64_t next_tun_run_number() {
    // fetch_add returns the value before the addition, so two starts at once get different
    // numbers.
    return tun_run_number.fetch_add(1) + 1;
}

// The run number begins again at 1 in each process, so the time is what tells apart the adapters
// of different program runs.
std::string tun_adapter_name(std::uint64_t unix_ms, std::uint64_t run) {
    return fmt::format("QUORVATIDE-{}-{}", unix_ms, run);
}

Result<std::string> rewrite_tun_config(std::string_view config_json, std::string_view adapter) {
    // nlohmann::json keeps object keys in a std::map<std::string>, whose order is byte order; integers up
    // to the unsigned 64-bit maximum are kept exactly.
    nlohmann::json config;
    try {
        config = qv::text::parse_json(config_json);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!config.is_object()) return std::unexpected(std::string(kNoInbounds));
    const auto inbounds = config.find("inbounds");
    if (inbounds == config.end() || !inbounds->is_array()) return std::unexpected(std::string(kNoInbounds));
    for (auto& inbound : *inbounds) {
        if (!inbound.is_object()) continue;
        const auto type = inbound.find("type");
        // The string check has to come before get_ref, which throws on another type and is outside
        // the try blocks here.
        if (type == inbound.end() || !type->is_string() || type->get_ref<const std::string&>() != "tun")
            continue;
        inbound["interface_name"] = std::string(adapter);
    }
    try {
        // dump throws when a string is not valid UTF-8; the caller gets that as an error result.
        return config.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace qv::tun
