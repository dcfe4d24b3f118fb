#include "cores/geo_assets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/http_server.hpp"
#include "support/proxy_env.hpp"
#include "support/test_app.hpp"
#include "text/result.hpp"

namespace qv::cores {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::ScriptedResponse;

TEST(GeoCacheKey, KnownKeys) {
    struct Row {
        std::optional<std::string> geoip;
        std::optional<std::string> geosite;
        const char* key;
    };
    for (const Row& row :
         {Row{"http", std::nullopt, "3bcd9029958003aa"}, Row{std::nullopt, "http", "ead01b94718872f5"},
          Row{"http", "http", "0c4efa5cba834638"}}) {
        EXPECT_EQ(geo_cache_key(row.geoip, row.geosite), row.key);
    }
    EXPECT_EQ(geo_cache_key(std::nullopt, std::nullopt).size(), 16U);
}

std::string read(const fs::path& p) {
    std::string out(static_cast<std::size_t>(fs::file_size(p)), '\0');
    std::ifstream(p, std::ios::binary).read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

void write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

class GeoAssets : public testing::Test {
  protected:
    void SetUp() override {
        test::clear_proxy_env();
        env_.app_data = dir_.path() / "data";
        shipped_ = dir_.path() / "shipped";
        write(shipped_ / "geoip.dat", std::string(3000, 'I'));
        write(shipped_ / "geosite.dat", std::string(3000, 'S'));
        env_.shipped = shipped_;
    }

    Result<std::string> ensure(const std::optional<std::string>& ip, const std::optional<std::string>& site) {
        return ensure_geo_assets(env_, ip, site);
    }

    fs::path folder(const std::optional<std::string>& ip, const std::optional<std::string>& site) const {
        return env_.app_data / "geo-cache" / geo_cache_key(ip, site);
    }

    static bool no_temp_files(const fs::path& dir) {
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() == ".tmp") return false;
        }
        return true;
    }

    test::ScratchDir dir_;
    GeoEnv env_;
    fs::path shipped_;
    HttpServer server_;
};

TEST_F(GeoAssets, WithoutCountingUrlsAnswersTheShippedFolder) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt},
        {std::nullopt, "ftp://x/geosite.dat"},
        {" http://x/geoip.dat", std::nullopt},
        {"HTTPS://x/geoip.dat", "Http://x"},
    };
    for (const auto& [ip, site] : cases) {
        EXPECT_EQ(ensure(ip, site), shipped_.string());
        env_.shipped.reset();
        EXPECT_EQ(ensure(ip, site), std::unexpected(std::string("no geo assets")));
        env_.shipped = shipped_;
    }
    EXPECT_FALSE(fs::exists(env_.app_data));
    EXPECT_EQ(server_.connections(), 0U);
}

TEST_F(GeoAssets, SizeRulesAndTheShippedCopy) {
    server_.route("/ip", ScriptedResponse::text(std::string(1024, 'd')));
    server_.route("/site", ScriptedResponse::text(std::string(1023, 'd')));
    const std::string ip = server_.url("/ip");
    const std::string site = server_.url("/site");
    testing::internal::CaptureStderr();
    auto r = ensure(ip, site);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, folder(ip, site).string());
    EXPECT_EQ(read(folder(ip, site) / "geoip.dat"), std::string(1024, 'd'));    // exactly 1024: accepted
    EXPECT_EQ(read(folder(ip, site) / "geosite.dat"), std::string(3000, 'S'));  // too small: the shipped copy
    EXPECT_EQ(err, fmt::format("geo download {} failed: too small (1023 bytes)\n", site));
    EXPECT_TRUE(no_temp_files(folder(ip, site)));

    // A cached file of exactly 1024 bytes is fetched again; the larger one is kept.
    ASSERT_TRUE(ensure(ip, site));
    const auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 3U);
    EXPECT_EQ(reqs[2].path(), "/ip");
}

TEST_F(GeoAssets, NotFoundFallsBackToTheShippedFileOrNothing) {
    const std::string ip = server_.url("/missing-ip");
    const std::string site = server_.url("/missing-site");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure(ip, site));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read(folder(ip, site) / "geosite.dat"), std::string(3000, 'S'));
    EXPECT_NE(err.find(fmt::format("geo download {} failed: ", site)), std::string::npos) << err;
    EXPECT_NE(err.find("404"), std::string::npos) << err;

    env_.shipped.reset();
    const std::string other = server_.url("/missing-site?2");
    testing::internal::CaptureStderr();
    auto r = ensure(std::nullopt, other);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, folder(std::nullopt, other).string());
    EXPECT_FALSE(fs::exists(folder(std::nullopt, other) / "geosite.dat"));
}

TEST_F(GeoAssets, CachedPairsMakeNoRequestAndANewUrlANewFolder) {
    server_.route("/ip", ScriptedResponse::text(std::string(2048, 'i')));
    server_.route("/site", ScriptedResponse::text(std::string(2048, 's')));
    server_.route("/site2", ScriptedResponse::text(std::string(2048, 't')));
    const std::string ip = server_.url("/ip");
    ASSERT_TRUE(ensure(ip, server_.url("/site")));
    EXPECT_EQ(server_.requests().size(), 2U);
    ASSERT_TRUE(ensure(ip, server_.url("/site")));
    EXPECT_EQ(server_.requests().size(), 2U);

    auto moved = ensure(ip, server_.url("/site2"));
    ASSERT_TRUE(moved);
    EXPECT_NE(*moved, folder(ip, server_.url("/site")).string());
    EXPECT_EQ(server_.requests().size(), 4U);
    EXPECT_EQ(read(fs::path(*moved) / "geosite.dat"), std::string(2048, 't'));
}

TEST_F(GeoAssets, OnlyGeositeCountsSoGeoipComesFromTheShippedFolder) {
    server_.route("/site", ScriptedResponse::text(std::string(2048, 's')));
    const std::string site = server_.url("/site");
    auto r = ensure("ftp://nowhere/geoip.dat", site);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, folder(std::nullopt, site).string());
    EXPECT_EQ(read(fs::path(*r) / "geoip.dat"), std::string(3000, 'I'));
    ASSERT_EQ(server_.requests().size(), 1U);
    EXPECT_EQ(server_.requests()[0].path(), "/site");
    EXPECT_EQ(server_.requests()[0].raw,
              fmt::format("GET /site HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server_.port()));
}

TEST_F(GeoAssets, FailuresOfTheFolderAreErrors) {
    env_.app_data.clear();
    EXPECT_EQ(ensure(server_.url("/ip"), std::nullopt), std::unexpected(std::string("unknown path")));
    write(dir_.path() / "file", "x");
    env_.app_data = dir_.path() / "file";
    EXPECT_FALSE(ensure(server_.url("/ip"), std::nullopt));
    EXPECT_EQ(server_.connections(), 0U);
}

// The app data folder also holds the device identifier: the cache makes it owner-only, whether it creates
// it or finds it open to others.
TEST_F(GeoAssets, TheAppDataFolderBecomesOwnerOnly) {
    server_.route("/ip", ScriptedResponse::text(std::string(2048, 'i')));
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "found open to others" : "created");
        fs::remove_all(env_.app_data);
        if (existed) {
            fs::create_directories(env_.app_data);
            fs::permissions(env_.app_data, fs::perms::all);
        }
        ASSERT_TRUE(ensure(server_.url("/ip"), std::nullopt));
        EXPECT_EQ(test::mode_of(env_.app_data), 0700U);
    }
}

TEST_F(GeoAssets, OverlappingCallsForOnePairDownloadOnce) {
    std::mutex m;
    int served = 0;
    server_.set_handler([&](const test::RecordedRequest& req) {
        std::lock_guard lock(m);
        ++served;
        auto r = ScriptedResponse::text(std::string(200'000, req.path() == "/ip" ? 'i' : 's'));
        r.delay = std::chrono::milliseconds(100);
        return r;
    });
    const std::string ip = server_.url("/ip");
    const std::string site = server_.url("/site");
    std::vector<Result<std::string>> results(2);
    std::thread a([&] { results[0] = ensure(ip, site); });
    std::thread b([&] { results[1] = ensure(ip, site); });
    a.join();
    b.join();
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_EQ(*results[0], *results[1]);
    EXPECT_EQ(served, 2);
    EXPECT_EQ(read(folder(ip, site) / "geoip.dat"), std::string(200'000, 'i'));
    EXPECT_EQ(read(folder(ip, site) / "geosite.dat"), std::string(200'000, 's'));
    EXPECT_TRUE(no_temp_files(folder(ip, site)));
}

}  // namespace
}  // namespace qv::cores
