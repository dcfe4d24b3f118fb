// Dispatches one command as the page would and waits for its one answer.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "commands/dispatch.hpp"

namespace qv::test {

struct Answer {
    commands::CommandResult result;
    std::thread::id thread;      // the thread that answered
    bool before_return = false;  // answered before dispatch_command returned
    int count = 0;               // answers so far (must end at one)
};

inline Answer call(commands::AppState& state, std::string_view name, const nlohmann::json& args) {
    auto answered = std::make_shared<std::pair<std::promise<void>, Answer>>();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    commands::dispatch_command(state, name, args, [answered, returned](commands::CommandResult r) {
        auto& a = answered->second;
        a.result = std::move(r);
        a.thread = std::this_thread::get_id();
        a.before_return = !returned->load();
        if (++a.count == 1) answered->first.set_value();
    });
    *returned = true;
    answered->first.get_future().wait();
    return answered->second;
}

}  // namespace qv::test
