// The local proxy core (xray or sing-box) as a child process: start, stop and the exit watch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cores/holders.hpp"
#include "platform/app.hpp"
#include "platform/process.hpp"
#include "proxy/system_proxy.hpp"
#include "text/result.hpp"

namespace qv::cores {

// Sent to the page when the held core ended by itself.
inline constexpr std::string_view kExitedEvent = "xray://exited";

// Tested before every start, in this order: local SOCKS, local HTTP, the statistics API.
inline constexpr std::uint16_t kApiPort = 10085;
inline constexpr std::uint16_t kCorePorts[] = {proxy::kLocalSocksPort, proxy::kLocalHttpPort, kApiPort};

// Writes the configuration to <app data>/<config_file>, tests it (xray only) and starts the core in place
// of the one `core` holds. `asset_dir` is used for xray only.
Result<void> start_core_process(platform::App& app, XrayState& core, std::string_view config_json,
                                std::optional<std::string> asset_dir, std::string_view executable,
                                std::string_view config_file);

Result<void> start_xray(platform::App& app, XrayState& core, std::string_view config_json,
                        std::optional<std::string> asset_dir);
Result<void> start_singbox(platform::App& app, XrayState& core, std::string_view config_json);
void stop_xray(XrayState& core);

// Raises the generation and kills the held core, if any.
void kill_core_child(XrayState& core);

// Waits (up to 40 passes of 50 ms) until the core ports can be bound on 127.0.0.1. Never fails.
void wait_ports_free();
// The same wait over the given ports; returns how many passes found a port taken (0: no wait at all). A
// port counts as free when the core could listen on it: it binds with address reuse, so connections that
// an earlier core left in TIME_WAIT do not hold it.
int wait_ports_free(std::span<const std::uint16_t> ports);

// Consumes the child's events until it ends; reports its end when `start_number` is still current.
void watch_core_exit(std::unique_ptr<platform::EventStream> events, platform::App& app, const XrayState& core,
                     std::uint64_t start_number);

// The answer of a start that the program's exit overtook: its core was ended at once.
using platform::kClosingText;

// Program exit: kills the cores of both holders (xray/sing-box and the tunnel engine) without raising the
// generation, so a watcher may still report the exit, and marks both holders closed: a start still under
// way ends its own core instead of holding it. Safe to call more than once.
void kill_holders_for_exit(XrayState& core, TavrinoxelState& engine);

}  // namespace qv::cores
