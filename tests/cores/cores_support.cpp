#include "cores/cores_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "cores/core_process.hpp"

namespace qv::test {
namespace {

constexpr auto kPatience = std::chrono::seconds(20);
constexpr auto kPoll = std::chrono::milliseconds(10);

}  // namespace

CoreTest::CoreTest() {
    for (const char* name : {"xray", "sing-box", "tavrinoxel-client"}) {
        std::filesystem::create_symlink(QV_FAKE_CORE, t.app.folders.exe_dir / name);
    }
}

CoreTest::~CoreTest() {
    finish();
}

void CoreTest::finish() {
    if (finished_) return;
    finished_ = true;
    cores::kill_holders_for_exit(core, engine);
    t.app.runtime->shutdown();
}

void CoreTest::role(std::string_view name, const nlohmann::json& r) {
    write_bytes(t.app.folders.exe_dir / (std::string(name) + ".role"), r.dump());
}

std::vector<nlohmann::json> CoreTest::starts(std::string_view name) const {
    std::vector<nlohmann::json> all;
    std::istringstream in(read_bytes(t.app.folders.exe_dir / (std::string(name) + ".log")));
    for (std::string line; std::getline(in, line);) all.push_back(nlohmann::json::parse(line));
    return all;
}

std::vector<nlohmann::json> CoreTest::runs(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (auto& s : starts(name)) {
        const auto& a = s.at("args");
        if (name == "tavrinoxel-client" || (a.size() >= 2 && a[0] == "run" && a[1] == "-c")) out.push_back(s);
    }
    return out;
}

std::vector<nlohmann::json> CoreTest::started(std::string_view name, std::size_t count) const {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (runs(name).size() < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(kPoll);
    return runs(name);
}

commands::CommandResult CoreTest::call(std::string_view name, const nlohmann::json& args) {
    std::promise<commands::CommandResult> answer;
    auto future = answer.get_future();
    commands::dispatch_command(t.state, name, args,
                               [&answer](commands::CommandResult r) { answer.set_value(std::move(r)); });
    return future.get();
}

std::size_t CoreTest::exited_events() const {
    std::size_t n = 0;
    for (const auto& [name, payload] : t.events->events()) {
        EXPECT_EQ(name, cores::kExitedEvent);
        EXPECT_TRUE(payload.is_null());
        ++n;
    }
    return n;
}

void CoreTest::wait_for_exited(std::size_t count) const {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (t.events->events().size() < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kPoll);
    }
}

HeldPort::HeldPort(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Closing connections of an earlier test (the end-to-end one) may still sit in TIME_WAIT on this port;
    // they must not stop the test from holding it. A listening socket still keeps everyone else out.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
}

HeldPort::~HeldPort() {
    ::close(fd_);
}

bool process_alive(int pid) {
    const std::string all = read_bytes("/proc/" + std::to_string(pid) + "/stat");
    const auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z' &&
           all[close + 2] != 'X';
}

bool wait_gone(int pid) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (process_alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kPoll);
    return !process_alive(pid);
}

namespace {

// Counts this process's running children; `kill_them` also ends them.
std::size_t running_children(bool kill_them = false) {
    const std::string self = std::to_string(::getpid());
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string status = read_bytes(entry.path() / "status");
        if (status.find("\nPPid:\t" + self + "\n") == std::string::npos) continue;
        const auto state = status.find("\nState:\t");
        if (state != std::string::npos && (status[state + 8] == 'Z' || status[state + 8] == 'X')) continue;
        ++n;
        if (kill_them) ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
    return n;
}

}  // namespace

std::size_t wait_no_children() {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (running_children() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(kPoll);
    // Survivors are a failure; end them so that their watchers (and the test) can finish.
    return running_children(true);
}

}  // namespace qv::test
