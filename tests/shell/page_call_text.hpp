// A page call written out as the one script it stands for, so that the tests read answers and callbacks as
// the page takes them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "shell/bridge.hpp"

namespace qv::shell {

inline std::string page_call_text(const PageCall& call) {
    const std::string json = nlohmann::json(call.json).dump();
    const std::string id = std::to_string(call.id);
    if (call.kind == PageCall::Kind::Callback)
        return "window.__QV_NATIVE__.callback(" + id + ", " + json + ");";
    if (call.kind == PageCall::Kind::Part) return "window.__QV_NATIVE__.part(" + id + ", " + json + ");";
    return "window.__QV_NATIVE__.resolve(" + id + (call.ok ? ", true, " : ", false, ") + json + ");";
}

}  // namespace qv::shell
