// What xray reads and the host core refuses, adapted so that the host core takes the configurations that
// xray takes.
#pragma once

#include <nlohmann/json.hpp>

namespace qv::host {

// Two adaptations, each where the host core would refuse the whole configuration:
// - the sniffers only xray has ("quic", "fakedns", "fakedns+others") leave each inbound's destOverride;
// - a routing rule gets the "type" "field" that the host core requires and xray no longer reads.
// Returns whether anything changed.
bool adapt_for_host_core(nlohmann::json& config);

}  // namespace qv::host
