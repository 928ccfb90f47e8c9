// The window shell on GTK 3 and WebKitGTK: one web context shared by every window (local storage
// and its storage event are shared), the page scheme and the local-file scheme, one web view per
// window with the IPC message handler, and the main-thread executor. Without a display (and only
// with the automation transport) the same shell runs a plain GLib loop and has no windows.
#include <fcntl.h>
#include <glib-unix.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "app/state.hpp"
#include "app/window_shell.hpp"
#include "core/files.hpp"
#include "core/panic.hpp"
#include "core/random.hpp"
#include "platform/credentials.hpp"
#include "platform/folders.hpp"
#include "platform/opener.hpp"
#include "platform/store.hpp"
#include "platform/window_identity.hpp"
#include "shell/application.hpp"
#include "shell/automation.hpp"
#include "shell/build_overrides.hpp"
#include "shell/dialogs.hpp"
#include "shell/gtk_dialogs.hpp"
#include "shell/plugins.hpp"
#include "shell/scope.hpp"
#include "shell/services.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::string window_not_found(const std::string& label) { return "window not found: " + label; }

// PELDA_SHELL_TRACE: each window's steps go to standard error, stamped with the monotonic clock
// in milliseconds (the clock shell_bench reads), and, once loaded, the page's own timings.
bool tracing() {
  static const bool on = std::getenv("PELDA_SHELL_TRACE") != nullptr;
  return on;
}

void trace(const std::string& label, std::string_view what) {
  if (tracing()) std::fprintf(stderr, "trace %.1f %s %.*s\n", g_get_monotonic_time() / 1000.0, label.c_str(),
                              static_cast<int>(what.size()), what.data());
}

constexpr std::string_view kNoDisplay = "no display: this run has no windows";

constexpr double kMemoryPollSeconds = 300;

constexpr std::array<std::string_view, 7> kToolIds{"markdown", "api", "database", "network", "json", "developer", "ssh"};
constexpr std::string_view kToolLabelPrefix = "tool-";
constexpr std::string_view kToolAddressPrefix = "/?tool=";
// The spare page starts this long after the first window's page has loaded, out of its way.
constexpr guint kFirstSpareDelayMs = 1000;
// The pages' background (tool windows get it from src/app/tool_windows.cpp), on which the spare
// page is painted.
constexpr std::array<uint8_t, 4> kPageBackground{244, 246, 247, 255};

// Whether pages are composited with GL. Without a DRM render node (the kernel's device for GPU
// rendering by unprivileged programs) or with LIBGL_ALWAYS_SOFTWARE set, Mesa renders GL on the
// CPU, and WebKit's GL tiles then cost more memory and time than painting on the CPU directly;
// docs/web-process.md has the figures.
bool probe_gpu_rendering() {
  const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (software && *software && std::string_view(software) != "0" && std::string_view(software) != "false") return false;
  std::error_code ec;
  for (fs::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

bool gpu_rendering() {
  static const bool gpu = probe_gpu_rendering();
  return gpu;
}

// GTK and GLib call back through C frames, which a C++ failure must never cross: every callback
// is a task boundary like a dispatched command. A failed callback gives GTK `fallback`.
template <class R, class F>
R guarded(R fallback, F&& body) {
  R out = fallback;
  core::run_guarded([&] { out = body(); });
  return out;
}

// ---- the main thread ----

class MainThread final : public core::async::Executor {
 public:
  void post(std::function<void()> fn) override {
    if (closed_.load()) return;  // dropped unrun: whoever waits on it sees that
    auto* job = new std::function<void()>(std::move(fn));
    // Always a queued source, also from the main thread itself: a job never runs inside its poster.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          core::run_guarded(*static_cast<std::function<void()>*>(data));
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
  void close() { closed_.store(true); }

 private:
  std::atomic<bool> closed_{false};
};

bool is_app_uri(std::string_view uri) {
  return uri.rfind(std::string(kAppOrigin) + "/", 0) == 0 || uri == kAppOrigin;
}

std::string css_color(uint32_t rgb) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06X", rgb & 0xFFFFFF);
  return buf;
}

GdkPixbuf* decode_png(std::string_view png, std::string& error) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* err = nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err) &&
      gdk_pixbuf_loader_close(loader, &err)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out) g_object_ref(out);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (err) {
    error = err->message;
    g_error_free(err);
  } else if (!out) {
    error = "the icon is not a picture";
  }
  g_object_unref(loader);
  return out;
}

class Shell;

// One page load of a window's web view. Messages to the page are queued and handed to the page
// in batches from the main thread.
class ViewEndpoint final : public Endpoint, public std::enable_shared_from_this<ViewEndpoint> {
 public:
  ViewEndpoint(std::string label, Shell& shell) : Endpoint(std::move(label)), shell_(shell) {}
  void flush();

 protected:
  void send_to_page(std::string message) override;

 private:
  Shell& shell_;
  std::mutex mu_;
  std::vector<std::string> outbox_;
  bool scheduled_ = false;
};

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* header = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::string key;  // known only to the app page in the top frame
  std::shared_ptr<ViewEndpoint> endpoint;
  std::string css_class;
  GtkCssProvider* caption_css = nullptr;
  GdkDragContext* drag_context = nullptr;
  std::vector<std::string> drag_paths;
  bool dark = false;  // the frame's variant as last set
  bool loaded = false;  // its page has finished loading once
  Shell* shell = nullptr;
};

// ---- web view behaviour ----

gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

void keep_zoom(GObject* view, GParamSpec*, gpointer) {
  if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != 1.0) webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
}

// Switches off the browser features a page of this application must not have: the default
// context menu, zoom and the inspector. (WebKitGTK has no status bar and no browser accelerator
// keys of its own to switch off.)
core::Status configure_webview_behavior(WebKitWebView* view) {
  if (!view) return core::err("the window has no web view");
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (!settings) return core::err("the web view has no settings");
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(no_context_menu), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(no_context_menu), nullptr);
  webkit_web_view_set_zoom_level(view, 1.0);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(keep_zoom), nullptr);
  g_signal_connect(view, "notify::zoom-level", G_CALLBACK(keep_zoom), nullptr);
  webkit_settings_set_zoom_text_only(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  return {};
}

// The top-frame bridge of an app page: the label, and the key that marks its messages. The handler
// object is kept reachable from the page's global object: a wrapper that the collector dropped would
// come back without the key.
std::string bridge_script(const std::string& label, const std::string& key) {
  std::string label_json, key_json;
  // A spare page (no label yet) learns its window's label when the shell hands it one.
  if (label.empty()) {
    label_json = "null,spare:true";
  } else {
    core::json::write_string(label_json, label);
  }
  core::json::write_string(key_json, key);
  return "(function(){var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.pelda;"
         "if(h){var post=h.postMessage.bind(h);var k=" + key_json + ";"
         "try{Object.defineProperty(h,'postMessage',{value:function(m){return post({k:k,m:m});}});"
         "Object.defineProperty(window,Symbol('pelda'),{value:h});}catch(e){}}"
         "window.__PELDA__={transport:'webkit',label:" + label_json + "};})();";
}

void add_bridge(WebKitUserContentManager* ucm, const std::string& label, const std::string& key) {
  const char* allow[] = {"pelda://localhost/*", nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(bridge_script(label, key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, bridge);
  webkit_user_script_unref(bridge);
}

// ---- the shell ----

class Shell final : public Application, public app::WindowShell, public WindowHost {
 public:
  Shell(ApplicationContext context, bool gui, std::vector<Plugin> plugins, std::function<bool(app::Invocation)> handler,
        std::function<core::Status(Application&)> setup, BuildOptions options,
        std::vector<std::pair<std::string, Grant>> extra_grants)
      : context_(std::move(context)),
        gui_(gui),
        router_(*this, context_.authority, std::move(handler)),
        setup_(std::move(setup)),
        options_(std::move(options)) {
    for (auto& [command, grant] : extra_grants) context_.authority.allow(command, std::move(grant));
    if (options_.automation_file || !gui_) {
      if (const auto& scripted = build_overrides().automation_dialogs) {
        auto d = scripted();
        scripted_dialogs_ = d.get();
        dialogs_ = std::move(d);
      } else {
        dialogs_ = make_unattended_dialogs();
      }
    } else {
      dialogs_ = make_gtk_dialogs([this](const std::string& label) { return gtk_window_of(label); });
    }
    services_ = std::make_unique<ShellServices>(ShellServices{*this, router_, scope_, *dialogs_, *this, context_});
    router_.set_services(services_.get());
    for (auto& p : core_plugins()) router_.add_plugin(std::move(p));
    for (auto& p : plugins) router_.add_plugin(std::move(p));
  }

  ~Shell() override {
    if (spare_timer_) g_source_remove(spare_timer_);
    if (automation_) automation_->stop();
  }

  core::Status init() {
    auto folder = platform::resolve_app_local_data_dir();
    if (!folder) return core::err(folder.error());
    if (!gui_) return {};  // the set-up hook makes the folder
    // Page storage (local storage, caches) lives in the application folder, shared by all windows.
    const std::string data = (*folder / "webview").string();
    const std::string cache = (*folder / "webview" / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    // On every poll of its memory pressure handler a WebKit process measures its own footprint by
    // reading all of /proc/self/smaps; for the one web process of all windows that read alone
    // costs 100-200 ms of CPU, every 30 s by default. Polled every 5 minutes, an idle application
    // stays idle.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
    webkit_website_data_manager_set_memory_pressure_settings(pressure);  // network processes started from now on
    web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                   "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(web_context_, std::string(kLocalFileScheme).c_str(), on_file_scheme, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kLocalFileScheme).c_str());
    if (context_.default_icon_rgba.size() == 32 * 32 * 4) {
      GBytes* bytes = g_bytes_new(context_.default_icon_rgba.data(), context_.default_icon_rgba.size());
      GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
      g_bytes_unref(bytes);
    }
    return {};
  }

  // ---- Application ----

  void manage(std::unique_ptr<app::AppState> state) override { state_ = std::move(state); }
  bool restart_requested() const override { return restart_; }

  int run(std::function<void(Application&, const app::RunEvent&)> on_event) override {
    on_event_ = std::move(on_event);
    if (options_.automation_file) {
      std::vector<std::string> labels{"main"};
      for (auto id : kToolIds) labels.push_back(std::string(kToolLabelPrefix) + std::string(id));
      auto t = AutomationTransport::start(*options_.automation_file, labels, *this, router_, *context_.assets,
                                          scripted_dialogs_);
      if (!t) core::fatal("failed to start the automation transport: " + t.error());
      automation_ = std::move(*t);
    }
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, on_stop_signal, this);
    g_unix_signal_add(SIGTERM, on_stop_signal, this);
    if (gui_) {
      for (const auto& w : context_.config.windows) {
        if (!w.create_at_start) continue;
        app::NewWindow spec;
        spec.label = w.label;
        spec.url = "/" + w.url;
        spec.title = w.title;
        spec.width = w.width;
        spec.height = w.height;
        spec.background = kPageBackground;
        if (auto s = create(spec, {}); !s) core::fatal("failed to create the window " + w.label + ": " + s.error());
      }
    }
    if (setup_) {
      if (auto s = setup_(*this); !s) core::fatal("Failed to setup app: " + s.error());
    }
    if (gui_ && windows_.empty()) g_main_loop_quit(loop_);
    g_main_loop_run(loop_);
    main_.close();
    if (automation_) automation_->stop();
    if (on_event_) on_event_(*this, app::RunEvent{app::RunEvent::Kind::Exit, {}});
    return 0;
  }

  // ---- AppHandle ----

  core::Result<fs::path> app_local_data_dir() override { return platform::resolve_app_local_data_dir(); }
  app::AppState* state() override { return state_.get(); }
  void emit(std::string_view event, std::string payload_json) override {
    router_.events().emit(std::string(event), payload_json);
  }
  core::async::Executor& main_thread() override { return main_; }
  app::WindowShell& windows() override { return *this; }
  app::FileScope& fs_scope() override { return scope_; }
  core::Status open_uri(std::string_view uri) override { return platform::open_uri(uri); }
  core::Status reveal_path(const fs::path& path) override { return platform::reveal_path(path); }
  void choose_local_paths(bool directory,
                          std::function<void(std::optional<std::vector<std::string>>)> done) override {
    OpenDialog request;
    request.multiple = !directory;
    request.directory = directory;
    dialogs_->open("", request, std::move(done));
  }
  platform::store::Backend& store_backend() override { return platform::store::system_backend(); }
  platform::CredentialStore& credential_store() override { return platform::secret_service_store(); }

  // ---- WindowShell ----

  Window* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  GtkWindow* gtk_window_of(const std::string& label) {
    Window* w = find(label);
    return w ? GTK_WINDOW(w->window) : nullptr;
  }

  bool exists(const std::string& label) override { return find(label) != nullptr; }

  core::Status show(const std::string& label) override {
    Window* w = find(label);
    if (!w) return core::err(window_not_found(label));
    gtk_widget_show(w->window);
    return {};
  }
  core::Status unminimize(const std::string& label) override {
    Window* w = find(label);
    if (!w) return core::err(window_not_found(label));
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
  }
  core::Status set_focus(const std::string& label) override {
    Window* w = find(label);
    if (!w) return core::err(window_not_found(label));
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  }

  std::optional<app::MonitorInfo> monitor_info(GdkMonitor* monitor) {
    if (!monitor) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // GTK gives the monitor in logical pixels; the size rule takes physical ones and the scale.
    return app::MonitorInfo{double(r.width) * scale, double(r.height) * scale, double(scale)};
  }
  std::optional<app::MonitorInfo> monitor_of(const std::string& label) override {
    Window* w = find(label);
    if (!w) return std::nullopt;
    GdkWindow* native = gtk_widget_get_window(w->window);
    if (!native) return std::nullopt;
    return monitor_info(gdk_display_get_monitor_at_window(gdk_window_get_display(native), native));
  }
  std::optional<app::MonitorInfo> primary_monitor() override {
    if (!gui_) return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    return monitor_info(m);
  }

  core::Status create(const app::NewWindow& spec, std::string_view icon_png) override;

  core::Status configure_webview(const std::string& label) override {
    Window* w = find(label);
    if (!w) return core::err(window_not_found(label));
    if (auto s = configure_webview_behavior(w->view); !s) {
      print_line("failed to configure desktop WebView behavior: " + s.error());
    }
    return {};
  }

  core::Status apply_backdrop(const std::string&) override { return core::err("no backdrop on this desktop"); }

  core::Status set_icon(const std::string& label, std::string_view png) override {
    Window* w = find(label);
    if (!w) return core::err(window_not_found(label));
    std::string error;
    GdkPixbuf* icon = decode_png(png, error);
    if (!icon) return core::err(error);
    gtk_window_set_icon(GTK_WINDOW(w->window), icon);
    g_object_unref(icon);
    return {};
  }

  core::Status set_app_identity(const std::string& label, std::string_view app_id) override {
    Window* w = find(label);
    if (!w) return core::err(window_not_found(label));
    return platform::set_window_app_identity(GTK_WINDOW(w->window), app_id);
  }

  core::Status set_dark(const std::string& label, bool dark) override {
    Window* w = find(label);
    if (!w) return core::err(window_not_found(label));
    platform::set_window_theme_variant(GTK_WINDOW(w->window), dark);
    w->dark = dark;
    return {};
  }

  core::Status set_caption_colors(const std::string& label, uint32_t caption, uint32_t text) override {
    Window* w = find(label);
    if (!w) return core::err(window_not_found(label));
    // The header bar of this window only, painted with the theme's colours.
    const std::string css = "window." + w->css_class + " headerbar, window." + w->css_class +
                            " headerbar:backdrop { background: " + css_color(caption) +
                            "; background-image: none; color: " + css_color(text) + "; border-color: " +
                            css_color(caption) + "; box-shadow: none; } window." + w->css_class +
                            " headerbar .title, window." + w->css_class + " headerbar button { color: " +
                            css_color(text) + "; }";
    if (!w->caption_css) {
      w->caption_css = gtk_css_provider_new();
      gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(w->window), GTK_STYLE_PROVIDER(w->caption_css),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    GError* error = nullptr;
    if (!gtk_css_provider_load_from_data(w->caption_css, css.c_str(), -1, &error)) {
      std::string m = error ? error->message : "the title bar cannot be painted";
      if (error) g_error_free(error);
      return core::err(m);
    }
    return {};
  }

  // ---- WindowHost ----

  core::Result<std::string> title(const std::string& label) override {
    if (Window* w = find(label)) {
      const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
      return std::string(t ? t : "");
    }
    std::lock_guard lock(virtual_mu_);
    auto it = virtual_titles_.find(label);
    return it == virtual_titles_.end() ? std::string() : it->second;
  }
  core::Status set_title(const std::string& label, const std::string& title) override {
    if (Window* w = find(label)) {
      gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
      gtk_header_bar_set_title(GTK_HEADER_BAR(w->header), title.c_str());
      return {};
    }
    std::lock_guard lock(virtual_mu_);
    virtual_titles_[label] = title;
    return {};
  }
  core::Status request_close(const std::string& label) override {
    if (Window* w = find(label)) {
      gtk_window_close(GTK_WINDOW(w->window));
      return {};
    }
    // A page without a window of its own (the automation transport) only hears the request.
    router_.events().emit(std::string(kCloseRequestedEvent), "null", nullptr, &label);
    return {};
  }
  core::Status destroy(const std::string& label) override {
    if (Window* w = find(label)) gtk_widget_destroy(w->window);
    return {};
  }
  core::Status toggle_maximize(const std::string& label) override {
    if (Window* w = find(label)) {
      if (gtk_window_is_maximized(GTK_WINDOW(w->window))) {
        gtk_window_unmaximize(GTK_WINDOW(w->window));
      } else {
        gtk_window_maximize(GTK_WINDOW(w->window));
      }
    }
    return {};
  }
  core::Status print(const std::string& label) override {
    Window* w = find(label);
    if (!w) return core::err(window_not_found(label));
    WebKitPrintOperation* op = webkit_print_operation_new(w->view);
    webkit_print_operation_run_dialog(op, GTK_WINDOW(w->window));
    g_object_unref(op);
    return {};
  }
  void request_restart() override {
    restart_ = true;
    close_all();
  }

  static MonitorFacts monitor_facts(GdkMonitor* m) {
    MonitorFacts out;
    const int scale = gdk_monitor_get_scale_factor(m);
    auto physical = [scale](const GdkRectangle& r) {
      return PixelRect{int64_t{r.x} * scale, int64_t{r.y} * scale, int64_t{r.width} * scale, int64_t{r.height} * scale};
    };
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    out.area = physical(r);
    gdk_monitor_get_workarea(m, &r);
    out.work_area = physical(r);
    out.scale = scale;
    if (const char* model = gdk_monitor_get_model(m)) out.name = model;
    return out;
  }

  core::Result<WindowFacts> facts(const std::string& label) override {
    Window* w = find(label);
    if (!w) return core::err(window_not_found(label));
    WindowFacts out;
    GtkWindow* window = GTK_WINDOW(w->window);
    GdkWindow* native = gtk_widget_get_window(w->window);
    const int scale = gtk_widget_get_scale_factor(w->window);
    auto physical = [scale](int64_t x, int64_t y, int64_t width, int64_t height) {
      return PixelRect{x * scale, y * scale, width * scale, height * scale};
    };
    out.scale = scale;
    out.visible = gtk_widget_get_visible(w->window);
    out.focused = gtk_window_is_active(window);
    out.maximized = gtk_window_is_maximized(window);
    out.decorated = gtk_window_get_decorated(window);
    out.resizable = gtk_window_get_resizable(window);
    out.closable = gtk_window_get_deletable(window);
    out.enabled = gtk_widget_is_sensitive(w->window);
    out.dark = w->dark;
    GtkAllocation view;
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &view);
    int vx = 0, vy = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(w->view), w->window, 0, 0, &vx, &vy);
    out.webview = physical(vx, vy, view.width, view.height);
    if (native) {
      const GdkWindowState state = gdk_window_get_state(native);
      out.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
      out.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
      out.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
      GdkRectangle frame;
      gdk_window_get_frame_extents(native, &frame);
      out.outer = physical(frame.x, frame.y, frame.width, frame.height);
      int ox = 0, oy = 0;
      gdk_window_get_origin(native, &ox, &oy);
      out.inner = physical(ox + vx, oy + vy, view.width, view.height);
      if (GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(native), native)) {
        out.monitor = monitor_facts(m);
      }
    } else {
      out.inner = physical(0, 0, view.width, view.height);
    }
    return out;
  }

  std::vector<MonitorFacts> monitors() override {
    std::vector<MonitorFacts> out;
    GdkDisplay* display = gui_ ? gdk_display_get_default() : nullptr;
    if (!display) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) out.push_back(monitor_facts(gdk_display_get_monitor(display, i)));
    return out;
  }

  std::optional<MonitorFacts> primary_monitor_facts() override {
    GdkDisplay* display = gui_ ? gdk_display_get_default() : nullptr;
    if (!display) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    return monitor_facts(m);
  }

  std::optional<std::pair<int64_t, int64_t>> cursor_position() override {
    GdkDisplay* display = gui_ ? gdk_display_get_default() : nullptr;
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    GdkScreen* screen = nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return std::pair<int64_t, int64_t>{int64_t{x} * scale, int64_t{y} * scale};
  }

  std::vector<std::string> window_labels() override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }

  // Closes every window through its close request, so that pages may keep unsaved work; without
  // windows, ends the loop.
  void close_all() {
    std::vector<GtkWidget*> open;
    for (auto& [label, w] : windows_) open.push_back(w->window);
    if (open.empty()) {
      if (loop_) g_main_loop_quit(loop_);
      return;
    }
    for (GtkWidget* w : open) gtk_window_close(GTK_WINDOW(w));
  }

  Router& router() { return router_; }
  FsScope& scope() { return scope_; }
  MainThread& main() { return main_; }
  const ApplicationContext& context() const { return context_; }

  // ---- signals ----

  // Asked to stop from outside: the windows go without asking their pages.
  static gboolean on_stop_signal(gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    core::run_guarded([&] {
      std::vector<GtkWidget*> open;
      for (auto& [label, w] : shell->windows_) open.push_back(w->window);
      if (shell->spare_) open.push_back(shell->spare_->window);
      for (GtkWidget* w : open) gtk_widget_destroy(w);
    });
    if (shell->loop_) g_main_loop_quit(shell->loop_);
    return G_SOURCE_CONTINUE;
  }

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_file_scheme(WebKitURISchemeRequest* request, gpointer self);
  void serve_app(WebKitURISchemeRequest* request);
  void serve_file(WebKitURISchemeRequest* request);

  std::unique_ptr<Window> build_window(const std::string& label, const std::array<uint8_t, 4>& background);
  void frame_window(Window* w);
  void dress_window(Window* w, const app::NewWindow& spec, GdkPixbuf* icon);
  void show_window(Window* w, const app::NewWindow& spec);
  bool spare_wanted() const;
  void schedule_spare(guint delay_ms);
  void make_spare();
  void drop_unwanted_spare();
  bool adopt_spare(const app::NewWindow& spec, GdkPixbuf* icon);

  void window_destroyed(Window* w) {
    if (w == spare_.get()) {
      spare_.reset();
      return;
    }
    const std::string label = w->label;
    if (w->endpoint) router_.endpoint_gone(w->endpoint);
    if (w->caption_css) {
      gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(w->caption_css));
      g_object_unref(w->caption_css);
    }
    windows_.erase(label);  // frees w
    if (on_event_) on_event_(*this, app::RunEvent{app::RunEvent::Kind::WindowDestroyed, label});
    if (windows_.empty()) {
      if (spare_) gtk_widget_destroy(spare_->window);
      if (loop_) g_main_loop_quit(loop_);
      return;
    }
    schedule_spare(kFirstSpareDelayMs);  // a tool window may have gone
  }

  void page_committed(Window* w) {
    if (w->endpoint) router_.endpoint_gone(w->endpoint);
    w->endpoint.reset();
    // A spare page has no window of its own yet: the shell takes no message from it.
    if (!w->label.empty()) w->endpoint = std::make_shared<ViewEndpoint>(w->label, *this);
  }

  void page_loaded(Window* w) {
    const bool first = !w->loaded;
    w->loaded = true;
    if (first && w != spare_.get()) schedule_spare(kFirstSpareDelayMs);
  }

 private:
  ApplicationContext context_;
  bool gui_;
  Router router_;
  std::function<core::Status(Application&)> setup_;
  BuildOptions options_;
  FsScope scope_;
  MainThread main_;
  std::unique_ptr<DialogProvider> dialogs_;
  ScriptableDialogs* scripted_dialogs_ = nullptr;  // dialogs_ when a test build scripts them
  std::unique_ptr<ShellServices> services_;
  std::unique_ptr<app::AppState> state_;
  std::unique_ptr<AutomationTransport> automation_;
  std::function<void(Application&, const app::RunEvent&)> on_event_;
  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  // A page loaded off screen ahead of the next tool window (see docs/web-process.md); in no list.
  std::unique_ptr<Window> spare_;
  guint spare_timer_ = 0;
  std::mutex virtual_mu_;
  std::map<std::string, std::string> virtual_titles_;
  bool restart_ = false;
  int next_window_ = 0;
};

// ---- endpoint ----

void ViewEndpoint::send_to_page(std::string message) {
  std::lock_guard lock(mu_);
  outbox_.push_back(std::move(message));
  if (scheduled_) return;
  scheduled_ = true;
  std::weak_ptr<ViewEndpoint> weak = shared_from_this();
  shell_.main().post([weak] {
    if (auto self = weak.lock()) self->flush();
  });
}

void ViewEndpoint::flush() {
  constexpr size_t kBatchBytes = 4u << 20;
  std::vector<std::string> batch;
  {
    std::lock_guard lock(mu_);
    size_t bytes = 0, n = 0;
    while (n < outbox_.size() && (n == 0 || bytes + outbox_[n].size() <= kBatchBytes)) bytes += outbox_[n++].size();
    batch.assign(std::make_move_iterator(outbox_.begin()), std::make_move_iterator(outbox_.begin() + n));
    outbox_.erase(outbox_.begin(), outbox_.begin() + n);
    scheduled_ = !outbox_.empty();
    if (scheduled_) {
      std::weak_ptr<ViewEndpoint> weak = shared_from_this();
      shell_.main().post([weak] {
        if (auto self = weak.lock()) self->flush();
      });
    }
  }
  if (gone() || batch.empty()) return;
  Window* w = shell_.find(label());
  if (!w || w->endpoint.get() != this) return;
  std::string script =
      "(function(q){var p=window.__PELDA__;if(!p||typeof p.receive!=='function')return;"
      "for(var i=0;i<q.length;i++){try{p.receive(q[i]);}catch(e){console.error(e);}}})([";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i) script += ',';
    script += batch[i];
  }
  script += "]);";
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// ---- window signals ----

void handle_script_message(Window* w, JSCValue* value, WebKitScriptMessageReply* reply, bool& replied) {
  auto refuse = [&](const std::string& text) {
    replied = true;
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  };
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !is_app_uri(uri) || !w->endpoint) {
    refuse("IPC refused: the message does not come from an app page");
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  auto parsed = core::json::parse(json ? json : "");
  g_free(json);
  // Only the bridge in an app page's top frame knows the window's key; frames never see it.
  if (!parsed || !parsed->is_object() || !parsed->contains("k") || !(*parsed)["k"].is_string() ||
      (*parsed)["k"].get_ref<const std::string&>() != w->key || !parsed->contains("m")) {
    refuse("IPC refused: the message does not come from an app page");
    return;
  }
  auto message = Router::parse_invoke((*parsed)["m"]);
  if (!message) {
    refuse(message.error());
    return;
  }
  if (tracing()) trace(w->label, "invoke " + message->command);
  JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
  replied = true;
  webkit_script_message_reply_return_value(reply, null);
  g_object_unref(null);
  auto endpoint = w->endpoint;
  w->shell->router().invoke(endpoint, message->id, std::move(message->command), std::move(message->args));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  bool replied = false;
  if (core::run_guarded([&] { handle_script_message(static_cast<Window*>(data), value, reply, replied); }) &&
      !replied) {
    webkit_script_message_reply_return_error_message(reply, "the message could not be handled");
  }
  return TRUE;
}

gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    // The application's own origin only (and the empty documents frames start with).
    bool ok = is_app_uri(u) || u == "about:blank" || u == "about:srcdoc" ||
              u.rfind("blob:" + std::string(kAppOrigin) + "/", 0) == 0;
    if (!ok) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  gboolean handled = FALSE;
  if (core::run_guarded([&] { handled = decide_policy(decision, type); })) {
    webkit_policy_decision_ignore(decision);  // a decision that failed is a refusal
    return TRUE;
  }
  return handled;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page's timings, as monotonic milliseconds: its start, its resources and paints, its marks.
constexpr const char* kPageTimings =
    "(function(){var o=performance.timeOrigin,r=function(x){return Math.round(x)};"
    "return JSON.stringify({origin:o,"
    "entries:performance.getEntries().map(function(e){return [e.entryType,String(e.name).split('/').pop(),"
    "r(e.startTime),r(e.startTime+e.duration)];})});})()";

void print_page_timings(const std::string& label, const core::json::Value& timings) {
  // The page's clock counts from the epoch; shift its origin onto the monotonic clock.
  const double origin = timings["origin"].get<double>() - (g_get_real_time() - g_get_monotonic_time()) / 1000.0;
  char line[256];
  for (const auto& e : timings["entries"]) {
    std::snprintf(line, sizeof line, "page %s %.1f..%.1f %s", e[0].get_ref<const std::string&>().c_str(),
                  origin + e[2].get<double>(), origin + e[3].get<double>(), e[1].get_ref<const std::string&>().c_str());
    trace(label, line);
  }
}

void on_page_timings(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> label(static_cast<std::string*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    trace(*label, std::string("no page timings: ") + (error ? error->message : "?"));
    if (error) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  auto parsed = core::json::parse(text ? text : "");
  g_free(text);
  g_object_unref(value);
  if (!parsed || !parsed->is_object() ||
      core::run_guarded([&] { print_page_timings(*label, *parsed); })) {
    trace(*label, "no page timings: not the expected form");
  }
}

void trace_page_timings_later(WebKitWebView* view, const std::string& label) {
  // Late enough for the page to have painted its first screen.
  g_timeout_add(6000, [](gpointer p) -> gboolean {
    auto* v = static_cast<std::pair<WebKitWebView*, std::string>*>(p);
    webkit_web_view_evaluate_javascript(v->first, kPageTimings, -1, nullptr, nullptr, nullptr, on_page_timings,
                                        new std::string(v->second));
    g_object_unref(v->first);
    delete v;
    return G_SOURCE_REMOVE;
  }, new std::pair<WebKitWebView*, std::string>(WEBKIT_WEB_VIEW(g_object_ref(view)), label));
}

// A view painted on the CPU shows once its page has committed (see Shell::create), and takes the
// keyboard focus its window would have given it when shown.
void show_view(WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  if (gtk_widget_get_visible(widget)) return;
  gtk_widget_show(widget);
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  if (GTK_IS_WINDOW(top) && !gtk_window_get_focus(GTK_WINDOW(top))) gtk_widget_grab_focus(widget);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (tracing()) {
    static constexpr const char* names[] = {"load started", "load redirected", "load committed", "load finished"};
    trace(w->label.empty() ? "spare" : w->label, names[event]);
    if (event == WEBKIT_LOAD_FINISHED && !w->label.empty()) trace_page_timings_later(view, w->label);
  }
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) show_view(view);
  if (event == WEBKIT_LOAD_COMMITTED) core::run_guarded([&] { w->shell->page_committed(w); });
  if (event == WEBKIT_LOAD_FINISHED) core::run_guarded([&] { w->shell->page_loaded(w); });
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError*, gpointer) {
  show_view(view);
  return FALSE;
}

// The shared web process ended under every window at once: each window says so and loads its
// page again (in a new process); the back end and its state stay as they were.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // ended on purpose
  auto* w = static_cast<Window*>(data);
  w->loaded = false;  // a spare page is taken again only once it has loaded again
  if (w->label.empty()) {
    webkit_web_view_reload(view);
    return;
  }
  print_line("the web process of window " + w->label +
             (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? " exceeded its memory limit" : " crashed") +
             "; reloading its page");
  webkit_web_view_reload(view);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // A page that listens to the close request decides; it destroys the window when it agrees.
  return guarded(gboolean(FALSE), [&]() -> gboolean {
    return w->endpoint && w->shell->router().events().emit_to_endpoint(w->endpoint->id(),
                                                                       std::string(kCloseRequestedEvent), "null");
  });
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  g_signal_handlers_disconnect_by_data(w->ucm, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  core::run_guarded([&] { w->shell->window_destroyed(w); });
}

void take_drag_data(Window* w, GdkDragContext* context, GtkSelectionData* data) {
  w->drag_context = context;
  w->drag_paths.clear();
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  for (gchar** u = uris; *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (!path) continue;
    struct stat st {};
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) w->drag_paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
}

void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint, gpointer user) {
  core::run_guarded([&] { take_drag_data(static_cast<Window*>(user), context, data); });
}

void take_drop(Window* w, GdkDragContext* context) {
  if (context != w->drag_context || w->drag_paths.empty() || !w->endpoint) return;
  // Dropped regular files join the scope, and the page hears their paths.
  core::json::Value paths = core::json::Value::array();
  for (const auto& p : w->drag_paths) {
    if (w->shell->scope().allow_file(p)) paths.push_back(p);
  }
  w->drag_paths.clear();
  w->drag_context = nullptr;
  if (!paths.empty()) {
    w->shell->router().events().emit_to_endpoint(w->endpoint->id(), std::string(kFileDropEvent),
                                                 core::json::to_text(core::json::Value{{"paths", paths}}));
  }
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
  core::run_guarded([&] { take_drop(static_cast<Window*>(user), context); });
  return FALSE;  // the page's own drop handling goes on
}

std::unique_ptr<Window> Shell::build_window(const std::string& label, const std::array<uint8_t, 4>& background) {
  auto w = std::make_unique<Window>();
  w->label = label;
  w->shell = this;
  w->key = core::random_hex(16);
  w->css_class = "pelda-window-" + std::to_string(++next_window_);

  w->ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "pelda", nullptr);
  add_bridge(w->ucm, w->label, w->key);

  // Every window's page runs in the web process of the windows already open (a related view takes
  // its web context and process), so a tool window starts no process of its own; see
  // docs/web-process.md for what that costs when the process ends.
  WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
  w->view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                   "settings", webkit_web_view_get_settings(related),
                                                   "user-content-manager", w->ucm, nullptr)
                                    : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                   "user-content-manager", w->ucm, nullptr));
  g_object_unref(w->ucm);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // One settings object for all windows (the related views get the first one's): a related view
  // with settings of its own, switched to painting without acceleration, never loaded its page.
  if (!related && !gpu_rendering()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GdkRGBA rgba{background[0] / 255.0, background[1] / 255.0, background[2] / 255.0, background[3] / 255.0};
  webkit_web_view_set_background_color(w->view, &rgba);

  Window* raw = w.get();
  g_signal_connect(w->ucm, "script-message-with-reply-received::pelda", G_CALLBACK(on_script_message), raw);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), raw);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), raw);
  if (label.empty()) {
    // A spare page waits in an off-screen window: its page counts as shown, so that its timers and
    // loads are not held back as a hidden page's are when it starts on its tool.
    w->window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(w->window), 64, 64);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), raw);
    gtk_widget_show_all(w->window);
  } else {
    frame_window(w.get());
  }
  return w;
}

// The window of a page: a top-level window with its title bar around the page's view.
void Shell::frame_window(Window* w) {
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_style_context_add_class(gtk_widget_get_style_context(w->window), w->css_class.c_str());
  w->header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(w->header), TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(w->window), w->header);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
}

void Shell::dress_window(Window* w, const app::NewWindow& spec, GdkPixbuf* icon) {
  gtk_header_bar_set_title(GTK_HEADER_BAR(w->header), spec.title.c_str());
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), static_cast<int>(spec.width + 0.5),
                              static_cast<int>(spec.height + 0.5));
  if (spec.min_width > 0 || spec.min_height > 0) {
    gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(spec.min_width + 0.5),
                                static_cast<int>(spec.min_height + 0.5));
  }
  if (icon) {
    gtk_window_set_icon(GTK_WINDOW(w->window), icon);
    g_object_unref(icon);
  }
}

void Shell::show_window(Window* w, const app::NewWindow& spec) {
  if (!spec.app_id.empty()) {
    gtk_widget_realize(w->window);
    if (auto s = platform::set_window_app_identity(GTK_WINDOW(w->window), spec.app_id); !s) {
      print_line("failed to set the identity of " + spec.label + ": " + s.error());
    }
  }
  const bool view_shown = gtk_widget_get_visible(GTK_WIDGET(w->view));
  gtk_widget_show_all(w->window);
  // Painted on the CPU, a view drawn before its page has committed makes GTK's main loop wait up
  // to half a second for the page's first picture, while the page waits for this loop to serve
  // it its document; so the view shows once its page has committed (the window shows at once).
  // The first window's page starts with its process and is not held up so, and a view already
  // showing a page (the spare one's) stays.
  if (!view_shown && windows_.size() > 1 && !gpu_rendering()) {
    gtk_widget_hide(GTK_WIDGET(w->view));
  }
  if (!spec.visible) gtk_widget_hide(w->window);
  if (spec.focused && spec.visible) gtk_window_present(GTK_WINDOW(w->window));
}

core::Status Shell::create(const app::NewWindow& spec, std::string_view icon_png) {
  if (!gui_) return core::err(std::string(kNoDisplay));
  trace(spec.label, "create");
  if (find(spec.label)) return core::err("a window with the label " + spec.label + " already exists");
  GdkPixbuf* icon = nullptr;
  if (!icon_png.empty()) {
    std::string error;
    icon = decode_png(icon_png, error);
    if (!icon) return core::err(error);
  }
  if (adopt_spare(spec, icon)) {
    trace(spec.label, "shown");
    return {};
  }
  auto owned = build_window(spec.label, spec.background);
  Window* w = owned.get();
  windows_[spec.label] = std::move(owned);
  drop_unwanted_spare();
  dress_window(w, spec, icon);
  const std::string url = std::string(kAppOrigin) + (spec.url.empty() || spec.url[0] != '/' ? "/" : "") + spec.url;
  webkit_web_view_load_uri(w->view, url.c_str());
  show_window(w, spec);
  trace(spec.label, "shown");
  return {};
}

// ---- the spare page ----

// Loaded ahead of time, a tool window's page only has to start its tool when its window is asked
// for: while a tool has no window, one page of the shared process waits off screen with the
// application's code run, and the next tool window takes it (docs/web-process.md).
bool Shell::spare_wanted() const {
  // Only where pages paint on the CPU, where it was measured: a view that moves out of an
  // off-screen window while GL composites it was not tried here (this machine has no GPU).
  if (!gui_ || gpu_rendering() || windows_.empty()) return false;
  for (auto id : kToolIds) {
    if (!windows_.contains(std::string(kToolLabelPrefix) + std::string(id))) return true;
  }
  return false;
}

void Shell::schedule_spare(guint delay_ms) {
  if (spare_ || spare_timer_ || !spare_wanted()) return;
  spare_timer_ = g_timeout_add(delay_ms, [](gpointer self) -> gboolean {
    auto* shell = static_cast<Shell*>(self);
    shell->spare_timer_ = 0;
    core::run_guarded([&] { shell->make_spare(); });
    return G_SOURCE_REMOVE;
  }, this);
}

// With every tool's window open, no window will take the spare page.
void Shell::drop_unwanted_spare() {
  if (spare_ && !spare_wanted()) gtk_widget_destroy(spare_->window);
}

void Shell::make_spare() {
  if (spare_ || !spare_wanted()) return;
  trace("spare", "create");
  spare_ = build_window("", kPageBackground);
  webkit_web_view_load_uri(spare_->view, (std::string(kAppOrigin) + "/").c_str());
}

bool Shell::adopt_spare(const app::NewWindow& spec, GdkPixbuf* icon) {
  // Only a tool page that would look the same as the spare's, and only once its code has run.
  if (!spare_ || !spare_->loaded || spec.url.rfind(kToolAddressPrefix, 0) != 0 ||
      spec.background != kPageBackground || !spec.visible) {
    return false;
  }
  std::unique_ptr<Window> owned = std::move(spare_);
  Window* w = owned.get();
  w->label = spec.label;
  trace(w->label, "takes the spare page");
  // A reload (after a crash of the web process) loads the window's own page.
  webkit_user_content_manager_remove_all_scripts(w->ucm);
  add_bridge(w->ucm, w->label, w->key);
  w->endpoint = std::make_shared<ViewEndpoint>(w->label, *this);
  windows_[spec.label] = std::move(owned);
  // The view moves from its off-screen window into a window of its own.
  GtkWidget* offscreen = w->window;
  g_signal_handlers_disconnect_by_data(offscreen, w);
  g_object_ref(w->view);
  gtk_container_remove(GTK_CONTAINER(offscreen), GTK_WIDGET(w->view));
  frame_window(w);
  g_object_unref(w->view);
  gtk_widget_destroy(offscreen);
  dress_window(w, spec, icon);

  show_window(w, spec);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "label", g_variant_new_string(spec.label.c_str()));
  g_variant_builder_add(&args, "{sv}", "search", g_variant_new_string(spec.url.substr(1).c_str()));
  // Without its hand-over function (a page that failed to start), the page loads the address.
  static constexpr const char* kAdopt =
      "var p=window.__PELDA__;"
      "if(p&&typeof p.adopt==='function')return p.adopt(label,search);"
      "window.location.replace('/'+search);return null;";
  webkit_web_view_call_async_javascript_function(
      w->view, kAdopt, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer self) {
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value) g_object_unref(value);
        auto* shell = static_cast<Shell*>(self);
        core::run_guarded([&] { shell->schedule_spare(0); });
      },
      this);
  if (tracing()) trace_page_timings_later(w->view, w->label);
  return true;
}

// ---- schemes ----

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_bytes(WebKitURISchemeRequest* request, std::string body, const std::string& mime) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The host part of a "<scheme>://host/..." address.
std::string_view host_of(std::string_view uri) {
  size_t start = uri.find("://");
  if (start == std::string_view::npos) return {};
  start += 3;
  size_t end = uri.find_first_of("/?#", start);
  return uri.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// A request whose handler failed is answered as failed.
template <class F>
void serve_guarded(WebKitURISchemeRequest* request, F serve) {
  if (core::run_guarded(serve)) finish_error(request, G_IO_ERROR_FAILED, "the request could not be served");
}

void Shell::on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
  serve_guarded(request, [&] { static_cast<Shell*>(self)->serve_app(request); });
}

void Shell::on_file_scheme(WebKitURISchemeRequest* request, gpointer self) {
  serve_guarded(request, [&] { static_cast<Shell*>(self)->serve_file(request); });
}

void Shell::serve_app(WebKitURISchemeRequest* request) {
  auto* shell = this;
  if (host_of(webkit_uri_scheme_request_get_uri(request)) != "localhost") {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "unknown host");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (tracing()) trace("asset", std::string("asked ") + (path ? path : "/"));
  auto served = serve_asset(*shell->context_.assets, path ? path : "/");
  if (!served) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, served.error());
    return;
  }
  finish_bytes(request, std::move(served->body), served->mime);
  if (tracing()) trace("asset", std::string("served ") + (path ? path : "/"));
}

void Shell::serve_file(WebKitURISchemeRequest* request) {
  auto* shell = this;
  if (host_of(webkit_uri_scheme_request_get_uri(request)) != "localhost") {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "unknown host");
    return;
  }
  const char* raw = webkit_uri_scheme_request_get_path(request);
  std::string_view encoded = raw ? raw : "";
  if (!encoded.empty() && encoded.front() == '/') encoded.remove_prefix(1);
  std::string path = percent_decode(encoded);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  auto opened = shell->scope_.open_to_serve(path);
  if (!opened && opened.error().forbidden) {
    finish_error(request, G_IO_ERROR_PERMISSION_DENIED, opened.error().text);
    return;
  }
  int fd = opened ? opened->release() : -1;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    finish_error(request, G_IO_ERROR_NOT_FOUND, "not a readable file: " + path);
    return;
  }
  char head[32];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  auto real = core::path_of_descriptor(fd);
  std::string mime = mime_type(real ? real->string() : path, std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, st.st_size);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// ---- builder ----

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(std::function<bool(app::Invocation)> handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(std::function<core::Status(Application&)> hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::options(BuildOptions options) {
  options_ = std::move(options);
  return *this;
}
Builder& Builder::extra_grant(std::string command, Grant grant) {
  extra_grants_.emplace_back(std::move(command), std::move(grant));
  return *this;
}

core::Result<std::unique_ptr<Application>> Builder::build(ApplicationContext context) {
  if (!context.assets) return core::err("the configuration has no pages");
  bool gui = gtk_init_check(nullptr, nullptr);
  if (!gui && !options_.automation_file) return core::err("cannot open the display");
  if (!gui) print_line("no display: running without windows for the automation transport");
  auto shell = std::make_unique<Shell>(std::move(context), gui, std::move(plugins_), std::move(invoke_handler_),
                                       std::move(setup_), std::move(options_), std::move(extra_grants_));
  if (auto s = shell->init(); !s) return core::err(s.error());
  return std::unique_ptr<Application>(std::move(shell));
}

}  // namespace shell
