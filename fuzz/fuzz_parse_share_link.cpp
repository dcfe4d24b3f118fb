// Feeds arbitrary bytes to the share-link reader; it must never fail and must keep the id and the link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/share_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view link(reinterpret_cast<const char*>(data), size);
    const qv::config::Node n = qv::config::parse_share_link(link, "fuzz");
    if (n.id != "fuzz" || n.rawLink != link || n.name.empty()) std::abort();
    if (n.type == "unknown" && n != qv::config::unsupported_link_node("fuzz", std::string(link)))
        std::abort();
    if (n.tavrin && (n.type != "tavrinoxel" || n.tavrin->max_streams == 0)) std::abort();
    return 0;
}
