// The statistics query as the command runs it, against the fake core.
#include "cores/cores_support.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

// The uplink value is a string and the downlink value a number, and both must come back as numbers
// in the order up, down.
TEST_F(CoreTest, TrafficAsksTheCoreOnItsApiPort) {
    role("xray", {{"bind", {10085}},
                  {"stats", R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":"1024"},)"
                            R"({"name":"outbound>>>proxy>>>traffic>>>downlink","value":2048}]})"}});
    ASSERT_EQ(call("start_xray", {{"configJson", "{}"}}), nullptr);
    started("xray", 1);  // listening by then
    EXPECT_EQ(call("xray_traffic", {{"apiPort", 10085}}), json({1024, 2048}));
    const auto log = starts("xray");
    // The query is a run of the same xray program, so it is the last entry in the log, after the
    // core's own start.
    EXPECT_EQ(log.back()["args"], json({"api", "statsquery", "--server=127.0.0.1:10085"}));
    EXPECT_EQ(log.back()["asset"], "unset");
}

// Goes through the failures in order, each step building on the state that the one before it left.
TEST_F(CoreTest, TrafficFailures) {
    role("xray", {{"stats", "not json"}, {"bind", {10085}}});
    // Nothing listens yet: the client fails with its own message.
    auto answer = call("xray_traffic", {{"apiPort", 10085}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "xray api statsquery exited: failed to dial 127.0.0.1:10085: connection refused\n");

    ASSERT_EQ(call("start_xray", {{"configJson", "{}"}}), nullptr);
    started("xray", 1);
    answer = call("xray_traffic", {{"apiPort", 10085}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("parse stats json: ")) << answer.error();

    // The core started above is not needed any more: the query has to start the program anew, and
    // that now fails.
    std::filesystem::remove(t.app.folders.exe_dir / "xray");
    answer = call("xray_traffic", {{"apiPort", 10085}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "xray api call failed: No such file or directory");

    t.app.folders.exe_dir.clear();
    answer = call("xray_traffic", {{"apiPort", 10085}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("sidecar: ")) << answer.error();

    // One above the largest 16-bit port. The folder is still empty here, so getting this message
    // instead of "sidecar: " shows that the arguments are checked first.
    answer = call("xray_traffic", {{"apiPort", 65536}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("invalid args `apiPort` for command `xray_traffic`: "));
}

}  // namespace
}  // namespace qv::test
