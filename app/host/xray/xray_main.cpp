// The host's xray: answers the program's three xray operations with the host's proxy core (v2ray and its
// control tool v2ctl, found on PATH), which reads the same configuration format for the protocols it has.
//   run -test -c <file>                   the core's configuration test; its own output and exit code
//   run -c <file>                         the core itself (this process becomes it)
//   api statsquery --server=<host:port>   the counters as {"stat": [{"name", "value"}]}
// XRAY_LOCATION_ASSET is handed on as the core's own asset variable. A configuration that asks for what only
// a newer core reads is adapted first (config_adapt.hpp); the file stays as the program wrote it.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config_adapt.hpp"
#include "config_check.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/programs.hpp"
#include "stats_text.hpp"
#include "text/json_text.hpp"

namespace {

void print(FILE* f, const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

int usage() {
    print(stderr, "usage: xray run [-test] -c <config.json> | xray api statsquery --server=<host:port>\n");
    return 2;
}

[[noreturn]] void become(const char* program, std::vector<std::string> args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(program, argv.data());
    print(stderr, std::string("xray: cannot run ") + program + ": " + qv::platform::errno_text(errno) + "\n");
    std::_Exit(127);
}

// The configuration that the host core is to read: refuses, as the core's own test would, what the core would
// accept and then not do; hands on the file itself, or, when it had to be adapted, a memory file with the
// adapted text, named by a path that the core (this process once it has become the core) can open.
std::string host_config(const std::string& file) {
    auto text = qv::platform::read_file(file);
    if (!text) return file;  // the core reports unreadable files itself
    auto config = qv::text::parse_json_or_discarded(*text);
    if (config.is_discarded()) return file;
    if (auto bad = qv::host::unsupported_feature(config)) {
        print(stdout, "main: failed to read config files: [" + file + "] > host core: " + *bad + "\n");
        std::_Exit(23);
    }
    if (!qv::host::adapt_for_host_core(config)) return file;
    const std::string adapted = config.dump();
    const int fd = ::memfd_create("config.json", 0);  // kept across exec: the core opens it
    std::size_t done = 0;
    while (fd >= 0 && done < adapted.size()) {
        const auto n = ::write(fd, adapted.data() + done, adapted.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (fd < 0 || done < adapted.size()) {
        print(stderr,
              "xray: cannot hand on the adapted configuration: " + qv::platform::errno_text(errno) + "\n");
        std::_Exit(1);
    }
    // (opened by the core after the exec: "self" is the core, whatever pid namespace it runs in)
    return "/proc/self/fd/" + std::to_string(fd);
}

int statsquery(const std::string& server) {
    qv::platform::Command cmd;
    cmd.program = qv::platform::ProgramSearch::standard({}).resolve("v2ctl");
    cmd.args = {"api", server, "StatsService.QueryStats", "pattern: \"\" reset: false"};
    auto out = qv::platform::run(cmd);
    if (!out) {
        print(stderr, "xray: cannot run v2ctl: " + out.error() + "\n");
        return 1;
    }
    if (out->exit_code != 0) {
        print(stderr, out->err.empty() ? out->out : out->err);
        return out->exit_code.value_or(1) == 0 ? 1 : out->exit_code.value_or(1);
    }
    auto reply = qv::host::stats_text_to_json(out->out);
    if (!reply) {
        print(stderr, "xray: " + reply.error() + "\n");
        return 1;
    }
    print(stdout, reply->dump() + "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (const char* asset = std::getenv("XRAY_LOCATION_ASSET"); asset != nullptr) {
            ::setenv("V2RAY_LOCATION_ASSET", asset, 1);  // NOLINT(concurrency-mt-unsafe): one thread
        }
        if (args.size() == 4 && args[0] == "run" && args[1] == "-test" && args[2] == "-c") {
            become("v2ray", {"-test", "-config", host_config(args[3])});
        }
        if (args.size() == 3 && args[0] == "run" && args[1] == "-c") {
            become("v2ray", {"-config", host_config(args[2])});
        }
        if (args.size() == 3 && args[0] == "api" && args[1] == "statsquery" &&
            args[2].starts_with("--server=")) {
            return statsquery(args[2]);
        }
        return usage();
    } catch (const std::exception& e) {
        // A statistics reply the library cannot write (text that is no UTF-8) ends here, not in terminate.
        print(stderr, std::string("xray: ") + e.what() + "\n");
        return 1;
    }
}
