// Pictures of one X window as the X server holds it (what the window itself shows, not what its web view
// says it drew), for the end-to-end roads and the benchmarks. One picture per line read on standard input:
// an empty line asks for the whole window, "x y width height" for that part of it. Each is written to
// standard output as a binary PPM (P6); a window or part that cannot be read (unmapped, gone, outside the
// window) gives a 0x0 picture. Kept running, it takes a picture in milliseconds where a new process per
// picture takes hundreds.
//   qv_window_picture <window id, decimal or 0x hex>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool g_failed = false;

int on_error(Display*, XErrorEvent*) {
    g_failed = true;
    return 0;
}

// The channel's 8-bit value from a pixel and its mask.
unsigned channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1UL) == 0) ++shift;
    const unsigned long max = mask >> shift;
    return static_cast<unsigned>(((pixel & mask) >> shift) * 255UL / max);
}

void write_picture(Display* display, Window window, const std::string& part) {
    g_failed = false;
    XWindowAttributes attrs{};
    XImage* image = nullptr;
    if (XGetWindowAttributes(display, window, &attrs) != 0 && attrs.map_state == IsViewable) {
        int x = 0;
        int y = 0;
        int w = attrs.width;
        int h = attrs.height;
        std::istringstream in(part);
        if (!part.empty() && !(in >> x >> y >> w >> h)) w = h = 0;
        if (x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= attrs.width && y + h <= attrs.height)
            image = XGetImage(display, window, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                              AllPlanes, ZPixmap);
    }
    XSync(display, False);
    if (image == nullptr || g_failed) {
        if (image != nullptr) XDestroyImage(image);
        std::fputs("P6\n0 0\n255\n", stdout);
        std::fflush(stdout);
        return;
    }
    const auto w = static_cast<std::size_t>(image->width);
    const auto h = static_cast<std::size_t>(image->height);
    std::vector<unsigned char> rgb(w * h * 3);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            unsigned char* out = &rgb[(y * w + x) * 3];
            out[0] = static_cast<unsigned char>(channel(p, image->red_mask));
            out[1] = static_cast<unsigned char>(channel(p, image->green_mask));
            out[2] = static_cast<unsigned char>(channel(p, image->blue_mask));
        }
    }
    XDestroyImage(image);
    std::fprintf(stdout, "P6\n%zu %zu\n255\n", w, h);
    std::fwrite(rgb.data(), 1, rgb.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qv_window_picture <window id>\n";
        return 2;
    }
    const Window window = std::strtoul(argv[1], nullptr, 0);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::cerr << "qv_window_picture: no display\n";
        return 1;
    }
    XSetErrorHandler(on_error);
    for (std::string line; std::getline(std::cin, line);) write_picture(display, window, line);
    XCloseDisplay(display);
    return 0;
}
