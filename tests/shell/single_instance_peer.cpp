// A running copy for the single-instance tests, in a process of its own as a running copy is: owns the name
// given as its argument, writes a line for each later start it takes ("link <text>", "show"), and begins
// to end on a line "ending" on its input (answering "ending"). It ends with its input.
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include "shell/single_instance.hpp"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Peer {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    qv::shell::SingleInstance* instance = nullptr;
};

gboolean on_input(GIOChannel* in, GIOCondition, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    gchar* line = nullptr;
    if (g_io_channel_read_line(in, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        g_main_loop_quit(peer->loop);
        return G_SOURCE_REMOVE;
    }
    if (std::string(line) == "ending\n") {
        peer->instance->set_ending();
        say("ending");
    }
    g_free(line);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    Peer peer;
    qv::shell::SingleInstance instance(
        argv[1], {[](std::string_view link) { say("link " + std::string(link)); }, [] { say("show"); }});
    if (!instance.primary()) return 1;
    peer.instance = &instance;
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, &peer);
    say("ready");
    g_main_loop_run(peer.loop);
    g_io_channel_unref(in);
    g_main_loop_unref(peer.loop);
    return 0;
}
