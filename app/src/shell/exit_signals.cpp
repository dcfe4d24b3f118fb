/*
 * Blocks the exit signals in the calling thread and turns them into main-loop callbacks through a
 * descriptor, which works only while they stay blocked: an unblocked one would take its default
 * action instead of waiting to be read.
 */
#include "exit_signals.hpp"

#include <glib-unix.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

namespace qv::shell {

namespace {

// TERM, INT and HUP, less those the program was started to ignore.
sigset_t taken_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // Read afresh on each call, so blocking and unblocking cover the same signals only while
        // these dispositions stay unchanged.
        struct sigaction now{};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    return set;
}

}  // namespace

void hold_exit_signals() {
    const sigset_t set = taken_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ExitSignals::ExitSignals(std::function<void(int signal)> on_signal) : on_signal_(std::move(on_signal)) {
    const sigset_t set = taken_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {  // unread, they would never end the program: let them end it at once instead
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    source_ = g_unix_fd_add(
        fd_, G_IO_IN,
        +[](int fd, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<ExitSignals*>(data);
            signalfd_siginfo info{};
            // Reads until the non-blocking descriptor is empty, so TERM and INT pending together
            // give two calls in one dispatch.
            while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                self->on_signal_(static_cast<int>(info.ssi_signo));
            return G_SOURCE_CONTINUE;
        },
        this);
}

void release_exit_signals() {
    const sigset_t set = taken_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

ExitSignals::~ExitSignals() {
    if (source_ != 0) g_source_remove(source_);
    if (fd_ >= 0) close(fd_);
    // A signal still pending unread acts as soon as this unblocks it.
    release_exit_signals();
}

}  // namespace qv::shell
