// Feeds arbitrary bytes to the VMess payload reader and the lenient number readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/share_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string link = "vmess://" + std::string(input);
    const auto payload = qv::config::decode_vmess_payload(link);
    if (!payload && payload.error().empty()) std::abort();
    const qv::config::Node n = qv::config::parse_share_link(link, "");
    if (n.type != "vmess" && n.type != "unknown") std::abort();
    if (payload && payload->is_object()) {
        // Both readers decode the same payload when the link holds "vmess://" only as its prefix.
        if (input.find("vmess://") == std::string_view::npos && n.type != "vmess") std::abort();
        const auto it = payload->find("aid");
        qv::config::json_to_i64(it == payload->end() ? nullptr : &*it);
        const auto ps = payload->find("ps");
        qv::config::json_str_or(ps == payload->end() ? nullptr : &*ps, "d");
    }
    qv::config::parse_int_lenient(input);
    return 0;
}
