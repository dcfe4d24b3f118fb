// The program: the desktop shell on this host around the native half.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/startup.hpp"
#include "commands/app_state.hpp"
#include "platform/folders.hpp"
#include "platform/programs.hpp"
#include "shell/gtk_shell.hpp"

namespace {

// Well under the transfers' own time limit (30 s): the stopped ones end within a fraction of a second.
constexpr std::chrono::milliseconds kWorkEndWait{3000};

}  // namespace

int main(int argc, char** argv) {
    auto shell = qv::shell::make_gtk_shell(argc, argv);
    // The shell attaches its event sink and notifications when it is built.
    auto folders = qv::platform::folders_from_environment();
    auto programs = qv::platform::ProgramSearch::standard(folders.exe_dir);
    auto state = qv::commands::make_app_state(std::move(folders), std::move(programs), nullptr, nullptr);
    const int code = qv::app::app_main(*shell, *state);
    // The runtime's tasks (a download, a TLS handshake) use libraries whose exit handlers tear down their
    // globals: end the tasks before those handlers run. std::exit destroys neither local, so nothing else
    // does it. Work that does not heed the stop holds the end a few seconds at most, not up to its own
    // time limit; the program then leaves without the exit handlers, whose globals that work still uses.
    if (state->app.runtime && !state->app.runtime->shutdown_within(kWorkEndWait)) {
        std::cout << "qv: work still running at the end; leaving without it\n" << std::flush;
        std::fflush(nullptr);
        std::_Exit(code);
    }
    // The loop has ended and shut-down has run; leave without tearing down the toolkit's globals.
    std::exit(code);  // NOLINT(concurrency-mt-unsafe): deliberate, after shut-down
}
