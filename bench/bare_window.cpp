// A bare window for the memory benchmark: one GTK window with one WebKitGTK web view showing the built page
// from a folder, at the program's origin and window size, with no bridge, no tray and no native commands.
// What the program costs beyond the engine showing the same page is the difference between the two.
//   qv_bench_bare_window <page folder> <data folder> [--automation]
// With --automation the web view is handed to WebKitWebDriver, which is how bench/memory.mjs drives it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

#include "shell/renderer_choice.hpp"

namespace {

struct Bare {
    std::string root;
    WebKitWebView* view = nullptr;
};

const char* content_type(const std::string& path) {
    auto ends = [&](const char* s) { return path.ends_with(s); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* bare = static_cast<Bare*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    gchar* body = nullptr;
    gsize size = 0;
    if (path.find("..") != std::string::npos ||
        g_file_get_contents((bare->root + path).c_str(), &body, &size, nullptr) == FALSE) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), content_type(path));
    g_object_unref(stream);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Bare*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

int main(int argc, char** argv) {
    qv::shell::choose_renderer();  // as the program does
    gtk_init(&argc, &argv);
    if (argc < 3) {
        g_printerr("usage: %s <page folder> <data folder> [--automation]\n", argv[0]);
        return 2;
    }
    const bool automation = argc > 3 && std::strcmp(argv[3], "--automation") == 0;
    static Bare bare{argv[1]};
    const std::string data_dir = std::string(argv[2]) + "/webview";
    const std::string cache_dir = std::string(argv[2]) + "/webview-cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_register_uri_scheme(context, "qvapp", on_request, &bare, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "qvapp");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qvapp");
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &bare);
    }
    bare.view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                     "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1240, 820);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
    webkit_web_view_load_uri(bare.view, "qvapp://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
