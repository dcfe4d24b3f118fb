// The shell's self-updater: looks for a newer version in the update manifest, then downloads the package,
// checks its signature against the configured key and installs it into the program's folder.
//
// The manifest (JSON): "version" (semantic), "notes", "pub_date", and "platforms" by target
// ("linux-x86_64" on this host), each with the package's "url", "signature" (the base64 of a minisign
// signature file) and "size" (its length in bytes; optional). The package is a gzip tar of the program
// folder's files. The signature's trusted comment names the release, "version:<v> target:<t>": an update is
// offered only when that is the manifest's version and this target, so an older package the key once
// signed cannot be passed off as a newer one.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/dispatch.hpp"
#include "context/context.hpp"
#include "network/http.hpp"
#include "platform/folders.hpp"
#include "platform/runtime.hpp"
#include "text/result.hpp"

namespace qv::shell {

inline constexpr std::string_view kUpdateTarget = "linux-x86_64";
// No package is downloaded past this, whatever the manifest says.
inline constexpr std::uint64_t kMaxPackageSize = std::uint64_t{512} << 20;
// Nor a manifest past this: a few hundred bytes and its release notes.
inline constexpr std::uint64_t kMaxManifestSize = std::uint64_t{1} << 20;

struct UpdaterOptions {
    std::string endpoint;               // the manifest's https address
    std::string pubkey;                 // base64 of the minisign public-key file packages must be signed with
    std::string current_version;        // the program's own
    std::filesystem::path install_dir;  // the program's folder
    std::filesystem::path temp_dir;     // where the package is downloaded to
    network::http::ClientOptions http;  // the manifest request's; the download gets a longer time limit
    std::uint64_t max_package = kMaxPackageSize;
};

// The progress of a download: {"event":"Started","data":{"contentLength":n|null}}, then
// {"event":"Progress","data":{"chunkLength":n}} per piece received, then {"event":"Finished"}.
using UpdateEvents = std::function<void(const nlohmann::ordered_json&)>;

class Updater : public std::enable_shared_from_this<Updater> {
  public:
    Updater(UpdaterOptions options, std::shared_ptr<platform::Runtime> runtime);

    // The updater the context's "updater" settings describe, installing into the folders' program folder.
    static Result<std::shared_ptr<Updater>> from_context(const context::Context& ctx,
                                                         const platform::Folders& folders,
                                                         std::shared_ptr<platform::Runtime> runtime,
                                                         network::http::ClientOptions http = {});

    // Both answer once, from the runtime's blocking pool.
    // The newer version offered for this target as {rid, version, currentVersion, date, notes}, else null.
    void check(commands::Reply reply);
    // Downloads, verifies and installs the update `rid` from an earlier check; answers null. One at a time.
    void download_and_install(std::uint64_t rid, UpdateEvents events, commands::Reply reply);

    // The same, run by the calling thread.
    commands::CommandResult check_now();
    commands::CommandResult download_and_install_now(std::uint64_t rid, const UpdateEvents& events);

  private:
    struct Offer {
        std::string version;
        std::string url;
        std::string signature;
        std::optional<std::uint64_t> size;  // as the manifest states it
    };

    UpdaterOptions options_;
    std::shared_ptr<platform::Runtime> runtime_;
    std::mutex mutex_;
    std::map<std::uint64_t, Offer> offers_;
    std::uint64_t next_rid_ = 1;
    std::atomic<bool> installing_{false};
};

}  // namespace qv::shell
