// Loopback HTTP/1.1 test servers: a scripted origin server (plain or TLS) that records every request's raw
// bytes, and a forwarding proxy (absolute-form and CONNECT). Both listen on 127.0.0.1 with a port chosen
// by the system, serve one request per connection, and stop when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/tls_certs.hpp"

namespace qv::test {

struct RecordedRequest {
    std::string raw;                                           // every byte received: head and body
    std::string method;                                        // "GET"
    std::string target;                                        // as sent: "/path?q" or an absolute URL
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;

    // The first header of that name (case-insensitive).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // The target's path and query ("/x?y"), also for an absolute-form target.
    [[nodiscard]] std::string path() const;
};

struct ScriptedResponse {
    int status = 200;
    std::string reason;  // empty: "OK" for 200, else "Status"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // a content-length is added unless a header sets one or transfer-encoding
    std::chrono::milliseconds delay{0};  // wait before answering (the wait ends early when the server stops)
    std::string raw;                     // when not empty: written as it is instead of the above
    std::chrono::milliseconds hold{0};   // keep the connection open this long after writing (a stalled body)
    std::uint64_t filler = 0;  // then this many more bytes ('x'), written for as long as the client reads

    static ScriptedResponse redirect(int status, std::string location);
    static ScriptedResponse text(std::string body,
                                 std::vector<std::pair<std::string, std::string>> headers = {});
};

using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

class HttpServer {
  public:
    // `tls`: serve HTTPS with this identity. Requests go to the handler, else to the routes, else 404.
    explicit HttpServer(const TlsIdentity* tls = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "http(s)://<host>:<port><path>"
    [[nodiscard]] std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

    void set_handler(Handler handler);
    // The answer for requests whose path (with query) is `path`.
    void route(std::string path, ScriptedResponse response);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // TCP connections accepted so far (also those that never sent a request).
    [[nodiscard]] std::size_t connections() const;
    // Filler bytes (ScriptedResponse::filler) written so far, over all connections.
    [[nodiscard]] std::uint64_t filler_sent() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

class HttpProxy {
  public:
    HttpProxy();
    ~HttpProxy();
    HttpProxy(const HttpProxy&) = delete;
    HttpProxy& operator=(const HttpProxy&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::string url() const;  // "http://127.0.0.1:<port>"

    // Sends every request and tunnel to 127.0.0.1:<port>, whatever host it names. Unset: to 127.0.0.1 and
    // the port the request names.
    void set_upstream(std::uint16_t port);

    // The request line of every request seen ("GET http://a/ HTTP/1.1", "CONNECT a:443 HTTP/1.1").
    [[nodiscard]] std::vector<std::string> request_lines() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test
