#include "cores/engine_client.hpp"

#include <fmt/format.h>

#include <thread>

#include "cores/core_process.hpp"
#include "cores/holders.hpp"
#include "platform/executables.hpp"
#include "text/result.hpp"

namespace qv::cores {

std::vector<std::string> engine_args(const EngineParams& p) {
    const bool cubic = p.cc == "cubic";
    std::vector<std::string> args = {"-listen",      p.listen,
                                     "-server",      p.server,
                                     "-token",       p.token,
                                     "-max-streams", std::to_string(p.max_streams),
                                     "-cc",          cubic ? "cubic" : "brutal"};
    if (!p.server_name.empty()) {
        args.emplace_back("-server-name");
        args.push_back(p.server_name);
    }
    if (p.brutal_bps && *p.brutal_bps != 0 && !cubic) {
        args.emplace_back("-brutal-bps");
        args.push_back(std::to_string(*p.brutal_bps));
    }
    return args;
}

void kill_engine_child(TavrinoxelState& engine) {
    std::lock_guard lock(engine.mutex);
    if (auto child = std::exchange(engine.child, nullptr)) (void)child->kill();
}

void stop_tavrinoxel(TavrinoxelState& engine) {
    std::lock_guard sequence(engine.sequence);
    kill_engine_child(engine);
}

void drain_child_events(std::unique_ptr<platform::EventStream> events) {
    if (!events) return;
    // next() ends after the termination event; output is dropped, never logged.
    while (events->next()) {
    }
}

Result<void> start_tavrinoxel(platform::App& app, TavrinoxelState& engine, const EngineParams& params) {
    std::lock_guard sequence(engine.sequence);

    kill_engine_child(engine);
    auto exe = platform::resolve_executable(app, "tavrinoxel-client");
    if (!exe) return std::unexpected(fmt::format("Не найден движок tavrinoxel-client: {}", exe.error()));

    platform::Command cmd;
    cmd.program = *exe;
    cmd.args = engine_args(params);
    cmd.no_console = true;
    auto spawned = platform::spawn(cmd);
    if (!spawned)
        return std::unexpected(fmt::format("Не удалось запустить tavrinoxel-client: {}", spawned.error()));
    bool held = false;
    {
        std::lock_guard lock(engine.mutex);
        // The exit clean-up came first: this client must not outlive the program.
        if (engine.closing) {
            (void)spawned->child->kill();
        } else {
            engine.child = std::move(spawned->child);
            held = true;
        }
    }
    auto events = std::make_shared<std::unique_ptr<platform::EventStream>>(std::move(spawned->events));
    auto drain = [events] { drain_child_events(std::move(*events)); };
    if (app.runtime) {
        app.runtime->spawn_blocking(std::move(drain));
    } else {
        std::thread(std::move(drain)).detach();
    }
    if (!held) return std::unexpected(std::string(kClosingText));
    return {};
}

}  // namespace qv::cores
