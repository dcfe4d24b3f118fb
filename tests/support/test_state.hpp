// The program's state for tests that run commands through the dispatcher or hold cores: its handle is a
// TestApp's (own folders, fake system programs, recorders), its holders start empty. For test programs that
// link the commands module.
#pragma once

#include "commands/app_state.hpp"
#include "support/test_app.hpp"

namespace qv::test {

namespace detail {

// Built before the TestApp part, which fills the state's handle.
struct StateBox {
    commands::AppState state{platform::App{{}, platform::ProgramSearch({}), nullptr, nullptr, nullptr}};
};

}  // namespace detail

class TestState : public detail::StateBox, public TestApp {
  public:
    TestState() : TestApp(state.app) {}
};

}  // namespace qv::test
