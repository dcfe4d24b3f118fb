/*
 * An HTTP/1.1 client on top of libcurl. Client::build checks the options; Client::send then
 * follows redirects itself, one hop at a time, and for each hop start sets up a Transfer and
 * drives it until the final response headers are in. The Response that comes back owns that
 * Transfer, and reading the body keeps driving the same transfer through step. One deadline, fixed
 * when send begins, covers all hops and the body. The proxy is chosen anew for each hop, and
 * failures come back as texts in a Result.
 */
#include "network/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "network/encoding.hpp"
#include "platform/runtime.hpp"
#include "text/result.hpp"
#include "text/text.hpp"
#include "text/url.hpp"

namespace qv::network::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return text::ascii_lower(x) == text::ascii_lower(y);
           });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // CR and LF are removed only at the end, where a header line from libcurl carries its line
    // ending.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The set of characters HTTP allows in a header name. Refusing the colon and the semicolon also
// matters to start, which builds "name: value" and "name;" lines that libcurl splits at those
// characters.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // Compared as unsigned, so bytes from 0x80 up are refused too instead of looking negative.
        if (b <= 0x20 || b >= 0x7F) return false;
        return !std::string_view("\"(),/:;<=>?@[\\]{}").contains(c);
    });
}

// libcurl's global setup has to come before its other calls. Client::build and parse_proxy_url
// both start with this, so either may be the first one used, from any thread.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- proxy choice ------------------------------------------------------------------------------------

std::optional<std::string> env_value(std::string_view name) {
    // The lower-case name wins: https_proxy is tried before HTTPS_PROXY. A variable that is set
    // but empty counts as absent, and the search goes on.
    for (const std::string& n : {text::ascii_lower(name), std::string(name)}) {
        if (const char* v = std::getenv(n.c_str()); v != nullptr && *v != '\0') return std::string(v);
    }
    return std::nullopt;
}

// True when host is a literal address inside the block. Host names are not resolved, so a name
// never matches, and neither does an address of the other family.
bool ip_in_cidr(std::string_view host, std::string_view entry) {
    const std::size_t slash = entry.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string net(entry.substr(0, slash));
    const std::string bits_text(entry.substr(slash + 1));
    char* end = nullptr;
    const long bits = std::strtol(bits_text.c_str(), &end, 10);
    if (bits_text.empty() || *end != '\0') return false;
    std::array<unsigned char, 16> a{};
    std::array<unsigned char, 16> b{};
    const std::string h(host);
    long len = 0;
    if (inet_pton(AF_INET, h.c_str(), a.data()) == 1 && inet_pton(AF_INET, net.c_str(), b.data()) == 1) {
        len = 4;
    } else if (inet_pton(AF_INET6, h.c_str(), a.data()) == 1 &&
               inet_pton(AF_INET6, net.c_str(), b.data()) == 1) {
        len = 16;
    } else {
        return false;
    }
    // Limits the length to 32 or 128 bits, which keeps the byte index below inside the arrays. A
    // length of 0 compares nothing and matches the whole family.
    if (bits < 0 || bits > len * 8) return false;
    for (long i = 0; i < bits; ++i) {
        const auto byte = static_cast<std::size_t>(i / 8);
        // Bits are compared from the most significant one down. For i = 9 this is byte 1 with mask
        // 0x40.
        const int mask = 0x80 >> (i % 8);
        if ((a[byte] & mask) != (b[byte] & mask)) return false;
    }
    return true;
}

// The proxy for one hop: the explicit one, else the environment's for the scheme unless no_proxy names
// the host. Empty: go direct.
Result<std::string> proxy_for(const url::Url& target, const std::optional<std::string>& explicit_proxy) {
    // An explicit proxy is used for every host; the no_proxy list applies only to proxies from the
    // environment.
    if (explicit_proxy) return *explicit_proxy;
    // The variable for the target's scheme comes before ALL_PROXY, and the scheme is that of the
    // current hop, so a redirect from http to https can change the proxy.
    std::optional<std::string> value = env_value(target.scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY");
    if (!value) value = env_value("ALL_PROXY");
    if (!value) return std::string();
    if (const auto no_proxy = env_value("NO_PROXY");
        no_proxy && no_proxy_matches(target.host, target.port_or_default(), *no_proxy)) {
        return std::string();
    }
    auto parsed = parse_proxy_url(*value);
    // A proxy setting that cannot be read fails the request; it does not turn into a direct
    // connection.
    if (!parsed) return std::unexpected("invalid proxy in the environment: " + parsed.error());
    return *parsed;
}

// ---- one transfer ------------------------------------------------------------------------------------

constexpr int kMaxStatus = 999;

}  // namespace

// Goes through the comma-separated list and stops at the first entry that covers the host. An
// entry is "*", an address block, or a name or address with an optional port; a name also covers
// its subdomains. An entry that cannot be used is skipped and the rest still count.
bool no_proxy_matches(std::string_view host, std::uint16_t port, std::string_view list) {
    // An IPv6 host in a URL stands in brackets; the entries are compared without them.
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const std::string h = text::ascii_lower(host);
    std::size_t start = 0;
    while (start <= list.size()) {
        // With no comma left this is the list's size, so start becomes size + 1 and ends the loop
        // after the last entry.
        const std::size_t comma = std::min(list.find(',', start), list.size());
        std::string entry = text::ascii_lower(trim_ows(list.substr(start, comma - start)));
        start = comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.contains('/')) {
            if (ip_in_cidr(h, entry)) return true;
            continue;
        }
        // A trailing ":port" (after "]" for a bracketed address; a bare IPv6 address has more than one
        // colon) restricts the entry to that port.
        const std::size_t colon = entry.rfind(':');
        const bool bracketed = entry.front() == '[';
        if (colon != std::string::npos &&
            (bracketed ? colon > 0 && entry[colon - 1] == ']' : entry.find(':') == colon)) {
            const std::string_view digits = std::string_view(entry).substr(colon + 1);
            unsigned value = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // Text after the colon that is not entirely a number makes the entry useless, just as
            // a different port does.
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value != port)
                continue;
            entry.erase(colon);
        }
        if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        // The leading dot makes no difference: ".example.com" covers example.com itself as well as
        // its subdomains.
        if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (h == entry) return true;
        // The character before the suffix has to be a dot. With the entry "example.com",
        // "api.example.com" matches at index 3, while "badexample.com" has a "d" at index 2 and
        // does not.
        if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

// The state of one libcurl transfer, from its setup to the end of the body. It lives on the heap
// and cannot be copied, because libcurl holds raw pointers to the object and to its error buffer;
// moving the unique_ptr leaves those addresses unchanged.
struct Response::Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    // Filled by libcurl, and also by step for the endings it decides itself, so failure_text can
    // read both from one place.
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    std::string url;
    std::chrono::steady_clock::time_point deadline;

    // Stays 0 until a status line has been read.
    int status = 0;
    Headers headers;
    // Set at the blank line that ends the final response's headers. From then on status and
    // headers no longer change.
    bool headers_done = false;
    // Set by step when the transfer has ended, well or badly; result tells which. Bytes may still
    // be waiting in pending at that point.
    bool done = false;
    CURLcode result = CURLE_OK;
    std::string pending;  // body bytes received and not yet handed on

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // The order matters: the easy handle leaves the multi handle before either is freed, and the
    // header list goes last because libcurl uses it without copying it. The null tests cover a
    // start that failed halfway through creating the handles.
    ~Transfer() {
        if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        curl_slist_free_all(header_list);
    }

    // libcurl calls this once for each complete header line, the status line and the closing blank
    // line included. Any return value other than the length makes libcurl abort the transfer.
    static size_t on_header(char* data, size_t size, size_t n, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const std::size_t len = size * n;
        if (t->headers_done) return len;  // trailers
        std::string_view line(data, len);
        if (line.starts_with("HTTP/")) {
            // A new response begins (a 1xx before the final one): forget what came before.
            t->headers.clear();
            t->status = 0;
            const std::size_t sp = line.find(' ');
            // Three characters must follow the space: in "HTTP/1.1 200" the space is at index 8,
            // so at least 12 characters are needed.
            if (sp != std::string_view::npos && line.size() >= sp + 4) {
                int code = 0;
                for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                    // A status that is not three digits aborts the transfer, and start then
                    // reports a failure.
                    if (line[i] < '0' || line[i] > '9') return 0;
                    code = code * 10 + (line[i] - '0');
                }
                t->status = code;
            }
            return len;
        }
        const std::string_view content = trim_ows(line);
        // The raw line is tested as well, since a line of spaces alone also trims to nothing but
        // does not end the headers.
        if (content.empty() && (line == "\r\n" || line == "\n")) {
            // A 1xx response also ends with a blank line, but the final one is still to come.
            // After a 103 the flag stays false, and the next status line starts over.
            if (t->status >= 200 && t->status <= kMaxStatus) t->headers_done = true;
            return len;
        }
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (!t->headers.empty()) {  // obsolete line folding
                t->headers.back().value += ' ';
                t->headers.back().value += content;
            }
            return len;
        }
        const std::size_t colon = line.find(':');
        // A line without a colon is dropped, and the transfer goes on.
        if (colon == std::string_view::npos) return len;
        t->headers.push_back(
            {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
        return len;
    }

    // Takes whatever libcurl delivers. Body bytes can arrive in the same step as the last header,
    // before anyone reads, so they are kept here until Response::read hands them on.
    static size_t on_body(char* data, size_t size, size_t n, void* self) {
        auto* t = static_cast<Transfer*>(self);
        t->pending.append(data, size * n);
        return size * n;
    }

    std::string failure_text() const {
        // libcurl leaves the buffer empty for some errors; the general text for the result code is
        // used then.
        const std::string detail =
            errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(result);
        return detail;
    }

    // Runs the transfer a little further. False once the transfer has ended.
    bool step() {
        // The program is ending: the transfer ends now, not at its time limit, so that the end is not held.
        if (platform::stop_requested()) {
            done = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            std::snprintf(errbuf.data(), errbuf.size(), "the program is ending");
            return false;
        }
        int running = 0;
        // Does only what is possible without waiting and calls on_header and on_body from inside.
        // The waiting is done by the poll at the end.
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            done = true;
            result = CURLE_FAILED_INIT;
            std::snprintf(errbuf.data(), errbuf.size(), "%s", curl_multi_strerror(mc));
            return false;
        }
        int queued = 0;
        // The end of a transfer is reported only through this queue. The multi handle holds a
        // single easy handle, so a finished message can only be about this transfer.
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                done = true;
                result = msg->data.result;
            }
        }
        // Tested before the deadline, so a transfer that completed in this very step counts as
        // finished even if the time has just run out.
        if (done) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            done = true;
            result = CURLE_OPERATION_TIMEDOUT;
            std::snprintf(errbuf.data(), errbuf.size(), "operation timed out");
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // Waits for network activity, but for 200 ms at most, so that a stop request is noticed
        // soon. With 5000 ms left it waits up to 200, with 30 ms left up to 30.
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(left, 200)), nullptr);
        return true;
    }
};

// The special members are defined here, below Transfer, because destroying the unique_ptr needs
// the complete type. A Response that has been moved from holds no Transfer, and its other methods
// must not be called.
Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

// Final from the start: send returns a Response only after the headers are complete.
int Response::status() const {
    return t_->status;
}
const Headers& Response::headers() const {
    return t_->headers;
}
// The address of the last hop, which differs from the requested one after a redirect.
const std::string& Response::url() const {
    return t_->url;
}

// Passes the body on in pieces as they arrive, driving the transfer in between. An error from the
// sink stops the reading and is returned unchanged. The pieces are gone once passed on, so a later
// call does not see them again.
Result<void> Response::read(const std::function<Result<void>(std::string_view)>& sink) {
    Transfer& t = *t_;
    for (;;) {
        if (!t.pending.empty()) {
            std::string piece;
            // Empties pending before the sink runs, so the next step starts to collect from
            // nothing.
            piece.swap(t.pending);
            if (auto r = sink(piece); !r) return r;
        }
        // Tested only after pending has been handed on; otherwise the bytes that came with the
        // last step would be lost.
        if (t.done) break;
        t.step();
    }
    // Pieces received before the failure have already reached the sink by now, so a caller has to
    // be ready to discard them.
    if (t.result != CURLE_OK)
        return std::unexpected(fmt::format("error reading the body of {}: {}", t.url, t.failure_text()));
    return {};
}

// Collects the whole body in memory without a limit. On failure the part already received is
// dropped.
Result<std::string> Response::bytes() {
    std::string out;
    auto r = read([&](std::string_view piece) -> Result<void> {
        out.append(piece);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

// Refuses a body longer than limit with the caller's own message; a body of exactly limit bytes is
// accepted.
Result<std::string> Response::bytes(std::uint64_t limit, const std::string& too_large) {
    // A stated length over the limit is refused before any of the body is collected. A number too
    // large for 64 bits exceeds every limit, so it counts as too large as well. A value that is
    // not a number is ignored, and the count below decides.
    if (const Header* h = find_header(t_->headers, "content-length")) {
        std::uint64_t stated = 0;
        const auto [end, ec] = std::from_chars(h->value.data(), h->value.data() + h->value.size(), stated);
        if ((ec == std::errc() && end == h->value.data() + h->value.size() && stated > limit) ||
            ec == std::errc::result_out_of_range)
            return std::unexpected(too_large);
    }
    std::string out;
    auto r = read([&](std::string_view piece) -> Result<void> {
        // out never grows beyond limit, so the subtraction cannot wrap. With a limit of 10 and 8
        // bytes collected, a piece of 3 is refused because only 2 fit.
        if (piece.size() > limit - out.size()) return std::unexpected(too_large);
        out.append(piece);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

// The charset comes from the first Content-Type header, and the body is decoded only once it is
// complete, since a character may be split between two pieces.
Result<std::string> Response::text() {
    auto body = bytes();
    if (!body) return body;
    std::optional<std::string> charset;
    if (const Header* ct = find_header(t_->headers, "content-type"))
        charset = charset_of_content_type(ct->value);
    return decode_body(*body, charset);
}

// ---- client ------------------------------------------------------------------------------------------

const Header* find_header(const Headers& headers, std::string_view name) {
    // The first match wins when a name is repeated. The pointer refers into the list and is valid
    // only while the list is unchanged.
    for (const Header& h : headers) {
        if (iequals(h.name, name)) return &h;
    }
    return nullptr;
}

// Refuses control characters except the tab. CR and LF are among them, so a value cannot end its
// line and begin another header. Bytes from 0x80 up pass.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != 0x09) || b == 0x7F;
    });
}

// Returns the URL in the form libcurl writes it. Every path after the handle is created runs to
// the end of the function, where it is released.
Result<std::string> parse_proxy_url(std::string_view text) {
    global_init();
    std::string s(text);
    if (!s.contains("://")) s = "http://" + s;
    CURLU* u = curl_url();
    if (u == nullptr) return std::unexpected("out of memory");
    // The flag lets through schemes libcurl does not know as URL schemes, such as socks5; the list
    // below then decides which of them are accepted.
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
    Result<std::string> out = std::unexpected(std::string());
    if (rc != CURLUE_OK) {
        out = std::unexpected(fmt::format("invalid proxy URL {}: {}", text, curl_url_strerror(rc)));
    } else {
        char* scheme = nullptr;
        char* full = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_URL, &full, 0);
        const std::string sch = scheme != nullptr ? text::ascii_lower(scheme) : std::string();
        static constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                                     "socks4a", "socks5", "socks5h"};
        if (std::find(kSchemes.begin(), kSchemes.end(), sch) == kSchemes.end()) {
            out = std::unexpected(fmt::format("invalid proxy URL {}: unsupported proxy scheme", text));
        } else {
            out = std::string(full != nullptr ? full : "");
        }
        // Strings from curl_url_get belong to the caller. curl_free accepts null, so a failed
        // lookup needs no case of its own.
        curl_free(scheme);
        curl_free(full);
    }
    curl_url_cleanup(u);
    return out;
}

// Finds bad options once, here, so that they do not surface at the first request.
Result<Client> Client::build(ClientOptions options) {
    global_init();
    if (options.user_agent && !valid_header_value(*options.user_agent)) {
        return std::unexpected(std::string("invalid user agent: control character in the value"));
    }
    if (options.proxy) {
        auto p = parse_proxy_url(*options.proxy);
        if (!p) return std::unexpected(p.error());
        // Keeps the parsed form, because proxy_for passes an explicit proxy to libcurl without
        // parsing it again.
        options.proxy = *p;
    }
    if (options.ca_file) {
        // Only tests that the file can be opened; its content is first read by libcurl.
        std::ifstream f(*options.ca_file);
        if (!f) return std::unexpected(fmt::format("cannot read the CA file {}", options.ca_file->string()));
    }
    return Client(std::move(options));
}

namespace {

std::string origin_of(const url::Url& u) {
    return fmt::format("{}://{}:{}", u.scheme, u.host, u.port_or_default());
}

// What the next request will send. send rewrites it between redirects; start only reads it.
struct Hop {
    std::string method;
    url::Url target;
    Headers headers;
    std::optional<std::string> body;
};

// Sends one hop and returns as soon as its final headers are in, usually with the body still to
// come. The unique_ptr frees the handles on every early return.
Result<std::unique_ptr<Response::Transfer>> start(const ClientOptions& o, const Hop& hop,
                                                  std::chrono::steady_clock::time_point deadline) {
    const std::string href = hop.target.href();
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("request to {} failed: {}", href, why));
    };

    // Names are checked only here, while send has already checked the values. This comes before
    // any handle is created.
    for (const Header& h : hop.headers) {
        if (!is_token(h.name)) return fail(fmt::format("invalid header name {}", h.name));
        if (!valid_header_value(h.value)) return fail(fmt::format("invalid value for header {}", h.name));
    }
    auto proxy = proxy_for(hop.target, o.proxy);
    if (!proxy) return fail(proxy.error());

    auto t = std::make_unique<Response::Transfer>();
    t->url = href;
    t->deadline = deadline;
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (t->multi == nullptr || t->easy == nullptr) return fail("cannot create a transfer");
    CURL* e = t->easy;

    bool has_accept = false;
    bool has_content_type = false;
    for (const Header& h : hop.headers) {
        has_accept = has_accept || iequals(h.name, "accept");
        has_content_type = has_content_type || iequals(h.name, "content-type");
        // "name;" is libcurl's way to send a header with an empty value.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        // libcurl copies the line, so the local string may go. The list itself must live as long
        // as the easy handle, which is why the Transfer owns it.
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    if (o.user_agent) {
        const std::string line = o.user_agent->empty() ? "user-agent;" : "user-agent: " + *o.user_agent;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // Headers libcurl would add on its own.
    if (!has_accept) t->header_list = curl_slist_append(t->header_list, "Accept:");
    // A name with nothing after the colon removes the header. libcurl would otherwise label a body
    // as a URL-encoded form.
    if (!has_content_type && hop.body) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    // Stops libcurl from sending "Expect: 100-continue" and waiting for the answer before a larger
    // body.
    t->header_list = curl_slist_append(t->header_list, "Expect:");

    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    curl_easy_setopt(e, CURLOPT_URL, href.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are left to send, which has to filter headers and change the method between hops.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals for its timeouts, which does not go well with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    // At least 1, because libcurl reads 0 as no time limit. step checks the same deadline on its
    // own.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf.data());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    // The proxy's answer to CONNECT must not reach on_header: its 200 would be taken for the final
    // response and end the wait for headers too early.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The proxy decision is this layer's: "" stops libcurl from reading the environment itself, and an
    // empty no-proxy list keeps it from bypassing the chosen proxy.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    const long verify = o.verify_tls ? 1L : 0L;
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
    // 2 is libcurl's value for checking that the certificate matches the host name; 0 turns that
    // check off.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, o.verify_tls ? 2L : 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, o.verify_tls ? 2L : 0L);
    if (o.ca_file) {
        const std::string ca = o.ca_file->string();
        curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, ca.c_str());
        // Clears the default certificate directory, so the given file is not joined by the
        // authorities found there.
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }

    if (hop.method == "HEAD") {
        // Tells libcurl not to expect a body; a custom method name alone would leave it waiting
        // for one. A body in the hop is not sent with HEAD.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (hop.body) {
        // The size has to be set before the body is copied. Without it libcurl would measure the
        // body as a C string and cut it at the first zero byte.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, hop.body->c_str());
        // Setting a body makes the request a POST, so any other method, GET included, has to be
        // named explicitly.
        if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    curl_multi_add_handle(t->multi, e);
    // A short response can arrive and end within one step. The flag is tested afterwards, not the
    // return value of step, so this counts as success; an error that came after the headers is
    // reported by Response::read.
    while (!t->headers_done && t->step()) {
    }
    if (!t->headers_done) {
        if (t->result == CURLE_OK) return fail("the connection closed before a response");
        return fail(t->failure_text());
    }
    return t;
}

// 300 and 304 are not in the list, so they go back to the caller as ordinary responses.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<Response> Client::send(const Request& request) const {
    const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
    auto parse_target = [this](std::string_view text) -> Result<url::Url> {
        auto u = url::parse(text);
        if (!u) return std::unexpected(fmt::format("request to {} failed: invalid URL: {}", text, u.error()));
        // Applied to the first URL and to each redirect target. https always passes, http passes
        // unless https_only is set, and anything else is refused.
        if ((u->scheme != "http" || options_.https_only) && u->scheme != "https") {
            return std::unexpected(
                fmt::format("request to {} failed: unsupported URL scheme {}", text, u->scheme));
        }
        return u;
    };
    auto first = parse_target(request.url);
    if (!first) return std::unexpected(first.error());
    // Every header is checked before anything is sent, also one that this request will leave out.
    for (const Header& h : request.headers) {
        if (!valid_header_value(h.value))
            return std::unexpected(
                fmt::format("request to {} failed: invalid value for header {}", request.url, h.name));
    }
    // Taken before first is moved into the hop on the next line.
    const std::string asked = origin_of(*first);
    Hop hop{request.method, std::move(*first), request.headers, request.body};
    // Removes the headers that may go only to the asked origin over https. The test in the loop
    // also runs for the first hop, so a plain http request is sent without them.
    auto drop_origin_only = [&] {
        std::erase_if(hop.headers, [&](const Header& h) {
            return std::any_of(request.origin_only.begin(), request.origin_only.end(),
                               [&](const std::string& name) { return iequals(h.name, name); });
        });
    };

    for (int redirects = 0;; ++redirects) {
        // Once left out, they stay out: a later hop back to the asked origin does not bring them back.
        if (hop.target.scheme != "https" || origin_of(hop.target) != asked) drop_origin_only();
        auto t = start(options_, hop, deadline);
        if (!t) return std::unexpected(t.error());
        const int status = (*t)->status;
        char* location = nullptr;
        // The absolute URL libcurl would have gone to. The text belongs to the easy handle, so it
        // has to be parsed while t is alive.
        curl_easy_getinfo((*t)->easy, CURLINFO_REDIRECT_URL, &location);
        // A redirect status without a target is handed to the caller like any other response.
        if (!is_redirect(status) || location == nullptr) return Response(std::move(*t));

        // With a limit of 5 the sixth redirect fails, after six requests; with 0 the first one
        // does.
        if (redirects >= options_.max_redirects) {
            return std::unexpected(fmt::format("request to {} failed: too many redirects (more than {})",
                                               request.url, options_.max_redirects));
        }
        auto next = parse_target(location);
        if (!next)
            return std::unexpected(fmt::format("redirect from {} refused: {}", (*t)->url, next.error()));
        // Has to run while hop.target is still the old address. Credentials meant for one origin
        // are not passed to another, and once removed they stay out of all later hops.
        if (origin_of(*next) != origin_of(hop.target)) {
            std::erase_if(hop.headers, [](const Header& h) { return iequals(h.name, "authorization"); });
        }
        // 303 turns everything but HEAD into GET, while 301 and 302 do so only for POST. A PUT
        // answered with 302 is repeated as PUT, and 307 and 308 keep both method and body.
        if ((status == 303 && hop.method != "HEAD") ||
            ((status == 301 || status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body.reset();
            // These headers describe the body that has just been dropped.
            std::erase_if(hop.headers, [](const Header& h) {
                return iequals(h.name, "content-type") || iequals(h.name, "content-length") ||
                       iequals(h.name, "content-encoding") || iequals(h.name, "content-language") ||
                       iequals(h.name, "content-location");
            });
        }
        // The old Transfer is destroyed at the end of this round, so the body of a redirect
        // response is never read.
        hop.target = std::move(*next);
    }
}

// The returned view points at a literal and stays valid.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            // An unlisted status, such as 299, gives an empty view, so callers must be able to do
            // without a phrase.
            return {};
    }
}

}  // namespace qv::network::http
