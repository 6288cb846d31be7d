// Internals of the GTK shell, shared by its source files.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk/page_answers.hpp"
#include "platform/page_access.hpp"
#include "platform/page_outbox.hpp"

namespace korvane::platform::gtk {

class GtkShellApp;
class GtkShellWindow;

// Runs `task` on the GTK main thread, soon (never inline), as a main-loop
// source of `priority` (tasks of one priority run in the order posted).
void post_to_main(std::function<void()> task, int priority = G_PRIORITY_DEFAULT);

Monitor describe_monitor(GdkMonitor* monitor);

// A file of the bundle copied to the user's runtime folder, for the parts of
// the desktop that take an image only as a file (tray host, notification
// daemon). Empty when the bundle has no such file or it cannot be written.
std::string bundle_file(const ShellContext& context, const std::string& path, const std::string& name);

// Whether the web views may use accelerated compositing on this display:
// KORVANE_COMPOSITING=on|off when set, else what the display supports.
bool accelerated_compositing_usable();
std::optional<bool> compositing_override();
// A GPU render node and a GL context for the display.
bool display_supports_compositing();

struct CompositingProbe;

// Signal user data: which window (and app) a signal belongs to.
struct BridgeBinding {
  std::weak_ptr<GtkShellApp> app;
  std::weak_ptr<GtkShellWindow> window;
};

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(std::weak_ptr<GtkShellApp> app, std::string label);

  const std::string& label() const override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> close() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> set_title(std::string_view title) override;
  Result<void> set_inner_size(LogicalSize size) override;
  Result<void> set_min_inner_size(std::optional<LogicalSize> size) override;
  Result<void> set_outer_position(PhysicalPosition position) override;
  Result<void> toggle_maximize() override;
  Result<std::string> title() const override;
  Result<PhysicalSize> inner_size() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalPosition> inner_position() const override;
  Result<PhysicalPosition> outer_position() const override;
  Result<double> scale_factor() const override;
  Result<bool> is_visible() const override;
  Result<bool> is_focused() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_maximized() const override;
  Result<bool> is_fullscreen() const override;
  Result<std::optional<Monitor>> current_monitor() const override;
  Result<std::string> url() const override;
  Result<void> navigate(std::string_view url) override;
  Result<void> emit(std::string_view event, const json::Value& payload) override;

  // What this window's page is sent: the events it listens to, handed to
  // it many at a time from the main loop, below redrawing.
  PageOutbox& outbox() { return outbox_; }
  // Any thread: posts a hand-over when one may go.
  void schedule_delivery(const std::shared_ptr<GtkShellWindow>& self);

 private:
  friend class GtkShellApp;
  friend WebKitWebView* web_view_of(const WindowHandle& window);

  template <class T>
  Result<T> on_main(std::function<Result<T>(GtkWindow*, WebKitWebView*)> fn) const;

  std::weak_ptr<GtkShellApp> app_;
  std::string label_;
  // Main thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  BridgeBinding* bridge_ = nullptr;
  std::string committed_url_;
  // The addresses the program loaded into the window (its first page and
  // every navigate): their origins are the ones its top frame may show.
  mutable std::mutex given_mutex_;
  std::vector<std::string> given_urls_;

 public:
  void give_url(std::string_view url) {
    std::lock_guard lock(given_mutex_);
    if (std::find(given_urls_.begin(), given_urls_.end(), url) != given_urls_.end()) return;
    if (given_urls_.size() >= 64) given_urls_.erase(given_urls_.begin() + 1);  // the first page stays
    given_urls_.emplace_back(url);
  }
  std::vector<std::string> given_urls() const {
    std::lock_guard lock(given_mutex_);
    return given_urls_;
  }

 private:
  std::optional<PhysicalSize> last_size_;
  std::optional<PhysicalPosition> last_position_;
  std::atomic<bool> destroyed_{false};

  // Main thread: hands the page what waits, as far as the bound on
  // hand-overs not yet run allows.
  void deliver(const std::shared_ptr<GtkShellWindow>& self);
  // Main thread: the page has run the hand-over `id`.
  void delivered(const std::shared_ptr<GtkShellWindow>& self, std::uint64_t id);
  // Main thread: a new document; the old one's hand-overs no longer count.
  void page_replaced(const std::shared_ptr<GtkShellWindow>& self);
  PageOutbox outbox_;
  std::atomic<bool> delivery_posted_{false};
  // Main thread: the hand-overs the page has not yet run, by id (their bytes).
  std::map<std::uint64_t, std::size_t> handed_;
  std::uint64_t next_hand_over_ = 0;
};

struct TrayState {
  std::function<void(const AppHandle&, const std::string&)> on_menu;
};

class GtkShellApp final : public App, public SeriesEmitter, public std::enable_shared_from_this<GtkShellApp> {
 public:
  GtkShellApp(ShellBuilder builder, ShellContext context, GtkShellOptions options);
  ~GtkShellApp() override;

  Result<void> emit(std::string_view event, const json::Value& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const json::Value& payload) override;
  Result<void> emit_text(std::string_view event, std::string_view payload_json) override;
  Result<void> emit_text_to(std::string_view label, std::string_view event, std::string_view payload_json) override;
  Result<void> emit_events(std::optional<std::string_view> label, std::span<const OutgoingEvent> events,
                           const BodyMaker& body, DropNoticeMaker notice) override;
  Result<void> emit_series(std::optional<std::string_view> label, std::span<const OutgoingEvent> events,
                           const SeriesMaker& make, DropNoticeMaker notice, bool more_follows) override;
  bool wait_for_room(std::string_view label, std::chrono::milliseconds max) override;
  WindowHandle get_window(std::string_view label) override;
  std::vector<WindowHandle> windows() override;
  Result<WindowHandle> create_window(const WindowOptions& options) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
  Result<std::pair<double, double>> cursor_position() override;
  Result<void> create_tray(TrayOptions options) override;
  Result<void> show_notification(const Notification& notification) override;
  void on_open_urls(OpenUrlsHandler handler) override;
  std::vector<std::string> current_deep_links() override;
  Result<void> register_autostart(const AutostartOptions& options) override;
  Result<void> set_autostart_enabled(bool enabled) override;
  Result<bool> autostart_enabled() override;
  Result<void> open_url(std::string_view url) override;
  void open_file_dialog(const FileDialogOptions& options, FileDialogCallback done) override;
  void confirm(const Confirmation& question, ConfirmCallback done) override;
  std::string updater_pubkey() override;
  void request_restart() override;
  void post(std::function<void()> task) override;
  bool on_main_thread() const override;
  void request_exit(int code) override;
  const ShellContext& context() const override;

  int run(RunEventHandler on_event);
  void init_web_context();
  // Asks the web process about its GPU (in a web view never shown); a
  // report of no accelerated rendering turns compositing off.
  void probe_compositing();
  // The report's text, none when the web process gave none.
  void compositing_reported(const std::optional<std::string>& report_text);
  // Whether the web views composite on the GPU (main thread).
  bool compositing() const { return compositing_; }
  void init_icons();
  // The application's icon as a file, for the tray host and the
  // notification daemon (empty when it could not be written).
  const std::string& icon_file() const { return icon_file_; }
  // Main thread: a second launch handed over to this instance.
  void second_launch(const std::vector<std::string>& argv, const std::string& cwd);

  // Runs `fn` on the main thread and waits for its result (inline when
  // already there). Fails when the loop is not running.
  template <class T>
  Result<T> call_on_main(std::function<Result<T>()> fn) {
    if (on_main_thread()) return fn();
    if (!loop_running_) return fail("the desktop shell's event loop is not running");
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    post_to_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    return future.get();
  }

  std::shared_ptr<ConfiguredPageOrigins> configured_origins_;
  // The answers to the pages' calls, on their way to WebKit.
  std::shared_ptr<AnswerQueue> answers_ = std::make_shared<AnswerQueue>();

 private:
  friend class GtkShellWindow;

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
  static gboolean on_focus(GtkWidget* widget, GdkEventFocus* event, gpointer data);

  Result<WindowHandle> create_window_here(const WindowOptions& options);
  // The arguments after argv[0] that are URLs of the application's schemes.
  std::vector<std::string> scheme_urls(const std::vector<std::string>& argv) const;
  // Hands URLs to the deep-link handlers (main thread).
  void deliver_urls(std::vector<std::string> urls);
  std::shared_ptr<GtkShellWindow> find_window(std::string_view label);
  std::string page_url(const WindowPage& page) const;
  void window_event(const std::shared_ptr<GtkShellWindow>& window, WindowEvent& event);
  // `body`: the payload's JSON text, checked, delivered as it stands.
  Result<void> emit_body(std::optional<std::string_view> label, std::string_view event, std::string body);
  // Carries out an admitted shell capability and answers through `responder`.
  void run_capability(const std::shared_ptr<GtkShellWindow>& caller, const std::string& name,
                      const json::Value& args, const std::shared_ptr<Responder>& responder);

  ShellBuilder builder_;
  ShellContext context_;
  GtkShellOptions options_;
  std::thread::id main_thread_;
  std::string token_;
  WebKitWebContext* web_context_ = nullptr;
  bool compositing_ = true;  // accelerated compositing in the web views
  CompositingProbe* probe_ = nullptr;  // while the web process has not reported
  void end_probe(bool later);
  std::string icon_file_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>> windows_;

  std::mutex deep_link_mutex_;
  std::vector<OpenUrlsHandler> open_url_handlers_;
  std::optional<AutostartOptions> autostart_;

  AppIndicator* indicator_ = nullptr;
  std::unique_ptr<TrayState> tray_;

  RunEventHandler on_run_event_;
  std::atomic<bool> loop_running_{false};
  bool exiting_ = false;
  std::atomic<bool> restart_{false};
  int exit_code_ = 0;
};

}  // namespace korvane::platform::gtk
