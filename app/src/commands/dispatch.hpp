// The door to the native half: the page's thirty named commands.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/app_state.hpp"
#include "text/result.hpp"

namespace qv::commands {

// Ordered so that records keep their documented key order in the answer (for example the installed
// applications); a sorted nlohmann::json converts to it unchanged.
using CommandResult = Result<nlohmann::ordered_json>;
// Called exactly once per dispatch: before dispatch_command returns for the synchronous commands, from a
// worker thread of the async runtime for the tasks.
using Reply = std::function<void(CommandResult)>;

// Matches `name`, reads the arguments and runs the command (synchronously on the calling thread, or as a
// task) on the program's state. Unknown names answer "Command {} not found".
void dispatch_command(AppState& state, std::string_view name, const nlohmann::json& args, Reply reply);

}  // namespace qv::commands
