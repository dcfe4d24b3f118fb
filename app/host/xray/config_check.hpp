// What the host core reads without complaint but cannot do: such configurations must fail the test run
// instead of starting a core that silently does something else.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv::host {

// The first unsupported feature of the configuration, described, or none.
std::optional<std::string> unsupported_feature(const nlohmann::json& config);

}  // namespace qv::host
