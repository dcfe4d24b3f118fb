#include "gtk_shell.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "app/startup.hpp"
#include "platform/folders.hpp"
#include "platform/runtime.hpp"
#include "shell/automation.hpp"
#include "shell/bridge.hpp"
#include "shell/exit_signals.hpp"
#include "shell/exit_wait.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/notify_text.hpp"
#include "shell/renderer_choice.hpp"
#include "shell/serve.hpp"
#include "shell/single_instance.hpp"
#include "shell/updater.hpp"
#include "shell/window_colour.hpp"
#include "text/result.hpp"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

// Sent to the page before the program ends; the page writes what it still holds and then ends the program
// itself (plugin:process|exit), or the program ends on its own after kPageWriteWaitMs.
constexpr std::string_view kExitEvent = "app://exit-requested";
constexpr guint kPageWriteWaitMs = 10000;

void set_min_size_hint(GtkWindow* window, int w, int h) {
    // Only the minimum size is read (GDK_HINT_MIN_SIZE); the rest holds the toolkit's defaults.
    GdkGeometry geo{.min_width = w,
                    .min_height = h,
                    .max_width = -1,
                    .max_height = -1,
                    .base_width = 0,
                    .base_height = 0,
                    .width_inc = 1,
                    .height_inc = 1,
                    .min_aspect = 0,
                    .max_aspect = 0,
                    .win_gravity = GDK_GRAVITY_NORTH_WEST};
    gtk_window_set_geometry_hints(window, nullptr, &geo, GDK_HINT_MIN_SIZE);
}

std::string take_error(GError* error, std::string_view fallback) {
    if (error == nullptr) return std::string(fallback);
    std::string msg = error->message;
    g_error_free(error);
    return msg;
}

GObjectPtr<GdkPixbuf> pixbuf_from(const app::Image& image) {
    auto* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GObjectPtr<GdkPixbuf> pb(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                  static_cast<int>(image.height), static_cast<int>(image.width * 4)));
    g_bytes_unref(bytes);
    return pb;
}

// One window with its web view.
class GtkWindowHandle : public app::Window {
  public:
    GtkWindowHandle(std::string label, GtkWindow* window, WebKitWebView* view)
        : label_(std::move(label)), window_(window), view_(view) {
        g_signal_connect(window_, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             auto* h = static_cast<GtkWindowHandle*>(self);
                             app::WindowEvent ev{app::WindowEvent::Kind::CloseRequested};
                             if (h->handler_) h->handler_(ev);
                             return ev.prevent_close ? TRUE : FALSE;
                         }),
                         this);
        // The page's drag area asks to move the window from the press that is under way.
        g_signal_connect(view_, "button-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                             auto* h = static_cast<GtkWindowHandle*>(self);
                             h->last_press_ = *e;
                             return FALSE;
                         }),
                         this);
    }

    std::string label() const override { return label_; }
    void set_min_size(int w, int h) override { set_min_size_hint(window_, w, h); }
    void set_size(int w, int h) override { gtk_window_resize(window_, w, h); }
    void center() override {
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        int w = 0;
        int h = 0;
        gtk_window_get_size(window_, &w, &h);
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
        if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
        // Without a monitor the window manager's own centring stays.
        if (monitor == nullptr) return;
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        gtk_window_move(window_, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
    }
    void set_decorations(bool on) override { gtk_window_set_decorated(window_, on ? TRUE : FALSE); }
    Result<void> set_icon(const app::Image& image) override {
        const auto pb = pixbuf_from(image);
        if (!pb) return std::unexpected(std::string("cannot make the icon image"));
        gtk_window_set_icon(window_, pb.get());
        return {};
    }
    void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
    void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
    void set_focus() override { gtk_window_present(window_); }
    void set_event_handler(std::function<void(app::WindowEvent&)> handler) override {
        handler_ = std::move(handler);
    }

    void close() { gtk_window_close(window_); }
    void minimize() { gtk_window_iconify(window_); }
    void toggle_maximize() {
        if (gtk_window_is_maximized(window_)) {
            gtk_window_unmaximize(window_);
        } else {
            gtk_window_maximize(window_);
        }
    }
    Result<void> start_dragging() {
        if (!last_press_) return std::unexpected(std::string("no mouse button is pressed"));
        gtk_window_begin_move_drag(window_, static_cast<int>(last_press_->button),
                                   static_cast<int>(last_press_->x_root),
                                   static_cast<int>(last_press_->y_root), last_press_->time);
        return {};
    }
    WebKitWebView* view() const { return view_; }
    GtkWindow* gtk() const { return window_; }

  private:
    std::string label_;
    GtkWindow* window_;
    WebKitWebView* view_;
    std::function<void(app::WindowEvent&)> handler_;
    std::optional<GdkEventButton> last_press_;
};

class GtkEntry : public app::MenuEntry {
  public:
    explicit GtkEntry(GtkWidget* w) : widget(sink_floating(w)) {}
    GObjectPtr<GtkWidget> widget;
};

class GtkItem : public app::MenuItem {
  public:
    GtkItem(std::string id, GtkWidget* w, std::shared_ptr<app::TrayMenuHandler> handler)
        : id_(std::move(id)), widget(sink_floating(w)), handler_(std::move(handler)) {
        g_signal_connect(widget.get(), "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                             auto* item = static_cast<GtkItem*>(self);
                             if (*item->handler_) (*item->handler_)(item->id_);
                         }),
                         this);
    }
    // The activate handler holds this object's address.
    GtkItem(const GtkItem&) = delete;
    GtkItem& operator=(const GtkItem&) = delete;
    void set_text(std::string_view text) override {
        const std::string t(text);
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget.get()), t.c_str());
    }
    std::string id_;
    GObjectPtr<GtkWidget> widget;
    std::shared_ptr<app::TrayMenuHandler> handler_;
};

class GtkMenuHandle : public app::Menu {
  public:
    explicit GtkMenuHandle(std::vector<std::shared_ptr<app::MenuEntry>> entries)
        : menu(sink_floating(gtk_menu_new())), entries_(std::move(entries)) {}
    GObjectPtr<GtkWidget> menu;

  private:
    std::vector<std::shared_ptr<app::MenuEntry>> entries_;  // keeps the items alive with the menu
};

class Notifier : public platform::Desktop {
  public:
    explicit Notifier(const std::string& app_name) { ok_ = notify_init(app_name.c_str()) != FALSE; }
    void notify(std::string_view title, std::string_view body) override {
        if (!ok_) return;
        // The summary is plain text to every server; the body only where the server reads no markup.
        const std::string t(title);
        const std::string b = notification_body(body, server_reads_markup());
        const GObjectPtr<NotifyNotification> n(notify_notification_new(t.c_str(), b.c_str(), nullptr));
        notify_notification_show(n.get(), nullptr);
    }

  private:
    bool server_reads_markup() {
        if (!markup_) {
            bool found = false;
            GList* caps = notify_get_server_caps();
            for (GList* c = caps; c != nullptr; c = c->next) {
                if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") found = true;
            }
            g_list_free_full(caps, g_free);
            // Without an answer (no server yet) escaping is the safe reading; ask again next time.
            if (caps == nullptr) return true;
            markup_ = found;
        }
        return *markup_;
    }

    bool ok_ = false;
    std::optional<bool> markup_;
};

class GtkShell final : public app::Shell, public ShellHost, public ScriptSink {
  public:
    GtkShell(int& argc, char**& argv) {
        gtk_init(&argc, &argv);
        for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
        automation_ = take_automation_flag(args_);
        exe_ = fs::read_symlink("/proc/self/exe");
    }

    // The shell's own tasks (the updater's, the bridge's answers) run on the state's runtime: end them while
    // the shell still exists.
    ~GtkShell() override {
        if (state_ && state_->app.runtime) state_->app.runtime->shutdown();
    }

    // --- building ---
    void set_setup(app::SetupHook hook) override { setup_ = std::move(hook); }
    void set_command_handler(app::CommandHandler handler) override { commands_ = std::move(handler); }

    Result<void> build(context::Context ctx, commands::AppState& state) override {
        ctx_ = std::move(ctx);
        state_ = &state;
        // Neither the bus nor the page carries a link that is not text: such a start is refused (in run).
        link_ = deep_link_from_args(args_, link_schemes(ctx_));
        link_refused_ =
            link_ && g_utf8_validate(link_->data(), static_cast<gssize>(link_->size()), nullptr) == FALSE;
        if (link_refused_) return {};
        // A later start only hands its link over (in run); it builds nothing of its own.
        {
            // Until it knows its role a start may wait for a copy that does not answer (up to the bus's
            // time-out), with nothing of its own to write: an exit signal meanwhile ends it at once. Only
            // this thread takes them; the bus's thread is made first, so that it keeps them held.
            const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
            release_exit_signals();
            instance_ = std::make_unique<SingleInstance>(
                ctx_.identifier,
                SingleInstance::Handlers{[this](std::string_view link) { on_handed_link(link); },
                                         [this] { show_main_window(); }});
            hold_exit_signals();
        }
        if (!instance_->primary()) return {};
        platform::App& app = state.app;
        const platform::Folders& folders = app.folders;
        app.desktop = std::make_shared<Notifier>(ctx_.product_name);
        bridge_ = std::make_shared<Bridge>(
            ctx_, *this, *this, Autostart(Autostart::default_dir(), exe_, ctx_.product_name),
            [this](std::string_view name, const nlohmann::json& args, commands::Reply reply) {
                if (commands_) commands_(name, args, std::move(reply));
            });
        app.events = std::make_shared<BridgeEvents>(bridge_);
        // The self-updater from the context's settings; without them or the program's folder it refuses.
        if (auto updater = Updater::from_context(ctx_, folders, app.runtime))
            bridge_->set_updater(std::move(*updater));
        else
            std::cerr << "updater: " << updater.error() << "\n";
        bridge_->set_current_link(link_);

        // The page's local storage lives in the app data folder.
        if (auto ok = platform::ensure_private_dir(folders.app_data); !ok) return std::unexpected(ok.error());
        const std::string data_dir = (folders.app_data / "webview").string();
        const std::string cache_dir = (folders.app_data / "webview-cache").string();
        const GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
        web_context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
        const std::string scheme(kPageScheme);
        webkit_web_context_register_uri_scheme(web_context_.get(), scheme.c_str(),
                                               &GtkShell::on_scheme_request, this, nullptr);
        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_.get());
        webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
        if (automation_) {
            allow_automation(web_context_.get(), ctx_.product_name, ctx_.package.version,
                             [this]() -> WebKitWebView* {
                                 if (auto ok = create_windows(); !ok)
                                     return nullptr;  // the ready step reports it
                                 auto w = main_window();
                                 return w ? w->view() : nullptr;
                             });
        }
        return {};
    }

    int run(app::RunEventHandler on_event) override {
        if (link_refused_ || !instance_->primary()) release_exit_signals();  // no loop to take them
        if (link_refused_) {
            std::cerr << "start refused: the link given is not UTF-8 text\n";
            return 1;
        }
        if (!instance_->primary()) return instance_->hand_over(link_);
        on_event_ = std::move(on_event);
        g_idle_add(
            +[](gpointer self) -> gboolean {
                static_cast<GtkShell*>(self)->on_ready();
                return G_SOURCE_REMOVE;
            },
            this);
        {
            // Until the loop ends; after that nothing waits to be written and a signal ends the process.
            const ExitSignals signals([this](int) { request_exit(0); });
            gtk_main();
        }
        if (on_event_) on_event_(app::RunEvent::Exit);
        if (restart_) {
            const std::string path = exe_.string();
            char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
            execv(path.c_str(), argv);
        }
        return exit_wait_.code();
    }

    // --- the running application ---
    std::shared_ptr<app::Window> window(std::string_view label) override {
        for (const auto& w : windows_) {
            if (w->label() == label) return w;
        }
        return nullptr;
    }
    std::vector<std::shared_ptr<app::Window>> windows() override {
        return {windows_.begin(), windows_.end()};
    }

    Result<std::shared_ptr<app::MenuItem>> menu_item(std::string_view id, std::string_view text,
                                                     bool enabled) override {
        const std::string t(text);
        GtkWidget* w = gtk_menu_item_new_with_label(t.c_str());
        if (w == nullptr) return std::unexpected(std::string("cannot create menu item"));
        gtk_widget_set_sensitive(w, enabled ? TRUE : FALSE);
        return std::make_shared<GtkItem>(std::string(id), w, tray_handler_);
    }
    Result<std::shared_ptr<app::MenuEntry>> separator() override {
        return std::make_shared<GtkEntry>(gtk_separator_menu_item_new());
    }
    Result<std::shared_ptr<app::Menu>> menu(
        const std::vector<std::shared_ptr<app::MenuEntry>>& entries) override {
        auto m = std::make_shared<GtkMenuHandle>(entries);
        for (const auto& e : entries) {
            GtkWidget* w = nullptr;
            if (auto* item = dynamic_cast<GtkItem*>(e.get())) w = item->widget.get();
            if (auto* entry = dynamic_cast<GtkEntry*>(e.get())) w = entry->widget.get();
            if (w == nullptr) return std::unexpected(std::string("foreign menu entry"));
            gtk_menu_shell_append(GTK_MENU_SHELL(m->menu.get()), w);
        }
        gtk_widget_show_all(m->menu.get());
        return m;
    }
    Result<app::Image> decode_png(std::span<const std::uint8_t> png) override {
        const GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
        if (!loader) return std::unexpected(std::string("no PNG decoder"));
        GError* error = nullptr;
        if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error) ||
            !gdk_pixbuf_loader_close(loader.get(), &error)) {
            return std::unexpected("icon: " + take_error(error, "cannot decode PNG"));
        }
        GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());  // the loader's own reference
        const GObjectPtr<GdkPixbuf> rgba(pb != nullptr ? gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0) : nullptr);
        if (!rgba) return std::unexpected(std::string("icon: empty image"));
        app::Image image;
        image.width = static_cast<unsigned>(gdk_pixbuf_get_width(rgba.get()));
        image.height = static_cast<unsigned>(gdk_pixbuf_get_height(rgba.get()));
        const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba.get()));
        const guint8* px = gdk_pixbuf_read_pixels(rgba.get());
        for (unsigned y = 0; y < image.height; ++y)
            image.rgba.insert(image.rgba.end(), px + y * stride,
                              px + y * stride + std::size_t{image.width} * 4);
        return image;
    }
    Result<void> create_tray(const app::Image& icon, std::shared_ptr<app::Menu> menu, bool,
                             app::TrayMenuHandler handler) override {
        *tray_handler_ = std::move(handler);
        // The indicator takes its image from a file: write the decoded icon where only we look.
        const fs::path dir = state_->app.folders.app_data / "icons";
        if (auto ok = platform::ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
        const auto pb = pixbuf_from(icon);
        GError* error = nullptr;
        const std::string file = (dir / "quorvatide-tray.png").string();
        const bool saved = pb && gdk_pixbuf_save(pb.get(), file.c_str(), "png", &error, nullptr);
        if (!saved) return std::unexpected("tray icon: " + take_error(error, "cannot write the icon"));
        tray_menu_ = std::static_pointer_cast<GtkMenuHandle>(menu);
        // An absolute file name as the icon: the indicator's own theme-path handling reads past the end of
        // the toolkit's search-path list.
        indicator_.reset(
            app_indicator_new("quorvatide", file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
        if (!indicator_) return std::unexpected(std::string("cannot create the tray icon"));
        app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
        app_indicator_set_menu(indicator_.get(), GTK_MENU(tray_menu_->menu.get()));
        return {};
    }
    void request_exit(int code) override {
        if (instance_) instance_->set_ending();
        take(exit_wait_.request(code, page_listens()));
    }

    // --- shell services for the page ---
    void window_close() override {
        if (auto w = main_window()) w->close();
    }
    void window_minimize() override {
        if (auto w = main_window()) w->minimize();
    }
    void window_toggle_maximize() override {
        if (auto w = main_window()) w->toggle_maximize();
    }
    Result<void> window_start_dragging() override {
        if (auto w = main_window()) return w->start_dragging();
        return std::unexpected(std::string("no window"));
    }
    std::optional<std::string> clipboard_read() override {
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (text == nullptr) return std::nullopt;
        std::string out = text;
        g_free(text);
        return out;
    }
    void clipboard_write(const std::string& text) override {
        GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
        gtk_clipboard_store(cb);
    }
    Result<void> open_uri(const std::string& uri) override {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
            return std::unexpected(take_error(error, "cannot open " + uri));
        return {};
    }
    // The page's own call: its answer once it has been asked to write what it holds.
    void exit(int code) override {
        if (instance_) instance_->set_ending();
        take(exit_wait_.page_exit(code, page_listens()));
    }
    void restart() override {
        restart_ = true;
        request_exit(0);
    }

    // --- script sink ---
    void call(PageCall call) override {
        auto w = main_window();
        if (!w) return;
        // The JSON text goes to the page as it is (no copy): the variant owns it from here on.
        auto* json = new std::string(std::move(call.json));
        GVariant* text = g_variant_new_from_data(
            G_VARIANT_TYPE_STRING, json->c_str(), json->size() + 1, FALSE,
            +[](gpointer p) { delete static_cast<std::string*>(p); }, json);
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert_value(&args, "id", g_variant_new_uint64(call.id));
        g_variant_dict_insert_value(&args, "json", text);
        const std::string_view body = page_call_body(call);
        // WebKit reads the arguments and leaves them to the caller: a floating reference is not taken over.
        // Owned here, they go (with the JSON text they hold) once the call has been sent.
        const std::unique_ptr<GVariant, decltype(&g_variant_unref)> arguments(
            g_variant_ref_sink(g_variant_dict_end(&args)), &g_variant_unref);
        webkit_web_view_call_async_javascript_function(w->view(), body.data(),
                                                       static_cast<gssize>(body.size()), arguments.get(),
                                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    // A second after a large message, once the page has taken it: the allocator keeps the pages that
    // carried it (the download, its JSON, the list's text) otherwise, a few megabytes in every thread's
    // arena.
    void release_memory() override {
        if (trim_pending_) return;
        trim_pending_ = true;
        g_timeout_add_seconds(
            1,
            +[](gpointer self) -> gboolean {
                static_cast<GtkShell*>(self)->trim_pending_ = false;
                malloc_trim(0);
                return G_SOURCE_REMOVE;
            },
            this);
    }
    void work(std::function<void()> fn) override { state_->app.runtime_now().spawn_blocking(std::move(fn)); }
    // Always through the loop: an invoke from a task runs the call on the task's own thread whenever the
    // loop does not hold the context, as after it has ended while the runtime's tasks are being joined.
    void post(std::function<void()> fn) override { post_at(std::move(fn), G_PRIORITY_DEFAULT); }
    // A frame's time at 60 Hz, less the few milliseconds that sending a piece of an answer takes, and below
    // GTK's and WebKit's drawing: the web process takes each piece in before the next comes and draws
    // between.
    void post_next_frame(std::function<void()> fn) override {
        post_at(std::move(fn), G_PRIORITY_DEFAULT_IDLE, 12);
    }

  private:
    static void post_at(std::function<void()> fn, int priority, guint after_ms = 0) {
        auto* heap = new std::function<void()>(std::move(fn));
        GSource* source = after_ms == 0 ? g_idle_source_new() : g_timeout_source_new(after_ms);
        g_source_set_priority(source, priority);
        g_source_set_callback(
            source,
            +[](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            heap, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
        g_source_attach(source, nullptr);
        g_source_unref(source);
    }

    bool page_listens() const { return bridge_ && bridge_->listening(kExitEvent); }

    void take(ExitWait::Step step) {
        if (step == ExitWait::Step::AskPage) {
            std::cout << "qv: the page writes what it holds before the end\n" << std::flush;
            bridge_->emit(kExitEvent, nullptr);
            g_timeout_add(
                kPageWriteWaitMs,
                +[](gpointer self) -> gboolean {
                    auto* shell = static_cast<GtkShell*>(self);
                    if (!shell->exit_wait_.ended())
                        std::cout << "qv: the page did not answer in time; ending without it\n" << std::flush;
                    shell->take(shell->exit_wait_.bound_passed());
                    return G_SOURCE_REMOVE;
                },
                this);
        } else if (step == ExitWait::Step::End) {
            if (on_event_) on_event_(app::RunEvent::ExitRequested);
            gtk_main_quit();
        }
    }

    // The page's process ended (killed, crashed): its listeners went with it, and a wait for its answer ends.
    void on_page_gone() {
        bridge_->reset_page();
        take(exit_wait_.page_gone());
    }

    // A later start's link: taken as this start's own link would be, and the window comes up as it would
    // for a new start.
    void on_handed_link(std::string_view link) {
        if (bridge_ && bridge_->open_link(link)) show_main_window();
    }
    void show_main_window() {
        if (auto w = main_window()) {
            w->show();
            w->set_focus();
        }
    }

    std::shared_ptr<GtkWindowHandle> main_window() const {
        for (const auto& w : windows_) {
            if (w->label() == "main") return w;
        }
        return nullptr;
    }

    // Creates the context's windows once. The ready step does it, unless a driver asked for the main view
    // before the loop got to the ready step.
    Result<void> create_windows() {
        if (windows_made_) return *windows_made_;
        windows_made_ = Result<void>{};
        window_css_.reset(gtk_css_provider_new());
        window_colour_ = recorded_window_colour(state_->app.folders.app_data);
        set_window_css();
        for (const auto& cfg : ctx_.windows) {
            if (auto ok = create_window(cfg); !ok) {
                windows_made_ = ok;
                return ok;
            }
        }
        return {};
    }

    void set_window_css() {
        const std::string css = "window { background-color: " + window_colour_ + "; }";
        gtk_css_provider_load_from_data(window_css_.get(), css.c_str(), -1, nullptr);
    }
    void paint_background(WebKitWebView* view) const {
        GdkRGBA rgba{};
        if (gdk_rgba_parse(&rgba, window_colour_.c_str())) webkit_web_view_set_background_color(view, &rgba);
    }

    void on_page_colour(std::string_view css) {
        if (!first_frame_seen_) {
            first_frame_seen_ = true;
            announce_first_frame();
        }
        const auto colour = window_colour_from_css(css);
        if (!colour || *colour == window_colour_) return;
        window_colour_ = *colour;
        set_window_css();
        for (const auto& w : windows_) paint_background(w->view());
        record_window_colour(state_->app.folders.app_data, window_colour_);
    }

    // Read by the headless run and the tests as soon as it is written.
    static void say_first_frame() { std::cout << "qv: first frame\n" << std::flush; }

    // "qv: first frame" once the window has shown the frame the page drew: after the window's next paint.
    void announce_first_frame() {
        auto w = main_window();
        GdkFrameClock* clock = w ? gtk_widget_get_frame_clock(GTK_WIDGET(w->gtk())) : nullptr;
        if (clock == nullptr) {  // not shown: nothing to wait for
            say_first_frame();
            return;
        }
        first_paint_handler_ =
            g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer self) {
                                 auto* shell = static_cast<GtkShell*>(self);
                                 g_signal_handler_disconnect(c, shell->first_paint_handler_);
                                 say_first_frame();
                             }),
                             this);
        gtk_widget_queue_draw(GTK_WIDGET(w->view()));
    }

    void on_ready() {
        if (auto ok = create_windows(); !ok) {
            std::cerr << "Failed to setup app: " << ok.error() << "\n";
            std::exit(app::kExitStartFailed);  // NOLINT(concurrency-mt-unsafe): start-up failed, leave now
        }
        if (setup_) {
            if (auto ok = setup_(); !ok) {
                std::cerr << "Failed to setup app: error encountered during setup hook: " << ok.error()
                          << "\n";
                std::exit(app::kExitStartFailed);  // NOLINT(concurrency-mt-unsafe): as above
            }
        }
        if (on_event_) on_event_(app::RunEvent::Ready);
        for (const auto& w : windows_) gtk_widget_show_all(GTK_WIDGET(w->gtk()));
    }

    Result<void> create_window(const context::WindowConfig& cfg) {
        const GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
        const std::string script(bridge_script());
        WebKitUserScript* us =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm.get(), us);
        webkit_user_script_unref(us);
        g_signal_connect(ucm.get(), "script-message-received::qv",
                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
                             JSCValue* v = webkit_javascript_result_get_js_value(r);
                             if (!jsc_value_is_string(v)) return;
                             gchar* text = jsc_value_to_string(v);
                             static_cast<GtkShell*>(self)->bridge_->on_message(text);
                             g_free(text);
                         }),
                         this);
        if (!webkit_user_content_manager_register_script_message_handler(ucm.get(), "qv"))
            return std::unexpected(std::string("cannot register the page's message handler"));
        // The page's background colour: first once its first screen is drawn, then on each change.
        g_signal_connect(ucm.get(), "script-message-received::qvframe",
                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
                             JSCValue* v = webkit_javascript_result_get_js_value(r);
                             if (!jsc_value_is_string(v)) return;
                             gchar* text = jsc_value_to_string(v);
                             static_cast<GtkShell*>(self)->on_page_colour(text);
                             g_free(text);
                         }),
                         this);
        if (!webkit_user_content_manager_register_script_message_handler(ucm.get(), "qvframe"))
            return std::unexpected(std::string("cannot register the page's message handler"));

        // The window takes the view's floating reference.
        auto* view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
                         ucm.get(), "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
        if (const char* c = std::getenv("QV_WEBVIEW_CONSOLE"); c != nullptr && std::string_view(c) == "1")
            webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
        // Links the page opens in a new window go to the system's handler, within the opener's scope.
        g_signal_connect(
            view, "decide-policy",
            G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                           gpointer self) -> gboolean {
                auto* shell = static_cast<GtkShell*>(self);
                if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
                    WebKitURIRequest* req = webkit_navigation_action_get_request(
                        webkit_navigation_policy_decision_get_navigation_action(nav));
                    if (auto ok = context::check_open_url(shell->ctx_, webkit_uri_request_get_uri(req)))
                        (void)shell->open_uri(*ok);
                    webkit_policy_decision_ignore(d);
                    return TRUE;
                }
                if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
                    WebKitURIRequest* req = webkit_navigation_action_get_request(
                        webkit_navigation_policy_decision_get_navigation_action(nav));
                    const std::string uri = webkit_uri_request_get_uri(req);
                    // The window shows the page's own origin only.
                    if (!uri.starts_with(std::string(kPageOrigin) + "/")) {
                        webkit_policy_decision_ignore(d);
                        return TRUE;
                    }
                }
                return FALSE;
            }),
            this);
        g_signal_connect(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                             if (e == WEBKIT_LOAD_STARTED) static_cast<GtkShell*>(self)->on_page_gone();
                         }),
                         this);
        g_signal_connect(view, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                             static_cast<GtkShell*>(self)->on_page_gone();
                         }),
                         this);

        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(win), cfg.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(win), cfg.width, cfg.height);
        set_min_size_hint(GTK_WINDOW(win), cfg.min_width, cfg.min_height);
        gtk_window_set_decorated(GTK_WINDOW(win), cfg.decorations ? TRUE : FALSE);
        if (cfg.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
        if (!ctx_.default_icon.rgba.empty()) {
            app::Image def{ctx_.default_icon.width, ctx_.default_icon.height, ctx_.default_icon.rgba};
            if (const auto pb = pixbuf_from(def)) gtk_window_set_icon(GTK_WINDOW(win), pb.get());
        }
        // Until the page draws, the window and the view show the page's own background, not the toolkit's.
        gtk_style_context_add_provider(gtk_widget_get_style_context(win),
                                       GTK_STYLE_PROVIDER(window_css_.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        paint_background(view);
        gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
        windows_.push_back(std::make_shared<GtkWindowHandle>(cfg.label, GTK_WINDOW(win), view));
        const std::string url = std::string(kPageOrigin) + "/" + page_address(cfg.page);
        webkit_web_view_load_uri(view, url.c_str());
        return {};
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        // One fixed origin: anything else is not ours.
        if (!uri.starts_with(std::string(kPageOrigin) + "/")) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown origin: %s", uri.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        Served served = serve_asset(shell->ctx_.assets, path != nullptr ? path : "/");
        auto* holder = new std::string(std::move(served.body));
        GBytes* bytes = g_bytes_new_with_free_func(
            holder->data(), holder->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, holder);
        const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
        const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        const GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), size));
        webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(served.status),
                                              served.status == 200   ? "OK"
                                              : served.status == 404 ? "Not Found"
                                                                     : "Internal Server Error");
        webkit_uri_scheme_response_set_content_type(response.get(), served.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy().c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Content-Type", served.content_type.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    std::vector<std::string> args_;
    std::optional<std::string> link_;  // the link this start was given
    bool link_refused_ = false;
    fs::path exe_;
    app::SetupHook setup_;
    app::CommandHandler commands_;
    app::RunEventHandler on_event_;
    context::Context ctx_;
    commands::AppState* state_ = nullptr;  // the program's state, from build on
    std::shared_ptr<Bridge> bridge_;
    std::unique_ptr<SingleInstance> instance_;  // the program's name on the session bus
    GObjectPtr<WebKitWebContext> web_context_;
    std::vector<std::shared_ptr<GtkWindowHandle>> windows_;
    std::shared_ptr<app::TrayMenuHandler> tray_handler_ = std::make_shared<app::TrayMenuHandler>();
    std::shared_ptr<GtkMenuHandle> tray_menu_;
    GObjectPtr<AppIndicator> indicator_;
    ExitWait exit_wait_;
    bool restart_ = false;
    bool automation_ = false;
    std::optional<Result<void>> windows_made_;
    GObjectPtr<GtkCssProvider> window_css_;
    std::string window_colour_{kDefaultWindowColour};
    bool first_frame_seen_ = false;
    gulong first_paint_handler_ = 0;
    bool trim_pending_ = false;
};

}  // namespace

std::unique_ptr<app::Shell> make_gtk_shell(int& argc, char**& argv) {
    hold_exit_signals();  // before any thread starts
    choose_renderer();    // before the toolkit and the web engine read the environment
    return std::make_unique<GtkShell>(argc, argv);
}

}  // namespace qv::shell
