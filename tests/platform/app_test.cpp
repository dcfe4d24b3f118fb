#include "platform/app.hpp"

#include <gtest/gtest.h>

#include "support/recorders.hpp"

namespace qv::platform {
namespace {

struct Holder {
    int value = 0;
};

TEST(StateRegistry, SecondRegistrationOfATypeIsDiscarded) {
    StateRegistry states;
    EXPECT_EQ(states.try_get<Holder>(), nullptr);
    auto first = std::make_shared<Holder>(Holder{1});
    EXPECT_TRUE(states.manage(first));
    EXPECT_FALSE(states.manage(std::make_shared<Holder>(Holder{2})));
    EXPECT_EQ(states.try_get<Holder>(), first);
    EXPECT_EQ(states.try_get<int>(), nullptr);
}

TEST(App, RecordersStandInForTheShell) {
    auto sink = std::make_shared<test::RecordingEventSink>();
    App app{{}, ProgramSearch({}), nullptr, sink, std::make_shared<StateRegistry>(), nullptr};
    app.events->emit("xray://exited", nullptr);
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].first, "xray://exited");
    EXPECT_TRUE(sink->events()[0].second.is_null());
}

}  // namespace
}  // namespace qv::platform
