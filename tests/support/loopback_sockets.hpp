// Small loopback peers for socket-level tests: a UDP responder that records datagrams and answers after a
// pause (or stays silent), a TCP listener that counts connections, a listener whose backlog is full (so a
// connect to it gets no answer), and a reserved port on which nothing listens (so a connect is refused).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// Polls `condition` until it holds or a generous bound passes; its last value. For counts that a peer's
// own thread updates a moment after the client side already saw its connect complete.
template <class F>
bool eventually(F condition, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class UdpResponder {
  public:
    struct Script {
        std::chrono::milliseconds delay{0};
        std::optional<std::size_t> reply_size;  // nullopt: never answers
    };
    // `ip` is "127.0.0.1" or "::1"; port 0 picks a free one.
    UdpResponder(const std::string& ip, Script script, std::uint16_t port = 0);
    ~UdpResponder();
    UdpResponder(const UdpResponder&) = delete;
    UdpResponder& operator=(const UdpResponder&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::vector<std::string> datagrams() const;

  private:
    void serve();
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    Script script_;
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

class TcpListener {
  public:
    // Port 0 picks a free one. `ok()` is false when the port could not be bound.
    explicit TcpListener(const std::string& ip, std::uint16_t port = 0);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    [[nodiscard]] bool ok() const { return fd_ >= 0; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] int accepted() const { return accepted_.load(); }

  private:
    void serve();
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Accepts connections, reads whatever comes and never answers; counts the connections the peers closed.
class SilentListener {
  public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] int accepted() const { return accepted_.load(); }
    [[nodiscard]] int closed_by_peer() const { return closed_.load(); }

  private:
    void serve();
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

// A listener that never accepts, with its accept queue filled, so further connection attempts get no answer.
class FullBacklogListener {
  public:
    FullBacklogListener();
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> clients_;
};

// A TCP port on 127.0.0.1 that is bound but not listening: connections to it are refused, and no one else
// can take it while this lives.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace qv::test
