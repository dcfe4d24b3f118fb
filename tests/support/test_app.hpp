// A throw-away application handle for tests: its own folder tree, a program search list of one folder
// for recording fakes of the system programs, and recorders for events and notifications.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app.hpp"
#include "support/recorders.hpp"

namespace qv::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Folders: <root>/data/com.quorvatide.app (not created), <root>/tmp (created), <root>/exe (created);
// programs: <root>/programs only.
class TestApp {
  private:
    std::unique_ptr<platform::App> own_;  // null when the handle lives elsewhere

  public:
    TestApp();
    ~TestApp();
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    platform::App& app;
    std::shared_ptr<RecordingEventSink> events;
    std::shared_ptr<RecordingDesktop> desktop;

    [[nodiscard]] const std::filesystem::path& root() const { return scratch_.path(); }
    [[nodiscard]] std::filesystem::path programs_dir() const { return root() / "programs"; }

    // Installs a fake system program that records each argument vector and then runs `script` (POSIX sh).
    void fake_program(std::string_view name, std::string_view script);
    // A fake that records its arguments and prints `output` (bytes) on standard output.
    void fake_program_printing(std::string_view name, std::string_view output);
    // The argument vectors the fake was started with, in order.
    [[nodiscard]] std::vector<std::vector<std::string>> calls(std::string_view name) const;

  protected:
    // Fills a handle that lives elsewhere (in the program's state: see TestState).
    explicit TestApp(platform::App& handle);

  private:
    void fill();

    ScratchDir scratch_;
};

// Writes bytes to a file, creating its folder.
void write_bytes(const std::filesystem::path& file, std::string_view data);
// The file's bytes, or the empty text when it cannot be read.
std::string read_bytes(const std::filesystem::path& file);
// The permission bits of a file or folder.
unsigned mode_of(const std::filesystem::path& p);

}  // namespace qv::test
