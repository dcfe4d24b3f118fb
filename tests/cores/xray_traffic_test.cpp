/*
 * Feeds read_traffic_counters hand-built statistics replies, from well-formed ones to JSON of the
 * wrong shape. Whatever the reply, the result is a pair of numbers, with 0 for a counter that is
 * absent or unreadable.
 */
#include "cores/xray_traffic.hpp"

#include <gtest/gtest.h>

namespace qv::cores {
namespace {

using nlohmann::json;

// The value is pasted in as raw JSON, so the caller supplies the quotes when it is to be a string.
std::string counter(std::string_view name, std::string_view value_json) {
    return "{\"name\":\"" + std::string(name) + "\",\"value\":" + std::string(value_json) + "}";
}

TEST(TrafficReply, Table) {
    const std::string up(kUplinkCounter);
    const std::string down(kDownlinkCounter);
    struct Case {
        std::string reply;
        TrafficCounters expected;
    };
    // Each counter is judged by itself: "+7" gives 7 while 18446744073709551616, one more than 64
    // bits hold, leaves its neighbour at 0. One plus sign is accepted, but not two, nor a leading
    // blank.
    const std::vector<Case> cases = {
        {"{\"stat\":[" + counter(up, "\"1024\"") + "," + counter(down, "2048") + "]}", {1024, 2048}},
        {"{\"stat\":[" + counter("outbound>>>direct>>>traffic>>>uplink", "5") + "," +
             counter("inbound>>>socks-in>>>traffic>>>downlink", "6") + "]}",
         {0, 0}},
        {"{\"stat\":[" + counter(up, "\"-5\"") + "," + counter(down, "\"1.5\"") + "]}", {0, 0}},
        {"{\"stat\":[" + counter(up, "1.5") + "," + counter(down, "-5") + "]}", {0, 0}},
        {"{\"stat\":[" + counter(up, "\"+7\"") + "," + counter(down, "\"18446744073709551616\"") + "]}",
         {7, 0}},
        {"{\"stat\":[" + counter(up, "\"18446744073709551615\"") + "," + counter(down, "\"\"") + "]}",
         {18446744073709551615ULL, 0}},
        {"{\"stat\":[" + counter(up, "\"++7\"") + "," + counter(down, "\" 7\"") + "]}", {0, 0}},
        {"{\"stat\":[" + counter(up, "null") + "," + counter(down, "true") + "]}", {0, 0}},
        // later duplicates win; non-objects and nameless entries are skipped
        {"{\"stat\":[" + counter(up, "1") + ",7,[],{}," + counter(up, "9") + ",{\"value\":3}]}", {9, 0}},
        {"{\"stat\":[{\"name\":\"" + down + "\"}]}", {0, 0}},
        {"{}", {0, 0}},
        {"{\"stat\":[]}", {0, 0}},
        {"{\"stat\":{\"name\":\"x\"}}", {0, 0}},
        {"null", {0, 0}},
        {"[1,2]", {0, 0}},
    };
    for (const auto& c : cases) {
        // Names the reply in a failure, since the rows share one assertion.
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(read_traffic_counters(json::parse(c.reply)), c.expected);
    }
}

}  // namespace
}  // namespace qv::cores
