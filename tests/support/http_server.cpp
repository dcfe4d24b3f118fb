#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace qv::test {
namespace {

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A plain or TLS stream over an accepted socket.
struct Stream {
    int fd = -1;
    SSL* ssl = nullptr;
    ~Stream() {
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
    }
    ssize_t read(char* buf, std::size_t n) {
        if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
        return ::recv(fd, buf, n, 0);
    }
    bool write(std::string_view data) {
        if (ssl == nullptr) return send_all(fd, data);
        while (!data.empty()) {
            const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

// Reads a request head (up to the blank line); `rest` keeps bytes after it.
bool read_head(Stream& s, std::string& head, std::string& rest) {
    std::string buf;
    char chunk[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
        if (buf.size() > 1 << 20) return false;
        const ssize_t n = s.read(chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t end = buf.find("\r\n\r\n") + 4;
    head = buf.substr(0, end);
    rest = buf.substr(end);
    return true;
}

void parse_head(const std::string& head, RecordedRequest& r) {
    const std::size_t eol = head.find("\r\n");
    const std::string line = head.substr(0, eol);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = eol + 2;
    while (pos < head.size()) {
        const std::size_t next = head.find("\r\n", pos);
        if (next == pos || next == std::string::npos) break;
        const std::string h = head.substr(pos, next - pos);
        const std::size_t colon = h.find(':');
        std::string value = colon == std::string::npos ? std::string() : h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(h.substr(0, colon), value);
        pos = next + 2;
    }
}

std::string serialise(const ScriptedResponse& resp) {
    if (!resp.raw.empty()) return resp.raw;
    std::string reason = resp.reason;
    if (reason.empty()) reason = resp.status == 200 ? "OK" : "Status";
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, reason);
    bool has_length = false;
    for (const auto& [name, value] : resp.headers) {
        out += name + ": " + value + "\r\n";
        has_length = has_length || iequal(name, "content-length") || iequal(name, "transfer-encoding");
    }
    if (!has_length) out += fmt::format("Content-Length: {}\r\n", resp.body.size());
    out += "\r\n";
    out += resp.body;
    return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequal(n, name)) return v;
    }
    return std::nullopt;
}

std::string RecordedRequest::path() const {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string::npos) return target;
    const std::size_t slash = target.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : target.substr(slash);
}

ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
    ScriptedResponse r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
}

ScriptedResponse ScriptedResponse::text(std::string body,
                                        std::vector<std::pair<std::string, std::string>> headers) {
    ScriptedResponse r;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// Shared machinery: a listening socket, an accept thread, one thread per connection, orderly stop.
struct Listener {
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable cv;
    std::set<int> live;
    std::vector<std::thread> threads;
    std::thread acceptor;
    std::size_t accepted = 0;

    void start(std::function<void(int)> serve) {
        listen_fd = listen_loopback(port);
        acceptor = std::thread([this, serve = std::move(serve)] {
            for (;;) {
                const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    if (stopping) return;
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;
                }
                std::lock_guard lock(mutex);
                if (stopping) {
                    ::close(fd);
                    return;
                }
                ++accepted;
                live.insert(fd);
                threads.emplace_back([this, fd, serve] {
                    serve(fd);
                    std::lock_guard l(mutex);
                    live.erase(fd);
                    ::close(fd);
                });
            }
        });
    }

    // Waits up to `d`; false when the listener is stopping.
    bool wait(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        return !cv.wait_for(lock, d, [this] { return stopping.load(); });
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            for (const int fd : live) ::shutdown(fd, SHUT_RDWR);
        }
        cv.notify_all();
        ::shutdown(listen_fd, SHUT_RDWR);
        if (acceptor.joinable()) acceptor.join();
        std::vector<std::thread> all;
        {
            std::lock_guard lock(mutex);
            all.swap(threads);
        }
        for (auto& t : all) t.join();
        ::close(listen_fd);
    }
};

struct HttpServer::Impl {
    Listener listener;
    SSL_CTX* ctx = nullptr;
    mutable std::mutex mutex;
    Handler handler;
    std::map<std::string, ScriptedResponse> routes;
    std::vector<RecordedRequest> recorded;
    std::atomic<std::uint64_t> filler_sent{0};

    void serve(int fd) {
        Stream s;
        s.fd = fd;
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (ctx != nullptr) {
            s.ssl = SSL_new(ctx);
            SSL_set_fd(s.ssl, fd);
            if (SSL_accept(s.ssl) <= 0) return;  // the client refused the certificate, or spoke no TLS
        }
        std::string head;
        std::string rest;
        if (!read_head(s, head, rest)) return;
        RecordedRequest r;
        r.raw = head;
        parse_head(head, r);
        std::size_t length = 0;
        if (auto cl = r.header("content-length")) length = std::stoul(*cl);
        char chunk[4096];
        while (rest.size() < length) {
            const ssize_t n = s.read(chunk, sizeof chunk);
            if (n <= 0) break;
            rest.append(chunk, static_cast<std::size_t>(n));
        }
        r.body = rest;
        r.raw += rest;

        ScriptedResponse resp;
        {
            std::lock_guard lock(mutex);
            recorded.push_back(r);
            if (handler) {
                resp = handler(r);
            } else if (auto it = routes.find(r.path()); it != routes.end()) {
                resp = it->second;
            } else {
                resp.status = 404;
                resp.reason = "Not Found";
            }
        }
        if (resp.delay.count() > 0 && !listener.wait(resp.delay)) return;
        s.write(serialise(resp));
        const std::string filler(64 * 1024, 'x');
        for (std::uint64_t left = resp.filler; left > 0 && !listener.stopping;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, filler.size()));
            if (!s.write(std::string_view(filler).substr(0, n))) break;
            filler_sent += n;
            left -= n;
        }
        if (resp.hold.count() > 0) listener.wait(resp.hold);
    }
};

HttpServer::HttpServer(const TlsIdentity* tls) : impl_(std::make_unique<Impl>()) {
    // TLS writes go through write(2): a client that hung up must give EPIPE, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    if (tls != nullptr) {
        impl_->ctx = SSL_CTX_new(TLS_server_method());
        BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(impl_->ctx, cert) != 1 ||
            SSL_CTX_use_PrivateKey(impl_->ctx, key) != 1) {
            throw std::runtime_error("test TLS identity");
        }
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cb);
        BIO_free(kb);
    }
    impl_->listener.start([impl = impl_.get()](int fd) { impl->serve(fd); });
}

HttpServer::~HttpServer() {
    impl_->listener.stop();
    if (impl_->ctx != nullptr) SSL_CTX_free(impl_->ctx);
}

std::uint16_t HttpServer::port() const {
    return impl_->listener.port;
}

std::string HttpServer::url(std::string_view path, std::string_view host) const {
    return fmt::format("{}://{}:{}{}", impl_->ctx != nullptr ? "https" : "http", host, port(), path);
}

void HttpServer::set_handler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

void HttpServer::route(std::string path, ScriptedResponse response) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = std::move(response);
}

std::uint64_t HttpServer::filler_sent() const {
    return impl_->filler_sent;
}

std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::size_t HttpServer::connections() const {
    std::lock_guard lock(impl_->listener.mutex);
    return impl_->listener.accepted;
}

// ---- proxy ---------------------------------------------------------------------------------------------

struct HttpProxy::Impl {
    Listener listener;
    mutable std::mutex mutex;
    std::optional<std::uint16_t> upstream;
    std::vector<std::string> lines;

    // Copies bytes both ways until both sides have finished.
    static void relay(int a, int b) {
        bool a_open = true;
        bool b_open = true;
        char buf[16384];
        while (a_open || b_open) {
            pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                             {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
            if (::poll(fds, 2, 10'000) <= 0) return;
            for (int i = 0; i < 2; ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const int from = i == 0 ? a : b;
                const int to = i == 0 ? b : a;
                const ssize_t n = ::recv(from, buf, sizeof buf, 0);
                if (n <= 0) {
                    (i == 0 ? a_open : b_open) = false;
                    ::shutdown(to, SHUT_WR);
                } else if (!send_all(to, std::string_view(buf, static_cast<std::size_t>(n)))) {
                    return;
                }
            }
        }
    }

    void serve(int fd) {
        Stream s;
        s.fd = fd;
        std::string head;
        std::string rest;
        if (!read_head(s, head, rest)) return;
        RecordedRequest r;
        parse_head(head, r);
        std::optional<std::uint16_t> up;
        {
            std::lock_guard lock(mutex);
            lines.push_back(head.substr(0, head.find("\r\n")));
            up = upstream;
        }
        // The port the request names, when no upstream is set.
        std::string authority = r.target;
        if (r.method != "CONNECT") {
            const std::size_t scheme = authority.find("://");
            authority = scheme == std::string::npos ? std::string() : authority.substr(scheme + 3);
            authority = authority.substr(0, authority.find('/'));
        }
        std::uint16_t port = r.method == "CONNECT" ? 443 : 80;
        if (const std::size_t colon = authority.rfind(':');
            colon != std::string::npos && authority.back() != ']') {
            port = static_cast<std::uint16_t>(std::stoul(authority.substr(colon + 1)));
        }
        const int out = connect_loopback(up.value_or(port));
        if (out < 0) {
            send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        if (r.method == "CONNECT") {
            send_all(fd, "HTTP/1.1 200 Connection established\r\nx-proxy-answer: tunnel\r\n\r\n");
            if (!rest.empty()) send_all(out, rest);
        } else {
            send_all(out, head + rest);
        }
        relay(fd, out);
        ::close(out);
    }
};

HttpProxy::HttpProxy() : impl_(std::make_unique<Impl>()) {
    std::signal(SIGPIPE, SIG_IGN);
    impl_->listener.start([impl = impl_.get()](int fd) { impl->serve(fd); });
}

HttpProxy::~HttpProxy() {
    impl_->listener.stop();
}

std::uint16_t HttpProxy::port() const {
    return impl_->listener.port;
}

std::string HttpProxy::url() const {
    return fmt::format("http://127.0.0.1:{}", port());
}

void HttpProxy::set_upstream(std::uint16_t port) {
    std::lock_guard lock(impl_->mutex);
    impl_->upstream = port;
}

std::vector<std::string> HttpProxy::request_lines() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lines;
}

}  // namespace qv::test
