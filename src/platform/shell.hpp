// The desktop-shell interface: windows by label, the page bridge and command
// dispatcher, page events, tray, notifications, deep links, single instance,
// launch at login, dialogs, URL opening, updater hooks, posting to the main
// thread and exit requests.
//
// Two implementations: the GTK shell (src/platform/gtk/) and the headless one
// (src/platform/headless.hpp) used by tests and machines without a display.
// Nothing here includes GTK.
//
// Threading: the shell owns one main thread, the one that calls
// `Application::run`. Every method of `App` and `Window` may be called from
// any thread; calls made off the main thread are carried out on it and wait
// for its answer (calls made on the main thread run inline, so they never
// deadlock). Callbacks handed to the shell (setup step, hooks, tray and
// deep-link handlers, dialog results) run on the main thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/page_events.hpp"

namespace korvane::platform {

class App;
class Window;
using AppHandle = std::shared_ptr<App>;
using WindowHandle = std::shared_ptr<Window>;

// ---------------------------------------------------------------------------
// Geometry. Logical units are device-independent; physical units are pixels.

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// The usable part of a monitor (without panels and docks), physical pixels.
struct WorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WorkArea&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;  // of the whole monitor
  PhysicalSize size;          // of the whole monitor
  WorkArea work_area;
  double scale_factor = 1.0;  // physical pixels per logical unit
  bool operator==(const Monitor&) const = default;
};

// ---------------------------------------------------------------------------
// Windows.

// What a window shows: a page of the embedded bundle (path relative to the
// bundle, e.g. "index.html", "supervisor/index.html") or an external URL.
struct WindowPage {
  enum class Kind { Embedded, External };
  Kind kind = Kind::Embedded;
  std::string location;

  static WindowPage embedded(std::string path) { return {Kind::Embedded, std::move(path)}; }
  static WindowPage external(std::string url) { return {Kind::External, std::move(url)}; }
  bool operator==(const WindowPage&) const = default;
};

struct WindowOptions {
  std::string label;
  WindowPage page;
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  bool resizable = true;
  bool visible = true;
  bool centered = false;
  bool decorated = true;
  bool focused = true;
};

// Events of one window, handed to the window-event hook.
struct WindowEvent {
  enum class Kind {
    CloseRequested,  // set `prevent_close` to keep the window
    Destroyed,
    Resized,  // `size`: the new physical inner size
    Moved,    // `position`: the new physical outer position
    Focused,  // `focused`: gained (true) or lost (false)
    ScaleFactorChanged,  // `scale_factor`
    Other,
  };
  Kind kind = Kind::Other;
  PhysicalSize size;
  PhysicalPosition position;
  bool focused = false;
  double scale_factor = 1.0;
  bool prevent_close = false;  // written by the hook for CloseRequested
};

// One window, addressed by its label. Operations on a window that has been
// destroyed fail with "window `<label>` no longer exists".
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> close() = 0;  // destroys the window (no CloseRequested)
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> set_title(std::string_view title) = 0;
  virtual Result<void> set_inner_size(LogicalSize size) = 0;
  virtual Result<void> set_min_inner_size(std::optional<LogicalSize> size) = 0;
  virtual Result<void> set_outer_position(PhysicalPosition position) = 0;
  virtual Result<void> toggle_maximize() = 0;

  virtual Result<std::string> title() const = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Result<PhysicalPosition> inner_position() const = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_maximized() const = 0;
  virtual Result<bool> is_fullscreen() const = 0;
  // The monitor the window is on; none when the shell cannot tell.
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;

  // The page's current address (an embedded page reads as the shell's own
  // URL for it, e.g. "korvane-app://localhost/index.html").
  virtual Result<std::string> url() const = 0;
  // Loads an external URL into the window.
  virtual Result<void> navigate(std::string_view url) = 0;

  // Page event to this window only.
  virtual Result<void> emit(std::string_view event, const json::Value& payload) = 0;
};

// ---------------------------------------------------------------------------
// Tray.

struct MenuItem {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;

  static MenuItem item(std::string id, std::string text) {
    return {Kind::Item, std::move(id), std::move(text), true, std::nullopt};
  }
  static MenuItem separator() { return {Kind::Separator, {}, {}, true, std::nullopt}; }
};

enum class MouseButton { Left, Right, Middle };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
};

struct TrayOptions {
  std::string id;           // e.g. "main-tray"
  std::string icon;         // bundle path of the image, e.g. "icons/trayTemplate.png"
  bool icon_as_template = false;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  // Every menu event of the application, with the item id.
  std::function<void(const AppHandle&, const std::string& item_id)> on_menu;
  // Events of this icon.
  std::function<void(const AppHandle&, const TrayIconEvent&)> on_icon;
};

// ---------------------------------------------------------------------------
// Dialogs, notifications, launch at login.

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  bool directory = false;
  bool multiple = false;
};

// Chosen paths; empty when the user cancelled.
using FileDialogCallback = std::function<void(Result<std::vector<std::string>>)>;

struct Notification {
  std::string title;
  std::string body;
};

// A question to the user with two answers (a native, modal dialog).
struct Confirmation {
  std::string title;
  std::string message;
  std::string accept_label;  // e.g. "Switch account"
  std::string reject_label;  // e.g. "Keep current login"
};
// True only when the user chose the accepting answer; closing the dialog
// counts as no. Runs on the main thread.
using ConfirmCallback = std::function<void(bool accepted)>;

struct AutostartOptions {
  // The macOS launch-agent mode of the original design maps to the XDG
  // autostart file here; kept so callers can say what they ask for.
  bool launch_agent = true;
  std::vector<std::string> args;  // extra arguments of the login launch
};

// ---------------------------------------------------------------------------
// Native commands from the pages.

// Answers one invocation once; callable from any thread. Extra answers are
// ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(json::Value value) = 0;
  virtual void reject(json::Value error) = 0;
  // The result as JSON text, which reaches the page as it stands: records
  // whose fields keep their declared order. By default the text is read into
  // a tree and answered through `resolve`.
  virtual void resolve_text(std::string json_text) {
    auto node = json::parse(json_text);
    if (!node) {
      reject(json::Value(node.error().context("command result").chain()));
      return;
    }
    resolve(json::to_tree(*node));
  }
  // The same for a text that several answers share (identical calls in
  // flight get one built text); by default answered through `resolve_text`.
  virtual void resolve_shared(std::shared_ptr<const std::string> json_text) { resolve_text(*json_text); }
};

struct Invocation {
  std::string command;     // the native command's name
  json::Value args;        // the argument object
  // A raw byte body delivered in place of the argument object (no command
  // reads one; argument readers refuse it).
  std::optional<std::string> raw_body;
  std::string window;      // label of the calling window
  std::string origin;      // the calling page's URL
  std::shared_ptr<Responder> responder;
};

// Receives every native command invocation from the pages; finds the managed
// objects through `App::state<T>()`. Returns whether it handled the
// invocation: for one it did not handle (a name it does not know) it answers
// nothing and the shell answers "Command <name> not found".
using CommandDispatcher = std::function<bool(const AppHandle&, Invocation)>;

// The shell's answer to an invocation the dispatcher did not handle.
inline std::string command_not_found_text(std::string_view command) {
  return "Command " + excerpt(command) + " not found";
}

// ---------------------------------------------------------------------------
// Run events and the builder's callbacks.

struct RunEvent {
  enum class Kind {
    Ready,          // the loop started; configured windows exist
    ExitRequested,  // `exit_code` asked for; the handler may not prevent it
    Exit,           // the loop's final exit
    WindowEvent,    // mirrored for completeness; the window hook gets it first
    Reopen,         // activation with all windows hidden (dock click)
  };
  Kind kind = Kind::Ready;
  int exit_code = 0;
  std::string window;  // for WindowEvent
};

using SetupStep = std::function<Result<void>(const AppHandle&)>;
using WindowEventHook = std::function<void(const WindowHandle&, WindowEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;
// Argument list of a second launch and its working directory.
using SingleInstanceCallback =
    std::function<void(const AppHandle&, const std::vector<std::string>& argv, const std::string& cwd)>;
// URLs newly opened through the deep-link scheme (one notification, in order).
using OpenUrlsHandler = std::function<void(const AppHandle&, const std::vector<std::string>& urls)>;

enum class Plugin {
  DeepLink,
  Opener,
  Dialog,
  Notification,
  Updater,
  SingleInstance,
  Autostart,
};

struct ShellBuilder {
  std::vector<Plugin> plugins;  // in registration order
  WindowEventHook window_event_hook;
  SetupStep setup;
  CommandDispatcher command_dispatcher;
  SingleInstanceCallback single_instance;  // used when Plugin::SingleInstance is listed
};

// ---------------------------------------------------------------------------
// The application context, built once at start-up and never changed.

struct Asset {
  std::string bytes;
  std::string mime_type;
};
// Finds an embedded page file by bundle path ("index.html", "static/app.js").
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

// Which windows and pages may call which of the shell's own commands.
struct AccessRules {
  std::vector<std::string> windows;       // "main", "supervisor", "terminal"
  bool embedded_pages = true;             // the built-in pages are admitted
  std::vector<std::string> remote_urls;   // patterns, "*" matches within its part
  std::vector<std::string> shell_commands;  // allowed shell command names
};

struct ShellContext {
  std::string product_name;  // "tamrel-agent"; default title of the main window
  std::string version;       // "0.1.5"
  std::string identifier;    // reverse-DNS application id
  std::vector<WindowOptions> windows;  // created by the shell when the loop is ready
  std::string tray_id;       // "main-tray"
  std::string tray_icon;     // "icons/trayTemplate.png"
  std::string app_icon;      // "icons/korvane.png": windows, notifications, the desktop tray
  bool tray_icon_as_template = true;
  std::vector<std::string> deep_link_schemes;  // "korvane"
  std::string updater_pubkey;
  AssetResolver assets;
  AccessRules access;
};

// ---------------------------------------------------------------------------
// The application handle.

// Shared by everything that talks to the desktop: cheap to copy (as
// AppHandle), callable from any thread. Managed state is kept here: one
// object per type, registered once, found by type.
class App : public PageEmitter {
 public:
  ~App() override = default;

  // Page event to every window (PageEmitter).
  Result<void> emit(std::string_view event, const json::Value& payload) override = 0;
  // Page event to the windows with this label.
  virtual Result<void> emit_to(std::string_view label, std::string_view event,
                               const json::Value& payload) = 0;

  // Windows by label.
  virtual WindowHandle get_window(std::string_view label) = 0;
  virtual std::vector<WindowHandle> windows() = 0;
  virtual Result<WindowHandle> create_window(const WindowOptions& options) = 0;

  // Monitors and the pointer; none when unknown.
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;
  virtual Result<std::pair<double, double>> cursor_position() = 0;

  // The tray icon (the application has at most one per id).
  virtual Result<void> create_tray(TrayOptions options) = 0;

  // Operating-system notification.
  virtual Result<void> show_notification(const Notification& notification) = 0;

  // Deep links: handlers get the URLs of the application's schemes that reach
  // the running instance (from a second launch's argv, or from the desktop).
  virtual void on_open_urls(OpenUrlsHandler handler) = 0;
  // URLs of the application's schemes in this process's own argv.
  virtual std::vector<std::string> current_deep_links() = 0;

  // Launch at login. Registering does not change the login item.
  virtual Result<void> register_autostart(const AutostartOptions& options) = 0;
  virtual Result<void> set_autostart_enabled(bool enabled) = 0;
  virtual Result<bool> autostart_enabled() = 0;

  // Opens a URL (or a file/folder) with the desktop's default handler.
  virtual Result<void> open_url(std::string_view url) = 0;
  // File dialog; the callback runs on the main thread.
  virtual void open_file_dialog(const FileDialogOptions& options, FileDialogCallback done) = 0;
  // Asks the user; a shell that cannot ask answers no.
  virtual void confirm(const Confirmation& question, ConfirmCallback done) {
    (void)question;
    post([done = std::move(done)] { done(false); });
  }

  // Updater hooks: the context's public key, and a restart of the
  // application after an update has been installed (an exit request with
  // code 0, then a new start of the same executable).
  virtual std::string updater_pubkey() = 0;
  virtual void request_restart() = 0;

  // Runs `task` on the main thread (soon, never inline).
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // Asks the loop to end with `code`: the run-event handler sees
  // ExitRequested, then the loop ends and `Application::run` returns `code`.
  virtual void request_exit(int code) = 0;

  virtual const ShellContext& context() const = 0;

  // Managed state: one object per type. A second registration of the same
  // type is refused (false) and the first object stays.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object)))
        .second;
  }
  // The registered object of type T, or null.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // Drops every managed object (the shell's clean-up when the application
  // ends: managed objects may hold the handle themselves).
  void clear_state() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> dropped;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      dropped.swap(state_);
    }
  }

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

// ---------------------------------------------------------------------------
// The built application: owns the main loop.

class Application {
 public:
  virtual ~Application() = default;
  virtual AppHandle handle() = 0;
  // Runs the loop on the calling thread (which becomes the main thread):
  // creates the configured windows, runs the setup step (a setup error is
  // reported on standard error and in the log, and run returns 1), then
  // serves events until an exit request; returns the exit code.
  virtual int run(RunEventHandler on_event) = 0;
};

// Builds the shell for this machine: the GTK shell when the build has it and
// a display can be opened, else the headless one. `KORVANE_SHELL=headless`
// forces the headless shell. Fails with the shell's own error.
Result<std::unique_ptr<Application>> build_application(ShellBuilder builder, ShellContext context);

// The GTK shell reads the test page script named by KORVANE_E2E_SCRIPT
// (end-to-end tests drive the real pages with it) in debug builds; a release
// build only after the program that links it has called this. The
// application never does; the release benchmarks do, to drive the pages the
// way a user does.
void allow_test_page_script();

namespace gtk {
// Provided by the GTK shell when the build has it (KORVANE_HAVE_GTK_SHELL).
// Single instance: when the builder lists Plugin::SingleInstance, its `run`
// calls `start_single_instance(default_instance_socket(), default_data_folder(),
// current_launch(), ...)` (platform/single_instance.hpp) before any window
// exists, returns its exit code at once when the launch was forwarded or
// refused, and otherwise holds the claim while it runs and posts each received launch to
// the main thread, where it calls `builder.single_instance` and hands the
// korvane: URLs of that argv to the `on_open_urls` handlers, as the headless
// shell's `simulate_second_launch` does.
bool display_available();
Result<std::unique_ptr<Application>> build_application(ShellBuilder builder, ShellContext context);
}  // namespace gtk

}  // namespace korvane::platform
