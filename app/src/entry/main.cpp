// The program: the desktop shell on this host around the native half.
#include <cstdlib>

#include "app/startup.hpp"
#include "commands/app_state.hpp"
#include "platform/folders.hpp"
#include "platform/programs.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) {
    auto shell = qv::shell::make_gtk_shell(argc, argv);
    // The shell attaches its event sink and notifications when it is built.
    auto folders = qv::platform::folders_from_environment();
    auto programs = qv::platform::ProgramSearch::standard(folders.exe_dir);
    auto state = qv::commands::make_app_state(std::move(folders), std::move(programs), nullptr, nullptr);
    const int code = qv::app::app_main(*shell, *state);
    // The runtime's tasks (a download, a TLS handshake) use libraries whose exit handlers tear down their
    // globals: end the tasks before those handlers run. std::exit destroys neither local, so nothing else
    // does it.
    if (state->app.runtime) state->app.runtime->shutdown();
    // The loop has ended and shut-down has run; leave without tearing down the toolkit's globals.
    std::exit(code);  // NOLINT(concurrency-mt-unsafe): deliberate, after shut-down
}
