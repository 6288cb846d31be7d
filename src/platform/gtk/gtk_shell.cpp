/*
 * Runs an application's windows, each a GTK top-level holding a WebKitGTK view, and answers what
 * their pages ask. The build functions set up icons and the web context; run() then settles the
 * single-instance question, posts window creation and setup, and runs the GTK loop until an exit
 * request quits it. Window methods pass through on_main, which refuses once the window is
 * destroyed. Page messages reach on_script_message, which checks token and page before a shell
 * capability or the command dispatcher gets them. The window map is shared under a mutex;
 * on_destroy clears a window's widget pointers and drops it from the map.
 */
#include "platform/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "platform/gtk/first_paint.hpp"
#include "platform/gtk/gtk_internal.hpp"
#include "platform/gtk/page_answers.hpp"
#include "platform/page_access.hpp"
#include "platform/shell_config.hpp"
#include "platform/single_instance.hpp"
#include "platform/gtk/test_page_script.hpp"

namespace korvane::platform::gtk {

// ---------------------------------------------------------------------------
// Main-thread plumbing.

namespace {

// How often a web process measures its own memory (see where the web
// context is made).
constexpr double kWebMemoryPollSeconds = 120;

// Returning G_SOURCE_REMOVE makes the idle source run once. The task is not deleted here: the
// source owns it and calls free_posted when it is removed.
gboolean run_posted(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  return G_SOURCE_REMOVE;
}

// Being the source's destroy notify, this also runs when a source is dropped before its turn, so a
// task that never ran is still freed with all it captured.
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Reads this process's arguments back from the kernel, where each one ends in a NUL byte.
// Splitting on NUL keeps spaces and empty arguments: "app\0\0a b\0" gives "app", "" and "a b". If
// the file cannot be opened the list is empty, which scheme_urls accepts because it starts at
// index 1.
std::vector<std::string> own_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Keeps a last argument that has no closing NUL.
  if (!cur.empty()) args.push_back(cur);
  return args;
}

}  // namespace

// Copies a bundled asset to a real file in the user's runtime directory, for uses that need a path
// instead of bytes. An empty string stands for every failure: no asset source, an empty path, an
// unknown asset, or a directory or file that could not be written. A later call with the same name
// replaces the file.
std::string bundle_file(const ShellContext& context, const std::string& path, const std::string& name) {
  if (!context.assets || path.empty()) return {};
  auto asset = context.assets(path);
  if (!asset) return {};
  auto dir = std::filesystem::path(g_get_user_runtime_dir()) / "korvane";
  // Mode 0700 asks for a directory that only its owner can enter.
  if (!fsutil::create_dirs(dir, 0700)) return {};
  auto file = dir / name;
  if (!fsutil::write_atomic(file, asset->bytes, {})) return {};
  return file.string();
}

// Callable from any thread, since GLib locks the default context while adding a source. The task
// never runs inside this call, even on the main thread, so a caller can finish its own work first.
// Tasks posted before gtk_main() wait for the loop. A lower priority number runs earlier, and
// tasks of equal priority run in the order they were posted.
void post_to_main(std::function<void()> task, int priority) {
  g_idle_add_full(priority, run_posted, new std::function<void()>(std::move(task)),
                   free_posted);
}

// ---------------------------------------------------------------------------
// Windows.

GtkShellWindow::GtkShellWindow(std::weak_ptr<GtkShellApp> app, std::string label)
    : app_(std::move(app)), label_(std::move(label)) {}

const std::string& GtkShellWindow::label() const { return label_; }

// The common path of the window methods that touch widgets. The window holds its app weakly, so a
// handle kept after the app is gone gets an error here. The closure uses the raw this pointer, so
// the window object has to live until it has run.
template <class T>
Result<T> GtkShellWindow::on_main(std::function<Result<T>(GtkWindow*, WebKitWebView*)> fn) const {
  auto app = app_.lock();
  if (!app) return failf("window `{}` no longer exists", label_);
  return app->call_on_main<T>([this, fn = std::move(fn)]() -> Result<T> {
    // Tested inside the closure and not before the hand-over, because the user can close the
    // window between the call and its turn on the main thread. on_destroy sets both fields on that
    // same thread, so the answer cannot change while fn runs.
    if (destroyed_ || window_ == nullptr) return failf("window `{}` no longer exists", label_);
    return fn(GTK_WINDOW(window_), view_);
  });
}

namespace {
// GTK's scale factor is a whole number and its sizes are in logical pixels; the methods below
// multiply by it to report physical pixels and divide by it to accept them. Returning a double
// keeps that division from being an integer one.
double scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }
}  // namespace

Result<void> GtkShellWindow::show() {
  return on_main<void>([](GtkWindow* w, WebKitWebView*) -> Result<void> {
    // show_all and not show, so the web view inside the window becomes visible too.
    gtk_widget_show_all(GTK_WIDGET(w));
    return {};
  });
}
Result<void> GtkShellWindow::hide() {
  return on_main<void>([](GtkWindow* w, WebKitWebView*) -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(w));
    return {};
  });
}
Result<void> GtkShellWindow::close() {
  return on_main<void>([](GtkWindow* w, WebKitWebView*) -> Result<void> {
    // Destroys the window outright: no delete-event is sent, so the CloseRequested hook gets no
    // chance to prevent it. on_destroy still runs and does the bookkeeping.
    gtk_widget_destroy(GTK_WIDGET(w));
    return {};
  });
}
Result<void> GtkShellWindow::unminimize() {
  return on_main<void>([](GtkWindow* w, WebKitWebView*) -> Result<void> {
    gtk_window_deiconify(w);
    return {};
  });
}
Result<void> GtkShellWindow::set_focus() {
  return on_main<void>([](GtkWindow* w, WebKitWebView* v) -> Result<void> {
    // Presenting raises the window and asks for focus; the second call puts the keyboard focus on
    // the web view so that key presses reach the page.
    gtk_window_present(w);
    gtk_widget_grab_focus(GTK_WIDGET(v));
    return {};
  });
}
Result<void> GtkShellWindow::set_title(std::string_view title) {
  // The closure owns a copy of the text, because a string_view says nothing about how long its
  // characters live and carries no closing NUL for GTK.
  std::string t(title);
  return on_main<void>([t](GtkWindow* w, WebKitWebView*) -> Result<void> {
    gtk_window_set_title(w, t.c_str());
    return {};
  });
}
Result<void> GtkShellWindow::set_inner_size(LogicalSize size) {
  return on_main<void>([size](GtkWindow* w, WebKitWebView*) -> Result<void> {
    // GTK accepts only positive sizes, so the truncated value is raised to at least 1: a width of
    // 0.6 becomes 0 and then 1.
    gtk_window_resize(w, std::max(1, static_cast<int>(size.width)),
                      std::max(1, static_cast<int>(size.height)));
    return {};
  });
}
Result<void> GtkShellWindow::set_min_inner_size(std::optional<LogicalSize> size) {
  return on_main<void>([size](GtkWindow* w, WebKitWebView*) -> Result<void> {
    GdkGeometry hints{};
    // No minimum is expressed as 1 by 1, which replaces an earlier hint instead of leaving it in
    // force. Only GDK_HINT_MIN_SIZE is passed, so GTK ignores the zeroed fields of the struct.
    hints.min_width = size ? static_cast<int>(size->width) : 1;
    hints.min_height = size ? static_cast<int>(size->height) : 1;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    return {};
  });
}
Result<void> GtkShellWindow::set_outer_position(PhysicalPosition position) {
  return on_main<void>([position](GtkWindow* w, WebKitWebView*) -> Result<void> {
    // gtk_window_move takes logical pixels: at scale 2 the physical point 301, 150 becomes 150,
    // 75, the fraction being cut off.
    double s = scale_of(w);
    gtk_window_move(w, static_cast<int>(position.x / s), static_cast<int>(position.y / s));
    return {};
  });
}
Result<void> GtkShellWindow::toggle_maximize() {
  return on_main<void>([](GtkWindow* w, WebKitWebView*) -> Result<void> {
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return {};
  });
}

Result<std::string> GtkShellWindow::title() const {
  return on_main<std::string>([](GtkWindow* w, WebKitWebView*) -> Result<std::string> {
    const char* t = gtk_window_get_title(w);
    // GTK returns null when no title was set; building a std::string from null would be undefined
    // behaviour.
    return std::string(t ? t : "");
  });
}
Result<PhysicalSize> GtkShellWindow::inner_size() const {
  return on_main<PhysicalSize>([](GtkWindow* w, WebKitWebView*) -> Result<PhysicalSize> {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    double s = scale_of(w);
    return PhysicalSize{static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
  });
}
Result<PhysicalSize> GtkShellWindow::outer_size() const {
  return on_main<PhysicalSize>([](GtkWindow* w, WebKitWebView*) -> Result<PhysicalSize> {
    double s = scale_of(w);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    // The frame belongs to the GdkWindow, which exists only once the widget is realized. Until
    // then the size without decorations is the nearest answer, and the call still succeeds.
    if (gw == nullptr) {
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      return PhysicalSize{static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
    }
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    return PhysicalSize{static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)};
  });
}
Result<PhysicalPosition> GtkShellWindow::inner_position() const {
  return on_main<PhysicalPosition>([](GtkWindow* w, WebKitWebView*) -> Result<PhysicalPosition> {
    double s = scale_of(w);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    int x = 0, y = 0;
    // Before the window is realized there is no origin to ask for, and the result is 0, 0 instead
    // of an error.
    if (gw != nullptr) gdk_window_get_origin(gw, &x, &y);
    return PhysicalPosition{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
  });
}
Result<PhysicalPosition> GtkShellWindow::outer_position() const {
  return on_main<PhysicalPosition>([](GtkWindow* w, WebKitWebView*) -> Result<PhysicalPosition> {
    double s = scale_of(w);
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return PhysicalPosition{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
  });
}
Result<double> GtkShellWindow::scale_factor() const {
  return on_main<double>([](GtkWindow* w, WebKitWebView*) -> Result<double> { return scale_of(w); });
}
Result<bool> GtkShellWindow::is_visible() const {
  return on_main<bool>([](GtkWindow* w, WebKitWebView*) -> Result<bool> {
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
  });
}
Result<bool> GtkShellWindow::is_focused() const {
  return on_main<bool>([](GtkWindow* w, WebKitWebView*) -> Result<bool> {
    return static_cast<bool>(gtk_window_is_active(w));
  });
}
namespace {
// Minimized and fullscreen are flags of the GdkWindow, so a window that was never realized reports
// false for both. state is a bit mask, and one matching bit is enough.
bool has_state(GtkWindow* w, GdkWindowState state) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw != nullptr && (gdk_window_get_state(gw) & state) != 0;
}
}  // namespace
Result<bool> GtkShellWindow::is_minimized() const {
  return on_main<bool>([](GtkWindow* w, WebKitWebView*) -> Result<bool> {
    return has_state(w, GDK_WINDOW_STATE_ICONIFIED);
  });
}
Result<bool> GtkShellWindow::is_maximized() const {
  return on_main<bool>([](GtkWindow* w, WebKitWebView*) -> Result<bool> {
    return static_cast<bool>(gtk_window_is_maximized(w));
  });
}
Result<bool> GtkShellWindow::is_fullscreen() const {
  return on_main<bool>([](GtkWindow* w, WebKitWebView*) -> Result<bool> {
    return has_state(w, GDK_WINDOW_STATE_FULLSCREEN);
  });
}
Result<std::optional<Monitor>> GtkShellWindow::current_monitor() const {
  return on_main<std::optional<Monitor>>(
      [](GtkWindow* w, WebKitWebView*) -> Result<std::optional<Monitor>> {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
        // An unrealized window, or a display that names no monitor for it, yields a successful
        // result holding an empty optional. An error is kept for a window that is gone.
        if (m == nullptr) return std::optional<Monitor>{};
        return std::optional<Monitor>{describe_monitor(m)};
      });
}
Result<std::string> GtkShellWindow::url() const {
  return on_main<std::string>([](GtkWindow*, WebKitWebView* v) -> Result<std::string> {
    const char* uri = webkit_web_view_get_uri(v);
    return std::string(uri ? uri : "");
  });
}
Result<void> GtkShellWindow::navigate(std::string_view url) {
  std::string u(url);
  // The address is recorded before the load starts. on_decide_policy compares the main response
  // with the given addresses, and one it does not find there is ignored and may be sent to the
  // browser instead.
  give_url(u);
  return on_main<void>([u](GtkWindow*, WebKitWebView* v) -> Result<void> {
    webkit_web_view_load_uri(v, u.c_str());
    return {};
  });
}
Result<void> GtkShellWindow::emit(std::string_view event, const json::Value& payload) {
  auto app = app_.lock();
  if (!app) return failf("window `{}` no longer exists", label_);
  // Goes through the app by label and touches no widget here, so it needs no on_main.
  return app->emit_to(label_, event, payload);
}

// GDK reports geometry and work area in logical pixels, and both are multiplied by this monitor's
// own scale: a 1920 by 1080 area at scale 2 is reported as 3840 by 2160. A monitor without a model
// name gets an empty name.
Monitor describe_monitor(GdkMonitor* m) {
  Monitor out;
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  int s = gdk_monitor_get_scale_factor(m);
  out.scale_factor = s;
  GdkRectangle g{}, wa{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  out.position = {g.x * s, g.y * s};
  out.size = {static_cast<std::uint32_t>(g.width * s), static_cast<std::uint32_t>(g.height * s)};
  out.work_area = {wa.x * s, wa.y * s, static_cast<std::uint32_t>(wa.width * s),
                   static_cast<std::uint32_t>(wa.height * s)};
  return out;
}

// ---------------------------------------------------------------------------
// The application.

GtkShellApp::GtkShellApp(ShellBuilder builder, ShellContext context, GtkShellOptions options)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      options_(options),
      main_thread_(std::this_thread::get_id()),
      token_(fsutil::random_hex(16)) {}

// The probe is ended first, while the web context is still held. The null checks cover an app that
// has no indicator or whose web context was never made.
GtkShellApp::~GtkShellApp() {
  end_probe(false);
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

// The id is taken at construction and again when run() starts, so from then on the thread that
// called run() counts as the main one.
bool GtkShellApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkShellApp::post(std::function<void()> task) { post_to_main(std::move(task)); }

void GtkShellApp::init_icons() {
  // Every window shows the application's icon (the theme's "korvane" where
  // the desktop entry installed it, else the bundled image).
  if (context_.assets && !context_.app_icon.empty()) {
    if (auto icon = context_.assets(context_.app_icon)) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->bytes.data()),
                                           icon->bytes.size(), nullptr);
      // The loader has to be closed before its last reference goes, even after a failed write, and
      // closing also completes the decoding. That is why both calls are made before their results
      // are combined.
      bool closed = gdk_pixbuf_loader_close(loader, nullptr);
      // The pixbuf belongs to the loader. GTK takes its own reference when it becomes the default
      // icon, so releasing the loader afterwards does not take the icon away.
      GdkPixbuf* pixbuf = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
      if (pixbuf) gtk_window_set_default_icon(pixbuf);
      g_object_unref(loader);
    }
  }
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), std::string(kAppIconName).c_str())) {
    gtk_window_set_default_icon_name(std::string(kAppIconName).c_str());
  }
  // Holds the path of the written copy, or an empty string when bundle_file could not make one.
  icon_file_ = bundle_file(context_, context_.app_icon, "korvane.png");
}

void GtkShellApp::init_web_context() {
  // Without a GPU (no render node, as on Xvfb, most VMs and remote
  // desktops) or without a GL context for the display, an accelerated web
  // view may render into its snapshots while the window on screen stays
  // blank or stale, so such displays get the software path.
  const auto forced = compositing_override();
  // An override decides alone, whichever way it points. Without one, the option that assumes a GPU
  // comes before the display test, which is then not run at all. create_window_here reads the
  // result for each new view.
  compositing_ = forced ? *forced : (options_.assume_gpu_display || display_supports_compositing());
  logging::info("korvane_lib::shell", "web view compositing", {{"accelerated", compositing_}});
  WebKitWebsiteDataManager* data = nullptr;
  // Ephemeral website data lives in memory and ends with the context; otherwise storage and cache
  // go to separate folders under the user's data and cache directories.
  if (options_.ephemeral) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string base = std::string(g_get_user_data_dir()) + "/korvane/webview";
    std::string cache = std::string(g_get_user_cache_dir()) + "/korvane/webview";
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  }
  // A web process measures its own memory (a full read of its memory map)
  // every poll interval; at WebKit's 30 s that read is most of what an idle
  // page costs. Every two minutes is soon enough for a limit of gigabytes.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kWebMemoryPollSeconds);
  // The data manager and the pressure settings can only be given while the context is being
  // constructed. The context keeps what it needs of them, so the local ones are released right
  // after.
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // WebKit requires this before the context has started a web process, so it happens here, ahead
  // of the first view and the probe below.
  webkit_web_context_set_sandbox_enabled(web_context_, options_.web_sandbox ? TRUE : FALSE);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  std::string scheme(kEmbeddedScheme);
  // Marks the built-in pages' scheme as secure, as https is, so that WebKit does not treat their
  // content as insecure when mixed with secure pages.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // The handler receives a plain pointer to this app and no destroy notify, so the app has to
  // outlive the requests made in this context.
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &GtkShellApp::on_scheme_request,
                                         this, nullptr);
  // Where acceleration stays on, the web process has the last word.
  if (compositing_ && !forced) probe_compositing();
}

// Serves the built-in pages. The address is turned into an asset path and looked up; an address
// that gives no path, an absent asset source and an unknown asset all end in the same not-found
// error. A found asset is sent with status 200 and the content policy belonging to its path.
void GtkShellApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = embedded_page_path(uri ? uri : "");
  std::optional<Asset> asset;
  if (path && self->context_.assets) asset = self->context_.assets(*path);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no built-in page at %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // g_bytes_new copies the data, so WebKit can go on reading the stream after asset has gone out
  // of scope at the end of this function.
  auto* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // path holds a value here, because asset is looked up only when it does.
  soup_message_headers_append(headers, "Content-Security-Policy", embedded_page_policy(*path));
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds its own references while it sends the response; these three calls drop the ones
  // created above.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string GtkShellApp::page_url(const WindowPage& page) const {
  if (page.kind == WindowPage::Kind::Embedded) return embedded_page_url(page.location);
  return page.location;
}

// The options are copied into the closure, so the caller's object need not outlive the call.
// Start-up windows skip this step because run() creates them from a task already on the main loop.
Result<WindowHandle> GtkShellApp::create_window(const WindowOptions& options) {
  return call_on_main<WindowHandle>([this, options]() -> Result<WindowHandle> {
    return create_window_here(options);
  });
}

namespace {

// The navigation policy: a window's top frame shows only the built-in pages
// and the origins the program gave it. A response for the top frame from
// anywhere else (a link, a redirect, a script's location change) is not
// shown, and a request for a new window is never granted; either goes to
// the user's browser instead, and the window keeps its page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // The same binding the bridge uses. Its references are weak, so either lock can come back null
  // while things are being torn down.
  auto* binding = static_cast<BridgeBinding*>(data);
  auto window = binding->window.lock();
  auto app = binding->app.lock();
  std::string uri;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    uri = u ? u : "";
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Returning FALSE leaves the decision to WebKit, which goes on loading. Frames inside the page
    // and its images or scripts are therefore not limited by this policy.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
    const char* u = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
    uri = u ? u : "";
    // If the window is already gone nothing can vouch for the address, and the response is treated
    // like any other that is not allowed.
    if (window && navigation_allowed(window->given_urls(), uri)) return FALSE;
  } else {
    return FALSE;  // navigations are judged by their response, which knows its frame
  }
  // Ignoring the response before it is committed is what leaves the current page in place.
  webkit_policy_decision_ignore(decision);
  // An address that opens_outside does not accept is simply dropped: neither the window nor the
  // browser shows it.
  if (opens_outside(uri) && app) {
    spdlog::info("navigation: opening a page outside the window's origins in the browser: {}", uri.substr(0, 200));
    // Posted: the opener runs on the main loop, which is inside this signal.
    post_to_main([app, uri] {
      if (auto r = app->open_url(uri); !r) spdlog::warn("navigation: could not open {}: {}", uri.substr(0, 200), r.error().message());
    });
  }
  return TRUE;
}

}  // namespace

// Has to run on the main thread, as it builds widgets. The order matters: the content manager with
// its script and message handler comes first, then the view using it, then the top-level and its
// signals, then the entry in the map, and the load last.
Result<WindowHandle> GtkShellApp::create_window_here(const WindowOptions& options) {
  if (options.label.empty()) return fail("a window needs a label");
  {
    // The lock covers only the lookup, since signal handlers and hooks take this non-recursive
    // mutex too. No equal label can slip in before the insertion below, because windows are
    // created on the main thread alone.
    std::lock_guard<std::mutex> lock(windows_mutex_);
    auto it = windows_.find(options.label);
    if (it != windows_.end()) return failf("a window with the label `{}` already exists", options.label);
  }
  auto window = std::make_shared<GtkShellWindow>(weak_from_this(), options.label);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The script carries this app's token and is injected into the top frame only. A message without
  // the token is refused in on_script_message, which is how calls from inner frames are told apart
  // from the page's own.
  std::string script = bridge_script(token_);
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  const bool test_script = add_test_page_script(content);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "korvane", nullptr);
  // One heap-allocated binding serves all the signal handlers below. The content manager's signal
  // connection owns it and deletes it through the notify given there; the handlers on the view and
  // the top-level only borrow the pointer.
  window->bridge_ = new BridgeBinding{weak_from_this(), window};
  g_signal_connect_data(content, "script-message-with-reply-received::korvane",
                        G_CALLBACK(&GtkShellApp::on_script_message), window->bridge_,
                        [](gpointer data, GClosure*) { delete static_cast<BridgeBinding*>(data); },
                        GConnectFlags(0));

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content, nullptr));
  if (test_script) answer_test_shots(content, view);
  // The view keeps its own reference to the manager, so the manager, its handler and the binding
  // now last as long as the view needs them.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!compositing_) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(top), options.title.c_str());
  if (options.inner_size) {
    gtk_window_set_default_size(GTK_WINDOW(top), static_cast<int>(options.inner_size->width),
                                static_cast<int>(options.inner_size->height));
  }
  if (options.min_inner_size) {
    // A minimum set here holds until set_min_inner_size replaces it; fractions are cut off in both
    // places.
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(options.min_inner_size->width);
    hints.min_height = static_cast<int>(options.min_inner_size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(top), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(top), options.resizable);
  gtk_window_set_decorated(GTK_WINDOW(top), options.decorated);
  if (options.centered) gtk_window_set_position(GTK_WINDOW(top), GTK_WIN_POS_CENTER);
  gtk_window_set_focus_on_map(GTK_WINDOW(top), options.focused);
  gtk_container_add(GTK_CONTAINER(top), GTK_WIDGET(view));

  // These are borrowed pointers: GTK owns the widgets, and on_destroy sets both to null when the
  // window goes. They are filled in before a signal is connected, so handlers find them ready.
  window->window_ = top;
  window->view_ = view;
  auto* binding = window->bridge_;
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShellApp::on_load_changed), binding);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), binding);
  g_signal_connect(top, "delete-event", G_CALLBACK(&GtkShellApp::on_delete), binding);
  g_signal_connect(top, "destroy", G_CALLBACK(&GtkShellApp::on_destroy), binding);
  g_signal_connect(top, "configure-event", G_CALLBACK(&GtkShellApp::on_configure), binding);
  g_signal_connect(top, "focus-in-event", G_CALLBACK(&GtkShellApp::on_focus), binding);
  g_signal_connect(top, "focus-out-event", G_CALLBACK(&GtkShellApp::on_focus), binding);
  // Start-up measurements: the main window's first paint, marked in a file
  // named by the environment (nothing is watched without it).
  if (options.label == "main") first_paint::watch_from_env(view);

  {
    // The window is in the map before its page starts to load, so it can already be found by label
    // when the first events arrive.
    std::lock_guard<std::mutex> lock(windows_mutex_);
    windows_[options.label] = window;
  }
  // Recorded before the load for the same reason as in navigate: the policy handler must find the
  // first page's address among those given.
  window->give_url(page_url(options.page));
  webkit_web_view_load_uri(view, page_url(options.page).c_str());
  if (options.visible) {
    gtk_widget_show_all(top);
    if (options.focused) gtk_window_present(GTK_WINDOW(top));
  } else {
    // The view is marked visible inside a top-level that stays hidden. is_visible() asks the
    // top-level and so still reports false.
    gtk_widget_show(GTK_WIDGET(view));
  }
  return WindowHandle(window);
}

// An unknown label gives a null handle. A handle kept by the caller holds the window object alive
// after its widgets are destroyed; its methods then return an error.
WindowHandle GtkShellApp::get_window(std::string_view label) {
  std::lock_guard<std::mutex> lock(windows_mutex_);
  auto it = windows_.find(std::string(label));
  return it == windows_.end() ? nullptr : it->second;
}

// Returns a snapshot, so the caller can destroy windows while walking through it. run() relies on
// this, since each destruction makes on_destroy erase an entry from the map.
std::vector<WindowHandle> GtkShellApp::windows() {
  std::lock_guard<std::mutex> lock(windows_mutex_);
  std::vector<WindowHandle> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

// The same lookup as get_window, but with the concrete type, for code that needs the GTK side.
std::shared_ptr<GtkShellWindow> GtkShellApp::find_window(std::string_view label) {
  std::lock_guard<std::mutex> lock(windows_mutex_);
  auto it = windows_.find(std::string(label));
  return it == windows_.end() ? nullptr : it->second;
}

// --- window signals (main thread) -----------------------------------------

void GtkShellApp::window_event(const std::shared_ptr<GtkShellWindow>& window, WindowEvent& event) {
  if (builder_.window_event_hook) builder_.window_event_hook(window, event);
}

// The hook receives the event by reference and can set prevent_close. TRUE then stops GTK from
// going on to destroy the window, while FALSE lets the close proceed, as it also does when the app
// or window is already gone.
gboolean GtkShellApp::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* b = static_cast<BridgeBinding*>(data);
  auto app = b->app.lock();
  auto window = b->window.lock();
  if (!app || !window) return FALSE;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  app->window_event(window, event);
  return event.prevent_close ? TRUE : FALSE;
}

void GtkShellApp::on_destroy(GtkWidget*, gpointer data) {
  auto* b = static_cast<BridgeBinding*>(data);
  auto app = b->app.lock();
  auto window = b->window.lock();
  if (!app || !window) return;
  // The window is marked dead before the hook hears of it, so a hook that calls a window method
  // gets an error and does not reach a widget that is being destroyed. Its label stays in the map
  // until the hook returns.
  window->destroyed_ = true;
  window->window_ = nullptr;
  window->view_ = nullptr;
  app->answers_->forget(window->label());
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  app->window_event(window, event);
  // Worked out under the lock and acted on after it is released. The local shared pointer keeps
  // the window object alive past the erase. loop_running_ is false while run() closes leftover
  // windows, so those do not ask for another exit.
  bool none_left = false;
  {
    std::lock_guard<std::mutex> lock(app->windows_mutex_);
    app->windows_.erase(window->label());
    none_left = app->windows_.empty();
  }
  // With no window and no tray icon nothing could bring the program back.
  if (none_left && app->indicator_ == nullptr && app->loop_running_) app->request_exit(0);
}

// GTK sends one signal for moves and resizes alike, so each value is compared with the last one
// reported and only a change becomes an event. The first signal reports both. At scale 2 a logical
// size of 800 by 600 is reported as 1600 by 1200, so a new scale alone also counts as a resize.
gboolean GtkShellApp::on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
  auto* b = static_cast<BridgeBinding*>(data);
  auto app = b->app.lock();
  auto window = b->window.lock();
  if (!app || !window) return FALSE;
  double s = gtk_widget_get_scale_factor(widget);
  PhysicalSize size{static_cast<std::uint32_t>(e->width * s), static_cast<std::uint32_t>(e->height * s)};
  PhysicalPosition pos{static_cast<std::int32_t>(e->x * s), static_cast<std::int32_t>(e->y * s)};
  if (!window->last_size_ || !(*window->last_size_ == size)) {
    // Stored before the hook is called, so that a hook which changes the window again is compared
    // with this size and not the older one.
    window->last_size_ = size;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Resized;
    event.size = size;
    app->window_event(window, event);
  }
  if (!window->last_position_ || !(*window->last_position_ == pos)) {
    window->last_position_ = pos;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Moved;
    event.position = pos;
    app->window_event(window, event);
  }
  // FALSE lets GTK's own handler run as well, which it needs in order to lay out the window at its
  // new size.
  return FALSE;
}

// Connected to both focus signals; the event's in field tells gaining focus from losing it.
gboolean GtkShellApp::on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
  auto* b = static_cast<BridgeBinding*>(data);
  auto app = b->app.lock();
  auto window = b->window.lock();
  if (!app || !window) return FALSE;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Focused;
  event.focused = e->in != 0;
  app->window_event(window, event);
  return FALSE;
}

void GtkShellApp::on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto* b = static_cast<BridgeBinding*>(data);
  auto window = b->window.lock();
  if (!window) return;
  // Only at this stage does the view's address belong to the document it shows; before it, the
  // load may still be redirected. The stored address is what on_script_message later presents as
  // the page behind a request.
  if (load == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    window->committed_url_ = uri ? uri : "";
    // A new document: it listens to nothing yet, and nothing queued for
    // the old one reaches it.
    window->page_replaced(window);
    if (auto app = b->app.lock()) app->answers_->forget(window->label());
  }
}

// --- the bridge (main thread) ---------------------------------------------

namespace {

// The JSON shape of one call from a page. Only args is marked as defaulted; when it ends up null,
// on_script_message passes on an empty object.
struct BridgeRequest {
  std::string token;
  std::string cmd;
  json::Value args;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("token", s.token);
    f("cmd", s.cmd);
    f("args", s.args, json::defaulted);
  }
};

void reply_error(WebKitScriptMessageReply* reply, const std::string& message) {
  webkit_script_message_reply_return_error_message(reply, message.c_str());
}

}  // namespace

// Takes one call from a page through a fixed series of checks: text form, token, full decoding,
// token again, command name, then the access rules for the kind of command. Each failure answers
// the page with an error and stops. TRUE is returned on every path because this handler always
// takes charge of the reply, at once or through a responder.
gboolean GtkShellApp::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer data) {
  note_context(jsc_value_get_context(value));
  auto* b = static_cast<BridgeBinding*>(data);
  auto app = b->app.lock();
  auto window = b->window.lock();
  if (!app || !window) {
    reply_error(reply, "the window is closing");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    reply_error(reply, "malformed bridge message: expected the JSON text of a request");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string text(raw ? raw : "");
  g_free(raw);
  // Looks at the raw text with the token before anything is decoded. The comparison after decoding
  // then works on the parsed field itself.
  if (auto ok = check_bridge_message(text, app->token_); !ok) {
    reply_error(reply, ok.error().message());
    return TRUE;
  }
  auto request = std::make_optional<BridgeRequest>();
  // finish() must succeed as well, so extra text after a complete request is an error too. The
  // offset of the failure goes into the message sent to the page.
  if (json::TextReader r(text); !json::decode(r, *request) || !r.finish()) {
    const std::size_t at = r.offset();
    reply_error(reply, malformed_bridge_text(text, at, r.final_error()));
    return TRUE;
  }
  if (request->token != app->token_) {
    reply_error(reply, "bridge message refused: it does not come from the top frame of the page");
    return TRUE;
  }
  if (request->cmd.empty()) {
    reply_error(reply, "malformed bridge message: empty command name");
    return TRUE;
  }
  // A part of a big answer the page was given: the bridge's own call.
  if (request->cmd == AnswerQueue::kPartCommand) {
    app->answers_->send_part(window, request->args, reply);
    return TRUE;
  }
  // The responder takes over the reply, so a command can answer after this function has returned.
  // It is shared because the code here may still have to reject the call itself.
  auto responder = std::make_shared<ReplyResponder>(app->answers_, reply, window, request->cmd);
  // The address comes from the last committed load and not from the message, so a page cannot name
  // another origin for itself.
  PageRequest page{window->label(), window->committed_url_, true};
  auto configured = app->configured_origins_->urls();

  constexpr std::string_view kShellPrefix = "shell:";
  // rfind with position 0 tests only the start of the string. For "shell:abc" the six characters
  // of the prefix are cut and "abc" is looked up; an unknown name is rejected before any access
  // rule is consulted.
  if (request->cmd.rfind(kShellPrefix, 0) == 0) {
    std::string name = request->cmd.substr(kShellPrefix.size());
    if (!is_known_shell_command(name)) {
      responder->reject(fmt::format("unknown shell command `{}`", excerpt(name)));
      return TRUE;
    }
    if (auto ok = check_shell_command(app->context_.access, configured, page, name); !ok) {
      responder->reject(ok.error().message());
      return TRUE;
    }
    app->run_capability(window, name, request->args, responder);
    return TRUE;
  }

  if (auto ok = check_page(app->context_.access, configured, page); !ok) {
    responder->reject(ok.error().message());
    return TRUE;
  }
  if (!app->builder_.command_dispatcher) {
    responder->reject(fmt::format("unknown command `{}`", excerpt(request->cmd)));
    return TRUE;
  }
  Invocation invocation;
  invocation.command = request->cmd;
  // Arguments that were left out reach the dispatcher as an empty object. They are moved because
  // they are not needed again, whereas the command name is copied, as the rejection below still
  // uses it.
  invocation.args = request->args.is_null() ? json::Value::object() : std::move(request->args);
  invocation.window = window->label();
  invocation.origin = window->committed_url_;
  invocation.responder = responder;
  // A false result means that no such command exists. The invocation has been moved away by then,
  // but the local responder can still answer.
  if (!app->builder_.command_dispatcher(app, std::move(invocation))) {
    responder->reject(command_not_found_text(request->cmd));
  }
  return TRUE;
}

// --- deep links -----------------------------------------------------------

void GtkShellApp::on_open_urls(OpenUrlsHandler handler) {
  // deliver_urls reads the list under this same lock. A handler added during the setup step still
  // receives the start-up links, because run() delivers them after setup.
  std::lock_guard<std::mutex> lock(deep_link_mutex_);
  open_url_handlers_.push_back(std::move(handler));
}

std::vector<std::string> GtkShellApp::current_deep_links() { return scheme_urls(own_cmdline()); }

// Main thread: a launch that the running instance took over.
void GtkShellApp::second_launch(const std::vector<std::string>& argv, const std::string& cwd) {
  auto self = shared_from_this();
  // The hook sees the whole command line first; only then do the links in it go to the handlers.
  if (builder_.single_instance) builder_.single_instance(self, argv, cwd);
  deliver_urls(scheme_urls(argv));
}

// --- updater hooks, exit --------------------------------------------------

std::string GtkShellApp::updater_pubkey() { return context_.updater_pubkey; }

void GtkShellApp::request_restart() {
  // Only sets a flag: the new process is started by run() after the loop and the windows have
  // ended.
  restart_ = true;
  request_exit(0);
}

void GtkShellApp::request_exit(int code) {
  auto self = shared_from_this();
  // Above the pages' answers and events: a quit never waits behind them.
  post_to_main([self, code] {
    // The first request wins: once exiting_ is set, a later one changes neither the exit code nor
    // sends another event. A request whose task runs while the loop is not running is dropped.
    if (!self->loop_running_ || self->exiting_) return;
    self->exiting_ = true;
    // Closed before the handler is told, so the answer queue has stopped by the time the exit
    // event goes out.
    self->answers_->close();
    self->exit_code_ = code;
    RunEvent event;
    event.kind = RunEvent::Kind::ExitRequested;
    event.exit_code = code;
    if (self->on_run_event_) self->on_run_event_(self, event);
    gtk_main_quit();
  }, G_PRIORITY_HIGH);
}

const ShellContext& GtkShellApp::context() const { return context_; }

void GtkShellApp::deliver_urls(std::vector<std::string> urls) {
  if (urls.empty()) return;
  std::vector<OpenUrlsHandler> handlers;
  {
    // The handlers are copied under the lock and called without it, so one of them can register
    // another without deadlocking. The newcomer takes part from the next delivery on.
    std::lock_guard<std::mutex> lock(deep_link_mutex_);
    handlers = open_url_handlers_;
  }
  auto self = shared_from_this();
  for (auto& h : handlers) h(self, urls);
}

// Picks the arguments that begin with a registered scheme and a colon, skipping the program name
// at index 0. With the scheme "abc", "abc:x" is taken but "abcd:x" is not, and the comparison is
// case-sensitive. The break keeps an argument from being listed twice when more than one entry
// matches it.
std::vector<std::string> GtkShellApp::scheme_urls(const std::vector<std::string>& argv) const {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    for (const auto& scheme : context_.deep_link_schemes) {
      if (argv[i].rfind(scheme + ":", 0) == 0) {
        out.push_back(argv[i]);
        break;
      }
    }
  }
  return out;
}

// Runs in phases: settle the single instance, post the start-up work, loop until quit, then tear
// down in order and report the exit. A requested restart comes last. The return value is the code
// given by the request that ended the loop, or 1 when setup failed.
int GtkShellApp::run(RunEventHandler on_event) {
  main_thread_ = std::this_thread::get_id();
  on_run_event_ = std::move(on_event);
  auto self = shared_from_this();

  // One instance per data folder: a launch while another runs hands its argv
  // (and with it its deep links) over and ends here, before any window exists.
  std::optional<InstanceClaim> instance;
  bool single = std::find(builder_.plugins.begin(), builder_.plugins.end(), Plugin::SingleInstance) !=
                builder_.plugins.end();
  if (single) {
    auto socket = options_.instance_socket ? Result<std::filesystem::path>(*options_.instance_socket)
                                           : default_instance_socket();
    // Holds the app weakly so that the callback does not keep it alive, and posts the launch so
    // that second_launch runs on the main loop.
    auto on_launch = [weak = weak_from_this()](LaunchMessage m) {
      if (auto app = weak.lock()) {
        post_to_main([app, m = std::move(m)] { app->second_launch(m.argv, m.cwd); });
      }
    };
    auto started = start_single_instance(socket, default_data_folder(), current_launch(), std::move(on_launch));
    // An integer means this process is finished and gives its exit code. Otherwise the result is a
    // claim, kept in instance until run() returns.
    if (const int* code = std::get_if<int>(&started)) return *code;
    instance = std::move(std::get<InstanceClaim>(started));
  }

  // Posted so that windows and setup begin with the loop already running; a request_exit made
  // during setup would otherwise be dropped. The order is windows, Ready event, setup, start-up
  // links.
  post_to_main([self] {
    for (const auto& options : self->context_.windows) {
      // A window that cannot be created is logged and the rest are still attempted.
      if (auto w = self->create_window_here(options); !w) {
        spdlog::error("creating window failed label={} error={}", options.label, w.error().message());
      }
    }
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    if (self->on_run_event_) self->on_run_event_(self, ready);
    if (self->builder_.setup) {
      if (auto ok = self->builder_.setup(self); !ok) {
        std::fprintf(stderr, "error while running the setup step: %s\n", ok.error().chain().c_str());
        spdlog::error("setup failed error={}", ok.error().chain());
        // A failed setup ends the loop directly, with code 1 and no ExitRequested event. Setting
        // exiting_ makes any exit request still queued do nothing, and the start-up links are not
        // delivered.
        self->exit_code_ = 1;
        self->exiting_ = true;
        gtk_main_quit();
        return;
      }
    }
    // The deep links this process was started with (the desktop starts the
    // handler of the scheme with the URL when no instance runs yet).
    self->deliver_urls(self->scheme_urls(own_cmdline()));
  });
  // A termination signal (a logout, a service manager, a closed terminal) is
  // Quit: the exit request's handlers run, then the loop ends.
  std::vector<guint> quit_signals;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    quit_signals.push_back(g_unix_signal_add_full(
        G_PRIORITY_HIGH, sig,
        +[](gpointer data) -> gboolean {
          logging::info("korvane_lib", "termination signal received; exiting");
          static_cast<GtkShellApp*>(data)->request_exit(0);
          // The source stays installed, so a second signal during shutdown is handled here again
          // instead of killing the process; request_exit ignores the repeat.
          return G_SOURCE_CONTINUE;
        },
        this, nullptr));
  }
  // Set before gtk_main(), because request_exit and on_destroy read it from inside the loop, and
  // cleared as soon as the loop ends so that the teardown below triggers no new exit.
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  // These sources hold a plain pointer to this app, so they are removed before run() returns.
  for (guint source : quit_signals) g_source_remove(source);
  // Stopped before the windows are closed, so no further launches are taken over during teardown.
  if (instance && instance->server) instance->server->stop();
  end_probe(true);
  // Close what is left so the web processes end with the loop.
  for (auto& w : windows()) {
    // The cast holds because the map contains only GtkShellWindow objects. Each destroy runs
    // on_destroy, and the event loop is then drained so that pending work finishes before the Exit
    // event.
    auto gw = std::static_pointer_cast<GtkShellWindow>(w);
    if (!gw->destroyed_ && gw->window_ != nullptr) gtk_widget_destroy(gw->window_);
  }
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  RunEvent exit_event;
  exit_event.kind = RunEvent::Kind::Exit;
  exit_event.exit_code = exit_code_;
  if (on_run_event_) on_run_event_(self, exit_event);
  if (restart_) {
    auto args = own_cmdline();
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which therefore has to stay unchanged until the
    // spawn call returns. The null entry added afterwards marks the end of the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    // A failed start is logged only; the exit code stays as it was.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
      spdlog::error("restart failed error={}", error ? error->message : "unknown");
      if (error) g_error_free(error);
    }
  }
  return exit_code_;
}

// ---------------------------------------------------------------------------
// Construction.

namespace {

// Presents the app through the Application interface and keeps a shared reference to it. That
// shared ownership is required, as run() and others call shared_from_this().
class GtkApplication final : public Application {
 public:
  explicit GtkApplication(std::shared_ptr<GtkShellApp> app) : app_(std::move(app)) {}
  AppHandle handle() override { return app_; }
  int run(RunEventHandler on_event) override { return app_->run(std::move(on_event)); }

 private:
  std::shared_ptr<GtkShellApp> app_;
};

}  // namespace

bool display_available() {
  // Evaluated once on the first call and remembered, so a display that becomes available later is
  // not noticed.
  static const bool ok = [] {
    // The class of every window is "korvane", as the desktop entry names it.
    g_set_prgname("korvane");
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ok;
}

// The display is checked first because the icon and web context steps need an initialized GTK. The
// app is created as a shared pointer before anything else, since weak_from_this() is empty without
// one.
Result<std::unique_ptr<Application>> build_application_with(ShellBuilder builder, ShellContext context,
                                                            GtkShellOptions options) {
  if (!display_available()) return fail("cannot open a display for the desktop shell");
  auto app = std::make_shared<GtkShellApp>(std::move(builder), std::move(context), options);
  app->init_icons();
  app->init_web_context();
  // Set before the application is handed out, because on_script_message uses it without a null
  // check. The same object is given to manage(), so both see one set of origins.
  app->configured_origins_ = std::make_shared<ConfiguredPageOrigins>();
  app->manage(app->configured_origins_);
  return std::unique_ptr<Application>(std::make_unique<GtkApplication>(app));
}

Result<std::unique_ptr<Application>> build_application(ShellBuilder builder, ShellContext context) {
  return build_application_with(std::move(builder), std::move(context), GtkShellOptions{});
}

// Gives null for an empty handle, for a window of another kind and for one already destroyed. The
// view still belongs to its window, so the caller must not release it.
WebKitWebView* web_view_of(const WindowHandle& window) {
  auto w = std::dynamic_pointer_cast<GtkShellWindow>(window);
  return w ? w->view_ : nullptr;
}

}  // namespace korvane::platform::gtk
