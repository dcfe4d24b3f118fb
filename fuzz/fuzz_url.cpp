// Feeds arbitrary bytes to the URL parser; any accepted URL must serialise and re-parse to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto url = qv::url::parse(input);
    if (url) {
        const auto href = url->href();
        const auto again = qv::url::parse(href);
        if (!again || again->href() != href) std::abort();
    }
    qv::url::parse_form_urlencoded(input);
    return 0;
}
