// The program's HTTP client: one fresh libcurl transfer per request (no shared connections, cookies or
// caches), run synchronously by the calling thread; callers run it on the blocking pool.
//
// What it guarantees beyond libcurl's defaults:
// - proxy: an explicit one from the options, never bypassed; otherwise the environment's http_proxy,
//   https_proxy, all_proxy and no_proxy, in either letter case (lower case first);
// - only http and https URLs, also for every redirect target; other schemes and scheme-less addresses are
//   refused before anything is sent;
// - header names must be tokens and values must not hold control bytes other than tab; the request is
//   refused before anything is sent otherwise;
// - request headers go out in the caller's order, then the user agent; libcurl adds none of its own
//   (no accept, expect or form content type);
// - redirects (301, 302, 303, 307, 308) are followed by this layer, at most `max_redirects`; an
//   `authorization` header is dropped when the target has another origin, and so are the request's
//   `origin_only` headers, which never go over plain http either; 303 (and 301/302 after a POST)
//   continue as a GET without body;
// - only the final response's headers are kept (not a redirect's, a 1xx's or a proxy's CONNECT answer);
// - `send` returns once the final response's headers are in; the body is read only on request, so a
//   caller can stop before it;
// - one time limit covers the whole request, redirects and body included;
// - a transfer run on a runtime's blocking pool ends at once, with "the program is ending", when that
//   runtime is asked to stop (platform::Runtime::request_stop), and so does one started after that.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.hpp"

namespace qv::network::http {

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// The first header of that name (names compared without regard to ASCII case), or null.
const Header* find_header(const Headers& headers, std::string_view name);

struct ClientOptions {
    std::optional<std::string> user_agent;      // none: no user-agent header
    std::chrono::milliseconds timeout{30'000};  // the whole request: connect, redirects, headers, body
    int max_redirects = 10;
    bool verify_tls = true;                        // certificate chain, expiry and name
    bool https_only = false;                       // refuse http, also as a redirect target
    std::optional<std::string> proxy;              // an explicit proxy URL; none: the environment's
    std::optional<std::filesystem::path> ca_file;  // trust these CAs instead of the system's (tests)
};

struct Request {
    std::string method = "GET";  // upper case
    std::string url;
    Headers headers;                  // sent in this order
    std::optional<std::string> body;  // present (even empty): sent as the request body
    // Names of headers in `headers` that identify the user: sent only over https and only to the origin
    // of `url`. They are left out of a plain-http request and, from the first redirect to another origin
    // (an https -> http one included) on, of every later hop.
    std::vector<std::string> origin_only;
};

// A response whose headers have arrived; its body is read on request. Dropping it closes the connection.
class Response {
  public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    [[nodiscard]] int status() const;
    [[nodiscard]] const Headers& headers() const;
    [[nodiscard]] const std::string& url() const;  // the final URL, after redirects

    // Reads the whole body as bytes.
    Result<std::string> bytes();
    // The same, refusing a body larger than `limit` with `too_large` as soon as that shows: from its stated
    // length, else while it arrives, so that a server cannot make the caller hold all it sends.
    Result<std::string> bytes(std::uint64_t limit, const std::string& too_large);
    // Reads the whole body and decodes it as text (charset of the content type, byte-order mark, UTF-8
    // by default, U+FFFD for bad bytes).
    Result<std::string> text();
    // Hands the body to `sink` piece by piece as it arrives; an error of the sink ends the read with it.
    Result<void> read(const std::function<Result<void>(std::string_view)>& sink);

    struct Transfer;
    explicit Response(std::unique_ptr<Transfer> t);

  private:
    std::unique_ptr<Transfer> t_;
};

class Client {
  public:
    // Fails with a one-line description: a user agent with a control byte, a proxy that makes no proxy
    // URL, an unreadable CA file.
    static Result<Client> build(ClientOptions options);

    // Sends one request and waits for the final response's headers. The failure text is one line that
    // names the URL.
    [[nodiscard]] Result<Response> send(const Request& request) const;

    [[nodiscard]] const ClientOptions& options() const { return options_; }

  private:
    explicit Client(ClientOptions o) : options_(std::move(o)) {}
    ClientOptions options_;
};

// Checks a proxy address as the client reads it ("host:port" counts as http); the normalised URL or
// a description of the fault.
Result<std::string> parse_proxy_url(std::string_view text);

// no_proxy: comma-separated entries; "*" matches every host; a name matches itself and its subdomains
// (a leading dot is ignored); an address matches itself; an address with "/bits" matches its network. An
// entry with ":port" matches only requests to that port (`port`: the request's, or its scheme's default).
bool no_proxy_matches(std::string_view host, std::uint16_t port, std::string_view list);

// The standard reason phrase of a status ("Not Found" for 404), or empty when there is none.
std::string_view reason_phrase(int status);

// True when the value holds no byte 0x00-0x08, 0x0A-0x1F or 0x7F.
bool valid_header_value(std::string_view value);

}  // namespace qv::network::http
