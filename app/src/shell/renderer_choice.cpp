#include "shell/renderer_choice.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// The virtio GPU's parameter query (the kernel's virtgpu_drm.h, which the build machine may lack).
struct VirtioParam {
    std::uint64_t param;
    std::uint64_t value;  // address of an int that receives the answer
};
constexpr unsigned long kVirtioGetParam = 0xC0106443UL;  // DRM_IOWR(0x40 + 0x03, VirtioParam)
constexpr std::uint64_t kVirtioParam3d = 1;

bool virtio_host_3d(int fd) {
    int answer = 0;
    VirtioParam p{kVirtioParam3d, reinterpret_cast<std::uintptr_t>(&answer)};  // NOLINT(*-reinterpret-cast)
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system's ioctl
    return ioctl(fd, kVirtioGetParam, &p) == 0 && answer != 0;
}

// Drivers whose render node draws nothing itself: Mesa renders for them on the CPU. A virtio GPU draws
// only when its host gives 3D; a driver the kernel does not name counts as a GPU (the engine's default).
constexpr std::array<std::string_view, 2> kSoftwareDrivers{"vgem", "vkms"};
constexpr std::string_view kVirtioDriver = "virtio_gpu";

}  // namespace

std::vector<RenderNode> render_nodes(const fs::path& root) {
    std::vector<RenderNode> nodes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "dev/dri", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("renderD")) continue;
        RenderNode node;
        const fs::path driver = fs::read_symlink(root / "sys/class/drm" / name / "device/driver", ec);
        if (!ec) node.driver = driver.filename().string();
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system's open
        const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            node.opens = true;
            if (node.driver == kVirtioDriver) node.host_3d = virtio_host_3d(fd);
            ::close(fd);
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

bool draws_in_software(const std::vector<RenderNode>& nodes) {
    return std::ranges::none_of(nodes, [](const RenderNode& n) {
        if (!n.opens) return false;
        if (n.driver == kVirtioDriver) return n.host_3d;
        return std::ranges::find(kSoftwareDrivers, n.driver) == kSoftwareDrivers.end();
    });
}

bool choose_renderer(const fs::path& root) {
    if (std::getenv(kVariable) != nullptr) return false;  // NOLINT(concurrency-mt-unsafe): before threads
    if (!draws_in_software(render_nodes(root))) return false;
    return ::setenv(kVariable, "1", 0) == 0;  // NOLINT(concurrency-mt-unsafe): before threads
}

std::string page_address(std::string_view page, const char* dmabuf_off, const char* compositing_off) {
    // The engine's own reading of both: set to anything but "0".
    auto on = [](const char* v) { return v != nullptr && std::strcmp(v, "0") != 0; };
    std::string address(page);
    if (on(dmabuf_off) || on(compositing_off)) address += "?noblur";
    return address;
}

std::string page_address(std::string_view page) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read on the loop thread; only the start writes the environment
    return page_address(page, std::getenv(kVariable), std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"));
}

}  // namespace qv::shell
