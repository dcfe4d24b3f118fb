/*
 * Emits one event through the App's sink pointer and reads it back from the recording sink the
 * test also holds, name and null payload intact.
 */
#include "platform/app.hpp"

#include <gtest/gtest.h>

#include "support/recorders.hpp"

namespace qv::platform {
namespace {

TEST(App, RecordersStandInForTheShell) {
    auto sink = std::make_shared<test::RecordingEventSink>();
    App app{{}, ProgramSearch({}), nullptr, sink, nullptr};
    app.events->emit("xray://exited", nullptr);
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].first, "xray://exited");
    EXPECT_TRUE(sink->events()[0].second.is_null());
}

}  // namespace
}  // namespace qv::platform
