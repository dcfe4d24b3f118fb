// A stand-in for sing-box in its TUN role, for tests. Run as `sing-box run -c <config>`: it prints its
// arguments and working folder on standard output and a line on standard error, reads the tun inbound's
// interface_name and "creates" that adapter by writing it under $QV_HOST_ROOT (sys/class/net/<name> and a
// line of proc/net/route), then runs until it is killed.
//
// QV_FAKE_SING_BOX_ROLE picks what it does: "tun" (default: a 0.0.0.0/0 route), "tun-split" (0.0.0.0/1
// only), "tun-no-default" (only 10.0.0.0/8), "fail" (ends at once with exit code 1).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace fs = std::filesystem;

namespace {

void append(const fs::path& file, const std::string& line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, line.data(), line.size()) < 0) std::perror("write");
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << "args:";
    for (int i = 1; i < argc; ++i) std::cout << ' ' << '[' << argv[i] << ']';
    std::cout << "\ncwd: " << fs::current_path().string() << std::endl;
    std::cerr << "sing-box stand-in started" << std::endl;

    const char* role_env = std::getenv("QV_FAKE_SING_BOX_ROLE");
    const std::string role = role_env != nullptr ? role_env : "tun";
    if (role == "fail" || argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c")
        return 1;

    std::string adapter;
    try {
        std::ifstream in(argv[3]);
        const auto config = nlohmann::json::parse(in);
        for (const auto& inbound : config.at("inbounds"))
            if (inbound.value("type", "") == "tun") adapter = inbound.at("interface_name").get<std::string>();
    } catch (const std::exception& e) {
        std::cerr << "configuration: " << e.what() << std::endl;
        return 1;
    }
    if (adapter.empty()) return 1;

    const char* root_env = std::getenv("QV_HOST_ROOT");
    const fs::path root = root_env != nullptr ? root_env : "/";
    const fs::path dev = root / "sys/class/net" / adapter;
    fs::create_directories(dev);
    std::ofstream(dev / "flags") << "0x1091\n";
    std::ofstream(dev / "operstate") << "up\n";
    fs::create_directories(root / "proc/net");
    const auto route = [&](const char* dest, const char* mask) {
        return adapter + "\t" + dest + "\t00000000\t0001\t0\t0\t0\t" + mask + "\t0\t0\t0\n";
    };
    if (role == "tun-split")
        append(root / "proc/net/route", route("00000000", "00000080"));
    else if (role == "tun-no-default")
        append(root / "proc/net/route", route("0000000A", "000000FF"));
    else
        append(root / "proc/net/route", route("00000000", "00000000"));

    while (true) ::pause();
}
