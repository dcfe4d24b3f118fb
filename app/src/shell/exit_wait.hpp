// The end of a run as the shell steps through it: a request to end asks the page to write what it still
// holds, and only the page's answer, the page going away or the bound on the wait ends the run; a request
// that comes meanwhile (a second TERM, a quit clicked twice) is taken into the one under way. Pure: the
// shell does what each step returns.
#pragma once

#include <cstdint>

namespace qv::shell {

class ExitWait {
  public:
    enum class Step : std::uint8_t {
        None,     // nothing to do
        AskPage,  // tell the page and start the bound on the wait
        End,      // end the loop with code()
    };

    // A request to end from outside the page (the tray's quit, a signal) or from the page before it was
    // asked; `page_listens`: a page that can answer listens to the request.
    Step request(int code, bool page_listens);
    // The page asks to end: its answer once it has been asked, else a request of its own.
    Step page_exit(int code, bool page_listens);
    // The page can no longer answer: its process ended, or it was reloaded.
    Step page_gone();
    // The bound on the wait has passed.
    Step bound_passed();

    // The code of the first request.
    [[nodiscard]] int code() const { return code_; }
    [[nodiscard]] bool ended() const { return state_ == State::Ended; }

  private:
    enum class State : std::uint8_t { Running, Waiting, Ended };
    Step end();
    State state_ = State::Running;
    int code_ = 0;
};

}  // namespace qv::shell
