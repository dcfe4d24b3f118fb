// How the web view draws on this machine, decided before the toolkit and the web engine start. WebKit's
// DMA-BUF renderer composites the page with GL and hands the window the buffers; where no GPU draws, Mesa
// does that on the CPU, the web process burns seconds of it and the window can keep an old picture for
// seconds while the page has moved on (after an import, the welcome screen). There the engine runs without
// that renderer (WEBKIT_DISABLE_DMABUF_RENDERER=1) and draws the page without its GL compositor.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

// A render node of the machine: its kernel driver (empty when unknown), whether this process can open it,
// and for a paravirtual GPU whether its host draws in 3D.
struct RenderNode {
    std::string driver;
    bool opens = false;
    bool host_3d = false;
};

// The render nodes under `root` ("/" on a real machine): each <root>/dev/dri/renderD*, with its driver from
// <root>/sys/class/drm/<node>/device/driver.
std::vector<RenderNode> render_nodes(const std::filesystem::path& root);

// True when no GPU draws here: no render node opens, or every one that does belongs to a driver that draws
// in software (vgem, vkms, a virtio GPU whose host gives no 3D).
bool draws_in_software(const std::vector<RenderNode>& nodes);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER=1 for this process and the web processes it starts when the machine
// under `root` draws in software. A value already in the environment is the user's and stays, whatever it
// says. Call it before any thread starts (it changes the environment). Returns whether it set the variable.
bool choose_renderer(const std::filesystem::path& root = "/");

// The page's address under the origin: `page`, with the query "noblur" when the engine draws no
// backdrop-filter: without its DMA-BUF renderer (`dmabuf_off`, the value of WEBKIT_DISABLE_DMABUF_RENDERER)
// or without compositing (`compositing_off`, WEBKIT_DISABLE_COMPOSITING_MODE), as any value of either but
// "0" makes it, the empty one too (nullptr: not set). The page then draws its glass panels opaque lest what
// lies under them show through sharp. Without the values, they are read from this process's environment
// (after choose_renderer).
std::string page_address(std::string_view page, const char* dmabuf_off, const char* compositing_off);
std::string page_address(std::string_view page);

}  // namespace qv::shell
