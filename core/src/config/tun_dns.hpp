// The local DNS entry point that TUN mode needs: the tunnel sends the system's DNS queries to
// 127.0.0.1:10856 and the core answers them through its own DNS.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "text/result.hpp"

namespace qv::config {

// Tag shared by the DNS inbound, the DNS outbound and the rule joining them.
inline constexpr std::string_view kTunDnsTag = "quorvatide-tun-dns";
inline constexpr unsigned kTunDnsPort = 10856;

// Adds the DNS inbound and outbound and puts the rule joining them first. The configuration may be left
// half-changed on failure; callers drop it then.
Result<void> inject_tun_dns(nlohmann::json& config);

}  // namespace qv::config
