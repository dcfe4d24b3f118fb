// The signals that end the program from outside (TERM, INT, HUP), taken on the main loop rather than in a
// signal handler, so that the program ends as its tray's quit does: the page first writes what waits. A
// signal the program was started to ignore (HUP under nohup) stays ignored.
//
// They are blocked in every thread and read from a signal descriptor. The processes the web engine starts
// take that mask with them, so a signal sent to the program's whole process group (a terminal's Ctrl-C)
// does not end the page's process before it has written; those processes end when the program does. The
// program's own children start with no signal blocked (platform::start), and so do those GLib starts (a
// link's handler).
#pragma once

#include <glib.h>

#include <functional>

namespace qv::shell {

// Blocks the signals above (those not ignored) in the calling thread. Called first in main, before any
// thread starts, so that every thread takes the mask and none of them meets the signal's default action.
void hold_exit_signals();

// Lets them act as before in the calling thread: the main thread of a start that runs no loop (one that
// only hands its link over) ends at the first, as it would have.
void release_exit_signals();

class ExitSignals {
  public:
    // Holds the signals (as hold_exit_signals) and calls `on_signal` on the default main context, with the
    // signal's number, for each that comes.
    explicit ExitSignals(std::function<void(int signal)> on_signal);
    // From here on the signals act as they did before again (release_exit_signals): they end the process
    // at once.
    ~ExitSignals();
    ExitSignals(const ExitSignals&) = delete;
    ExitSignals& operator=(const ExitSignals&) = delete;

  private:
    std::function<void(int)> on_signal_;
    int fd_ = -1;
    guint source_ = 0;
};

}  // namespace qv::shell
