// The program: the desktop shell on this host around the native half.
#include <cstdlib>

#include "app/startup.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) {
    auto shell = qv::shell::make_gtk_shell(argc, argv);
    const int code = qv::app::app_main(*shell);
    // The loop has ended and shut-down has run; leave without tearing down the toolkit's globals.
    std::exit(code);  // NOLINT(concurrency-mt-unsafe): deliberate, after shut-down
}
