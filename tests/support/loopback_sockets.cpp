#include "support/loopback_sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace qv::test {

namespace {

// Binds a socket of `type` to ip:port; returns the fd (or -1) and the bound port.
int bind_socket(const std::string& ip, std::uint16_t port, int type, std::uint16_t& bound) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    if (ip.find(':') != std::string::npos) {
        family = AF_INET6;
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        if (inet_pton(AF_INET6, ip.c_str(), &sa.sin6_addr) != 1) return -1;
        std::memcpy(&ss, &sa, sizeof sa);
        len = sizeof sa;
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return -1;
        std::memcpy(&ss, &sa, sizeof sa);
        len = sizeof sa;
    }
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (family == AF_INET6) {
        const int one = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_storage got{};
    socklen_t got_len = sizeof got;
    getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len);
    bound = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
    return fd;
}

// Waits for the socket or the stop pipe; false when told to stop.
bool wait_readable(int fd, int stop_fd, int timeout_ms = -1) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int n = poll(p, 2, timeout_ms);
    return n > 0 && (p[1].revents == 0);
}

void signal_stop(int (&pipe_fds)[2]) {
    if (pipe_fds[1] >= 0) {
        const char c = 1;
        (void)!write(pipe_fds[1], &c, 1);
    }
}

}  // namespace

UdpResponder::UdpResponder(const std::string& ip, Script script, std::uint16_t port) : script_(script) {
    fd_ = bind_socket(ip, port, SOCK_DGRAM, port_);
    if (fd_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("UdpResponder: cannot bind " + ip);
    thread_ = std::thread([this] { serve(); });
}

UdpResponder::~UdpResponder() {
    signal_stop(stop_);
    if (thread_.joinable()) thread_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
}

std::vector<std::string> UdpResponder::datagrams() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void UdpResponder::serve() {
    std::vector<char> buf(65536);
    for (;;) {
        if (!wait_readable(fd_, stop_[0])) return;
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) continue;
        {
            std::lock_guard lock(mutex_);
            received_.emplace_back(buf.data(), static_cast<std::size_t>(n));
        }
        if (!script_.reply_size) continue;
        // The pause before the answer; a stop request cuts it short.
        pollfd p{stop_[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(script_.delay.count())) > 0) return;
        const std::string reply(*script_.reply_size, 'R');
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_len);
    }
}

TcpListener::TcpListener(const std::string& ip, std::uint16_t port) {
    fd_ = bind_socket(ip, port, SOCK_STREAM, port_);
    if (fd_ < 0) return;
    if (listen(fd_, 64) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

TcpListener::~TcpListener() {
    signal_stop(stop_);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (stop_[0] >= 0) close(stop_[0]);
    if (stop_[1] >= 0) close(stop_[1]);
}

void TcpListener::serve() {
    for (;;) {
        if (!wait_readable(fd_, stop_[0])) return;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            ++accepted_;
            close(c);
        }
    }
}

SilentListener::SilentListener() {
    fd_ = bind_socket("127.0.0.1", 0, SOCK_STREAM, port_);
    if (fd_ < 0 || listen(fd_, 64) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
        throw std::runtime_error("SilentListener: cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
}

SilentListener::~SilentListener() {
    signal_stop(stop_);
    if (thread_.joinable()) thread_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
}

void SilentListener::serve() {
    std::vector<int> clients;
    char buf[4096];
    for (;;) {
        std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        for (const int c : clients) fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents != 0) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                clients.push_back(c);
                ++accepted_;
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            if (read(fds[i].fd, buf, sizeof buf) <= 0) {
                ++closed_;
                close(fds[i].fd);
                std::erase(clients, fds[i].fd);
            }
        }
    }
    for (const int c : clients) close(c);
}

FullBacklogListener::FullBacklogListener() {
    fd_ = bind_socket("127.0.0.1", 0, SOCK_STREAM, port_);
    if (fd_ < 0 || listen(fd_, 0) != 0) throw std::runtime_error("FullBacklogListener: cannot listen");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    // Connect until one connection stays pending: from then on the kernel drops new handshakes.
    for (int i = 0; i < 16; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        clients_.push_back(c);
        if (connect(c, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) continue;
        pollfd p{c, POLLOUT, 0};
        if (poll(&p, 1, 300) == 0) return;  // pending: the queue is full
    }
    throw std::runtime_error("FullBacklogListener: the accept queue never filled");
}

FullBacklogListener::~FullBacklogListener() {
    for (const int c : clients_) close(c);
    close(fd_);
}

RefusingPort::RefusingPort() {
    fd_ = bind_socket("127.0.0.1", 0, SOCK_STREAM, port_);
    if (fd_ < 0) throw std::runtime_error("RefusingPort: cannot bind");
}

RefusingPort::~RefusingPort() {
    close(fd_);
}

}  // namespace qv::test
