#include "network/check_connection.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

namespace qv::network {

namespace {

// The host of a URL as libcurl, the proxy's reader, sees it.
std::optional<std::string> curl_host(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    // The flag lets the parser accept schemes libcurl has no support for, since only the host
    // matters here.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return std::nullopt;
    // libcurl allocates the host text, so it is copied and then released with `curl_free`.
    std::string out(host);
    curl_free(host);
    return out;
}

// One attempt's outcome: success, or the text of its failure.
struct Attempt {
    bool ok = false;
    std::string error;
};

}  // namespace

Result<std::string> local_proxy_url(std::string_view http_port) {
    const std::string address = fmt::format("http://127.0.0.1:{}", http_port);
    auto parsed = http::parse_proxy_url(address);
    if (!parsed) return std::unexpected("Bad proxy: " + parsed.error());
    // The port text is the caller's: "1@host" would turn the address into credentials for another host.
    const auto host = curl_host(*parsed);
    // The host is read from the parsed text, the same one that is returned, so the client gets
    // exactly what was checked.
    if (!host || *host != "127.0.0.1") {
        return std::unexpected(
            fmt::format("Bad proxy: {} names the host {}, not 127.0.0.1", address, host.value_or("(none)")));
    }
    return parsed;
}

asio::awaitable<Result<std::uint64_t>> check_connection(platform::App& app, std::string http_port) {
    auto proxy = local_proxy_url(http_port);
    if (!proxy) co_return std::unexpected(std::move(proxy.error()));

    http::ClientOptions options;
    options.proxy = std::move(*proxy);
    options.timeout = kCheckAttemptLimit;
    auto built = http::Client::build(std::move(options));
    if (!built) co_return std::unexpected("Failed to build client: " + built.error());
    // Each attempt's closure shares ownership, so the client stays alive as long as work on the
    // pool may use it.
    const auto client = std::make_shared<const http::Client>(std::move(*built));

    // Taken once before the loop, so the reported time includes failed attempts and the pauses
    // after them.
    const auto start = std::chrono::steady_clock::now();
    std::string last_error;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < kCheckAttempts; ++attempt) {
        // The transfer waits on the blocking pool; the body is never read and the response is dropped there.
        auto work = [client]() -> Attempt {
            http::Request request;
            request.url = std::string(kConnectivityCheckUrl);
            auto response = client->send(request);
            if (!response) return {false, std::move(response.error())};
            const int status = response->status();
            if (status >= 200 && status <= 299) return {true, {}};
            return {false, fmt::format("status {}", status)};
        };
        auto outcome = co_await platform::run_blocking(*app.runtime, std::move(work));
        if (outcome && outcome->ok) co_return platform::elapsed_ms(start);
        // Overwritten on each failure, so the final text names only the last attempt's cause.
        last_error = outcome ? std::move(outcome->error) : std::string("the request did not finish");
        // No pause after the last attempt, where it would only delay the error.
        if (attempt + 1 < kCheckAttempts) {
            pause.expires_after(kCheckPause);
            (void)co_await pause.async_wait(platform::use_tuple);
        }
    }
    co_return std::unexpected("Tunnel check failed after retries: " + last_error);
}

}  // namespace qv::network
