// A stand-in for the proxy cores in tests, installed under the cores' names. It appends one JSON line per
// start to "<name>.log" beside itself (arguments, working folder, XRAY_LOCATION_ASSET) and plays the role
// written in "<name>.role" beside itself (JSON, every key optional):
//   test_exit, test_stdout, test_stderr   the test run ("run -test -c <file>"): its output and exit code
//                                         (test_stderr_hex: the standard error as hex bytes)
//   bind                                  ports the run ("run -c <file>") listens on, 127.0.0.1; a busy
//                                         port ends the run with code 1
//   exit_after_ms, exit_code              the run ends by itself after that delay
//   stats                                 the reply of "api statsquery" when something listens on the port
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

nlohmann::json read_role(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return nlohmann::json::object();
    std::stringstream s;
    s << in.rdbuf();
    auto role = nlohmann::json::parse(s.str(), nullptr, false);
    return role.is_object() ? role : nlohmann::json::object();
}

void append_log(const std::filesystem::path& file, const nlohmann::json& line) {
    const std::string text = line.dump() + "\n";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

void print(FILE* f, const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int statsquery(const std::vector<std::string>& args, const nlohmann::json& role) {
    std::uint16_t port = 0;
    for (const auto& a : args) {
        if (a.starts_with("--server=127.0.0.1:")) port = static_cast<std::uint16_t>(std::stoi(a.substr(19)));
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto addr = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        print(stderr, "failed to dial 127.0.0.1:" + std::to_string(port) + ": connection refused\n");
        return 1;
    }
    ::close(fd);
    print(stdout, role.value("stats", std::string("{}")));
    return 0;
}

// Listens on the role's ports; false when one is busy.
bool bind_ports(const nlohmann::json& role) {
    for (const auto& p : role.value("bind", nlohmann::json::array())) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const auto addr = loopback(p.get<std::uint16_t>());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
            print(stderr,
                  "listen tcp 127.0.0.1:" + std::to_string(p.get<int>()) + ": address already in use\n");
            return false;
        }
    }
    return true;
}

int run_core(const nlohmann::json& role) {
    print(stdout, "started\n");
    if (role.contains("exit_after_ms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(role.at("exit_after_ms").get<int>()));
        return role.value("exit_code", 1);
    }
    while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path self(argv[0]);
    const auto dir = self.parent_path();
    const std::string name = self.filename().string();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto role = read_role(dir / (name + ".role"));

    nlohmann::json line;
    line["args"] = args;
    line["cwd"] = std::filesystem::current_path().string();
    line["pid"] = ::getpid();
    if (const char* asset = std::getenv("XRAY_LOCATION_ASSET"); asset == nullptr) {
        line["asset"] = "unset";
    } else {
        line["asset"] = *asset == '\0' ? "empty" : "set";
        line["asset_value"] = asset;
    }
    const bool runs =
        name == "tavrinoxel-client" || (args.size() >= 2 && args[0] == "run" && args[1] == "-c");
    // A run logs once its ports listen, so a test that saw the line can use them.
    const bool bound = runs ? bind_ports(role) : true;
    append_log(dir / (name + ".log"), line);
    if (!bound) return 1;

    if (args.size() >= 2 && args[0] == "api" && args[1] == "statsquery") return statsquery(args, role);
    if (args.size() >= 2 && args[0] == "run" && args[1] == "-test") {
        print(stdout, role.value("test_stdout", std::string()));
        std::string err = role.value("test_stderr", std::string());
        const std::string hex = role.value("test_stderr_hex", std::string());
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            err.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        print(stderr, err);
        return role.value("test_exit", 0);
    }
    if (runs) return run_core(role);
    print(stderr, "unknown command\n");
    return 2;
}
