/*
 * Reduces a server's host to one address text: blank input fails, an IP literal is answered
 * without a look-up, and a name goes to the resolver on the app's runtime.
 */
#include "network/resolve_host.hpp"

#include "network/address.hpp"
#include "text/text.hpp"

namespace qv::network {

asio::awaitable<Result<std::string>> resolve_host(platform::App& app, std::string host) {
    const std::string trimmed(text::trim_unicode(host));
    if (trimmed.empty()) co_return std::unexpected(std::string("empty host"));
    // A literal comes back exactly as the caller wrote it (letter case, uncompressed zeros).
    if (parse_ip_literal(trimmed)) co_return trimmed;

    // The port only completes the look-up text; the address given back carries none.
    std::string lookup_text = trimmed + ":443";
    auto found = co_await lookup_host(*app.runtime, std::move(lookup_text));
    if (!found) co_return std::unexpected(std::move(found.error()));
    const auto& list = found.value();
    for (const auto& ep : list) {
        if (ep.address().is_v4()) co_return ep.address().to_string();
    }
    // Must stand before front(), which needs a non-empty list.
    if (list.empty()) co_return std::unexpected(std::string("no address"));
    co_return list.front().address().to_string();
}

}  // namespace qv::network
