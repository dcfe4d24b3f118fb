// Feeds arbitrary bytes to the builders' URL reading of a link and its query readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/share_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view link(reinterpret_cast<const char*>(data), size);
    const auto url = qv::config::share_link_url(link);
    if (!url) {
        if (url.error().empty()) std::abort();
        return 0;
    }
    if (url->host.empty()) std::abort();
    const auto query = qv::config::link_query_map(*url);
    // Every name in the map is found by the first-pair reader too.
    for (const auto& [name, value] : query) {
        if (!qv::config::link_query_param(*url, name)) std::abort();
        if (qv::config::query_param_or(query, name, "d") != (value.empty() ? "d" : value)) std::abort();
    }
    qv::config::insecure_param_fallback(qv::config::link_query_param(*url, "allowInsecure"), query);
    return 0;
}
