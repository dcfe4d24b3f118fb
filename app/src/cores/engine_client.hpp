// The provider's tunnel-engine client as a child process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cores/holders.hpp"
#include "platform/app.hpp"
#include "platform/process.hpp"
#include "text/result.hpp"

namespace qv::cores {

struct EngineParams {
    std::string server;
    std::string token;
    std::string server_name;
    std::string cc;
    std::uint32_t max_streams = 0;
    std::optional<std::uint64_t> brutal_bps;
    std::string listen;
};

// The engine's command line, every option and value a separate argument.
std::vector<std::string> engine_args(const EngineParams& params);

Result<void> start_tavrinoxel(platform::App& app, TavrinoxelState& engine, const EngineParams& params);
void stop_tavrinoxel(TavrinoxelState& engine);
void kill_engine_child(TavrinoxelState& engine);

// Discards the engine's events until it ends, so its output pipes never fill.
void drain_child_events(std::unique_ptr<platform::EventStream> events);

}  // namespace qv::cores
