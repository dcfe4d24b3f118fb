// quorvatide-cmd: runs the page's commands without a window, one JSON request per line on standard input:
//   {"id": <any>, "cmd": "<name>", "args": {...}}
// and answers one line each, in completion order:
//   {"id": <id>, "ok": <value>}   or   {"id": <id>, "err": "<text>"}
// Events become {"event": "<name>", "payload": <value>} lines, notifications {"notify": {"title", "body"}}.
// Once input has ended and every request has been answered it runs the program's exit clean-up (cores
// ended, the system proxy cleared if it is ours, the TUN lock removed) and exits.
//
// Folders come from the environment as for the program; QV_EXE_DIR and QV_RESOURCE_DIR replace the
// executable and resource folders (for fake cores), QV_PROGRAM_PATH (':'-separated) the system-program
// search list.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/startup.hpp"
#include "commands/app_state.hpp"
#include "commands/dispatch.hpp"
#include "platform/app.hpp"
#include "platform/folders.hpp"
#include "platform/programs.hpp"
#include "platform/runtime.hpp"
#include "text/json_text.hpp"

namespace {

using nlohmann::ordered_json;

class LineWriter {
  public:
    void write(const ordered_json& line) {
        const std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

  private:
    std::mutex mutex_;
};

class LineEvents final : public qv::platform::EventSink {
  public:
    explicit LineEvents(LineWriter& out) : out_(out) {}
    void emit(std::string_view name, const nlohmann::json& payload) override {
        ordered_json line;
        line["event"] = name;
        line["payload"] = ordered_json(payload);
        out_.write(line);
    }

  private:
    LineWriter& out_;
};

class LineDesktop final : public qv::platform::Desktop {
  public:
    explicit LineDesktop(LineWriter& out) : out_(out) {}
    void notify(std::string_view title, std::string_view body) override {
        ordered_json n;
        n["title"] = title;
        n["body"] = body;
        ordered_json line;
        line["notify"] = std::move(n);
        out_.write(line);
    }

  private:
    LineWriter& out_;
};

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

qv::platform::ProgramSearch program_search(const std::filesystem::path& exe_dir) {
    const auto list = env("QV_PROGRAM_PATH");
    if (!list) return qv::platform::ProgramSearch::standard(exe_dir);
    std::vector<std::filesystem::path> dirs;
    std::string_view rest = *list;
    while (true) {
        const auto colon = rest.find(':');
        if (const auto dir = rest.substr(0, colon); !dir.empty()) dirs.emplace_back(dir);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return qv::platform::ProgramSearch(std::move(dirs));
}

}  // namespace

int main() {  // NOLINT(bugprone-exception-escape): an exception that escapes ends the tool
    LineWriter out;
    auto folders = qv::platform::folders_from_environment();
    auto programs = program_search(folders.exe_dir);
    if (const auto dir = env("QV_EXE_DIR")) folders.exe_dir = *dir;
    if (const auto dir = env("QV_RESOURCE_DIR")) folders.resource_dir = *dir;

    const auto state =
        qv::commands::make_app_state(std::move(folders), std::move(programs),
                                     std::make_shared<LineEvents>(out), std::make_shared<LineDesktop>(out));

    std::mutex mutex;
    std::condition_variable idle;
    std::size_t pending = 0;

    auto reject = [&](const nlohmann::json& id, std::string text) {
        ordered_json line;
        line["id"] = ordered_json(id);
        line["err"] = std::move(text);
        out.write(line);
    };

    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        const auto read = qv::text::read_json(text);
        if (const auto too_deep = read ? std::nullopt : read.error().too_deep) {
            // Answered with the id when the line's top level holds one.
            const auto top = qv::text::read_json_top_level(text);
            const auto id = top.is_object() ? top.find("id") : top.end();
            reject(top.is_object() && id != top.end() ? *id : nlohmann::json(),
                   qv::text::recursion_limit_text(*too_deep));
            continue;
        }
        if (!read || !read->is_object()) {
            reject(nullptr, "request is not a JSON object");
            continue;
        }
        const nlohmann::json& request = *read;
        const nlohmann::json id = request.contains("id") ? request.at("id") : nlohmann::json();
        if (!request.contains("cmd") || !request.at("cmd").is_string()) {
            reject(id, "request has no command name");
            continue;
        }
        const auto name = request.at("cmd").get<std::string>();
        const nlohmann::json args = request.contains("args") ? request.at("args") : nlohmann::json::object();
        {
            std::lock_guard lock(mutex);
            ++pending;
        }
        qv::commands::dispatch_command(*state, name, args, [&, id](qv::commands::CommandResult result) {
            ordered_json line;
            line["id"] = ordered_json(id);
            if (result) {
                line["ok"] = std::move(*result);
            } else {
                line["err"] = std::move(result.error());
            }
            out.write(line);
            std::lock_guard lock(mutex);
            --pending;
            idle.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        idle.wait(lock, [&] { return pending == 0; });
    }
    // As the program does at exit, so that no run of the driver leaves a core behind.
    qv::app::on_run_event(*state, qv::proxy::default_proxy_ops(state->proxy), qv::app::RunEvent::Exit);
    state->app.runtime->shutdown();
    return 0;
}
