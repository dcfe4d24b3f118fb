#include "exit_signals.hpp"

#include <glib-unix.h>

#include <csignal>

namespace qv::shell {

ExitSignals::ExitSignals(std::function<void(int signal)> on_signal) : on_signal_(std::move(on_signal)) {
    watches_.reserve(3);  // the sources hold the watches' addresses
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction now{};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        watches_.push_back({this, sig});
        sources_.push_back(g_unix_signal_add(
            sig,
            +[](gpointer data) -> gboolean {
                const auto* w = static_cast<Watch*>(data);
                w->owner->on_signal_(w->signal);
                return G_SOURCE_CONTINUE;
            },
            &watches_.back()));
    }
}

ExitSignals::~ExitSignals() {
    // (the last source of a signal gone, GLib gives the signal its default action back)
    for (const guint id : sources_) g_source_remove(id);
}

}  // namespace qv::shell
