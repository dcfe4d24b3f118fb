// The pure parts of a TUN start: the run number, the adapter name and the rewrite of the sing-box TUN
// configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/result.hpp"

namespace qv::tun {

// Raised by one at the very beginning of every start; a start uses the new value, so the first start of
// a process has number 1. Its decimal text is the start's token. Never stored.
extern std::atomic<std::uint64_t> tun_run_number;

// Raises the run number and answers the new value.
std::uint64_t next_tun_run_number();

// "QUORVATIDE-{ms}-{run}".
std::string tun_adapter_name(std::uint64_t unix_ms, std::uint64_t run);

inline constexpr std::string_view kNoInbounds = "TUN configuration has no inbounds";

// Sets `interface_name` of every inbound whose `type` is exactly the string "tun" to the adapter name and
// answers the whole configuration as compact JSON with the keys of every object in byte order. Fails with
// the JSON reader's text on a syntax error, and with kNoInbounds unless the value is an object whose
// `inbounds` is an array.
Result<std::string> rewrite_tun_config(std::string_view config_json, std::string_view adapter);

}  // namespace qv::tun
