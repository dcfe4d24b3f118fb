// The signals that end the program from outside (TERM, INT, HUP), taken on the main loop rather than in a
// signal handler, so that the program ends as its tray's quit does: the page first writes what waits. A
// signal the program was started to ignore (HUP under nohup) stays ignored.
#pragma once

#include <glib.h>

#include <functional>
#include <vector>

namespace qv::shell {

class ExitSignals {
  public:
    // `on_signal` runs on the default main context, with the signal's number, for each signal that comes.
    explicit ExitSignals(std::function<void(int signal)> on_signal);
    // From here on the signals act as they did before again: they end the process at once.
    ~ExitSignals();
    ExitSignals(const ExitSignals&) = delete;
    ExitSignals& operator=(const ExitSignals&) = delete;

  private:
    struct Watch {
        ExitSignals* owner;
        int signal;
    };
    std::function<void(int)> on_signal_;
    std::vector<Watch> watches_;
    std::vector<guint> sources_;
};

}  // namespace qv::shell
