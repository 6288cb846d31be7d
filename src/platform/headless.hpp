// The headless desktop shell: the whole shell interface without a display.
// Windows, tray, notifications and dialogs are kept in memory and recorded;
// tests drive it through the `simulate_*` calls. SIGTERM and SIGINT become an
// exit request with code 0.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.hpp"

namespace korvane::platform {

struct HeadlessOptions {
  std::vector<Monitor> monitors = {Monitor{"headless-0", {0, 0}, {1920, 1080}, {0, 25, 1920, 1055}, 1.0}};
  std::optional<std::pair<double, double>> cursor;
  bool fail_notifications = false;  // like a desktop without a notification daemon
  bool fail_tray = false;           // like a desktop without a tray host
  bool handle_signals = true;       // SIGTERM/SIGINT → exit request (code 0)
  std::vector<std::string> argv;    // this process's own argv (deep links)
  // With the single-instance plugin: the socket of the running instance, and
  // the claim of `~/.korvane` (none: every process runs on its own, as tests
  // want).
  std::optional<std::filesystem::path> instance_socket;
  // The record keeps at least this many of the latest page events (and at
  // most twice as many): a long session's output does not pile up.
  std::size_t recorded_events = 10000;
};

class HeadlessApp;

// What the headless shell recorded, for tests.
struct HeadlessRecord {
  struct Emitted {
    std::string target;  // "*" for every window
    std::string event;
    json::Value payload;
    std::string text;  // the payload as the pages get it (JSON text)
  };
  std::vector<Emitted> emitted;
  std::vector<Notification> notifications;
  std::vector<TrayOptions> trays;
  std::vector<std::string> opened_urls;
  std::vector<AutostartOptions> autostart_registrations;
  std::vector<Plugin> plugins;
  std::vector<std::string> window_ops;  // "<label>:<op>"
  std::vector<Confirmation> confirmations;
  bool restart_requested = false;
};

class HeadlessApplication : public Application {
 public:
  HeadlessApplication(ShellBuilder builder, ShellContext context, HeadlessOptions options = {});
  ~HeadlessApplication() override;

  AppHandle handle() override;
  int run(RunEventHandler on_event) override;

  std::shared_ptr<HeadlessApp> headless() { return app_; }

 private:
  std::shared_ptr<HeadlessApp> app_;
};

class HeadlessApp : public App, public std::enable_shared_from_this<HeadlessApp> {
 public:
  HeadlessApp(ShellBuilder builder, ShellContext context, HeadlessOptions options);
  ~HeadlessApp() override;

  // App
  Result<void> emit(std::string_view event, const json::Value& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event,
                       const json::Value& payload) override;
  Result<void> emit_text(std::string_view event, std::string_view payload_json) override;
  Result<void> emit_text_to(std::string_view label, std::string_view event, std::string_view payload_json) override;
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
  const ShellContext& context() const override { return context_; }

  // Test drivers: each is carried out on the main thread (posted).
  void simulate_window_event(std::string label, WindowEvent event);
  void simulate_second_launch(std::vector<std::string> argv, std::string cwd);
  void simulate_open_urls(std::vector<std::string> urls);
  void simulate_tray_menu(std::string item_id);
  void simulate_tray_icon(TrayIconEvent event);
  void simulate_invoke(Invocation invocation);
  // The answer of the next file dialog (default: cancelled).
  void set_dialog_answer(Result<std::vector<std::string>> answer);
  // The answer to every later confirmation (default: no).
  void set_confirm_answer(bool accept);
  // Runs every task posted so far and waits for them (off the main thread).
  void sync();

  HeadlessRecord record() const;
  void note_window_op(const std::string& label, std::string_view op);
  void forget_window(const std::string& label);
  // Drops managed state, tray handlers, deep-link handlers and windows, so
  // that objects holding the handle do not keep the application alive.
  void teardown();

 private:
  friend class HeadlessApplication;
  int run_loop(RunEventHandler on_event);
  // Under mu_.
  void record_emitted(HeadlessRecord::Emitted emitted);
  void wake();

  ShellBuilder builder_;
  ShellContext context_;
  HeadlessOptions options_;

  mutable std::mutex mu_;
  std::vector<WindowHandle> windows_;
  std::vector<OpenUrlsHandler> url_handlers_;
  HeadlessRecord record_;
  bool autostart_enabled_ = false;
  std::optional<Result<std::vector<std::string>>> dialog_answer_;
  bool confirm_answer_ = false;

  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  std::thread::id main_thread_;
  int wake_pipe_[2] = {-1, -1};
};

}  // namespace korvane::platform
