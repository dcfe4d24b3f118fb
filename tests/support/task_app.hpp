// An application handle for command-body tests (a runtime with few workers, a program search list of the
// test's own), and a way to run one coroutine body to its result.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "platform/app.hpp"
#include "platform/async.hpp"

namespace qv::test {

inline platform::App make_task_app(unsigned workers = 2,
                                   std::vector<std::filesystem::path> program_dirs = {}) {
    return platform::App{.folders = {},
                         .programs = platform::ProgramSearch(std::move(program_dirs)),
                         .runtime = std::make_shared<platform::Runtime>(workers, 16),
                         .events = nullptr,
                         .desktop = nullptr};
}

// Starts the body as a task and hands back a future of its result.
template <class T>
std::future<Result<T>> start(platform::App& app, asio::awaitable<Result<T>> body) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    platform::start_task<T>(*app.runtime, std::move(body),
                            [promise](Result<T> r) { promise->set_value(std::move(r)); });
    return future;
}

template <class T>
Result<T> run(platform::App& app, asio::awaitable<Result<T>> body) {
    return start(app, std::move(body)).get();
}

}  // namespace qv::test
