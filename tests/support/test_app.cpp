/*
 * Builds an application handle on a scratch folder, with shell scripts standing in for system
 * programs. Both constructors end in fill(), which points the handle's folders, program search and
 * recorders at the scratch tree. A fake appends its arguments to a .calls file beside itself and
 * calls() parses that file back, so the two must agree on its format. The destructor body stops
 * the runtime before the scratch folder goes with the members.
 */
#include "support/test_app.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::test {

ScratchDir::ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Tests may leave folders without permissions behind; give them back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The mode is restored before increment() descends, so a closed folder can be entered in
        // the same walk.
        if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
}

// own_ is declared ahead of app, so the handle exists by the time the reference binds to it.
TestApp::TestApp()
    : own_(std::make_unique<platform::App>(
          platform::App{platform::Folders{}, platform::ProgramSearch({}), nullptr, nullptr, nullptr})),
      app(*own_),
      events(std::make_shared<RecordingEventSink>()),
      desktop(std::make_shared<RecordingDesktop>()) {
    fill();
}

// own_ stays null here. The destructor still reads the handle, so it must outlive this object;
// TestState ensures that by listing StateBox as its first base.
TestApp::TestApp(platform::App& handle)
    : app(handle),
      events(std::make_shared<RecordingEventSink>()),
      desktop(std::make_shared<RecordingDesktop>()) {
    fill();
}

void TestApp::fill() {
    app.runtime = std::make_shared<platform::Runtime>(2, 2);
    app.folders.app_data = root() / "data" / "com.quorvatide.app";
    app.folders.temp = root() / "tmp";
    app.folders.exe_dir = root() / "exe";
    app.folders.resource_dir = root() / "exe";
    std::filesystem::create_directories(app.folders.temp);
    std::filesystem::create_directories(app.folders.exe_dir);
    std::filesystem::create_directories(programs_dir());
    app.programs = platform::ProgramSearch({programs_dir()});
    app.events = events;
    app.desktop = desktop;
}

TestApp::~TestApp() {
    if (app.runtime) app.runtime->shutdown();
}

void TestApp::fake_program(std::string_view name, std::string_view script) {
    const auto file = programs_dir() / std::string(name);
    const auto log = programs_dir() / (std::string(name) + ".calls");
    // Arguments are logged one per line and closed by a marker: a call with x and y adds the lines
    // x, y, --end--. Logging comes first, so a script that exits early is still recorded.
    write_bytes(file, fmt::format("#!/bin/sh\n"
                                  "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '{0}'; done\n"
                                  "printf '%s\\n' '--end--' >> '{0}'\n"
                                  "{1}\n",
                                  log.string(), script));
    ::chmod(file.c_str(), 0755);
}

void TestApp::fake_program_printing(std::string_view name, std::string_view output) {
    const auto out = programs_dir() / (std::string(name) + ".stdout");
    // The output goes through a file of its own, so quotes and odd bytes in it need no shell
    // escaping.
    write_bytes(out, output);
    fake_program(name, fmt::format("cat '{}'", out.string()));
}

std::vector<std::vector<std::string>> TestApp::calls(std::string_view name) const {
    std::vector<std::vector<std::string>> all;
    // A fake that was never started has no log; read_bytes then gives empty text and the result is
    // an empty list.
    std::istringstream in(read_bytes(programs_dir() / (std::string(name) + ".calls")));
    std::vector<std::string> one;
    for (std::string line; std::getline(in, line);) {
        if (line == "--end--") {
            // A call without arguments has only the marker line and yields an empty vector, so it
            // still counts as a call.
            all.push_back(std::move(one));
            one.clear();
        } else {
            one.push_back(line);
        }
    }
    return all;
}

void write_bytes(const std::filesystem::path& file, std::string_view data) {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    // A path that cannot be examined gives 0, the same as a mode with no bits set.
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<unsigned>(st.st_mode) & 07777U;
}

}  // namespace qv::test
