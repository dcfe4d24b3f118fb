/*
 * Tests the choice between GPU and software drawing, from the list of render nodes through to the
 * environment variable and the page's address. The first test feeds node lists straight to the
 * decision; the later ones build a device tree in a temporary folder and let the code read it.
 * Since the outcome is stored in the process environment, a guard object saves the variable before
 * the cases overwrite it and puts it back afterwards. The last test passes the variables' values
 * as arguments and touches no environment.
 */
#include "shell/renderer_choice.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): mkdtemp, setenv

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

TEST(RendererChoice, SoftwareWhereNoNodeOfAGpuOpens) {
    // The third field is left out for most drivers and matters here for virtio_gpu: the same open
    // node means software with false and GPU drawing with true.
    const RenderNode i915{"i915", true};
    const RenderNode amdgpu{"amdgpu", true};
    const RenderNode closed_gpu{"amdgpu", false};
    const RenderNode vgem{"vgem", true};
    const RenderNode vkms{"vkms", true};
    const RenderNode virtio_2d{"virtio_gpu", true, false};
    const RenderNode virtio_3d{"virtio_gpu", true, true};
    const RenderNode unnamed{"", true};
    const struct {
        const char* what;
        std::vector<RenderNode> nodes;
        bool software;
    } cases[] = {
        {"no render node", {}, true},
        {"a GPU's node this process may not open", {closed_gpu}, true},
        {"vgem", {vgem}, true},
        {"vkms", {vkms}, true},
        {"a virtio GPU without 3D", {virtio_2d}, true},
        {"vgem and a GPU it may not open", {vgem, closed_gpu}, true},
        {"i915", {i915}, false},
        {"amdgpu", {amdgpu}, false},
        {"a virtio GPU with 3D", {virtio_3d}, false},
        {"vgem beside a GPU", {vgem, i915}, false},
        {"a node whose driver the kernel does not name", {unnamed}, false},
    };
    // One usable GPU node is enough to avoid software drawing, so vgem beside i915 gives false. A
    // node with an empty driver name counts as a GPU.
    for (const auto& c : cases) EXPECT_EQ(draws_in_software(c.nodes), c.software) << c.what;
}

// A machine's /dev/dri and /sys/class/drm in a folder of the test's own.
class FakeRoot {
  public:
    FakeRoot() {
        // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and the
        // folder's real name is known only after the call.
        std::string tmpl = (fs::temp_directory_path() / "qv-render-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        root_ = tmpl;
    }
    ~FakeRoot() { fs::remove_all(root_); }
    // The destructor deletes the folder, so a copy would delete it under the object still using
    // it.
    FakeRoot(const FakeRoot&) = delete;
    FakeRoot& operator=(const FakeRoot&) = delete;

    // A node that opens (a plain file) or one that does not (a link to nothing), and its driver's link.
    void node(const std::string& name, const std::string& driver, bool opens = true) {
        fs::create_directories(root_ / "dev/dri");
        if (opens)
            std::ofstream(root_ / "dev/dri" / name) << "";
        else
            fs::create_symlink(root_ / "nowhere", root_ / "dev/dri" / name);
        // Without a driver no entry under sys is made, which is how a test gets a node whose
        // driver name reads as empty.
        if (driver.empty()) return;
        const fs::path device = root_ / "sys/class/drm" / name / "device";
        fs::create_directories(device);
        // The link's target does not exist under the root. The driver's name is the last part of
        // the target, so reading the link is enough.
        fs::create_symlink("../../../bus/pci/drivers/" + driver, device / "driver");
    }
    const fs::path& path() const { return root_; }

  private:
    fs::path root_;
};

TEST(RendererChoice, ReadsTheNodesAndTheirDrivers) {
    FakeRoot m;
    m.node("renderD128", "i915");
    m.node("renderD129", "vgem", false);
    m.node("renderD130", "");
    m.node("card0", "i915");  // a display node, not a render node
    auto nodes = render_nodes(m.path());
    // A directory is listed in no fixed order, so the nodes are sorted by driver: the empty name,
    // then i915, then vgem.
    std::ranges::sort(nodes, {}, &RenderNode::driver);
    ASSERT_EQ(nodes.size(), 3U);
    EXPECT_EQ(nodes[0].driver, "");
    EXPECT_TRUE(nodes[0].opens);
    EXPECT_EQ(nodes[1].driver, "i915");
    EXPECT_TRUE(nodes[1].opens);
    EXPECT_EQ(nodes[2].driver, "vgem");
    EXPECT_FALSE(nodes[2].opens);
    EXPECT_TRUE(render_nodes(m.path() / "missing").empty());
}

// The variable as the environment holds it, restored after each case.
class Variable {
  public:
    Variable() {
        if (const char* v = std::getenv(kVariable)) saved_ = v;
    }
    ~Variable() {
        if (saved_)
            setenv(kVariable, saved_->c_str(), 1);
        else
            unsetenv(kVariable);
    }
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;
    static void set(const std::optional<std::string>& v) {
        if (v)
            setenv(kVariable, v->c_str(), 1);
        else
            unsetenv(kVariable);
    }
    static std::optional<std::string> get() {
        const char* v = std::getenv(kVariable);
        // An unset variable gives nullopt and an empty one gives an empty string. The cases below
        // depend on that difference.
        return v ? std::optional<std::string>(v) : std::nullopt;
    }

  private:
    std::optional<std::string> saved_;
};

TEST(RendererChoice, WithoutDmabufWhereSoftwareDrawsUnlessTheUserSaid) {
    const std::optional<std::string> unset;
    const struct {
        const char* what;
        const char* driver;  // nullptr: no render node
        std::optional<std::string> user;
        std::optional<std::string> after;
    } cases[] = {
        {"no render node", nullptr, unset, "1"},
        {"vgem only", "vgem", unset, "1"},
        {"a virtio GPU whose node gives no 3D", "virtio_gpu", unset, "1"},
        {"i915", "i915", unset, unset},
        {"amdgpu", "amdgpu", unset, unset},
        {"no render node, the user's 0", nullptr, "0", "0"},
        {"no render node, the user's empty value", nullptr, "", ""},
        {"i915, the user's 1", "i915", "1", "1"},
        {"i915, the user's 0", "i915", "0", "0"},
    };
    // Saved before the first case changes the variable; the destructor restores it when the test
    // ends.
    const Variable keep;
    for (const auto& c : cases) {
        FakeRoot m;
        // The node is an empty plain file, which cannot report 3D support, so the virtio_gpu case
        // ends with "1" while i915 and amdgpu leave the variable unset.
        if (c.driver != nullptr) m.node("renderD128", c.driver);
        Variable::set(c.user);
        // True is expected just where the call itself set the variable. With no node and no user
        // value it becomes "1" and the result is true; with the user's "0" it stays "0" and the
        // result is false.
        EXPECT_EQ(choose_renderer(m.path()), !c.user && c.after) << c.what;
        EXPECT_EQ(Variable::get(), c.after) << c.what;
    }
}

TEST(RendererChoice, ThePageLearnsWhenTheEngineDrawsNoBlur) {
    // For both variables only "not set" and exactly "0" keep the plain address. The value is
    // compared whole, so "00", " 0" and the empty string all add ?noblur.
    const struct {
        const char* what;
        const char* dmabuf_off;  // nullptr: not set
        const char* compositing_off;
        const char* address;
    } cases[] = {
        {"neither set", nullptr, nullptr, "index.html"},
        {"0", "0", nullptr, "index.html"},
        {"1, as the program sets it", "1", nullptr, "index.html?noblur"},
        {"empty", "", nullptr, "index.html?noblur"},
        {"00", "00", nullptr, "index.html?noblur"},
        {"0 with a blank", " 0", nullptr, "index.html?noblur"},
        {"false", "false", nullptr, "index.html?noblur"},
        {"compositing 0", "0", "0", "index.html"},
        {"compositing off, DMA-BUF kept", "0", "1", "index.html?noblur"},
        {"compositing empty", nullptr, "", "index.html?noblur"},
        {"both off", "1", "1", "index.html?noblur"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page_address("index.html", c.dmabuf_off, c.compositing_off), c.address) << c.what;
}

}  // namespace
}  // namespace qv::shell
