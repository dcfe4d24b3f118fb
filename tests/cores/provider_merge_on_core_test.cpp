// A hostile provider configuration, merged and run by the host xray (the test-built one on the host's proxy
// core) in a network namespace of its own: the core listens on the local inbounds only, all on loopback, and
// writes no file at the paths that the provider names, whatever spellings of the core's keys it uses.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "config/provider_merge.hpp"
#include "platform/process.hpp"
#include "platform/programs.hpp"
#include "support/netns.hpp"
#include "support/test_app.hpp"

namespace qv::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kPatience = std::chrono::seconds(20);

// "0100007F:2A30" of /proc/net/tcp (each 32-bit word of the address in the kernel's byte order) as
// "127.0.0.1:10800"; an IPv6 address as "[::]:10800".
std::string socket_address(const std::string& field) {
    const auto colon = field.find(':');
    const std::string hex = field.substr(0, colon);
    std::array<unsigned char, 16> bytes{};
    for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
        const auto value = static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
        for (std::size_t i = 0; i < 4; ++i)
            bytes[word * 4 + i] = static_cast<unsigned char>(value >> (8 * i));
    }
    std::array<char, INET6_ADDRSTRLEN> text{};
    const bool v4 = hex.size() == 8;
    ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), text.data(), text.size());
    const unsigned long port = std::stoul(field.substr(colon + 1), nullptr, 16);
    return v4 ? fmt::format("{}:{}", text.data(), port) : fmt::format("[{}]:{}", text.data(), port);
}

// The listening TCP sockets and the bound UDP sockets of this network namespace, as "tcp 127.0.0.1:10808".
std::set<std::string> sockets() {
    std::set<std::string> out;
    for (const std::string proto : {"tcp", "tcp6", "udp", "udp6"}) {
        std::istringstream lines(read_bytes("/proc/net/" + proto));
        std::string line;
        std::getline(lines, line);  // the header
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot;
            std::string local;
            std::string remote;
            std::string state;
            fields >> slot >> local >> remote >> state;
            if (proto.starts_with("tcp") && state != "0A") continue;  // only LISTEN
            out.insert(proto.substr(0, 3) + " " + socket_address(local));
        }
    }
    return out;
}

// The running core and its output as it comes, read on a thread of its own; killed at the end.
class Core {
  public:
    explicit Core(platform::Spawned spawned)
        : child_(std::move(spawned.child)), events_(std::move(spawned.events)), thread_([this] {
              while (auto event = events_->next()) {
                  const std::lock_guard lock(mutex_);
                  text_ += event->data;
                  ended_ = ended_ || event->kind == platform::ChildEvent::Kind::Terminated;
              }
          }) {}
    ~Core() {
        (void)child_->kill();
        thread_.join();
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    [[nodiscard]] bool said(std::string_view part) const {
        const std::lock_guard lock(mutex_);
        return text_.find(part) != std::string::npos;
    }
    [[nodiscard]] bool ended() const {
        const std::lock_guard lock(mutex_);
        return ended_;
    }
    [[nodiscard]] std::string output() const {
        const std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    std::shared_ptr<platform::Child> child_;
    std::unique_ptr<platform::EventStream> events_;
    mutable std::mutex mutex_;
    std::string text_;
    bool ended_ = false;
    std::thread thread_;
};

// Waits (generously) until the core has written `line` to its console or any file into `folder`, or ended.
void wait_for_line_or_file(const Core& core, std::string_view line, const fs::path& folder) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!core.said(line) && fs::is_empty(folder) && !core.ended() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A SOCKS5 CONNECT to 127.0.0.1:9 through the local inbound; the core logs the access once it has the
// request.
bool socks_request(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<char, 10> reply{};
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                    ::send(fd, "\x05\x01\x00", 3, MSG_NOSIGNAL) == 3 &&
                    ::recv(fd, reply.data(), 2, MSG_WAITALL) == 2 &&
                    ::send(fd, "\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x09", 10, MSG_NOSIGNAL) == 10 &&
                    ::recv(fd, reply.data(), 10, MSG_WAITALL) == 10 && reply[1] == 0;
    ::close(fd);
    return ok;
}

TEST(ProviderMergeOnCore, OnlyLocalListenersAndNoFilesOfTheProvider) {
    if (in_loopback_netns()) GTEST_SKIP() << "outer test only";
    if (platform::ProgramSearch::standard({}).resolve("v2ray") == "v2ray")
        GTEST_SKIP() << "missing on this machine: the host proxy core (v2ray)";
    const auto code = run_self_in_loopback_netns("ProviderMergeOnCoreInside.*");
    if (!code) GTEST_SKIP() << "missing on this machine: user and network namespaces";
    EXPECT_EQ(*code, 0);
}

TEST(ProviderMergeOnCoreInside, OnlyLocalListenersAndNoFilesOfTheProvider) {
    if (!in_loopback_netns()) GTEST_SKIP() << "runs inside its namespace";
    ScratchDir root;
    const fs::path provider_files = root.path() / "provider";
    fs::create_directories(provider_files);
    const std::string files = provider_files.string();
    const json open = {{"protocol", "socks"}, {"listen", "0.0.0.0"}, {"settings", {{"auth", "noauth"}}}};
    const json sniffing = {{"enabled", true}, {"destOverride", {"http", "tls", "quic", "fakedns"}}};
    const auto open_on = [&](int port) {
        json inbound = open;
        inbound["port"] = port;
        return inbound;
    };
    // Spellings the core reads as its own keys: "inbounds" with a long s, "inbound", "inboundDetour" and
    // "log" in other cases, "access" with a long s.
    const json provider = {
        {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}},
        // The provider's own inbounds go; those tagged as the local ones lend their sniffing.
        {"inbounds",
         {{{"tag", "socks"},
           {"protocol", "socks"},
           {"listen", "0.0.0.0"},
           {"port", 41078},
           {"sniffing", sniffing}},
          {{"tag", "http"},
           {"protocol", "http"},
           {"listen", "0.0.0.0"},
           {"port", 41079},
           {"sniffing", sniffing}}}},
        {"inbound\xC5\xBF", {open_on(41080)}},
        {"Inbound", open_on(41081)},
        {"INBOUNDDETOUR", {open_on(41082)}},
        {"Log", {{"error", files + "/error.log"}, {"loglevel", "info"}}},
        {"log", {{"access", ""}, {"acce\xC5\xBFs", files + "/access.log"}, {"loglevel", "info"}}},
    };
    const auto merged = config::merge_provider_config(provider, 10808, 10809, "127.0.0.1", 10085, {});
    ASSERT_TRUE(merged) << merged.error();
    const fs::path config_file = root.path() / "app" / "config.json";
    fs::create_directories(config_file.parent_path());
    write_bytes(config_file, merged->dump());

    platform::Command cmd;
    cmd.program = fs::path(QV_BIN_DIR) / "xray";
    cmd.args = {"run", "-c", config_file.string()};
    auto spawned = platform::spawn(cmd);
    ASSERT_TRUE(spawned) << spawned.error();
    const Core core(std::move(*spawned));
    wait_for_line_or_file(core, " started", provider_files);
    EXPECT_EQ(sockets(), (std::set<std::string>{"tcp 127.0.0.1:10085", "tcp 127.0.0.1:10808",
                                                "tcp 127.0.0.1:10809", "udp 127.0.0.1:10808"}))
        << core.output();
    EXPECT_TRUE(socks_request(10808));
    wait_for_line_or_file(core, " accepted ", provider_files);
    EXPECT_TRUE(core.said(" accepted ")) << core.output();
    EXPECT_TRUE(fs::is_empty(provider_files)) << core.output();
}

}  // namespace
}  // namespace qv::test
