/*
 * Runs geo_cache_key and ensure_geo_assets against HTTP servers on loopback. The fixture gives
 * each test a scratch folder with a shipped geoip.dat of 'I's and geosite.dat of 'S's, while the
 * servers answer with other letters, so the content of a cached file tells where it came from. A
 * call goes from a pair of optional URLs to a key, from the key to a folder below geo-cache, and
 * from there to downloads, shipped copies or nothing. Request counts then show what was served
 * from the cache. The last tests run two calls at once, first through one environment and then
 * through two spellings of the same folder.
 */
#include "cores/geo_assets.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Serves two downloads of one file, each body in two halves: both first halves go out before either second
// half, so that the two downloads are writing at the same time. The bodies are 'a's and 'b's.
class InterleavingServer {
  public:
    // A whole body is two halves, 131072 bytes, far above the 1024 bytes that a download needs to
    // be accepted.
    static constexpr std::size_t kHalf = 64 * 1024;

    // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
    // it back for url().
    InterleavingServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Listening starts before the constructor returns, so a client that connects before
        // serve() reaches accept4 waits in the backlog and is not refused.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("listen on 127.0.0.1");
        }
        port_ = ntohs(addr.sin_port);
        // Started last, since the thread reads fd_ through this and needs the socket to be
        // listening already.
        thread_ = std::thread([this] { serve(); });
    }
    // Joins before closing, because serve() still polls and accepts on fd_. With no client at all
    // the join takes up to the 10 seconds of one poll.
    ~InterleavingServer() {
        thread_.join();
        ::close(fd_);
    }
    // The running thread holds this, so the object must stay where it was built.
    InterleavingServer(const InterleavingServer&) = delete;
    InterleavingServer& operator=(const InterleavingServer&) = delete;

    [[nodiscard]] std::string url() const { return fmt::format("http://127.0.0.1:{}/geoip.dat", port_); }

  private:
    // Loops because send may take only part of the data. An error ends it quietly, and
    // MSG_NOSIGNAL keeps a client that has hung up from killing the test process with SIGPIPE.
    static void send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Works in three passes: collect the connections, send the first halves, send the second
    // halves and close. A single connection is still served in full, so a lone download ends
    // normally instead of hanging.
    void serve() {
        std::vector<int> conns;
        // Both downloads, or whichever came within the while.
        while (conns.size() < 2) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10'000) <= 0) break;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            std::string head;
            char buf[4096];
            // The blank line ends the request head; a GET has no body, so nothing is left unread
            // when the answer goes out.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            conns.push_back(c);
        }
        // Gives the client time to write what it has received before the next piece goes out on
        // the other connection.
        const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
        for (std::size_t i = 0; i < conns.size(); ++i) {
            // The length announces both halves, so the client keeps its download open after the
            // first one. Connection 0 gets 'a's and connection 1 gets 'b's.
            send_all(conns[i], fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", 2 * kHalf) +
                                   std::string(kHalf, static_cast<char>('a' + i)));
            pause();
        }
        for (std::size_t i = 0; i < conns.size(); ++i) {
            // Same letter as this connection's first half: a file that holds both letters was
            // written by both downloads.
            send_all(conns[i], std::string(kHalf, static_cast<char>('a' + i)));
            ::close(conns[i]);
            pause();
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The expected keys are literals, so a change in how keys are derived fails here. The same text
// gives one key as geoip and another as geosite, so the position counts as well as the URL.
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

// A missing file makes file_size throw, so the test fails there instead of comparing an empty
// string.
std::string read(const fs::path& p) {
    std::string out(static_cast<std::size_t>(fs::file_size(p)), '\0');
    std::ifstream(p, std::ios::binary).read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

// The stream is a temporary and closes at the end of the statement, so the data is in the file
// when this returns.
void write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

class GeoAssets : public testing::Test {
  protected:
    // app_data is named but not created, which lets a test check that a call left it alone. The
    // shipped files have 3000 bytes, a size that tells them from every body the tests serve.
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

    // Where a pair should be cached. URLs that do not count must be passed as nullopt, since the
    // key is taken from the arguments as they are.
    fs::path folder(const std::optional<std::string>& ip, const std::optional<std::string>& site) const {
        return env_.app_data / "geo-cache" / geo_cache_key(ip, site);
    }

    // Looks at the direct entries of dir only, and throws if dir does not exist.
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

// A URL counts only with a lower-case scheme at its very start: ftp, a leading blank, "HTTPS" and
// "Http" all fall through. With no URL left the answer is the shipped folder itself, not a copy of
// it in the cache.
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
    // Neither the answer nor the error may create the app data folder or open a connection.
    EXPECT_FALSE(fs::exists(env_.app_data));
    EXPECT_EQ(server_.connections(), 0U);
}

// Pins both size limits: a download needs at least 1024 bytes, while a cached file needs more than
// 1024 to be kept.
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
    // Two requests from the first call and one from the second. The shipped copy of 3000 bytes
    // counts as cached, so the failed geosite URL is not tried again.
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
    // The query makes it another URL with a key of its own, so the folder does not yet hold the
    // shipped copy made above.
    const std::string other = server_.url("/missing-site?2");
    testing::internal::CaptureStderr();
    auto r = ensure(std::nullopt, other);
    testing::internal::GetCapturedStderr();
    // The call succeeds even though the folder lacks geosite.dat: a success does not promise that
    // both files exist.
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
    // The key covers both URLs, so the new folder starts without files and the unchanged /ip is
    // downloaded again: 2 + 2 = 4.
    EXPECT_EQ(server_.requests().size(), 4U);
    EXPECT_EQ(read(fs::path(*moved) / "geosite.dat"), std::string(2048, 't'));
}

TEST_F(GeoAssets, OnlyGeositeCountsSoGeoipComesFromTheShippedFolder) {
    server_.route("/site", ScriptedResponse::text(std::string(2048, 's')));
    const std::string site = server_.url("/site");
    auto r = ensure("ftp://nowhere/geoip.dat", site);
    ASSERT_TRUE(r);
    // The ftp URL enters the key as absent, so changing one URL that does not count for another
    // keeps the same folder.
    EXPECT_EQ(*r, folder(std::nullopt, site).string());
    EXPECT_EQ(read(fs::path(*r) / "geoip.dat"), std::string(3000, 'I'));
    ASSERT_EQ(server_.requests().size(), 1U);
    EXPECT_EQ(server_.requests()[0].path(), "/site");
    // Compares the whole request, so any header added beside Host fails here.
    EXPECT_EQ(server_.requests()[0].raw,
              fmt::format("GET /site HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server_.port()));
}

// First no app data path at all, then one that is a regular file and cannot hold a folder. Both
// errors come before any connection is made.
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
        // Removes the cache along with the folder, so the second round does its work from the
        // start too.
        fs::remove_all(env_.app_data);
        if (existed) {
            fs::create_directories(env_.app_data);
            // Set explicitly because the umask may have narrowed the mode at creation; the call
            // then has to take 0777 down to 0700.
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
        // Keeps the first call's downloads running long enough for the second call to overlap
        // them.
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
    // One request for each file. Without sharing between the calls there would be four.
    EXPECT_EQ(served, 2);
    EXPECT_EQ(read(folder(ip, site) / "geoip.dat"), std::string(200'000, 'i'));
    EXPECT_EQ(read(folder(ip, site) / "geosite.dat"), std::string(200'000, 's'));
    EXPECT_TRUE(no_temp_files(folder(ip, site)));
}

// Two processes share no lock, and neither do two spellings of one folder: two downloads of one file then
// run at once, each into a temporary file of its own, and the file is whole afterwards.
TEST_F(GeoAssets, TwoDownloadsOfOneFileAtOnceEachWriteTheirOwnTemporaryFile) {
    InterleavingServer server;
    GeoEnv other = env_;
    // The extra "." gives a different path to the same folder, so a lock chosen by the path's
    // spelling does not join the two calls.
    other.app_data = dir_.path() / "." / "data";
    std::vector<Result<std::string>> results(2);
    testing::internal::CaptureStderr();
    std::thread a([&] { results[0] = ensure_geo_assets(env_, server.url(), std::nullopt); });
    std::thread b([&] { results[1] = ensure_geo_assets(other, server.url(), std::nullopt); });
    a.join();
    b.join();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_EQ(err, "");
    const std::string got = read(folder(server.url(), std::nullopt) / "geoip.dat");
    // Either download may be the one that stays, but the file must come from one of them alone.
    EXPECT_TRUE(got == std::string(2 * InterleavingServer::kHalf, 'a') ||
                got == std::string(2 * InterleavingServer::kHalf, 'b'))
        << got.size() << " bytes, " << std::count(got.begin(), got.end(), 'a') << " of them 'a'";
    EXPECT_TRUE(no_temp_files(folder(server.url(), std::nullopt)));
}

}  // namespace
}  // namespace qv::cores
