/*
 * Sends one HTTP request and hands back its status and body text. `cabinet_request` prepares the
 * client settings and the request, then runs `send_cabinet_request` on the blocking pool, as the
 * exchange blocks. No status is treated as an error here; errors come from building the client,
 * sending, or reading the body.
 */
#include "network/cabinet.hpp"

#include <chrono>

#include "text/text.hpp"

namespace qv::network {

void to_json(nlohmann::ordered_json& j, const CabinetResponse& r) {
    j = nlohmann::ordered_json::object();
    j["status"] = r.status;
    j["body"] = r.body;
}

// "patch" gives "PATCH". Nothing is trimmed and unknown names are not reported, so " put" and
// "HEAD" both become GET.
std::string cabinet_method(const std::optional<std::string>& method) {
    std::string upper = text::to_upper_unicode(method.value_or("GET"));
    for (const char* m : {"PUT", "POST", "PATCH", "DELETE"}) {
        if (upper == m) return upper;
    }
    return "GET";
}

http::Request cabinet_http_request(const std::string& url, const std::optional<std::string>& method,
                                   const std::optional<std::string>& token,
                                   const std::optional<std::string>& body) {
    http::Request request;
    request.method = cabinet_method(method);
    request.url = url;
    request.headers.push_back({"accept", "application/json"});
    // A token of white space only counts as none; a real one goes out exactly as given.
    if (token && !text::trim_unicode(*token).empty())
        request.headers.push_back({"authorization", "Bearer " + *token});
    // Depends on the body being present, not on its length or the method: an empty string still
    // gets the header.
    if (body) request.headers.push_back({"content-type", "application/json"});
    request.body = body;
    return request;
}

Result<CabinetResponse> send_cabinet_request(const http::ClientOptions& options,
                                             const http::Request& request) {
    auto client = http::Client::build(options);
    if (!client) return std::unexpected("Failed to build client: " + client.error());
    auto response = client->send(request);
    if (!response) return std::unexpected(std::move(response.error()));
    CabinetResponse out;
    out.status = static_cast<std::uint16_t>(response->status());
    auto text = response->text();
    // A body that cannot be read fails the whole call, and the status already received is dropped.
    if (!text) return std::unexpected(std::move(text.error()));
    out.body = std::move(*text);
    return out;
}

asio::awaitable<Result<CabinetResponse>> cabinet_request(platform::App& app, std::string url,
                                                         std::optional<std::string> method,
                                                         std::optional<std::string> token,
                                                         std::optional<std::string> body) {
    http::ClientOptions options;
    options.user_agent = std::string(kCabinetUserAgent);
    options.timeout = std::chrono::seconds(30);
    options.max_redirects = 10;
    options.verify_tls = true;
    // The closure owns the options and the finished request, so the work on the pool does not
    // refer to this coroutine's parameters.
    auto work = [options = std::move(options), request = cabinet_http_request(url, method, token, body)] {
        return send_cabinet_request(options, request);
    };
    auto result = co_await platform::run_blocking(*app.runtime, std::move(work));
    if (!result) co_return std::unexpected(std::string("the request did not finish"));
    co_return std::move(*result);
}

}  // namespace qv::network
