/*
 * Moves from Running to Ended, by way of Waiting when a page listens, and never back, so End is
 * returned at most once.
 */
#include "exit_wait.hpp"

namespace qv::shell {

ExitWait::Step ExitWait::request(int code, bool page_listens) {
    if (state_ != State::Running) return Step::None;
    code_ = code;
    if (!page_listens) return end();
    state_ = State::Waiting;
    return Step::AskPage;
}

ExitWait::Step ExitWait::page_exit(int code, bool page_listens) {
    // The answer's own code is dropped: after request(0, true), page_exit(3, true) leaves code()
    // at 0.
    if (state_ == State::Waiting) return end();
    return request(code, page_listens);
}

ExitWait::Step ExitWait::page_gone() {
    return state_ == State::Waiting ? end() : Step::None;
}

ExitWait::Step ExitWait::bound_passed() {
    return state_ == State::Waiting ? end() : Step::None;
}

ExitWait::Step ExitWait::end() {
    state_ = State::Ended;
    return Step::End;
}

}  // namespace qv::shell
