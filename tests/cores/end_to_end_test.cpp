// A real connection on loopback: a server core (the host's proxy core) that reaches the target from
// 127.0.0.3, the program's own configuration and the host xray beside the driver, requests through the
// SOCKS and HTTP inbounds, the counters, the stop, and no process left.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "cores/cores_support.hpp"
#include "platform/process.hpp"
#include "platform/programs.hpp"
#include "support/test_app.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

// Upper limit for the polling loops in this file. They leave as soon as their condition holds, so
// a long limit costs time only when something has failed.
constexpr auto kPatience = std::chrono::seconds(20);

// Returns a connected descriptor that the caller must close, or -1 with the socket already closed.
// The 20 second receive timeout makes a silent peer end read_exact and read_all with what they
// have so far instead of hanging the test.
int connect_to(const char* ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One send may take only part of the data, so the loop drops the sent prefix and goes on.
// MSG_NOSIGNAL turns a write to a closed peer into a false result; without it SIGPIPE would end
// the test process.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The result is shorter than n when the peer closes, fails or times out, so callers compare the
// content. It never takes more than n bytes: what follows a SOCKS reply stays in the socket for
// read_all.
std::string read_exact(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const auto r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// Has no look at Content-Length: the end of the response is the peer closing the connection, which
// is why the requests here carry "Connection: close".
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
        const auto r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

// Each try makes a real connection and closes it at once, so the listener sees one client that
// sends nothing.
bool wait_listening(std::uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
        if (const int fd = connect_to("127.0.0.1", port); fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back. The
// socket is closed before returning so that the server core can bind the port itself.
std::uint16_t free_port(const char* ip) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// An HTTP target on 127.0.0.2 that answers each request with the address it came from.
class Target {
  public:
    // The socket listens and port_ is set before the thread starts, so port() is valid and clients
    // can queue as soon as the constructor returns.
    Target() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes the blocked accept fail, which is how serve() returns; without it the
    // join would wait forever.
    ~Target() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    // Serves one connection at a time with one response each, and ends when accept fails. The
    // headers may arrive in pieces, so it reads until the blank line or until the peer stops
    // sending.
    void serve() {
        while (true) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
            if (c < 0) return;
            std::string request;
            char buf[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto r = ::recv(c, buf, sizeof buf, 0);
                if (r <= 0) break;
                request.append(buf, static_cast<std::size_t>(r));
            }
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
            const std::string body = std::string(ip) + "\n" + std::string(2000, 'x');
            send_all(c, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                    body.size(), body));
            ::close(c);
        }
    }
    int fd_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The command driver as a child: one request line in, its answer line out (event lines are kept apart).
class Driver {
  public:
    // Puts the driver's data, temp and resource folders under the test's scratch root. A failed
    // spawn throws, so the other methods can rely on child_ and events_ being set.
    Driver(const std::filesystem::path& root) {
        platform::Command cmd;
        cmd.program = std::filesystem::path(QV_BIN_DIR) / "quorvatide-cmd";
        cmd.env = {{"XDG_DATA_HOME", (root / "data").string()},
                   {"TEMP", (root / "tmp").string()},
                   {"QV_EXE_DIR", std::nullopt},
                   {"QV_RESOURCE_DIR", (root / "resources").string()}};
        auto spawned = platform::spawn(cmd);
        if (!spawned) throw std::runtime_error(spawned.error());
        child_ = std::move(spawned->child);
        events_ = std::move(spawned->events);
    }
    // Also ends the driver when a failed ASSERT leaves the test early. The result is ignored
    // because after finish() there may be nothing left to kill.
    ~Driver() { (void)child_->kill(); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Sends one line and reads until the answer with the same id, keeping the events met on the
    // way. Ids count from 1, so the second request of a test is answered with id 2. If the output
    // ends first, the returned object has no "ok", and the caller's check fails instead of
    // waiting.
    json request(std::string_view cmd, const json& args) {
        const json line = {{"id", ++id_}, {"cmd", cmd}, {"args", args}};
        EXPECT_TRUE(child_->write_stdin(line.dump() + "\n"));
        while (true) {
            auto next = read_line();
            if (!next) return {{"err", "driver ended"}};
            if (next->contains("id") && (*next)["id"] == id_) return *next;
            if (next->contains("event")) events.push_back(*next);
        }
    }
    // Ends input and waits for the driver to exit.
    void finish() {
        // Reading on to the end of the output also collects events sent while the driver shuts
        // down, so a later check of events covers them.
        child_->close_stdin();
        while (auto line = read_line()) {
            if (line->contains("event")) events.push_back(*line);
        }
    }
    [[nodiscard]] int pid() const { return child_->pid(); }
    std::vector<json> events;

  private:
    // Output arrives in chunks that need not match lines: buffer_ keeps an unfinished tail for the
    // next call, and several lines in one chunk are handed out one per call. Events other than
    // standard output are skipped. Text that is not JSON makes the parse throw.
    std::optional<json> read_line() {
        while (true) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                auto line = json::parse(buffer_.substr(0, nl));
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto ev = events_->next();
            if (!ev) return std::nullopt;
            if (ev->kind == platform::ChildEvent::Kind::Stdout) buffer_ += ev->data;
        }
    }
    std::shared_ptr<platform::Child> child_;
    std::unique_ptr<platform::EventStream> events_;
    std::string buffer_;
    int id_ = 0;
};

// The running children of a process.
std::vector<int> children_of(int pid) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string status = read_bytes(entry.path() / "status");
        // The tab and the newline enclose the whole number, so a search for 12 matches neither 123
        // nor 412.
        if (status.find(fmt::format("\nPPid:\t{}\n", pid)) != std::string::npos) {
            out.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return out;
}

// Each three bytes become a 24-bit number cut into four 6-bit indexes. A remainder of one byte
// gives two characters and "==", two bytes give three and "=": "M" becomes "TQ==" and "Ma" becomes
// "TWE=". The casts to unsigned char keep bytes above 127 from being sign-extended into the other
// bits.
std::string base64(std::string_view in) {
    static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const auto n = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kTable[(n >> s) & 63]);
    }
    if (i < in.size()) {
        unsigned n = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
        out.push_back(kTable[(n >> 18) & 63]);
        out.push_back(kTable[(n >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? kTable[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Returns only the first line of the body, where Target puts the peer address. A response without
// the blank line after its headers gives an empty string, which fails the comparison.
std::string body_of(const std::string& response) {
    const auto at = response.find("\r\n\r\n");
    if (at == std::string::npos) return {};
    const auto body = response.substr(at + 4);
    return body.substr(0, body.find('\n'));
}

TEST(EndToEnd, HostXrayCarriesTrafficThroughTheServer) {
    // A name that resolves to itself is taken as not found, and the test is skipped rather than
    // failed.
    if (platform::ProgramSearch::standard({}).resolve("v2ray") == "v2ray")
        GTEST_SKIP() << "missing on this machine: the host proxy core (v2ray)";
    ScratchDir root;
    Target target;
    const std::uint16_t server_port = free_port("127.0.0.1");
    const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

    // The server: VMess in, out from 127.0.0.3, the target's name known only here.
    const json server_config = {{"log", {{"loglevel", "warning"}}},
                                {"dns", {{"hosts", {{"target.test", "127.0.0.2"}}}}},
                                {"inbounds",
                                 {{{"listen", "127.0.0.1"},
                                   {"port", server_port},
                                   {"protocol", "vmess"},
                                   {"settings", {{"clients", {{{"id", uuid}, {"alterId", 0}}}}}}}}},
                                {"outbounds",
                                 {{{"protocol", "freedom"},
                                   {"sendThrough", "127.0.0.3"},
                                   {"settings", {{"domainStrategy", "UseIP"}}}}}}};
    write_bytes(root.path() / "server.json", server_config.dump());
    platform::Command server_cmd;
    server_cmd.program = platform::ProgramSearch::standard({}).resolve("v2ray");
    server_cmd.args = {"-config", (root.path() / "server.json").string()};
    auto server = platform::spawn(server_cmd);
    ASSERT_TRUE(server) << server.error();
    // The server must accept connections before the client core sends it the first request.
    ASSERT_TRUE(wait_listening(server_port));

    // The content of a vmess share link: JSON in Base64, with the port and the other numbers
    // written as strings.
    const json vmess = {
        {"v", "2"},   {"ps", "loopback"}, {"add", "127.0.0.1"}, {"port", std::to_string(server_port)},
        {"id", uuid}, {"aid", "0"},       {"net", "tcp"},       {"type", "none"},
        {"tls", ""}};
    const std::string link = "vmess://" + base64(vmess.dump());

    Driver driver(root.path());
    const auto built =
        driver.request("build_xray_config", {{"node", {{"rawLink", link}, {"type", "vmess"}}},
                                             {"opts", {{"routing", {{"domainStrategy", "AsIs"}}}}},
                                             {"socksPort", 10808},
                                             {"httpPort", 10809},
                                             {"listenAddr", "127.0.0.1"},
                                             {"apiPort", 10085},
                                             {"tunnel", false}});
    ASSERT_TRUE(built.contains("ok")) << built.dump();
    // start_xray takes the configuration as text, so the object built by the previous request is
    // dumped back to a string.
    const auto started = driver.request("start_xray", {{"configJson", built["ok"].dump()}});
    ASSERT_EQ(started, json({{"id", 2}, {"ok", nullptr}})) << started.dump();
    ASSERT_TRUE(wait_listening(10808));
    ASSERT_TRUE(wait_listening(10809));
    // Taken while the core runs, because these pids are needed after the stop to see that it
    // really ended.
    const auto cores = children_of(driver.pid());
    ASSERT_EQ(cores.size(), 1U);

    const std::string host = fmt::format("target.test:{}", target.port());
    // SOCKS5 with the name resolved remotely.
    {
        const int fd = connect_to("127.0.0.1", 10808);
        ASSERT_GE(fd, 0);
        // The greeting: version 5, one method offered, method 0 (no authentication). The explicit
        // length is needed because a string built from the literal alone would stop at the zero
        // byte.
        ASSERT_TRUE(send_all(fd, std::string("\x05\x01\x00", 3)));
        ASSERT_EQ(read_exact(fd, 2), std::string("\x05\x00", 2));
        // Version 5, connect, a reserved zero and address type 3, a domain name. Its length byte
        // (11 for "target.test") and the name follow, then the port with the high byte first: 8080
        // would go out as 0x1F 0x90.
        std::string req("\x05\x01\x00\x03", 4);
        req.push_back(static_cast<char>(std::string_view("target.test").size()));
        req += "target.test";
        req.push_back(static_cast<char>(target.port() >> 8));
        req.push_back(static_cast<char>(target.port() & 0xff));
        ASSERT_TRUE(send_all(fd, req));
        // Four header bytes, an IPv4 address and a port make ten. A second byte of 0 means the
        // connection was made.
        const auto reply = read_exact(fd, 10);
        ASSERT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2));
        ASSERT_TRUE(
            send_all(fd, fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host)));
        EXPECT_EQ(body_of(read_all(fd)), "127.0.0.3");
        ::close(fd);
    }
    // The HTTP proxy inbound.
    {
        const int fd = connect_to("127.0.0.1", 10809);
        ASSERT_GE(fd, 0);
        // The full URL in the request line is what tells an HTTP proxy where to connect.
        ASSERT_TRUE(send_all(
            fd, fmt::format("GET http://{0}/ HTTP/1.1\r\nHost: {0}\r\nConnection: close\r\n\r\n", host)));
        EXPECT_EQ(body_of(read_all(fd)), "127.0.0.3");
        ::close(fd);
    }

    // The counters: both directions carried something (the replies alone are over 4000 bytes).
    json traffic;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    // The counters may trail the traffic, so they are polled until the second value reaches 4000.
    // On a timeout the checks below report the last answer.
    do {
        traffic = driver.request("xray_traffic", {{"apiPort", 10085}});
        if (traffic.contains("ok") && traffic["ok"][1].get<std::uint64_t>() >= 4000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    ASSERT_TRUE(traffic.contains("ok")) << traffic.dump();
    EXPECT_GT(traffic["ok"][0].get<std::uint64_t>(), 0U);
    EXPECT_GE(traffic["ok"][1].get<std::uint64_t>(), 4000U);

    EXPECT_TRUE(driver.request("stop_xray", json::object()).contains("ok"));
    for (const int pid : cores) EXPECT_TRUE(wait_gone(pid));
    driver.finish();
    EXPECT_TRUE(driver.events.empty());  // a stopped core is not reported
    EXPECT_TRUE(children_of(driver.pid()).empty());
    (void)server->child->kill();
    // Reads the killed server's events to their end before the scratch folder with its
    // configuration is removed.
    while (server->events->next()) {
    }
}

}  // namespace
}  // namespace qv::test
