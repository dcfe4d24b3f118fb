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

void kill_engine_child(platform::App& app) {
    const auto state = app.states ? app.states->try_get<TavrinoxelState>() : nullptr;
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (auto child = std::exchange(state->child, nullptr)) (void)child->kill();
}

void stop_tavrinoxel(platform::App& app) {
    const auto state = app.states ? app.states->try_get<TavrinoxelState>() : nullptr;
    if (!state) return;
    std::lock_guard sequence(state->sequence);
    kill_engine_child(app);
}

void drain_child_events(std::unique_ptr<platform::EventStream> events) {
    if (!events) return;
    // next() ends after the termination event; output is dropped, never logged.
    while (events->next()) {
    }
}

Result<void> start_tavrinoxel(platform::App& app, const EngineParams& params) {
    const auto state = app.states ? app.states->try_get<TavrinoxelState>() : nullptr;
    if (!state) return std::unexpected(std::string("the engine holder is not registered"));
    std::lock_guard sequence(state->sequence);

    kill_engine_child(app);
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
        std::lock_guard lock(state->mutex);
        // The exit clean-up came first: this client must not outlive the program.
        if (state->closing) {
            (void)spawned->child->kill();
        } else {
            state->child = std::move(spawned->child);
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
