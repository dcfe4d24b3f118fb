// The self-updater against a loopback HTTPS server trusted through the test CA, with packages made and
// signed (by the minisign program) while the tests run.
#include "shell/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "page_call_text.hpp"
#include "platform/process.hpp"
#include "shell/bridge.hpp"
#include "shell/update_package.hpp"
#include "support/http_server.hpp"
#include "support/test_app.hpp"
#include "support/tls_certs.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::ScriptedResponse;
using ::testing::HasSubstr;

std::string base64(std::string_view data) {
    // Base64 writes 4 symbols for each 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence the
    // extra byte. For 4 bytes of input the buffer is 4 * ((4 + 2) / 3) + 1 = 9; the call returns
    // 8, and the resize drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Walks PATH from left to right and returns the first executable file of that name, or an empty
// path when there is none, which callers must test for.
fs::path find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        // In the last entry there is no colon: substr then takes the whole rest, and the loop ends
        // after that candidate.
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

// Runs minisign and returns its standard output. A missing program, a failed start and a non-zero
// exit all throw, so a test stops there and does not go on with a key or signature that was not
// made.
std::string run_minisign(const std::vector<std::string>& args) {
    // Looked up once per process; later calls reuse the result.
    static const fs::path minisign = find_program("minisign");
    if (minisign.empty()) throw std::runtime_error("minisign is not installed (scripts/setup installs it)");
    platform::Command cmd;
    cmd.program = minisign;
    cmd.args = args;
    auto out = platform::run(cmd);
    if (!out || out->exit_code != 0)
        throw std::runtime_error("minisign failed: " + (out ? out->err : out.error()));
    return out->out;
}

// A minisign key pair made for this test process.
struct KeyPair {
    fs::path secret;
    std::string pubkey_b64;  // the public-key file, as the context holds it
};
// Makes a key pair without a password (-W), so minisign does not stop to ask for one. The public
// key is kept as the base64 of the entire .pub file, comment line included, since that is the form
// handed to the updater.
KeyPair make_key(const fs::path& dir, std::string_view name) {
    fs::create_directories(dir);
    KeyPair k{dir / (std::string(name) + ".key"), {}};
    const fs::path pub = dir / (std::string(name) + ".pub");
    run_minisign({"-G", "-W", "-p", pub.string(), "-s", k.secret.string()});
    k.pubkey_b64 = base64(test::read_bytes(pub));
    return k;
}

// Signs the file; the base64 of the signature file, as the manifest carries it.
std::string sign(const fs::path& file, const KeyPair& key, bool legacy, std::string trusted = "") {
    // The signature file lies beside the signed one, and signing the same path again replaces it.
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> args{"-S", "-s", key.secret.string(), "-m", file.string(), "-x", sig.string()};
    // The legacy form signs the file's bytes themselves, the default form a hash of them. The
    // updater must take both, so many tests run once with each.
    if (legacy) args.push_back("-l");
    // With no trusted comment given, minisign writes its own default one.
    if (!trusted.empty()) args.insert(args.end(), {"-t", trusted});
    run_minisign(args);
    return base64(test::read_bytes(sig));
}

// One entry for make_tar. `data` is written for type f alone, and `link` is read for types l and h
// alone.
struct TarEntry {
    std::string path;
    char type = 'f';  // f file, d folder, l symbolic link, h hard link, p fifo
    std::string data;
    unsigned mode = 0644;
    std::string link;
};
TarEntry file(std::string path, std::string data, unsigned mode = 0644) {
    return {std::move(path), 'f', std::move(data), mode, {}};
}
TarEntry folder(std::string path) {
    return {std::move(path), 'd', {}, 0755, {}};
}
// `type` must be 'l' or 'h', since make_tar ignores the target for other types.
TarEntry linked(std::string path, char type, std::string target) {
    return {std::move(path), type, {}, 0777, std::move(target)};
}
TarEntry fifo(std::string path) {
    return {std::move(path), 'p', {}, 0644, {}};
}

// The body is sent as given. A caller that adds a transfer-encoding header therefore has to encode
// the body itself, as the chunked progress test does with chunked().
ScriptedResponse answer(int status, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        std::chrono::milliseconds delay = {}) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.delay = delay;
    return r;
}

// Writes the entries in the order given to a tar at `file` and returns the file's bytes. Order
// matters to the tests that put a bad entry after good ones. Paths are stored unaltered, so
// "../evil" or an absolute path reaches the installer as written.
std::string make_tar(const fs::path& file, const std::vector<TarEntry>& entries, bool gzip = true) {
    archive* a = archive_write_new();
    // Left out to get a plain tar, which the installer must refuse.
    if (gzip) archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, file.c_str());
    for (const auto& t : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, t.path.c_str());
        archive_entry_set_perm(e, static_cast<mode_t>(t.mode));
        switch (t.type) {
            case 'd':
                archive_entry_set_filetype(e, AE_IFDIR);
                break;
            case 'l':
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, t.link.c_str());
                break;
            case 'h':
                // In libarchive a hard link is a regular-file entry that also carries a link
                // target; it has no data of its own.
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, t.link.c_str());
                break;
            case 'p':
                archive_entry_set_filetype(e, AE_IFIFO);
                break;
            default:
                archive_entry_set_filetype(e, AE_IFREG);
                // The size has to be set before the header is written, because libarchive accepts
                // no more data for the entry than the header announced.
                archive_entry_set_size(e, static_cast<la_int64_t>(t.data.size()));
        }
        archive_write_header(a, e);
        if (t.type == 'f') archive_write_data(a, t.data.data(), t.data.size());
        archive_entry_free(e);
    }
    // Closing writes the end of the archive and flushes the gzip stream, so the bytes may be read
    // back only after this.
    archive_write_close(a);
    archive_write_free(a);
    return test::read_bytes(file);
}

// Every file and folder under `dir` with its content (or link target) and permission bits.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keyed by the path relative to `dir`, so two snapshots are equal when names, contents and
    // permission bits are. Owners and times are not recorded.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const auto rel = fs::relative(e.path(), dir).generic_string();
        struct stat st{};
        // lstat describes a link itself; stat would describe what it points to.
        lstat(e.path().c_str(), &st);
        // The bits are written in decimal: mode 0644 gives "420:" and 0755 gives "493:". Tests
        // build the same prefix with std::to_string(0644).
        std::string what = std::to_string(st.st_mode & 07777) + ":";
        // Asked first because is_regular_file follows links and would record the target's content
        // as if it were a file here.
        if (e.is_symlink())
            what += "link " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            what += test::read_bytes(e.path());
        else
            what += "folder";
        out[rel] = what;
    }
    return out;
}

// Encodes a body in HTTP chunks: each piece is preceded by its length in hexadecimal, and a chunk
// of length 0 ends the body. Ten bytes in pieces of 4 give chunks of 4, 4 and 2; a piece of 4096
// is announced as 1000. `piece` must be above 0, or the loop would not advance.
std::string chunked(std::string_view body, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const auto part = body.substr(at, piece);
        out += fmt::format("{:x}\r\n", part.size());
        out += part;
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Gives each test a program folder with three old files, an empty download folder, an HTTPS server
// and an updater that trusts `key_`. The usual path is serve_package() to build and sign, offer()
// to publish the manifest, then install() to check and download. A refusal is proved by comparing
// the program folder with `before` and finding the download folder empty.
class UpdaterTest : public ::testing::Test {
  protected:
    // The key pairs are made once and shared by the tests of this suite. `key_` is the one the
    // updater is given; `other_` signs packages that must be refused.
    static void SetUpTestSuite() {
        keys_ = new test::ScratchDir;
        key_ = new KeyPair(make_key(keys_->path(), "release"));
        other_ = new KeyPair(make_key(keys_->path(), "other"));
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_;
        delete keys_;
    }
    static inline test::ScratchDir* keys_ = nullptr;
    static inline KeyPair* key_ = nullptr;
    static inline KeyPair* other_ = nullptr;

    // Declared ahead of `program` and `temp`, whose initialisers use its path. Members are
    // destroyed in reverse order, so the folder outlives the server, the runtime and the updater.
    test::ScratchDir scratch;
    fs::path program = scratch.path() / "program";
    fs::path temp = scratch.path() / "tmp";
    HttpServer server{&test::TestPki::get().leaf};
    std::shared_ptr<platform::Runtime> runtime = std::make_shared<platform::Runtime>(1, 4);
    std::shared_ptr<Updater> updater;
    // The program's folder before the update.
    std::map<std::string, std::string> before;

    UpdaterTest() {
        fs::create_directories(program / "sub");
        fs::create_directories(temp);
        test::write_bytes(program / "quorvatide", "old program");
        test::write_bytes(program / "sub" / "data.txt", "old data");
        test::write_bytes(program / "keep.txt", "untouched");
        // Taken after the old files are written and before an updater exists, so a later
        // difference comes from an install.
        before = snapshot(program);
        updater = make_updater(key_->pubkey_b64);
    }
    // A destructor's body runs before the members are destroyed, so the runtime is shut down while
    // the updater, the server and the folders still exist.
    ~UpdaterTest() override { runtime->shutdown(); }

    // Builds an updater for this fixture's server and folders. The installed version is fixed at
    // 3.0.5, the value the version cases are measured against, and it does not change after an
    // install. A test lowers `max_package` to reach the hard limit with little data.
    std::shared_ptr<Updater> make_updater(std::string pubkey, std::uint64_t max_package = kMaxPackageSize) {
        network::http::ClientOptions http;
        // The server's certificate is issued by the test CA, so the client has to be told of that
        // CA or the HTTPS connection would fail.
        http.ca_file = test::TestPki::get().write_ca(scratch.path());
        http.timeout = std::chrono::seconds(20);
        return std::make_shared<Updater>(UpdaterOptions{.endpoint = server.url("/updates/latest.json"),
                                                        .pubkey = std::move(pubkey),
                                                        .current_version = "3.0.5",
                                                        .install_dir = program,
                                                        .temp_dir = temp,
                                                        .http = http,
                                                        .max_package = max_package},
                                         runtime);
    }

    // A package of the new files, served at /pkg.tgz; the signature of it, naming the release.
    std::string package_bytes;
    // Builds the package, serves it at /pkg.tgz and returns its signature for offer(). It replaces
    // the route and `package_bytes`, so a test that wants the server to answer differently must
    // set its own route after this call. The default trusted comment fits an offer of version
    // 3.1.0 for linux-x86_64.
    std::string serve_package(const std::vector<TarEntry>& entries, const KeyPair& key, bool legacy,
                              std::string trusted = "version:3.1.0 target:linux-x86_64") {
        const fs::path file = scratch.path() / "pkg.tgz";
        package_bytes = make_tar(file, entries);
        server.route("/pkg.tgz", ScriptedResponse::text(package_bytes));
        return sign(file, key, legacy, std::move(trusted));
    }
    // A signature (of some file) whose trusted comment is `trusted`.
    std::string signed_as(std::string trusted) {
        // The signature is valid but covers a file that is not served. That suffices for tests
        // that stop at check_now(), which judges the trusted comment without fetching the package.
        const fs::path file = scratch.path() / "some.tgz";
        test::write_bytes(file, "some package");
        return sign(file, *key_, false, std::move(trusted));
    }
    // Replaces two existing files and adds one in a new folder. The program is at index 1, which
    // GoodPackageIsInstalled relies on when it changes the text.
    static std::vector<TarEntry> good_entries() {
        return {folder("./"), file("./quorvatide", "new program", 0755), file("./sub/data.txt", "new data"),
                file("./lib/extra.so", "extra")};
    }

    // Publishes a manifest with a single platform entry, replacing the one before. Nothing here
    // ties the version to the signature, so a test can offer a release that the signature does not
    // name.
    void offer(std::string version, std::string url, std::string signature,
               std::string target = "linux-x86_64", std::optional<nlohmann::json> size = std::nullopt) {
        nlohmann::json entry{{"url", url}, {"signature", signature}};
        // Left out when not given. It is a JSON value and not a number so that a test can publish
        // a size of the wrong type.
        if (size) entry["size"] = *size;
        nlohmann::json manifest{{"version", version},
                                {"notes", "Fixes"},
                                {"pub_date", "2026-12-01T10:00:00Z"},
                                {"platforms", {{target, entry}}}};
        server.route("/updates/latest.json",
                     ScriptedResponse::text(manifest.dump(), {{"content-type", "application/json"}}));
    }

    // Checks, then downloads and installs the update offered; the answer and the events seen.
    commands::CommandResult install(std::vector<std::string>* events = nullptr) {
        // Three outcomes of the check are kept apart: an error is passed on as it is, null
        // (nothing newer) becomes an error of this helper, and an object gives the `rid` that
        // names the update to download.
        auto found = updater->check_now();
        if (!found) return found;
        if (!found->is_object()) return std::unexpected(std::string("no update offered"));
        // The events are collected as JSON text in order of arrival, or dropped when the caller
        // passed no vector.
        return updater->download_and_install_now((*found)["rid"].get<std::uint64_t>(),
                                                 [events](const nlohmann::ordered_json& e) {
                                                     if (events) events->push_back(e.dump());
                                                 });
    }

    [[nodiscard]] bool temp_empty() const { return fs::is_empty(temp); }
};

// The key and signature files' base64: standard alphabet, padding optional but canonical when written.
TEST(UpdaterBase64, PaddingOptionalAlphabetStrict) {
    // nullopt marks text that must be refused. "YQ" and "YR" show the rule on left-over bits: the
    // symbols are worth 24 and 16, or 24 and 17, giving 12 bits of which 8 make the byte 'a'. The
    // last 4 bits are 0000 for "YQ", which is accepted, and 0001 for "YR", which is not.
    const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases{
        {"", ""},
        {"YWJj", "abc"},
        {"YWI=", "ab"},
        {"YWI", "ab"},
        {"YQ==", "a"},
        {"YQ", "a"},
        {"YR==", std::nullopt},  // left-over bits set
        {"YR", std::nullopt},
        {"Y", std::nullopt},    // no byte in one symbol
        {"YQ=", std::nullopt},  // padding, but not to a whole quantum
        {"Y===", std::nullopt},
        {"YQ==YWJj", std::nullopt},
        {"YW-j", std::nullopt},  // URL-safe symbols are not this alphabet
        {"YW_j", std::nullopt},
        {"YW j", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(decode_base64(text), want) << text;
}

TEST_F(UpdaterTest, CheckComparesVersionsAndNeedsThisTarget) {
    struct Case {
        std::string version;
        std::string target;
        bool offered;
    };
    // Version parts are compared as numbers: 10.0.0 is above 3.0.5 although it sorts below it as
    // text. A pre-release ranks under its own release, so 3.0.6-rc.1 is offered over 3.0.5 but
    // 3.0.5-rc.1 is not. A newer version published for another platform alone is not offered
    // either.
    const std::vector<Case> cases{
        {"3.0.6", "linux-x86_64", true},         {"3.1.0", "linux-x86_64", true},
        {"10.0.0", "linux-x86_64", true},        {"3.0.6-rc.1", "linux-x86_64", true},
        {"3.0.6+build.7", "linux-x86_64", true}, {"3.0.5", "linux-x86_64", false},
        {"3.0.4", "linux-x86_64", false},        {"2.99.99", "linux-x86_64", false},
        {"3.0.5-rc.1", "linux-x86_64", false},   {"3.0.6", "windows-x86_64", false},
        {"3.0.6", "darwin-aarch64", false},
    };
    for (const auto& c : cases) {
        // The trusted comment names the same version and target as the manifest, so these two
        // alone decide the outcome. The package address is not contacted by a check.
        offer(c.version, "https://127.0.0.1:1/pkg.tgz",
              signed_as("version:" + c.version + " target:" + c.target), c.target);
        auto found = updater->check_now();
        ASSERT_TRUE(found.has_value()) << c.version << ": " << found.error();
        if (!c.offered) {
            // Having nothing to offer is a success with a null value, not an error.
            EXPECT_TRUE(found->is_null()) << c.version << " " << c.target;
            continue;
        }
        ASSERT_TRUE(found->is_object()) << c.version;
        EXPECT_TRUE((*found)["rid"].is_number_unsigned());
        EXPECT_EQ((*found)["version"], c.version);
        EXPECT_EQ((*found)["currentVersion"], "3.0.5");
        // The answer uses other names than the manifest: `date` carries its `pub_date`.
        EXPECT_EQ((*found)["date"], "2026-12-01T10:00:00Z");
        EXPECT_EQ((*found)["notes"], "Fixes");
    }
    // The request: a GET of the manifest over https.
    const auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "GET");
    // The last request seen belongs to the last case, which offered nothing, so it too was a fetch
    // of the manifest.
    EXPECT_EQ(reqs.back().path(), "/updates/latest.json");
}

TEST_F(UpdaterTest, CheckFailuresAreOneText) {
    struct Case {
        ScriptedResponse response;
        std::string error;
    };
    // Each answer breaks one step: the HTTP status, the JSON itself, the version, the platforms,
    // the entry's required fields, and the scheme of a redirect. "3.1" is refused because a
    // semantic version needs three numbers.
    const std::vector<Case> cases{
        {answer(404, "gone"), "answered 404 Not Found"},
        {ScriptedResponse::text("<html>"), "not a JSON object"},
        {ScriptedResponse::text(R"({"notes":"x"})"), "has no version"},
        {ScriptedResponse::text(R"({"version":"3.1","platforms":{}})"), "3.1 is not a semantic version"},
        {ScriptedResponse::text(R"({"version":"3.1.0"})"), "has no platforms"},
        {ScriptedResponse::text(R"({"version":"3.1.0","platforms":{"linux-x86_64":{"url":"https://a/b"}}})"),
         "needs a url and a signature"},
        {ScriptedResponse::redirect(302, "http://127.0.0.1:1/updates/latest.json"),
         "unsupported URL scheme http"},
    };
    for (const auto& c : cases) {
        server.route("/updates/latest.json", c.response);
        auto found = updater->check_now();
        ASSERT_FALSE(found.has_value()) << c.error;
        EXPECT_THAT(found.error(), HasSubstr(c.error));
        // The error must stay on one line.
        EXPECT_EQ(found.error().find('\n'), std::string::npos);
    }
    // An unreachable server.
    auto gone =
        std::make_shared<Updater>(UpdaterOptions{.endpoint = "https://127.0.0.1:1/updates/latest.json",
                                                 .pubkey = key_->pubkey_b64,
                                                 .current_version = "3.0.5",
                                                 .install_dir = program,
                                                 .temp_dir = temp,
                                                 .http = {}},
                                  runtime);
    // Nothing is expected to listen on that port, so the connection fails; this has to come back
    // as an error value like the others.
    EXPECT_FALSE(gone->check_now().has_value());
}

TEST_F(UpdaterTest, GoodPackageIsInstalled) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        auto entries = good_entries();
        // The second round installs a different program text, so its check cannot be satisfied by
        // the file the first round left.
        entries[1].data += legacy ? " (l)" : "";
        offer("3.1.0", server.url("/pkg.tgz"), serve_package(entries, *key_, legacy));
        auto done = install();
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_TRUE(done->is_null());

        auto now = snapshot(program);
        // Contents and mode are compared together: the old program file was written without the
        // package's mode, and the installed one must have 0755.
        EXPECT_EQ(now["quorvatide"], std::to_string(0755) + ":" + entries[1].data);
        EXPECT_EQ(now["sub/data.txt"], std::to_string(0644) + ":new data");
        EXPECT_EQ(now["lib/extra.so"], std::to_string(0644) + ":extra");
        EXPECT_EQ(now["keep.txt"], before["keep.txt"]);
        // The six entries are quorvatide, keep.txt, sub, sub/data.txt, lib and lib/extra.so. A
        // temporary or backup file left behind would make it seven.
        EXPECT_EQ(now.size(), 6u);  // nothing left beside the files
        EXPECT_TRUE(temp_empty());
        // Removed so that the second round has to create the new folder again.
        fs::remove_all(program / "lib");
    }
}

TEST_F(UpdaterTest, ProgressEventsSizedAndChunked) {
    // Bytes that do not compress: a package of many network reads.
    std::string big(200'000, '\0');
    // A simple generator with a fixed seed: the bytes are the same on each run, yet gzip cannot
    // shrink them, so the package stays near 200,000 bytes.
    std::uint32_t x = 12345;
    for (char& c : big) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    auto entries = good_entries();
    entries.push_back(file("./big.bin", big));
    const std::string sig = serve_package(entries, *key_, false);
    offer("3.1.0", server.url("/pkg.tgz"), sig);

    // Sized: the length announced, then the pieces adding up to it, then the end.
    // The pieces between the first and the last event add up to the package.
    auto progress_sum = [](const std::vector<std::string>& events) {
        // Adds up the chunk lengths of the events between the first and the last. The condition i
        // + 1 < size also holds back the loop on an empty list, where size - 1 would wrap round.
        // The pattern demands a first digit from 1 to 9, so an event for zero bytes fails.
        std::size_t sum = 0;
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_THAT(events[i], ::testing::MatchesRegex(
                                       R"(\{"event":"Progress","data":\{"chunkLength":[1-9][0-9]*\}\})"));
            sum += nlohmann::json::parse(events[i])["data"]["chunkLength"].get<std::size_t>();
        }
        return sum;
    };
    std::vector<std::string> events;
    ASSERT_TRUE(install(&events).has_value());
    ASSERT_GE(events.size(), 3u);
    // The length announced is that of the compressed package, not of the files in it. Doubled
    // braces stand for single ones in fmt.
    EXPECT_EQ(events.front(),
              fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})", package_bytes.size()));
    EXPECT_EQ(events.back(), R"({"event":"Finished"})");
    EXPECT_EQ(progress_sum(events), package_bytes.size());

    // Chunked: no length.
    server.route("/pkg.tgz", answer(200, chunked(package_bytes, 4096), {{"transfer-encoding", "chunked"}}));
    // Cleared so that the sum below counts the second download alone.
    events.clear();
    // The same release can be installed twice because the updater still compares with the 3.0.5 it
    // was built with.
    auto done = install(&events);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), R"({"event":"Started","data":{"contentLength":null}})");
    EXPECT_EQ(events.back(), R"({"event":"Finished"})");
    EXPECT_EQ(progress_sum(events), package_bytes.size());
    EXPECT_EQ(test::read_bytes(program / "big.bin"), big);
}

TEST_F(UpdaterTest, RefusedDownloadsInstallNothing) {
    // Each case: how the package is offered and served, and the refusal.
    struct Case {
        std::string name;
        // Run inside the loop just before the install, since the cases share the server's routes
        // and would overwrite one another if set up in advance.
        std::function<void()> arrange;
        std::string error;
        // The count shows where the refusal fell. 1 is the manifest request alone, so the download
        // was refused before connecting; 2 means the package address, or the redirect in front of
        // it, was also contacted.
        std::size_t connections;  // made by the check and the download
    };
    auto signed_with = [&](const KeyPair& key, bool legacy) {
        return serve_package(good_entries(), key, legacy);
    };
    const std::vector<Case> cases{
        {"http package",
         [&] {
             offer("3.1.0", "http://127.0.0.1:" + std::to_string(server.port()) + "/pkg.tgz",
                   signed_with(*key_, false));
         },
         "unsupported URL scheme http", 1},
        {"redirect to http",
         [&] {
             const auto sig = signed_with(*key_, false);
             server.route("/moved.tgz",
                          ScriptedResponse::redirect(
                              302, "http://127.0.0.1:" + std::to_string(server.port()) + "/pkg.tgz"));
             offer("3.1.0", server.url("/moved.tgz"), sig);
         },
         "unsupported URL scheme http", 2},
        {"package missing", [&] { offer("3.1.0", server.url("/nothing.tgz"), signed_with(*key_, false)); },
         "answered 404 Not Found", 2},
        // Refused by the check, before any download.
        {"other key", [&] { offer("3.1.0", server.url("/pkg.tgz"), signed_with(*other_, false)); },
         "signed with another key", 1},
        {"other key, legacy", [&] { offer("3.1.0", server.url("/pkg.tgz"), signed_with(*other_, true)); },
         "signed with another key", 1},
        {"signature unreadable", [&] { offer("3.1.0", server.url("/pkg.tgz"), "bm90IGEgc2lnbmF0dXJl"); },
         "signature is unreadable", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Read after arrange(), so the difference covers the install alone.
        const auto connections = server.connections();
        auto done = install();
        EXPECT_EQ(server.connections() - connections, c.connections);
        ASSERT_FALSE(done.has_value());
        // The file system is compared as well as the error: a refusal must leave the program as it
        // was and no download behind.
        EXPECT_THAT(done.error(), HasSubstr(c.error));
        EXPECT_EQ(snapshot(program), before);
        EXPECT_TRUE(temp_empty());
    }
}

TEST_F(UpdaterTest, TamperedPackageOrCommentIsRefused) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        const std::string sig = serve_package(good_entries(), *key_, legacy);

        // One byte changed on the way.
        std::string tampered = package_bytes;
        // Flipping one bit surely changes the byte and keeps the length, so a size check cannot
        // catch it and the signature has to.
        tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
        server.route("/pkg.tgz", ScriptedResponse::text(tampered));
        offer("3.1.0", server.url("/pkg.tgz"), sig);
        auto done = install();
        ASSERT_FALSE(done.has_value());
        EXPECT_THAT(done.error(), HasSubstr("signature does not match"));
        EXPECT_EQ(snapshot(program), before);
        EXPECT_TRUE(temp_empty());

        // The package intact, but the trusted comment changed.
        server.route("/pkg.tgz", ScriptedResponse::text(package_bytes));
        // The signature travels as base64 of a text file, so it is decoded, edited and encoded
        // again.
        std::string text = *decode_base64(sig);
        // The newline at the start of the pattern matters: the file's first line begins with
        // "untrusted comment:", which contains the same words, and must stay as it is.
        text = std::regex_replace(text, std::regex("\ntrusted comment: [^\n]*"),
                                  "\ntrusted comment: version 9.9.9");
        offer("3.1.0", server.url("/pkg.tgz"), base64(text));
        done = install();
        ASSERT_FALSE(done.has_value());
        // The altered comment holds no version field, yet the expected error is the mismatch and
        // not "names no version". The comment's own signature is therefore checked before its
        // content is read.
        EXPECT_THAT(done.error(), HasSubstr("trusted comment does not match"));
        EXPECT_EQ(snapshot(program), before);
        EXPECT_TRUE(temp_empty());
    }
}

// The release the key signed is the one offered: an older package the key once signed, offered under a
// newer version, is refused before anything is downloaded.
TEST_F(UpdaterTest, TheSignedReleaseMustBeTheOffered) {
    struct Case {
        std::string trusted;
        std::string version;  // the manifest's
        std::string error;    // empty: offered
    };
    // Fields may be parted by spaces or tabs, and unknown ones such as timestamp are passed over.
    // The version has to match the manifest's as text: 3.1.0 does not cover 3.1.0+build.2, though
    // both have the same precedence. An empty value counts as no version, and a second version
    // field is refused even if it matches.
    const std::vector<Case> cases{
        {"version:3.0.4 target:linux-x86_64", "9.9.9", "signed as version 3.0.4, not 9.9.9"},
        {"version:3.0.5 target:linux-x86_64", "3.0.6", "signed as version 3.0.5, not 3.0.6"},
        {"version:3.1.0 target:linux-x86_64", "3.1.0+build.2", "signed as version 3.1.0, not 3.1.0+build.2"},
        {"version:3.1.0 target:windows-x86_64", "3.1.0", "signed for windows-x86_64, not linux-x86_64"},
        {"timestamp:1765000000\tfile:pkg.tgz\thashed", "3.1.0", "names no version"},
        {"version:3.1.0", "3.1.0", "names no target"},
        {"version: target:linux-x86_64", "3.1.0", "names no version"},
        {"version:3.1.0 version:9.9.9 target:linux-x86_64", "9.9.9", "names more than one version"},
        {"version:3.1.0\ttarget:linux-x86_64\ttimestamp:1765000000", "3.1.0", ""},
        {"timestamp:1765000000 version:3.1.0-rc.1 target:linux-x86_64", "3.1.0-rc.1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trusted);
        // Signed with the right key each time, so a refusal rests on the comment's content alone.
        offer(c.version, server.url("/pkg.tgz"), signed_as(c.trusted));
        auto found = updater->check_now();
        if (c.error.empty()) {
            ASSERT_TRUE(found.has_value()) << found.error();
            EXPECT_EQ((*found)["version"], c.version);
        } else {
            ASSERT_FALSE(found.has_value());
            EXPECT_THAT(found.error(), HasSubstr(c.error));
        }
    }

    // A real package once signed as 3.0.4, offered as 9.9.9: nothing is downloaded or installed.
    const std::string old_sig =
        serve_package(good_entries(), *key_, false, "version:3.0.4 target:linux-x86_64");
    // Here the signature does fit the package being served; only the version differs from the
    // signed one.
    offer("9.9.9", server.url("/pkg.tgz"), old_sig);
    const auto connections = server.connections();
    auto done = install();
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(done.error(), HasSubstr("signed as version 3.0.4, not 9.9.9"));
    // One connection, for the manifest: the package was not requested.
    EXPECT_EQ(server.connections() - connections, 1u);
    EXPECT_EQ(snapshot(program), before);
    EXPECT_TRUE(temp_empty());
}

// The download takes no more than the manifest states, nor more than the hard limit.
TEST_F(UpdaterTest, DownloadStopsPastTheStatedSizeAndTheLimit) {
    // 256 MiB, far more than the real package or the lowered limit.
    constexpr std::uint64_t kOffered = std::uint64_t{256} << 20;
    const std::string sig = serve_package(good_entries(), *key_, true);
    // Valid only after serve_package() has filled `package_bytes`.
    const auto size = static_cast<std::uint64_t>(package_bytes.size());
    // Sends no Content-Length, so the body would end when the connection closes and its length is
    // unknown in advance. The updater can stop such a body only by counting what arrives.
    auto endless = [&] {
        ScriptedResponse r;
        r.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + package_bytes;
        r.filler = kOffered;
        return r;
    };
    // Announces `length` but sends just the package, then holds the connection open. The expected
    // error speaks of size, so the refusal must come from the announced length and not from a
    // timeout.
    auto stated = [&](std::uint64_t length) {
        ScriptedResponse r;
        r.raw = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", length) + package_bytes;
        r.hold = std::chrono::seconds(20);  // the rest never comes
        return r;
    };
    struct Case {
        std::string name;
        std::optional<std::uint64_t> size;  // in the manifest
        std::uint64_t max_package;
        ScriptedResponse response;
        std::string error;
        std::size_t connections;
    };
    // The manifest's size takes precedence where it is given; otherwise the hard limit applies,
    // here 1 << 20 = 1048576 bytes. A stated size above the limit is refused by the check itself,
    // hence 1 connection. A body that ends early is found out after the download: with `size`
    // bytes received and size + 1 stated, the two numbers differ.
    const std::vector<Case> cases{
        {"keeps sending past the stated size", size, kMaxPackageSize, endless(),
         fmt::format("larger than the manifest says ({} bytes)", size), 2},
        {"a length above the stated size", size, kMaxPackageSize, stated(size + 1),
         fmt::format("larger than the manifest says ({} bytes)", size), 2},
        {"keeps sending past the limit", std::nullopt, 1 << 20, endless(),
         "larger than the updater takes (1048576 bytes)", 2},
        {"a length above the limit", std::nullopt, 1 << 20, stated(kOffered),
         "larger than the updater takes (1048576 bytes)", 2},
        {"a stated size above the limit", kMaxPackageSize + 1, kMaxPackageSize, endless(),
         fmt::format("the update package ({} bytes) is larger than the updater takes ({})",
                     kMaxPackageSize + 1, kMaxPackageSize),
         1},
        {"shorter than stated", size + 1, kMaxPackageSize, ScriptedResponse::text(package_bytes),
         fmt::format("the update package is {} bytes, the manifest says {}", size, size + 1), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is fixed when an updater is built, so each case needs its own.
        updater = make_updater(key_->pubkey_b64, c.max_package);
        server.route("/pkg.tgz", c.response);
        // A case without a size publishes an entry that has no size field at all.
        offer("3.1.0", server.url("/pkg.tgz"), sig, "linux-x86_64",
              c.size ? std::optional<nlohmann::json>(*c.size) : std::nullopt);
        const auto connections = server.connections();
        auto done = install();
        ASSERT_FALSE(done.has_value());
        EXPECT_THAT(done.error(), HasSubstr(c.error));
        EXPECT_EQ(server.connections() - connections, c.connections);
        EXPECT_EQ(snapshot(program), before);
        EXPECT_TRUE(temp_empty());
    }
    EXPECT_LT(server.filler_sent(), 2 * kOffered);  // neither endless download was read to its end

    // A size that is no number of bytes; then the stated size, exactly.
    offer("3.1.0", server.url("/pkg.tgz"), sig, "linux-x86_64", nlohmann::json("12"));
    EXPECT_THAT(updater->check_now().error(), HasSubstr("size for linux-x86_64 is not a number of bytes"));
    updater = make_updater(key_->pubkey_b64);
    server.route("/pkg.tgz", ScriptedResponse::text(package_bytes));
    // The stated size is an inclusive bound: a package of exactly that many bytes is installed.
    offer("3.1.0", server.url("/pkg.tgz"), sig, "linux-x86_64", nlohmann::json(size));
    auto done = install();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(test::read_bytes(program / "quorvatide"), "new program");
}

// The manifest is read no further than its limit either: a server that sends more, or says it will, is
// refused, whatever the text would have said.
TEST_F(UpdaterTest, ManifestAboveTheLimitIsRefusedUnread) {
    // 64 MiB, against a manifest limit of 1 MiB.
    constexpr std::uint64_t kOffered = std::uint64_t{64} << 20;
    const std::string manifest =
        nlohmann::json{{"version", "3.1.0"},
                       {"platforms",
                        {{"linux-x86_64",
                          {{"url", "https://127.0.0.1:1/pkg.tgz"},
                           {"signature", signed_as("version:3.1.0 target:linux-x86_64")}}}}}}
            .dump();
    // The same manifest, padded with white space (JSON all the same) to `size` bytes.
    auto padded = [&](std::uint64_t size) {
        // resize() adds blanks up to `size`. It would cut the JSON if `size` were below the
        // manifest's own length, so callers pass sizes near the limit.
        std::string text = manifest;
        text.resize(static_cast<std::size_t>(size), ' ');
        return ScriptedResponse::text(text, {{"content-type", "application/json"}});
    };
    // Two ways to exceed the limit: a header that announces too much, which can be refused at
    // once, and below it a body without a length, which must be cut off while it is being read.
    ScriptedResponse stated;
    stated.raw = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kOffered) + manifest;
    stated.hold = std::chrono::seconds(20);  // the rest never comes
    ScriptedResponse endless;
    endless.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + manifest;
    endless.filler = kOffered;
    const std::vector<std::pair<std::string, ScriptedResponse>> cases{
        {"a length above the limit", stated},
        {"keeps sending past the limit", endless},
        {"one byte over the limit", padded(kMaxManifestSize + 1)},
    };
    for (const auto& [name, response] : cases) {
        SCOPED_TRACE(name);
        server.route("/updates/latest.json", response);
        auto found = updater->check_now();
        ASSERT_FALSE(found.has_value());
        // The text is the same for all three, so the page cannot tell an announced excess from a
        // received one.
        EXPECT_EQ(found.error(), "the update manifest is larger than 1 MiB (1048576 bytes)");
    }
    EXPECT_LT(server.filler_sent(), kOffered);

    // Exactly at the limit the manifest is still read and its update offered, while one byte more
    // was refused above.
    server.route("/updates/latest.json", padded(kMaxManifestSize));
    auto found = updater->check_now();
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_TRUE(found->is_object());
}

// The program's end does not wait for a download under way: it ends, and nothing is installed or left.
TEST_F(UpdaterTest, ADownloadUnderWayEndsWhenTheProgramEnds) {
    const std::string sig = serve_package(good_entries(), *key_, false);
    ScriptedResponse stalled;
    // The header promises the whole package and half of it follows, so the download reports
    // progress and then waits for bytes.
    stalled.raw = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", package_bytes.size()) +
                  package_bytes.substr(0, package_bytes.size() / 2);
    stalled.hold = std::chrono::seconds(20);  // the rest never comes
    server.route("/pkg.tgz", stalled);
    offer("3.1.0", server.url("/pkg.tgz"), sig);
    auto found = updater->check_now();
    ASSERT_TRUE(found.has_value() && found->is_object());

    std::promise<void> receiving;
    std::promise<commands::CommandResult> done;
    updater->download_and_install((*found)["rid"].get<std::uint64_t>(),
                                  [&receiving, first = true](const nlohmann::ordered_json& e) mutable {
                                      if (e["event"] == "Progress" && std::exchange(first, false))
                                          receiving.set_value();
                                  },
                                  [&done](commands::CommandResult r) { done.set_value(std::move(r)); });
    // Waiting for received bytes makes sure the stop falls in the middle of the body, not before
    // the download has begun.
    receiving.get_future().wait();
    runtime->request_stop();
    // The promises are locals captured by reference, so the test has to wait for the answer before
    // it may return.
    auto result = done.get_future().get();
    ASSERT_FALSE(result.has_value());
    // The error names the stop as the cause, which sets it apart from a timeout or a closed
    // connection.
    EXPECT_EQ(result.error(),
              fmt::format("error reading the body of {}: the program is ending", server.url("/pkg.tgz")));
    EXPECT_EQ(snapshot(program), before);
    EXPECT_TRUE(temp_empty());
}

TEST_F(UpdaterTest, UnsafeEntriesRefuseThePackage) {
    struct Case {
        std::vector<TarEntry> extra;
        std::string error;
    };
    // "sub/../../evil" begins inside the program's folder, goes back to it and then above it, so
    // looking at the first part of a path is not enough. Links are refused by kind: the hard
    // link's target lies inside the folder and is refused all the same.
    const std::vector<Case> cases{
        {{file("../evil", "x")}, "leaves the program's folder"},
        {{file("sub/../../evil", "x")}, "leaves the program's folder"},
        {{file("/tmp/evil", "x")}, "has an absolute path"},
        {{linked("./link", 'l', "/etc/passwd")}, "is a link"},
        {{linked("./hard", 'h', "quorvatide")}, "is a link"},
        {{fifo("./pipe")}, "is not a file or a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error + " " + c.extra.front().path);
        auto entries = good_entries();  // the good files come first: none of them may be written
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        // Signed with the right key, so the package passes the signature check and the refusal
        // comes from its entries.
        offer("3.1.0", server.url("/pkg.tgz"), serve_package(entries, *key_, false));
        auto done = install();
        ASSERT_FALSE(done.has_value());
        EXPECT_THAT(done.error(), HasSubstr(c.error));
        EXPECT_EQ(snapshot(program), before);
        // This is where "../evil", taken from the program folder, would have landed.
        EXPECT_FALSE(fs::exists(scratch.path() / "evil"));
        EXPECT_TRUE(temp_empty());
    }
}

TEST_F(UpdaterTest, UnknownUpdateAndOneInstallAtATime) {
    // No check has been made yet, so no update has been registered under any number.
    auto unknown = updater->download_and_install_now(99, [](const nlohmann::ordered_json&) {});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "update not found");

    const std::string sig = serve_package(good_entries(), *key_, false);
    offer("3.1.0", server.url("/pkg.tgz"), sig);
    auto found = updater->check_now();
    ASSERT_TRUE(found.has_value() && found->is_object());
    const auto rid = (*found)["rid"].get<std::uint64_t>();

    // The first download waits at the server while a second one is asked for.
    server.route("/pkg.tgz", answer(200, package_bytes, {}, std::chrono::milliseconds(1500)));
    // Noted before the download starts; the loop below waits until the count changes, which shows
    // that the first install is under way and not merely queued.
    const auto connections = server.connections();
    std::promise<commands::CommandResult> first;
    updater->download_and_install(
        rid, [](const nlohmann::ordered_json&) {},
        [&first](commands::CommandResult r) { first.set_value(std::move(r)); });
    while (server.connections() == connections) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Refused at once and not queued behind the first. The same `rid` is used, so the reason is
    // the install in progress and not an unknown update.
    auto second = updater->download_and_install_now(rid, [](const nlohmann::ordered_json&) {});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "an update is already being installed");
    // Meanwhile the package goes to one owner-only file.
    std::vector<fs::path> downloads(fs::directory_iterator(temp), fs::directory_iterator{});
    ASSERT_EQ(downloads.size(), 1u);
    // Mode 0600: other users can neither read nor replace the content of the file while it is
    // being downloaded.
    EXPECT_EQ(test::mode_of(downloads[0]), 0600u);
    // Waits for the first install to finish, which also has to happen before the promise it refers
    // to goes out of scope.
    auto result = first.get_future().get();
    EXPECT_TRUE(result.has_value()) << result.error();
    // Done: the next one may run.
    server.route("/pkg.tgz", ScriptedResponse::text(package_bytes));
    // The `rid` stays valid after a finished install, and the one-at-a-time mark has been taken
    // back.
    EXPECT_TRUE(updater->download_and_install_now(rid, [](const nlohmann::ordered_json&) {}).has_value());
}

TEST(InstallPackage, NothingStaysWhenAFileCannotBeReplaced) {
    test::ScratchDir dir;
    const fs::path program = dir.path() / "program";
    // The package comes with a file of this name, and a file cannot take the place of a folder.
    fs::create_directories(program / "blocked");
    test::write_bytes(program / "a.txt", "old a");
    const auto before = snapshot(program);
    const fs::path pkg = dir.path() / "p.tgz";
    // "blocked" is a folder where the package has a file: found only while writing.
    make_tar(pkg, {file("a.txt", "new a"), file("new/b.txt", "b"), file("blocked", "x")});
    auto done = install_package(pkg, program);
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(done.error(), HasSubstr("a folder of that name is in the way"));
    // a.txt comes before the blocked entry in the package, so the old text must still be there and
    // the folder "new" must not.
    EXPECT_EQ(snapshot(program), before);

    // Not a gzip tar, or no files at all.
    make_tar(pkg, {file("a.txt", "new a")}, false);
    // The content is a sound tar; the missing compression alone is the reason for refusing it.
    EXPECT_THAT(install_package(pkg, program).error(), HasSubstr("not a gzip tar"));
    // Folders by themselves do not count as an update.
    make_tar(pkg, {folder("./"), folder("empty")});
    EXPECT_THAT(install_package(pkg, program).error(), HasSubstr("holds no files"));
    // Begins like a gzip file but cannot be unpacked, so a look at the first two bytes is not
    // enough. No particular error text is demanded here.
    test::write_bytes(pkg, "\x1f\x8b garbage");
    EXPECT_FALSE(install_package(pkg, program).has_value());
    EXPECT_EQ(snapshot(program), before);
}

TEST(InstallPackage, ARenameThatFailsPartWayPutsEverythingBack) {
    test::ScratchDir dir;
    const fs::path program = dir.path() / "program";
    fs::create_directories(program / "sub");
    test::write_bytes(program / "a.txt", "old a");
    test::write_bytes(program / "sub" / "c.txt", "old c");
    // An unusual mode, so the comparison at the end shows that the old file came back with its
    // permissions as well as its text.
    fs::permissions(program / "a.txt", fs::perms(0750));
    const auto before = snapshot(program);
    const fs::path pkg = dir.path() / "p.tgz";
    // "x" is both a file and a folder: every file is written, the first renames succeed, and the one of
    // "x" fails, since by then the folder "x" stands where it goes.
    make_tar(pkg, {file("a.txt", "new a"), file("new/b.txt", "b"), file("sub/c.txt", "new c"),
                   file("x", "file x"), folder("x/"), file("z.txt", "z")});
    auto done = install_package(pkg, program);
    ASSERT_FALSE(done.has_value());
    // The message names the target in the program's folder, not a temporary file.
    EXPECT_THAT(done.error(), HasSubstr("cannot replace " + (program / "x").string()));
    // Covers each kind of undo: a.txt and sub/c.txt restored, and new/b.txt and the folders "new"
    // and "x" gone.
    EXPECT_EQ(snapshot(program), before);
}

// A fresh Ed25519 key's public half, and its signature over the message, made by OpenSSL.
void openssl_sign(std::string_view message, std::array<unsigned char, 32>& pub,
                  std::array<unsigned char, 64>& sig) {
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    // ASSERT macros return from this function only, which is why it returns void and callers wrap
    // it in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(kctx != nullptr && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &raw) == 1);
    EVP_PKEY_CTX_free(kctx);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
    // OpenSSL takes the buffer's capacity through this variable and writes the length used back to
    // it; the same goes for `sig_len`.
    std::size_t pub_len = pub.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_len), 1);
    std::size_t sig_len = sig.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named, because Ed25519 brings its own hashing, and OpenSSL signs the message in
    // a single call.
    ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()), 1);
    ASSERT_EQ(EVP_DigestSign(md.get(), sig.data(), &sig_len,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
}

// The stream check gives OpenSSL's verdict, however the message is cut into pieces, but for a public key
// in a non-canonical encoding: OpenSSL reduces a y not below p and accepts it, the stream check decodes the
// key strictly (RFC 8032) and refuses it. No check leaves an error in OpenSSL's queue behind.
TEST(Ed25519Stream, AgreesWithOpenSslButRefusesNonCanonicalKeys) {
    // The seed is fixed, so messages, changed positions and piece sizes repeat from run to run.
    // The key pairs are fresh each time.
    std::uint32_t x = 7;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly, so they are shifted out.
        return x >> 8;
    };
    const std::array<unsigned char, 32> order = {
        // L, little-endian
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // The hash runs over 32 bytes of signature, 32 of key and then the message, in blocks of 128
    // bytes. A message of 64 bytes thus fills the first block exactly and one of 63 falls a byte
    // short; 129 reaches into the second. The two largest need many blocks, and 300,000 bytes
    // always arrive in several pieces.
    for (const std::size_t size : {0u, 1u, 63u, 64u, 129u, 5000u, 300'000u}) {
        SCOPED_TRACE(size);
        std::string message(size, '\0');
        for (char& c : message) c = static_cast<char>(next());
        std::array<unsigned char, 32> pub{};
        std::array<unsigned char, 64> sig{};
        ASSERT_NO_FATAL_FAILURE(openssl_sign(message, pub, sig));

        // The reference verdict. If OpenSSL cannot load the key, `pk` is null and the && chain
        // ends before it is used; a failed start and a failed check give false in the same way.
        auto openssl = [&](const std::array<unsigned char, 32>& k, const std::array<unsigned char, 64>& sg,
                           const std::string& m) {
            std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
                EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k.data(), k.size()), &EVP_PKEY_free);
            std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> v(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
            return pk && EVP_DigestVerifyInit(v.get(), nullptr, nullptr, nullptr, pk.get()) == 1 &&
                   EVP_DigestVerify(v.get(), sg.data(), sg.size(),
                                    reinterpret_cast<const unsigned char*>(m.data()), m.size()) == 1;
        };
        // Feeds the message in pieces of 1 to 7000 bytes. An empty message goes straight to
        // finish() without any update().
        auto streamed = [&](const std::array<unsigned char, 32>& k, const std::array<unsigned char, 64>& sg,
                            const std::string& m) {
            Ed25519Stream check(k, sg);
            for (std::size_t at = 0; at < m.size();) {
                // The smaller of what is left and the random length, so the last piece ends with
                // the message.
                const std::size_t n = std::min<std::size_t>(m.size() - at, 1 + next() % 7000);
                check.update(std::string_view(m).substr(at, n));
                at += n;
            }
            return check.finish();
        };

        // A changed input and the two verdicts expected for it. The flags default to false, so a
        // variant added without them has to be refused by both checks.
        struct Variant {
            std::string name;
            std::array<unsigned char, 32> key;
            std::array<unsigned char, 64> sig;
            std::string message;
            bool openssl_accepts = false;
            bool stream_accepts = false;
        };
        std::vector<Variant> variants{{"as signed", pub, sig, message, true, true}};
        // An empty message has no byte to change, and the remainder by a size of 0 would be
        // undefined.
        if (!message.empty()) {
            auto m = message;
            m[next() % m.size()] ^= 0x10;
            variants.push_back({"message changed", pub, sig, m});
            variants.push_back({"message longer", pub, sig, message + "x"});
        }
        // Bytes 0, 17 and 31 lie in the first half of the signature, R; bytes 32, 50 and 63 lie in
        // the second, the scalar S. Both ends and the middle of each half are touched.
        for (const std::size_t byte : {0u, 17u, 31u, 32u, 50u, 63u}) {
            auto sg = sig;
            sg[byte] ^= 0x01;
            variants.push_back({"signature byte " + std::to_string(byte), pub, sg, message});
        }
        {
            // Both variants keep the signature and message and alter one bit of the key.
            auto k = pub;
            k[5] ^= 0x20;
            variants.push_back({"other key", k, sig, message});
            k = pub;
            k[31] ^= 0x80;  // the other x for the same y
            variants.push_back({"key sign bit", k, sig, message});
        }
        {
            // S + L: the same point, but not the canonical scalar.
            auto sg = sig;
            // Adds the order to S byte by byte from the lowest. A sum is at most 255 + 255 + 1 =
            // 511, so the carry is 0 or 1. S is below L and L is below 2^253, so the result fits
            // in 32 bytes and no carry is left at the end.
            unsigned carry = 0;
            for (std::size_t i = 0; i < 32; ++i) {
                const unsigned sum = sg[32 + i] + order[i] + carry;
                sg[32 + i] = static_cast<unsigned char>(sum);
                carry = sum >> 8;
            }
            // Multiplying by S + L gives the same point as S, so the equation alone would accept
            // it; the range rule S < L is what refuses it.
            variants.push_back({"S + L", pub, sg, message});
        }
        {
            // The neutral point as the key: R = encode(neutral), S = 0 holds for every message. Encoded as
            // y = 1 it is canonical; as y = p + 1 it is not.
            std::array<unsigned char, 32> neutral{1};
            // The initialiser sets the first byte to 1 and the rest to 0: R is then the encoding
            // of y = 1, and S is 0.
            std::array<unsigned char, 64> sg{1};
            variants.push_back({"neutral key", neutral, sg, message, true, true});
            // With p = 2^255 - 19, the value p + 1 reduces to 1 and so names the same point as the
            // key above. This is the one variant where the two verdicts differ.
            std::array<unsigned char, 32> above_p{};
            above_p.fill(0xff);
            above_p[0] = 0xee;  // p + 1 = 2^255 - 18, little-endian
            above_p[31] = 0x7f;
            variants.push_back({"neutral key as y = p + 1", above_p, sg, message, true, false});
            // y = 2 names no point: there is no x for it.
            variants.push_back({"key off the curve", std::array<unsigned char, 32>{2}, sig, message});
        }
        for (const auto& v : variants) {
            SCOPED_TRACE(v.name);
            EXPECT_EQ(openssl(v.key, v.sig, v.message), v.openssl_accepts);
            // OpenSSL's own check may leave errors in the queue. Emptying it here means that the
            // look at the queue below sees the stream check's errors alone.
            ERR_clear_error();
            EXPECT_EQ(streamed(v.key, v.sig, v.message), v.stream_accepts);
            EXPECT_EQ(ERR_peek_error(), 0u);
        }
    }
}

// A signature check moved from holds nothing: fed or finished, it refuses (and does not crash), while the
// check it was moved to goes on where it left off.
TEST(Ed25519Stream, MovedFromRefuses) {
    const std::string message = "the package";
    std::array<unsigned char, 32> pub{};
    std::array<unsigned char, 64> sig{};
    ASSERT_NO_FATAL_FAILURE(openssl_sign(message, pub, sig));

    Ed25519Stream first(pub, sig);
    // The message is cut in two, with the moves in between, so the final check succeeds only if
    // the state after "the " is carried along.
    first.update("the ");
    Ed25519Stream second(std::move(first));
    first.update("package");  // NOLINT(bugprone-use-after-move): what is checked here
    // `first` has now been given both pieces by name, but its state went to `second`, so it must
    // not accept.
    EXPECT_FALSE(first.finish());
    Ed25519Stream third(pub, std::array<unsigned char, 64>{});
    // Move assignment onto a check that already has a state of its own: that state has to be given
    // up for the one of `second`.
    third = std::move(second);
    second.update("package");  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(second.finish());
    third.update("package");
    // Has passed through one move construction and one move assignment, and still holds the "the "
    // that was fed to `first`.
    EXPECT_TRUE(third.finish());
}

TEST(PackageSignature, MovedFromRefuses) {
    test::ScratchDir dir;
    const KeyPair key = make_key(dir.path() / "keys", "k");
    const fs::path pkg = dir.path() / "pkg.tgz";
    test::write_bytes(pkg, "the package");
    // The two forms check the package by different means, a hash or the stream check, so moving is
    // tested for each.
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const std::string sig = sign(pkg, key, legacy, "version:3.1.0 target:linux-x86_64");
        auto opened = PackageSignature::open(key.pubkey_b64, sig);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        opened->update("the ");
        // Moves the object out of `opened` but leaves the expected itself holding a value, so the
        // calls through it below reach the moved-from object.
        PackageSignature moved = std::move(*opened);
        opened->update("package");  // NOLINT(bugprone-use-after-move): what is checked here
        EXPECT_EQ(opened->trusted_comment(), "");
        // The moved-from check reports an ordinary mismatch, so a caller needs no extra case for
        // it.
        EXPECT_EQ(opened->finish(), std::unexpected(std::string("the package's signature does not match")));
        EXPECT_EQ(moved.trusted_comment(), "version:3.1.0 target:linux-x86_64");
        moved.update("package");
        EXPECT_TRUE(moved.finish().has_value());
    }
}

// The legacy form's check holds no whole package: it runs within an address space too small for one.
TEST(PackageSignatureDeathTest, LegacyCheckHoldsNoWholePackage) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reserves a very large address range, which a limit on address space would
    // count.
    GTEST_SKIP() << "an address-space limit and the sanitizer's shadow memory do not mix";
#else
    test::ScratchDir dir;
    const KeyPair key = make_key(dir.path() / "keys", "k");
    const fs::path small = dir.path() / "small.tgz";
    test::write_bytes(small, "small");
    // Made over the small file, so checking the big one has to end in a mismatch. Key and comment
    // are genuine, which means the check gets as far as reading the package.
    const std::string sig = sign(small, key, true, "version:3.1.0 target:linux-x86_64");
    // 512 MiB, or 536870912 bytes.
    constexpr std::uint64_t kSize = std::uint64_t{512} << 20;
    const fs::path big = dir.path() / "big.tgz";
    test::write_bytes(big, "x");
    fs::resize_file(big, kSize);  // sparse: no disk used
    // In this style the child starts the test program anew and runs this test from its beginning,
    // so it makes its own folder, key and files before it reaches the check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto check_within_limit = [&] {
        // The address space in use now, and 128 MiB more: a quarter of the package.
        long pages = 0;
        // The first number in statm is the process's whole address space, counted in pages.
        std::ifstream("/proc/self/statm") >> pages;
        const auto used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        const rlimit limit{used + (rlim_t{128} << 20), used + (rlim_t{128} << 20)};
        // The limit holds for the rest of the process's life, so it is set in the death test's
        // child and does not affect later tests. A check that read or mapped the whole 512 MiB
        // would not fit in the 128 MiB added.
        setrlimit(RLIMIT_AS, &limit);
        const auto r = verify_package_signature(key.pubkey_b64, sig, big);
        // Exit code 0 stands for the expected mismatch alone. A file that could not be read or a
        // failed allocation ends differently and fails the test. _Exit leaves without running
        // destructors, which might need memory too.
        std::_Exit(!r && r.error() == "the package's signature does not match" ? 0 : 1);
    };
    EXPECT_EXIT(check_within_limit(), testing::ExitedWithCode(0), "");
#endif
}

TEST(SemVer, Precedence) {
    // Each version is lower than the next.
    const std::vector<std::string> order{"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                         "1.0.1",        "1.2.0",         "1.10.0",           "2.0.0"};
    // Neighbours are compared in both directions, so an answer that is merely "not equal" fails.
    // Numeric parts count as numbers (beta.2 before beta.11, 1.2.0 before 1.10.0), a number ranks
    // below a word (alpha.1 before alpha.beta), and the longer of two otherwise equal pre-releases
    // ranks higher.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        const auto a = parse_semver(order[i]);
        const auto b = parse_semver(order[i + 1]);
        ASSERT_TRUE(a && b) << order[i];
        EXPECT_TRUE(compare_semver(*a, *b) < 0) << order[i] << " < " << order[i + 1];
        EXPECT_TRUE(compare_semver(*b, *a) > 0) << order[i + 1] << " > " << order[i];
    }
    // Build metadata has no part in precedence, so the two are equal although their texts differ.
    EXPECT_TRUE(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")) == 0);
    // Refused for a wrong count of parts, a leading zero, an empty identifier or a prefix. The
    // leading zero is refused in a numeric pre-release part too.
    for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "v1.0.0", "1.0.0+", "1..0", ""})
        EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
}

// The page's road: plugin:updater|check and download_and_install through the bridge, answered later, the
// progress reaching the page's channel before the answer.
TEST_F(UpdaterTest, BridgeRoundTrip) {
    // Stands in for the page and its event loop. post() queues work under the lock, possibly from
    // a worker thread, and wait_answer() runs it on the test's thread; the calls made to the page
    // are kept as script text in their order.
    struct Sink : ScriptSink {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::function<void()>> queued;
        std::vector<std::string> scripts;
        void call(PageCall c) override { scripts.push_back(page_call_text(c)); }
        void post(std::function<void()> fn) override {
            std::lock_guard lock(mutex);
            queued.push_back(std::move(fn));
            cv.notify_all();
        }
        // Runs posted work as the loop would, until a resolver call has been evaluated.
        std::string wait_answer() {
            for (;;) {
                // Looked through before waiting, since a command may be answered at once, with
                // nothing posted.
                for (const auto& s : scripts)
                    if (s.starts_with("window.__QV_NATIVE__.resolve(")) return s;
                std::vector<std::function<void()>> now;
                {
                    std::unique_lock lock(mutex);
                    cv.wait_for(lock, std::chrono::seconds(30), [&] { return !queued.empty(); });
                    // After 30 seconds without work the text "timeout" is returned; decode() turns
                    // it into an "unparsed" value, so the test fails and does not hang.
                    if (queued.empty()) return "timeout";
                    // The queue is emptied under the lock and run after it is released. A posted
                    // function may thus call post() itself without locking the mutex twice.
                    now.swap(queued);
                }
                for (auto& f : now) f();
            }
        }
    } sink;
    // The bridge needs a host, but the updater's commands use none of it, so each method does
    // nothing.
    struct Host : ShellHost {
        void window_close() override {}
        void window_minimize() override {}
        void window_toggle_maximize() override {}
        Result<void> window_start_dragging() override { return {}; }
        std::optional<std::string> clipboard_read() override { return std::nullopt; }
        void clipboard_write(const std::string&) override {}
        Result<void> open_uri(const std::string&) override { return {}; }
        void exit(int) override {}
        void restart() override {}
    } host;
    auto ctx = *context::build_context(context::AssetSet{});
    // The command handler passed here answers everything with "no". An updater command that ended
    // up there would show that text in place of the expected one.
    auto bridge =
        std::make_shared<Bridge>(ctx, sink, host, Autostart(scratch.path() / "autostart", "/x", "Q"),
                                 [](std::string_view, const nlohmann::json&, commands::Reply r) {
                                     r(std::unexpected(std::string("no")));
                                 });
    auto call = [&](std::uint64_t id, std::string_view cmd, nlohmann::json args) {
        // Earlier scripts are dropped, or wait_answer() would find the previous command's answer
        // and return it.
        sink.scripts.clear();
        bridge->on_message(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
        return sink.wait_answer();
    };
    // Takes a script apart into id, ok and value. The value is parsed twice: the first parse
    // undoes the quoting of the string literal, the second reads the JSON inside it. A callback
    // has no true or false, so its `ok` is null. A script of another shape comes back as text and
    // fails the comparison.
    auto decode = [](const std::string& script) {
        // window.__QV_NATIVE__.resolve(<id>, <ok>, "<json>");
        static const std::regex re(
            R"re(^window\.__QV_NATIVE__\.(?:resolve|callback)\((\d+), (?:(true|false), )?("(?:[^"\\]|\\.)*")\);$)re");
        std::smatch m;
        if (!std::regex_match(script, m, re)) return nlohmann::json("unparsed: " + script);
        return nlohmann::json{
            {"id", std::stoull(m[1].str())},
            {"ok", m[2].matched ? nlohmann::json(m[2] == "true") : nlohmann::json()},
            {"value", nlohmann::json::parse(nlohmann::json::parse(m[3].str()).get<std::string>())}};
    };

    // Without the updater registered the commands are not offered.
    EXPECT_EQ(decode(call(1, "plugin:updater|check", {}))["value"],
              "Command plugin:updater|check not available");

    // Set after the first command, so the same bridge is seen both without and with an updater.
    bridge->set_updater(updater);
    offer("3.1.0", server.url("/pkg.tgz"), serve_package(good_entries(), *key_, true));
    auto found = decode(call(2, "plugin:updater|check", {}));
    ASSERT_EQ(found["ok"], true) << found;
    EXPECT_EQ(found["value"]["version"], "3.1.0");
    const auto rid = found["value"]["rid"];

    struct Bad {
        nlohmann::json args;
        std::string error;
    };
    // Arguments are judged in order, `rid` before `onEvent`, and the update is looked up once both
    // have the right form. The first three cases differ in the type or presence of a value, the
    // fourth in the channel's prefix, and the last is well formed but names an update that was not
    // offered.
    for (const auto& b : std::vector<Bad>{
             {{{"onEvent", "__QV_CHANNEL__:7"}},
              "invalid args `rid` for command `download_and_install`: command download_and_install missing "
              "required key rid"},
             {{{"rid", "1"}, {"onEvent", "__QV_CHANNEL__:7"}},
              "invalid args `rid` for command `download_and_install`: expected an unsigned integer"},
             {{{"rid", rid}, {"onEvent", 7}},
              "invalid args `onEvent` for command `download_and_install`: expected a string"},
             {{{"rid", rid}, {"onEvent", "7"}},
              "invalid args `onEvent` for command `download_and_install`: expected a channel"},
             {{{"rid", 4242}, {"onEvent", "__QV_CHANNEL__:7"}}, "update not found"},
         }) {
        auto a = decode(call(3, "plugin:updater|download_and_install", b.args));
        EXPECT_EQ(a["ok"], false);
        EXPECT_EQ(a["value"], b.error);
    }

    sink.scripts.clear();
    bridge->on_message(nlohmann::json{{"id", 4},
                                      {"cmd", "plugin:updater|download_and_install"},
                                      {"args", {{"rid", rid}, {"onEvent", "__QV_CHANNEL__:7"}}}}
                           .dump());
    sink.wait_answer();
    // At least Started, one Progress, Finished and the answer.
    ASSERT_GE(sink.scripts.size(), 4u);
    EXPECT_EQ(decode(sink.scripts.front())["value"]["event"], "Started");
    // Events carry the channel's number, 7, taken from "__QV_CHANNEL__:7"; the answer carries the
    // message's id, 4.
    EXPECT_EQ(decode(sink.scripts.front())["id"], 7);
    // The last event stands directly before the answer, so the page has seen all progress when the
    // command resolves.
    EXPECT_EQ(decode(sink.scripts[sink.scripts.size() - 2])["value"].dump(), R"({"event":"Finished"})");
    const auto answer = decode(sink.scripts.back());
    EXPECT_EQ(answer["id"], 4);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_TRUE(answer["value"].is_null());
    EXPECT_EQ(test::read_bytes(program / "quorvatide"), "new program");
}

}  // namespace
}  // namespace qv::shell
