// Reading the statistics reply of the host core's API client (protobuf text format) into the JSON reply
// the program expects: {"stat": [{"name": "...", "value": <number>}, ...]}.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "text/result.hpp"

namespace qv::host {

// Accepts the `stat: < name: "..." value: N >` blocks (also with `{ }`); a counter without a value is 0.
Result<nlohmann::json> stats_text_to_json(std::string_view text);

}  // namespace qv::host
