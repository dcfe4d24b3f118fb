/*
 * Turns a signed update manifest into an installed package in two steps that share a table of
 * offers. A check fetches the manifest, compares versions, verifies what the signature itself
 * names, then stores the offer under a number and returns that number to the caller. An install
 * takes the number, streams the package into a temporary file while feeding the same bytes to the
 * signature check, and unpacks the file only after that check has passed. The public entry points
 * hand this blocking work to the runtime's pool; a mutex guards the offers and an atomic flag
 * admits one install at a time.
 */
#include "updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "shell/update_package.hpp"

namespace qv::shell {

namespace fs = std::filesystem;
namespace http = network::http;

namespace {

// A package download may take long on a slow line; the manifest request keeps the caller's limit.
constexpr std::chrono::milliseconds kDownloadTimeout{30 * 60 * 1000};

bool success(int status) {
    return status >= 200 && status < 300;
}

// A code with no known phrase is shown as the bare number, so the message has no trailing space.
std::string status_text(const http::Response& r) {
    const auto reason = http::reason_phrase(r.status());
    return reason.empty() ? std::to_string(r.status()) : fmt::format("{} {}", r.status(), reason);
}

// Takes the options by value, so forcing https here leaves the caller's stored options untouched
// and overrides whatever they said.
Result<http::Client> https_client(http::ClientOptions o) {
    // The manifest, the package and every redirect on the way: https only.
    o.https_only = true;
    return http::Client::build(std::move(o));
}

// The whole value must be one decimal number that fits 64 bits. "1024" gives 1024, while "1024 "
// or "10,10" leaves characters unread and an overlong number overflows; these count as no stated
// length rather than as an error.
std::optional<std::uint64_t> content_length(const http::Headers& headers) {
    const http::Header* h = http::find_header(headers, "content-length");
    if (h == nullptr || h->value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(h->value.data(), h->value.data() + h->value.size(), n);
    if (ec != std::errc{} || end != h->value.data() + h->value.size()) return std::nullopt;
    return n;
}

// The downloaded package: an owner-only file in the temporary folder, removed when done with.
class TempFile {
  public:
    static Result<TempFile> create(const fs::path& dir) {
        std::string name = (dir / "quorvatide-update-XXXXXX").string();
        // Replaces the X's inside `name` itself, so from here on `name` holds the path of the file
        // really created. O_CLOEXEC keeps the descriptor from leaking into programs started
        // meanwhile.
        const int fd = mkostemp(name.data(), O_CLOEXEC);  // 0600
        if (fd < 0)
            return std::unexpected(fmt::format("cannot create the download file in {}: {}", dir.string(),
                                               platform::errno_text(errno)));
        return TempFile(fd, name);
    }
    // Leaves -1 in the source, so its destructor does not close the descriptor that now belongs to
    // this object.
    TempFile(TempFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile& operator=(TempFile&&) = delete;
    // Runs on every way out of an install, so a refused or half-received package does not stay on
    // disk. The descriptor is already -1 when `close` was called before.
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // One call may accept only part of the data: if 4 of 10 bytes are taken, the loop goes round
    // with the remaining 6. An interrupted call is simply repeated.
    Result<void> write(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(
                    fmt::format("cannot write the download file: {}", platform::errno_text(errno)));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    // Closing can report a write error that earlier writes did not, so the result is checked here
    // instead of being lost in the destructor. `fd_` is cleared first, even if closing fails,
    // because a second close could hit a descriptor reused by another thread.
    Result<void> close() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0)
            return std::unexpected(
                fmt::format("cannot write the download file: {}", platform::errno_text(errno)));
        return {};
    }
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// A missing key and a value of another type, null included, look the same to the caller, who
// decides whether that is an error.
std::optional<std::string> text_field(const nlohmann::json& obj, std::string_view key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Updater::Updater(UpdaterOptions options, std::shared_ptr<platform::Runtime> runtime)
    : options_(std::move(options)), runtime_(std::move(runtime)) {}

Result<std::shared_ptr<Updater>> Updater::from_context(const context::Context& ctx,
                                                       const platform::Folders& folders,
                                                       std::shared_ptr<platform::Runtime> runtime,
                                                       http::ClientOptions http) {
    const auto it = ctx.services.find("updater");
    if (it == ctx.services.end() || !it->is_object())
        return std::unexpected(std::string("the updater has no settings"));
    const auto& s = *it;
    // The order matters: indexing a const JSON object by a missing key is undefined, so `contains`
    // comes before each lookup, and the empty test before element 0. Only the first endpoint is
    // used.
    if (!s.contains("endpoints") || !s["endpoints"].is_array() || s["endpoints"].empty() ||
        !s["endpoints"][0].is_string() || !s.contains("pubkey") || !s["pubkey"].is_string())
        return std::unexpected(std::string("the updater's settings are incomplete"));
    if (folders.exe_dir.empty()) return std::unexpected(std::string("the program's folder is unknown"));
    // A user agent set by the caller is kept.
    if (!http.user_agent) http.user_agent = fmt::format("{}/{}", ctx.package.package_name, ctx.version);
    UpdaterOptions o{
        .endpoint = s["endpoints"][0].get<std::string>(),
        .pubkey = s["pubkey"].get<std::string>(),
        .current_version = ctx.version,
        .install_dir = folders.exe_dir,
        .temp_dir = folders.temp,
        .http = std::move(http),
    };
    return std::make_shared<Updater>(std::move(o), std::move(runtime));
}

void Updater::check(commands::Reply reply) {
    // The captured shared pointer keeps the updater alive until the task has replied, even if its
    // owner drops it. This requires the object to be held by a shared_ptr, as `from_context`
    // arranges.
    runtime_->spawn_blocking(
        [self = shared_from_this(), reply = std::move(reply)] { reply(self->check_now()); });
}

void Updater::download_and_install(std::uint64_t rid, UpdateEvents events, commands::Reply reply) {
    runtime_->spawn_blocking(
        [self = shared_from_this(), rid, events = std::move(events), reply = std::move(reply)] {
            reply(self->download_and_install_now(rid, events));
        });
}

// Answers null when there is nothing to offer and an error when the manifest or its signature
// cannot be accepted. An offer is recorded only after every test has passed.
commands::CommandResult Updater::check_now() {
    const auto current = parse_semver(options_.current_version);
    if (!current)
        return std::unexpected(
            fmt::format("the program's version {} is not a semantic version", options_.current_version));
    auto client = https_client(options_.http);
    if (!client) return std::unexpected(client.error());
    http::Request req;
    req.url = options_.endpoint;
    req.headers.push_back({"accept", "application/json"});
    auto response = client->send(req);
    if (!response) return std::unexpected(response.error());
    if (!success(response->status()))
        return std::unexpected(
            fmt::format("the update server answered {} for {}", status_text(*response), response->url()));
    auto body =
        response->bytes(kMaxManifestSize, fmt::format("the update manifest is larger than {} MiB ({} bytes)",
                                                      kMaxManifestSize >> 20, kMaxManifestSize));
    if (!body) return std::unexpected(body.error());

    // With exceptions turned off, malformed text yields a discarded value, which the next line
    // tests.
    const auto manifest = nlohmann::json::parse(*body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        return std::unexpected(std::string("the update manifest is not a JSON object"));
    const auto version_text = text_field(manifest, "version");
    if (!version_text) return std::unexpected(std::string("the update manifest has no version"));
    const auto version = parse_semver(*version_text);
    if (!version)
        return std::unexpected(
            fmt::format("the update manifest's version {} is not a semantic version", *version_text));
    // Comes before the platform entry is looked at, so an entry that is incomplete does not matter
    // when the version is not newer. With 1.2.0 running, both 1.2.0 and 1.2.0-rc.1 end here.
    if (compare_semver(*version, *current) <= 0) return nullptr;

    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return std::unexpected(std::string("the update manifest has no platforms"));
    const auto entry = platforms->find(kUpdateTarget);
    if (entry == platforms->end()) return nullptr;  // nothing for this host
    if (!entry->is_object())
        return std::unexpected(
            fmt::format("the update manifest's entry for {} is not an object", kUpdateTarget));
    const auto url = text_field(*entry, "url");
    const auto signature = text_field(*entry, "signature");
    if (!url || !signature)
        return std::unexpected(
            fmt::format("the update manifest's entry for {} needs a url and a signature", kUpdateTarget));
    std::optional<std::uint64_t> size;
    if (const auto it = entry->find("size"); it != entry->end()) {
        // A size that is present must be a non-negative integer: -5, 1.5, "100" and null are all
        // refused, not treated as absent.
        if (!it->is_number_unsigned())
            return std::unexpected(
                fmt::format("the update manifest's size for {} is not a number of bytes", kUpdateTarget));
        size = it->get<std::uint64_t>();
        if (*size > options_.max_package)
            return std::unexpected(
                fmt::format("the update package ({} bytes) is larger than the updater takes ({})", *size,
                            options_.max_package));
    }

    // What the key signed decides, not what the manifest says.
    auto signature_check = PackageSignature::open(options_.pubkey, *signature);
    // Opening needs only the signature text, so the signed version and target are known before any
    // of the package is downloaded.
    if (!signature_check) return std::unexpected(signature_check.error());
    auto release = parse_signed_release(signature_check->trusted_comment());
    if (!release) return std::unexpected(release.error());
    if (release->target != kUpdateTarget)
        return std::unexpected(
            fmt::format("the update's package is signed for {}, not {}", release->target, kUpdateTarget));
    const auto signed_version = parse_semver(release->version);
    // Compares the text, not the precedence: 1.3.0+a and 1.3.0+b rank equal but do not match here.
    // Testing `signed_version` also makes the dereference below valid.
    if (release->version != *version_text || !signed_version)
        return std::unexpected(fmt::format("the update's package is signed as version {}, not {}",
                                           release->version, *version_text));
    if (compare_semver(*signed_version, *current) <= 0)
        return std::unexpected(fmt::format("the update's package is signed as version {}, not newer than {}",
                                           release->version, options_.current_version));

    std::uint64_t rid = 0;
    {
        // Held only for the table and the counter, after all network work is done. Each successful
        // check gets a fresh number, starting at 1, and offers stay in the table, so a failed
        // install can be tried again with the same one.
        std::lock_guard lock(mutex_);
        rid = next_rid_++;
        offers_[rid] = Offer{*version_text, *url, *signature, size};
    }
    nlohmann::ordered_json out;
    out["rid"] = rid;
    out["version"] = *version_text;
    out["currentVersion"] = options_.current_version;
    const auto date = text_field(manifest, "pub_date");
    // Optional fields are sent as null when absent, so the caller finds the same keys in each
    // offer.
    out["date"] = date ? nlohmann::ordered_json(*date) : nlohmann::ordered_json(nullptr);
    const auto notes = text_field(manifest, "notes");
    out["notes"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json(nullptr);
    return out;
}

commands::CommandResult Updater::download_and_install_now(std::uint64_t rid, const UpdateEvents& events) {
    Offer offer;
    {
        std::lock_guard lock(mutex_);
        const auto it = offers_.find(rid);
        if (it == offers_.end()) return std::unexpected(std::string("update not found"));
        // Copied so that the lock is not held through a long download.
        offer = it->second;
    }
    // `exchange` returns the previous value, so of two callers only one sees false. The other
    // leaves before the guard below exists and therefore cannot clear the first one's flag.
    if (installing_.exchange(true))
        return std::unexpected(std::string("an update is already being installed"));
    // Clears the flag on every later return. Being declared before the temporary file, it is
    // destroyed after it, so the file is gone before another install can begin.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = false; }
    } release{installing_};

    // Opened anew because a signature object can be finished only once; each attempt needs its own
    // running hash.
    auto signature = PackageSignature::open(options_.pubkey, offer.signature);
    if (!signature) return std::unexpected(signature.error());
    auto file = TempFile::create(options_.temp_dir);
    if (!file) return std::unexpected(file.error());

    http::ClientOptions o = options_.http;
    // Raises the limit but never lowers it: 10 seconds becomes 30 minutes, while two hours stays
    // two hours.
    o.timeout = std::max(o.timeout, kDownloadTimeout);
    auto client = https_client(std::move(o));
    if (!client) return std::unexpected(client.error());
    http::Request req;
    req.url = offer.url;
    auto response = client->send(req);
    if (!response) return std::unexpected(response.error());
    if (!success(response->status()))
        return std::unexpected(
            fmt::format("the update server answered {} for {}", status_text(*response), response->url()));

    // The stated size, else the hard limit, bounds what is taken: the download stops once it is passed.
    const std::uint64_t limit = offer.size.value_or(options_.max_package);
    const auto too_large = [&] {
        return offer.size
                   ? fmt::format("the update package is larger than the manifest says ({} bytes)", limit)
                   : fmt::format("the update package is larger than the updater takes ({} bytes)", limit);
    };
    const auto length = content_length(response->headers());
    // Refuses on the server's own figure before "Started" is sent. That header may be absent or
    // wrong, so the bytes are counted below as well.
    if (length && *length > limit) return std::unexpected(too_large());
    events(
        {{"event", "Started"},
         {"data",
          {{"contentLength", length ? nlohmann::ordered_json(*length) : nlohmann::ordered_json(nullptr)}}}});
    std::uint64_t received = 0;
    auto read = response->read([&](std::string_view chunk) -> Result<void> {
        if (chunk.empty()) return {};
        // `received` never exceeds `limit`, so the subtraction cannot wrap, whereas adding first
        // could overflow. With a limit of 100 and 90 received, a piece of 10 is taken and one of
        // 11 is refused before it is written.
        if (chunk.size() > limit - received) return std::unexpected(too_large());
        received += chunk.size();
        if (auto ok = file->write(chunk); !ok) return ok;
        signature->update(chunk);
        events({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
        return {};
    });
    if (!read) return std::unexpected(read.error());
    // Says only that the bytes have arrived; the signature check and the install can still fail,
    // and the reply carries that outcome.
    events({{"event", "Finished"}});
    if (auto ok = file->close(); !ok) return std::unexpected(ok.error());
    // The limit already stops a package that is too long, so this catches one cut short, such as
    // 80 bytes of a stated 100.
    if (offer.size && received != *offer.size)
        return std::unexpected(
            fmt::format("the update package is {} bytes, the manifest says {}", received, *offer.size));

    // Must come before the install, because until now only the trusted comment has been verified,
    // not the package's bytes.
    if (auto ok = signature->finish(); !ok) return std::unexpected(ok.error());
    if (auto ok = install_package(file->path(), options_.install_dir); !ok)
        return std::unexpected(ok.error());
    return nullptr;
}

}  // namespace qv::shell
