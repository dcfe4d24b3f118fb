#include <fmt/format.h>

#include "network/http.hpp"
#include "ping/probes.hpp"
#include "text/text.hpp"

// GCC 12 pairs the coroutine frame's sized delete with the wrong allocation function in this body and
// warns; the frame is asio's own and is allocated and freed by the same promise type.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::ping {

namespace {

constexpr std::chrono::milliseconds kHttpLimit{3000};

bool is_head(std::string_view method) {
    if (method.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        if (text::ascii_lower(method[i]) != "head"[i]) return false;
    }
    return true;
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> http_ping(platform::App& app, std::string host, std::uint16_t port,
                                                 std::string method) {
    auto& runtime = *app.runtime;
    const std::string trimmed(text::trim_unicode(host));
    std::string address = probe_address(host, port);

    // This probe's own client only: it measures reachability, so any certificate will do.
    network::http::ClientOptions options;
    options.timeout = kHttpLimit;
    options.verify_tls = false;
    auto built = network::http::Client::build(std::move(options));
    if (!built) co_return std::unexpected(std::move(built.error()));

    network::http::Request request;
    request.method = is_head(method) ? "HEAD" : "GET";
    request.url = fmt::format("https://{}:{}/", trimmed, port);

    const auto start = std::chrono::steady_clock::now();
    // The moment the status line and headers are in; the body is never read, and the response (with its
    // connection) is dropped on the blocking thread.
    auto work = [client = std::move(*built),
                 request = std::move(request)]() -> std::optional<std::chrono::steady_clock::time_point> {
        auto response = client.send(request);
        if (!response) return std::nullopt;
        return std::chrono::steady_clock::now();
    };
    auto wait = platform::run_blocking(runtime, std::move(work));
    auto answered = co_await platform::with_deadline(std::move(wait), kHttpLimit);
    // Three layers: within the deadline, the work finished, a response came.
    if (answered && *answered && **answered) {
        const auto at = ***answered;
        co_return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count());
    }
    if (auto r = co_await timed_tcp_connect(runtime, std::move(address))) co_return *r;
    co_return std::unexpected(std::string("no http/tcp reply"));
}

}  // namespace qv::ping
