/*
 * Runs the application shell without a display: windows are plain state, and events, trays,
 * notifications and window operations are written to a record that can be read back. Work from any
 * thread is queued with post and runs in order on the thread inside run_loop, which sleeps on a
 * pipe until a task, an exit request or a signal wakes it. The simulate functions use the same
 * queue to feed outside events to the builder's hooks and the registered handlers. The app's mutex
 * guards the queue, window list and record, and is released before tasks, hooks and handlers are
 * called, so these may call back into the app.
 */
#include "platform/headless.hpp"
#include "platform/page_access.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>

#include "base/logging.hpp"
#include "platform/single_instance.hpp"

namespace korvane::platform {

namespace {

// A signal handler gets no user data, so the pipe's write end is kept here, one for the whole
// process. While it is -1 the handler does nothing.
std::atomic<int> g_signal_pipe{-1};

// Does only what is allowed inside a signal handler: an atomic load and a write. The byte 'S' lets
// run_loop tell a signal from the 'W' of an ordinary wake, and the logging and exit are left to
// the loop.
void on_signal(int) {
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    char c = 'S';
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }
}

Error gone(const std::string& label) {
  return Error("window `" + label + "` no longer exists");
}

// A window that exists only as fields behind its own mutex. It holds the app weakly, since the
// app's list owns the windows and a strong pointer back would form a cycle. A handle may outlive
// close; from then on its operations and getters fail with the "no longer exists" error.
class HeadlessWindow : public Window {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessApp> app, const WindowOptions& o, const Monitor* monitor)
      : app_(std::move(app)), label_(o.label), title_(o.title), visible_(o.visible),
        focused_(o.visible && o.focused) {
    // Logical sizes become physical ones through the monitor's scale, with fractions cut off:
    // 800x600 at scale 1.5 gives 1200x900, and a width of 101 gives 151.
    auto size = o.inner_size.value_or(LogicalSize{800, 600});
    scale_ = monitor ? monitor->scale_factor : 1.0;
    size_ = {static_cast<std::uint32_t>(size.width * scale_),
             static_cast<std::uint32_t>(size.height * scale_)};
    if (o.centered && monitor) {
      const auto& wa = monitor->work_area;
      // The sizes are unsigned, so a window larger than the work area is given an offset of 0
      // instead of a wrapped difference. A 1200 wide window in a 1920 wide area starts 360 from
      // its left edge.
      pos_ = {wa.x + static_cast<std::int32_t>((wa.width > size_.width ? wa.width - size_.width : 0) / 2),
              wa.y + static_cast<std::int32_t>((wa.height > size_.height ? wa.height - size_.height : 0) / 2)};
    }
    monitor_ = monitor ? std::optional<Monitor>(*monitor) : std::nullopt;
    url_ = o.page.kind == WindowPage::Kind::Embedded ? embedded_page_url(o.page.location)
                                                     : o.page.location;
  }

  // Read without the lock because the label is not changed after construction. HeadlessApp relies
  // on this when it compares labels under its own mutex.
  const std::string& label() const override { return label_; }

  Result<void> show() override { return op("show", [&] { visible_ = true; }); }
  // Hiding also takes the focus away, and show does not give it back; that needs set_focus.
  Result<void> hide() override {
    return op("hide", [&] {
      visible_ = false;
      focused_ = false;
    });
  }
  Result<void> close() override {
    auto r = op("close", [&] { destroyed_ = true; });
    // Only the close that succeeded removes the window from the app's list. A second close fails
    // in op and leaves alone a newer window that has taken the same label.
    if (r) {
      if (auto app = app_.lock()) app->forget_window(label_);
    }
    return r;
  }
  Result<void> unminimize() override { return op("unminimize", [&] { minimized_ = false; }); }
  Result<void> set_focus() override { return op("set_focus", [&] { focused_ = true; }); }
  Result<void> set_title(std::string_view t) override {
    return op("set_title", [&] { title_ = std::string(t); });
  }
  Result<void> set_inner_size(LogicalSize s) override {
    return op(fmt::format("set_inner_size {}x{}", s.width, s.height), [&] {
      size_ = {static_cast<std::uint32_t>(s.width * scale_), static_cast<std::uint32_t>(s.height * scale_)};
    });
  }
  // The limit is not stored or applied; the call is only recorded, and fails on a closed window.
  Result<void> set_min_inner_size(std::optional<LogicalSize>) override {
    return op("set_min_inner_size", [] {});
  }
  Result<void> set_outer_position(PhysicalPosition p) override {
    return op(fmt::format("set_outer_position {},{}", p.x, p.y), [&] { pos_ = p; });
  }
  Result<void> toggle_maximize() override {
    return op("toggle_maximize", [&] { maximized_ = !maximized_; });
  }

  Result<std::string> title() const override { return get([&] { return title_; }); }
  Result<PhysicalSize> inner_size() const override { return get([&] { return size_; }); }
  Result<PhysicalSize> outer_size() const override { return get([&] { return size_; }); }
  Result<PhysicalPosition> inner_position() const override { return get([&] { return pos_; }); }
  Result<PhysicalPosition> outer_position() const override { return get([&] { return pos_; }); }
  Result<double> scale_factor() const override { return get([&] { return scale_; }); }
  Result<bool> is_visible() const override { return get([&] { return visible_; }); }
  Result<bool> is_focused() const override { return get([&] { return focused_; }); }
  Result<bool> is_minimized() const override { return get([&] { return minimized_; }); }
  Result<bool> is_maximized() const override { return get([&] { return maximized_; }); }
  Result<bool> is_fullscreen() const override { return get([&] { return fullscreen_; }); }
  Result<std::optional<Monitor>> current_monitor() const override {
    return get([&] { return monitor_; });
  }
  Result<std::string> url() const override { return get([&] { return url_; }); }
  Result<void> navigate(std::string_view u) override {
    return op("navigate " + std::string(u), [&] { url_ = std::string(u); });
  }
  Result<void> emit(std::string_view event, const json::Value& payload) override {
    if (auto app = app_.lock()) return app->emit_to(label_, event, payload);
    return fail(gone(label_));
  }

 private:
  // Shared path of the state changes: checks that the window is open, applies f under the window's
  // lock, then records the operation. The inner block releases that lock before the app's mutex is
  // taken in note_window_op, so the two are not held together here. A failed operation is not
  // recorded.
  template <class F>
  Result<void> op(std::string name, F&& f) {
    {
      std::lock_guard lock(mu_);
      if (destroyed_) return fail(gone(label_));
      f();
    }
    if (auto app = app_.lock()) app->note_window_op(label_, name);
    return {};
  }
  // Read counterpart of op: returns a copy taken under the lock and records nothing, so queries do
  // not show up among the window operations.
  template <class F>
  auto get(F&& f) const -> Result<decltype(f())> {
    std::lock_guard lock(mu_);
    if (destroyed_) return fail(gone(label_));
    return f();
  }

  std::weak_ptr<HeadlessApp> app_;
  mutable std::mutex mu_;
  std::string label_, title_, url_;
  bool visible_, focused_, minimized_ = false, maximized_ = false, fullscreen_ = false,
                           destroyed_ = false;
  double scale_ = 1.0;
  PhysicalSize size_;
  PhysicalPosition pos_;
  std::optional<Monitor> monitor_;
};

// Stands in when an invocation comes without a responder, so the answer can be sent without a null
// check.
class NullResponder : public Responder {
 public:
  void resolve(json::Value) override {}
  void reject(json::Value) override {}
};

}  // namespace

// ---------------------------------------------------------------------------

HeadlessApp::HeadlessApp(ShellBuilder builder, ShellContext context, HeadlessOptions options)
    : builder_(std::move(builder)), context_(std::move(context)), options_(std::move(options)) {
  record_.plugins = builder_.plugins;
  // The pipe is non-blocking so that a wake cannot stall on a full pipe and run_loop can drain it
  // until it is empty. If it cannot be made, both ends are -1, which wake and the destructor skip.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
}

HeadlessApp::~HeadlessApp() {
  for (int fd : wake_pipe_)
    if (fd >= 0) ::close(fd);
}

// Appends to the record while bounding its length; callers hold mu_. Trimming waits until twice
// the limit is reached, so old entries are not shifted on each event. With a limit of 3, the event
// that finds 6 entries erases 4 and is then added, leaving the newest 3.
void HeadlessApp::record_emitted(HeadlessRecord::Emitted emitted) {
  auto& all = record_.emitted;
  // At least 1, so a setting of 0 still keeps the latest event.
  const std::size_t keep = std::max<std::size_t>(options_.recorded_events, 1);
  if (all.size() >= 2 * keep) all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() - keep + 1));
  all.push_back(std::move(emitted));
}

Result<void> HeadlessApp::emit(std::string_view event, const json::Value& payload) {
  std::lock_guard lock(mu_);
  record_emitted({"*", std::string(event), payload, json::dump(payload)});
  return {};
}

// The label is not looked up, so an event for a window that does not exist is recorded as well.
Result<void> HeadlessApp::emit_to(std::string_view label, std::string_view event,
                                  const json::Value& payload) {
  std::lock_guard lock(mu_);
  record_emitted({std::string(label), std::string(event), payload, json::dump(payload)});
  return {};
}

// The payload is parsed before anything is recorded, so malformed JSON returns an error and leaves
// the record as it was. The original text is kept beside the tree, without being written out anew.
Result<void> HeadlessApp::emit_text(std::string_view event, std::string_view payload_json) {
  auto node = json::parse(payload_json);
  if (!node) return fail(std::move(node).error().context("page event payload"));
  std::lock_guard lock(mu_);
  record_emitted({"*", std::string(event), json::to_tree(*node), std::string(payload_json)});
  return {};
}

Result<void> HeadlessApp::emit_text_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  auto node = json::parse(payload_json);
  if (!node) return fail(std::move(node).error().context("page event payload"));
  std::lock_guard lock(mu_);
  record_emitted({std::string(label), std::string(event), json::to_tree(*node), std::string(payload_json)});
  return {};
}

WindowHandle HeadlessApp::get_window(std::string_view label) {
  std::lock_guard lock(mu_);
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<WindowHandle> HeadlessApp::windows() {
  std::lock_guard lock(mu_);
  return windows_;
}

// Labels are unique among open windows; the check and the insertion share one lock, so two threads
// cannot both take the same label. The first configured monitor counts as the window's monitor.
Result<WindowHandle> HeadlessApp::create_window(const WindowOptions& options) {
  std::lock_guard lock(mu_);
  for (auto& w : windows_)
    if (w->label() == options.label)
      return failf("a window with the label `{}` already exists", options.label);
  const Monitor* monitor = options_.monitors.empty() ? nullptr : &options_.monitors.front();
  auto w = std::make_shared<HeadlessWindow>(weak_from_this(), options, monitor);
  windows_.push_back(w);
  // Written directly because mu_ is already held here, and note_window_op would lock it again.
  record_.window_ops.push_back(options.label + ":create");
  return WindowHandle(w);
}

void HeadlessApp::forget_window(const std::string& label) {
  std::lock_guard lock(mu_);
  std::erase_if(windows_, [&](const WindowHandle& w) { return w->label() == label; });
}

void HeadlessApp::note_window_op(const std::string& label, std::string_view op) {
  std::lock_guard lock(mu_);
  record_.window_ops.push_back(label + ":" + std::string(op));
}

Result<std::optional<Monitor>> HeadlessApp::primary_monitor() {
  if (options_.monitors.empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(options_.monitors.front());
}

Result<std::vector<Monitor>> HeadlessApp::available_monitors() { return options_.monitors; }

Result<std::optional<Monitor>> HeadlessApp::monitor_from_point(double x, double y) {
  for (const auto& m : options_.monitors) {
    // The right and bottom edges are excluded, so side-by-side monitors do not overlap: with one
    // 1920 wide at x 0 and the next starting at 1920, the point x = 1920 belongs to the second.
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + double(m.size.width) &&
        y < m.position.y + double(m.size.height))
      return std::optional<Monitor>(m);
  }
  return std::optional<Monitor>();
}

Result<std::pair<double, double>> HeadlessApp::cursor_position() {
  if (!options_.cursor) return fail("no pointer on a headless display");
  return *options_.cursor;
}

Result<void> HeadlessApp::create_tray(TrayOptions options) {
  // The configured failure comes first, so a refused tray leaves no trace in the record.
  if (options_.fail_tray) return fail("no tray host available");
  std::lock_guard lock(mu_);
  for (auto& t : record_.trays)
    if (t.id == options.id) return failf("a tray icon with the id `{}` already exists", options.id);
  record_.trays.push_back(std::move(options));
  return {};
}

Result<void> HeadlessApp::show_notification(const Notification& notification) {
  if (options_.fail_notifications) return fail("no notification service available");
  std::lock_guard lock(mu_);
  record_.notifications.push_back(notification);
  return {};
}

void HeadlessApp::on_open_urls(OpenUrlsHandler handler) {
  std::lock_guard lock(mu_);
  url_handlers_.push_back(std::move(handler));
}

namespace {
std::vector<std::string> scheme_urls(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& schemes) {
  std::vector<std::string> urls;
  for (const auto& a : argv) {
    for (const auto& s : schemes) {
      // The length test keeps a[s.size()] inside the string, and the colon must follow the scheme
      // directly. For the scheme "app", "app:open" matches while "apple:open" and a bare "app" do
      // not.
      if (a.size() > s.size() && a.compare(0, s.size(), s) == 0 && a[s.size()] == ':') {
        urls.push_back(a);
        // One match is enough; going on would add the same argument twice if its scheme were
        // listed twice.
        break;
      }
    }
  }
  return urls;
}
}  // namespace

std::vector<std::string> HeadlessApp::current_deep_links() {
  return scheme_urls(options_.argv, context_.deep_link_schemes);
}

// Only records the registration. Whether autostart is on is a separate flag, changed by
// set_autostart_enabled.
Result<void> HeadlessApp::register_autostart(const AutostartOptions& options) {
  std::lock_guard lock(mu_);
  record_.autostart_registrations.push_back(options);
  return {};
}

Result<void> HeadlessApp::set_autostart_enabled(bool enabled) {
  std::lock_guard lock(mu_);
  autostart_enabled_ = enabled;
  return {};
}

Result<bool> HeadlessApp::autostart_enabled() {
  std::lock_guard lock(mu_);
  return autostart_enabled_;
}

Result<void> HeadlessApp::open_url(std::string_view url) {
  std::lock_guard lock(mu_);
  record_.opened_urls.emplace_back(url);
  return {};
}

// Answers with the result prepared by set_dialog_answer, or an empty list if there is none. The
// callback is posted, so it runs on the loop and not inside this call.
void HeadlessApp::open_file_dialog(const FileDialogOptions&, FileDialogCallback done) {
  Result<std::vector<std::string>> answer = std::vector<std::string>{};
  {
    std::lock_guard lock(mu_);
    if (dialog_answer_) {
      answer = std::move(*dialog_answer_);
      // A prepared answer serves one dialog; the next gets the empty list unless a new one is set.
      dialog_answer_.reset();
    }
  }
  post([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

void HeadlessApp::set_dialog_answer(Result<std::vector<std::string>> answer) {
  std::lock_guard lock(mu_);
  dialog_answer_ = std::move(answer);
}

std::string HeadlessApp::updater_pubkey() { return context_.updater_pubkey; }

void HeadlessApp::request_restart() {
  {
    std::lock_guard lock(mu_);
    record_.restart_requested = true;
  }
  // Called after the block has released mu_, which request_exit takes itself. An exit code
  // requested earlier stays in force.
  request_exit(0);
}

void HeadlessApp::wake() {
  if (wake_pipe_[1] >= 0) {
    char c = 'W';
    // The result can be ignored: if the pipe is full, the bytes waiting in it already wake the
    // loop.
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &c, 1);
  }
}

// Queues a task for the loop from any thread. The task goes in before the wake byte, so a loop
// woken by that byte finds it in the queue.
void HeadlessApp::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  wake();
}

bool HeadlessApp::on_main_thread() const {
  std::lock_guard lock(mu_);
  return main_thread_ == std::this_thread::get_id();
}

void HeadlessApp::request_exit(int code) {
  {
    std::lock_guard lock(mu_);
    // The first request wins: after request_exit(3), a later request_exit(0) or a signal leaves
    // the code at 3.
    if (!exit_code_) exit_code_ = code;
  }
  wake();
}

// Waits until the tasks queued before it have run, by posting a marker behind them. It needs a
// running loop and must be called from another thread; on the loop's own thread it would wait for
// a task that only that thread can run.
void HeadlessApp::sync() {
  std::promise<void> done;
  auto fut = done.get_future();
  post([&] { done.set_value(); });
  fut.wait();
}

// Drops what the app holds, since callbacks that captured an app handle would otherwise keep the
// app alive in a cycle. The swapped-out containers are destroyed after mu_ is released, so
// destructors they trigger can still call the app. Of the record, only the plugin list is kept.
void HeadlessApp::teardown() {
  clear_state();
  std::vector<WindowHandle> windows;
  std::vector<OpenUrlsHandler> handlers;
  std::deque<std::function<void()>> queue;
  HeadlessRecord record;
  {
    std::lock_guard lock(mu_);
    windows.swap(windows_);
    handlers.swap(url_handlers_);
    queue.swap(queue_);
    record = std::move(record_);
    record_ = HeadlessRecord{};
    record_.plugins = record.plugins;
    builder_ = ShellBuilder{};
  }
}

HeadlessRecord HeadlessApp::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

// The window is looked up when the task runs, so one closed in the meantime is skipped. The hook
// comes before the close, which gives it the chance to set prevent_close on the event and keep the
// window open.
void HeadlessApp::simulate_window_event(std::string label, WindowEvent event) {
  post([this, label = std::move(label), event]() mutable {
    auto w = get_window(label);
    if (!w) return;
    if (builder_.window_event_hook) builder_.window_event_hook(w, event);
    if (event.kind == WindowEvent::Kind::CloseRequested && !event.prevent_close) {
      (void)w->close();
    }
  });
}

// Takes the answer when asked, not when the callback runs. Unlike a dialog answer it is not used
// up and holds until set_confirm_answer changes it.
void HeadlessApp::confirm(const Confirmation& question, ConfirmCallback done) {
  bool answer = false;
  {
    std::lock_guard lock(mu_);
    record_.confirmations.push_back(question);
    answer = confirm_answer_;
  }
  post([done = std::move(done), answer] { done(answer); });
}

void HeadlessApp::set_confirm_answer(bool accept) {
  std::lock_guard lock(mu_);
  confirm_answer_ = accept;
}

// Plays the part of the running instance when the program is started again. The single-instance
// callback needs its plugin to be listed, but links found in argv go to the URL handlers either
// way, after that callback.
void HeadlessApp::simulate_second_launch(std::vector<std::string> argv, std::string cwd) {
  post([this, argv = std::move(argv), cwd = std::move(cwd)] {
    auto self = shared_from_this();
    bool single = std::find(builder_.plugins.begin(), builder_.plugins.end(),
                            Plugin::SingleInstance) != builder_.plugins.end();
    if (single && builder_.single_instance) builder_.single_instance(self, argv, cwd);
    auto urls = scheme_urls(argv, context_.deep_link_schemes);
    if (!urls.empty()) {
      std::vector<OpenUrlsHandler> handlers;
      {
        std::lock_guard lock(mu_);
        // The handlers are copied and called without the lock, so a handler may register another
        // one; the new one is first called for the next set of links.
        handlers = url_handlers_;
      }
      for (auto& h : handlers) h(self, urls);
    }
  });
}

void HeadlessApp::simulate_open_urls(std::vector<std::string> urls) {
  post([this, urls = std::move(urls)] {
    std::vector<OpenUrlsHandler> handlers;
    {
      std::lock_guard lock(mu_);
      handlers = url_handlers_;
    }
    for (auto& h : handlers) h(shared_from_this(), urls);
  });
}

void HeadlessApp::simulate_tray_menu(std::string item_id) {
  post([this, item_id = std::move(item_id)] {
    // Works on a copy of the record, so a menu callback may create a tray without disturbing this
    // loop.
    std::vector<TrayOptions> trays = record().trays;
    for (auto& t : trays)
      if (t.on_menu) t.on_menu(shared_from_this(), item_id);
  });
}

void HeadlessApp::simulate_tray_icon(TrayIconEvent event) {
  post([this, event] {
    std::vector<TrayOptions> trays = record().trays;
    for (auto& t : trays)
      if (t.on_icon) t.on_icon(shared_from_this(), event);
  });
}

void HeadlessApp::simulate_invoke(Invocation invocation) {
  post([this, invocation = std::move(invocation)]() mutable {
    if (!invocation.responder) invocation.responder = std::make_shared<NullResponder>();
    if (builder_.command_dispatcher) {
      // Responder and command name are copied first because the invocation is moved into the
      // dispatcher. When that returns false for an unknown command, they are still needed for the
      // rejection.
      auto responder = invocation.responder;
      std::string name = invocation.command;
      if (!builder_.command_dispatcher(shared_from_this(), std::move(invocation))) {
        responder->reject(json::Value(command_not_found_text(name)));
      }
    } else {
      invocation.responder->reject(json::Value("no command dispatcher"));
    }
  });
}

// Runs the app on the calling thread, which becomes its main thread, and returns the exit code.
// The order is signals, instance claim, windows, setup, Ready, then the loop. A failed window or
// setup returns 1 before on_event has been called.
int HeadlessApp::run_loop(RunEventHandler on_event) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    main_thread_ = std::this_thread::get_id();
  }
  struct sigaction old_term {}, old_int {};
  if (options_.handle_signals) {
    g_signal_pipe.store(wake_pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, &old_term);
    ::sigaction(SIGINT, &sa, &old_int);
  }
  // Must run on each way out after the handlers are installed. The old handlers go back first,
  // then the pipe is withdrawn from on_signal.
  auto restore = [&] {
    if (options_.handle_signals) {
      ::sigaction(SIGTERM, &old_term, nullptr);
      ::sigaction(SIGINT, &old_int, nullptr);
      g_signal_pipe.store(-1);
    }
  };

  // One instance per data folder: a launch while another runs hands its argv
  // over and ends here, before any window exists.
  std::optional<InstanceClaim> instance;
  bool single = std::find(builder_.plugins.begin(), builder_.plugins.end(), Plugin::SingleInstance) !=
                builder_.plugins.end();
  if (single && options_.instance_socket) {
    LaunchMessage me = current_launch();
    if (!options_.argv.empty()) me.argv = options_.argv;
    // Held weakly so that the listener's callback does not keep the app alive; a launch message
    // arriving after the app is gone is dropped.
    std::weak_ptr<HeadlessApp> weak = self;
    auto started = start_single_instance(*options_.instance_socket, default_data_folder(), me, [weak](LaunchMessage m) {
      if (auto app = weak.lock()) app->simulate_second_launch(std::move(m.argv), std::move(m.cwd));
    });
    // An int means that this launch is to end here with that exit code; otherwise the claim is
    // kept until the loop is over.
    if (const int* code = std::get_if<int>(&started)) {
      restore();
      return *code;
    }
    instance = std::move(std::get<InstanceClaim>(started));
  }

  for (const auto& w : context_.windows) {
    if (auto r = create_window(w); !r) {
      std::fprintf(stderr, "error while creating window `%s`: %s\n", w.label.c_str(),
                   r.error().chain().c_str());
      restore();
      return 1;
    }
  }
  if (builder_.setup) {
    if (auto r = builder_.setup(self); !r) {
      logging::error("korvane_lib", "setup failed", {{"error", r.error().chain()}});
      std::fprintf(stderr, "error during setup: %s\n", r.error().chain().c_str());
      restore();
      return 1;
    }
  }
  if (on_event) on_event(self, RunEvent{RunEvent::Kind::Ready, 0, {}});

  int code = 0;
  for (;;) {
    std::deque<std::function<void()>> tasks;
    std::optional<int> exit;
    {
      std::lock_guard lock(mu_);
      // Queue and exit code are taken under one lock, and the tasks then run without it so they
      // can post more. Tasks taken together with an exit request still run before it is acted on.
      tasks.swap(queue_);
      exit = exit_code_;
    }
    for (auto& t : tasks) t();
    if (exit) {
      code = *exit;
      if (on_event) on_event(self, RunEvent{RunEvent::Kind::ExitRequested, code, {}});
      break;
    }
    // Tasks may have queued more work or asked to exit, so the loop sleeps only after a round that
    // found nothing.
    if (!tasks.empty()) continue;
    struct pollfd p {wake_pipe_[0], POLLIN, 0};
    int r = ::poll(&p, 1, -1);
    // An interrupted poll is expected when a signal arrives, and its 'S' byte is read just below.
    // Other errors end the loop with code 0 and no ExitRequested event, though Exit is still sent.
    if (r < 0 && errno != EINTR) break;
    char buf[64];
    ssize_t n;
    // Reads until the pipe is empty, so old wake bytes do not end the next poll at once. The queue
    // is checked again afterwards, so a task whose byte was swallowed here is not missed.
    while ((n = ::read(wake_pipe_[0], buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 'S') {
          logging::info("korvane_lib", "termination signal received; exiting");
          std::lock_guard lock(mu_);
          if (!exit_code_) exit_code_ = 0;
        }
      }
    }
  }
  // Tasks posted during the exit request still run before the loop ends.
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(queue_);
  }
  // The queue is drained once; a task posted by one of these is not run.
  for (auto& t : rest) t();
  // Stopped before the Exit event, after the last tasks have run.
  if (instance && instance->server) instance->server->stop();
  if (on_event) on_event(self, RunEvent{RunEvent::Kind::Exit, code, {}});
  restore();
  return code;
}

// ---------------------------------------------------------------------------

HeadlessApplication::HeadlessApplication(ShellBuilder builder, ShellContext context,
                                         HeadlessOptions options)
    : app_(std::make_shared<HeadlessApp>(std::move(builder), std::move(context), std::move(options))) {}

// Other holders of the handle may keep the app object alive, so its contents are dropped here
// explicitly.
HeadlessApplication::~HeadlessApplication() { app_->teardown(); }

AppHandle HeadlessApplication::handle() { return app_; }

int HeadlessApplication::run(RunEventHandler on_event) { return app_->run_loop(std::move(on_event)); }

}  // namespace korvane::platform
