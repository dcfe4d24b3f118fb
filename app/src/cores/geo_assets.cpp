#include "cores/geo_assets.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "network/http.hpp"
#include "platform/folders.hpp"
#include "text/result.hpp"

namespace qv::cores {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMinSize = 1024;

std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

void sip_round(std::array<std::uint64_t, 4>& v) {
    v[0] += v[1];
    v[1] = rotl(v[1], 13);
    v[1] ^= v[0];
    v[0] = rotl(v[0], 32);
    v[2] += v[3];
    v[3] = rotl(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = rotl(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = rotl(v[1], 17);
    v[1] ^= v[2];
    v[2] = rotl(v[2], 32);
}

// The address counts only when it begins with exactly "http".
std::optional<std::string> counting(const std::optional<std::string>& url) {
    if (url && url->starts_with("http")) return url;
    return std::nullopt;
}

// One download per cache folder at a time in this process; a waiting call then finds the files in place.
std::shared_ptr<std::mutex> folder_lock(const fs::path& folder) {
    static std::mutex guard;
    static std::map<fs::path, std::shared_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    auto& slot = locks[folder];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

fs::path unique_temp_name(const fs::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    return fs::path(fmt::format("{}.{}-{}.tmp", target.string(), ::getpid(), counter.fetch_add(1)));
}

Result<void> download(const GeoEnv& env, const std::string& url, const fs::path& target) {
    network::http::ClientOptions options;
    options.timeout = std::chrono::seconds(30);
    options.ca_file = env.ca_file;
    auto client = network::http::Client::build(std::move(options));
    if (!client) return std::unexpected(client.error());
    network::http::Request request;
    request.url = url;
    auto response = client->send(request);
    if (!response) return std::unexpected(response.error());
    const int status = response->status();
    if (status >= 400 && status <= 599) {
        return std::unexpected(fmt::format("server answered {} {} for {}", status,
                                           network::http::reason_phrase(status), response->url()));
    }

    // The body goes to a temporary file of this download's own as it arrives.
    const fs::path temp = unique_temp_name(target);
    std::FILE* file = std::fopen(temp.c_str(), "wb");
    if (file == nullptr)
        return std::unexpected(
            fmt::format("cannot create {}: {}", temp.string(), platform::errno_text(errno)));
    std::uintmax_t size = 0;
    auto read = response->read([&](std::string_view piece) -> Result<void> {
        if (std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) {
            return std::unexpected(
                fmt::format("cannot write {}: {}", temp.string(), platform::errno_text(errno)));
        }
        size += piece.size();
        return {};
    });
    const bool closed = std::fclose(file) == 0;
    std::error_code ec;
    if (!read) {
        fs::remove(temp, ec);
        return std::unexpected(read.error());
    }
    if (!closed) {
        fs::remove(temp, ec);
        return std::unexpected(fmt::format("cannot write {}", temp.string()));
    }
    if (size < kMinSize) {
        fs::remove(temp, ec);
        return std::unexpected(fmt::format("too small ({} bytes)", size));
    }
    fs::rename(temp, target, ec);
    if (ec) {
        const std::string why = ec.message();
        fs::remove(temp, ec);
        return std::unexpected(why);
    }
    return {};
}

}  // namespace

std::uint64_t siphash13(std::string_view data) {
    std::array<std::uint64_t, 4> v = {0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL,
                                      0x7465646279746573ULL};
    const std::size_t n = data.size();
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(data[i]));
    };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int k = 7; k >= 0; --k) m = (m << 8) | byte(i + static_cast<std::size_t>(k));
        v[3] ^= m;
        sip_round(v);
        v[0] ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
    for (std::size_t k = 0; i + k < n; ++k) last |= byte(i + k) << (8 * k);
    v[3] ^= last;
    sip_round(v);
    v[0] ^= last;
    v[2] ^= 0xFF;
    for (int r = 0; r < 3; ++r) sip_round(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::string geo_cache_key(const std::optional<std::string>& geoip_url,
                          const std::optional<std::string>& geosite_url) {
    std::string data;
    if (geoip_url) data += *geoip_url;
    data += "\xFF|\xFF";
    if (geosite_url) data += *geosite_url;
    data += '\xFF';
    return fmt::format("{:016x}", siphash13(data));
}

Result<std::string> ensure_geo_assets(const GeoEnv& env, const std::optional<std::string>& geoip_url,
                                      const std::optional<std::string>& geosite_url) {
    const auto geoip = counting(geoip_url);
    const auto geosite = counting(geosite_url);
    if (!geoip && !geosite) {
        if (env.shipped) return env.shipped->string();
        return std::unexpected(std::string("no geo assets"));
    }
    if (env.app_data.empty()) return std::unexpected(std::string("unknown path"));
    const fs::path folder = env.app_data / "geo-cache" / geo_cache_key(geoip, geosite);
    // The app data folder also holds the device identifier: it is made owner-only like everywhere else.
    if (auto made = platform::ensure_private_dir(env.app_data); !made) return std::unexpected(made.error());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());

    const auto lock = folder_lock(folder);
    std::lock_guard guard(*lock);
    const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 2> table = {
        {{"geoip.dat", &geoip}, {"geosite.dat", &geosite}}};
    for (const auto& [name, url] : table) {
        const fs::path target = folder / name;
        std::error_code size_ec;
        const std::uintmax_t size = fs::file_size(target, size_ec);
        if (!size_ec && size > kMinSize) continue;
        if (*url) {
            auto r = download(env, **url, target);
            if (r) continue;
            std::fputs(fmt::format("geo download {} failed: {}\n", **url, r.error()).c_str(), stderr);
        }
        if (env.shipped) {
            std::error_code copy_ec;
            fs::copy_file(*env.shipped / name, target, fs::copy_options::overwrite_existing, copy_ec);
        }
    }
    return folder.string();
}

Result<std::string> ensure_geo_assets(platform::App& app, const std::optional<std::string>& geoip_url,
                                      const std::optional<std::string>& geosite_url) {
    GeoEnv env;
    env.app_data = app.folders.app_data;
    if (auto shipped = geo_asset_dir(app)) env.shipped = fs::path(*shipped);
    return ensure_geo_assets(env, geoip_url, geosite_url);
}

std::optional<std::string> geo_asset_dir(const platform::App& app) {
    const auto has_geoip = [](const std::filesystem::path& dir) {
        std::error_code ec;
        return std::filesystem::exists(dir / "geoip.dat", ec);
    };
    if (!app.folders.resource_dir.empty()) {
        const auto dir = app.folders.resource_dir / "assets" / "geo";
        if (has_geoip(dir)) return dir.string();
    }
    return std::nullopt;
}

}  // namespace qv::cores
