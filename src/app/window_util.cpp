/*
 * Decides where the application's windows appear, opens them, and remembers their geometry in a
 * JSON file. Showing the main or supervisor window picks a monitor, loads the saved state, fits
 * the two into bounds and applies them. Move and resize events go the other way, through a
 * snapshot to one background writer. Sizes are kept in logical units and positions in physical
 * pixels, so the scale factor comes in wherever the two meet. Bounds are read from the file, not
 * from the writer's pending state, so a geometry recorded a moment ago may not count yet.
 */
#include "app/window_util.hpp"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <limits>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/config.hpp"
#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "base/timefmt.hpp"

namespace korvane::window_util {

namespace {
constexpr std::string_view kWindowUtilLog = "korvane_lib::window_util";
}  // namespace

double nearest(double v) { return std::round(v); }

// The limits are tested before the cast because converting an out-of-range double to an integer is
// undefined in C++. Not-a-number goes first, since it would fail both comparisons and reach the
// cast.
std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

namespace {
// The smaller of two values; when one is not a number, the other.
double smaller(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}
// Keeps a size usable as a divisor and as a window dimension; not-a-number also becomes 1.
double at_least_one(double v) { return std::isnan(v) || v < 1 ? 1 : v; }
}  // namespace

// Centres the window, lets each saved coordinate replace its centred one, then clamps both so the
// window stays on the work area. With the area at x 100, width 1920 and a window 1520 wide, 400
// pixels are free: the centred x is 300 and the largest is 500, so a saved x of 900 becomes 500.
std::pair<std::int32_t, std::int32_t> preferred_window_position(const std::optional<WindowState>& state,
                                                                const Monitor& wa, double pw, double ph) {
  // A window larger than the area leaves no free space, not a negative amount, and so lands at the
  // area's top left corner.
  double free_w = std::max(static_cast<double>(wa.width) - pw, 0.0);
  double free_h = std::max(static_cast<double>(wa.height) - ph, 0.0);
  // std::max returns its first argument when that is not a number, so the case has to be caught
  // separately.
  if (std::isnan(free_w)) free_w = 0;
  if (std::isnan(free_h)) free_h = 0;
  // The sums are made in 64 bits, as an origin plus an offset may exceed 32.
  std::int64_t x = static_cast<std::int64_t>(wa.x) + saturate_i32(nearest(free_w * 0.5));
  std::int64_t y = static_cast<std::int64_t>(wa.y) + saturate_i32(nearest(free_h * 0.5));
  if (state) {
    if (state->x) x = *state->x;
    if (state->y) y = *state->y;
  }
  std::int64_t max_x = static_cast<std::int64_t>(wa.x) + saturate_i32(nearest(free_w));
  std::int64_t max_y = static_cast<std::int64_t>(wa.y) + saturate_i32(nearest(free_h));
  // std::clamp requires the lower bound not to exceed the upper; that holds because the free space
  // is never negative.
  x = std::clamp<std::int64_t>(x, wa.x, max_x);
  y = std::clamp<std::int64_t>(y, wa.y, max_y);
  return {saturate_i32(static_cast<double>(x)), saturate_i32(static_cast<double>(y))};
}

WindowBounds preferred_bounds_on(const std::optional<Monitor>& monitor, const std::optional<WindowState>& state) {
  WindowBounds b;
  if (!monitor) return b;
  const Monitor& m = *monitor;
  double s = m.scale;
  double sw = static_cast<double>(m.width) / s;
  double sh = static_cast<double>(m.height) / s;
  if (!state) {
    // Without a saved state the window takes 80% of the width in a 16:9 shape, less if the height
    // would not fit. A 2560 x 1440 area at scale 2 is 1280 x 720 logical: the smaller of 1024 and
    // 1280 gives 1024 x 576.
    double width0 = smaller(sw * 0.8, sh * 16.0 / 9.0);
    b.width = at_least_one(nearest(width0));
    b.height = at_least_one(nearest(b.width * 9.0 / 16.0));
  } else {
    double w = at_least_one(state->width);
    double h = at_least_one(state->height);
    // One factor for both sides keeps the saved proportions, and the cap of 1 means a window is
    // shrunk but never enlarged. A saved 1600 x 900 on a 1280 x 720 logical area gives 0.8, hence
    // 1280 x 720.
    double f = smaller(smaller(sw / w, sh / h), 1.0);
    b.width = at_least_one(nearest(w * f));
    b.height = at_least_one(nearest(h * f));
  }
  // Positions are physical, so the logical size is scaled back up first.
  auto [x, y] = preferred_window_position(state, m, s * b.width, s * b.height);
  b.x = x;
  b.y = y;
  return b;
}

std::optional<std::filesystem::path> window_state_path() {
  auto dir = AppConfig::config_dir();
  if (!dir) return std::nullopt;
  return *dir / "window-state.json";
}

std::optional<WindowState> load_window_state_from(const std::filesystem::path& path) {
  auto text = fsutil::read_file(path);
  if (!text) return std::nullopt;
  auto state = json::from_text<WindowState>(*text);
  if (!state) return std::nullopt;
  return *state;
}

std::optional<WindowState> load_window_state() {
  auto path = window_state_path();
  if (!path) return std::nullopt;
  return load_window_state_from(*path);
}

std::string serialize_window_state(const WindowState& state) { return json::to_pretty(state); }

void save_window_state_to(const std::filesystem::path& path, const WindowState& state) {
  if (auto r = fsutil::create_dirs(path.parent_path()); !r) {
    logging::warn(kWindowUtilLog, "failed to create window state directory", {{"error", r.error().chain()}});
    return;
  }
  // Geometry that did not read is kept for a look, then written over.
  auto kept = fsutil::move_aside_unparsed(path, "window state", kWindowUtilLog, [](std::string_view existing) {
    // The parsed value is dropped, as just success or failure matters here.
    return json::from_text<WindowState>(existing).map([](auto&&) {});
  });
  // When this step fails the new state is not written, so the file is not replaced.
  if (!kept) {
    logging::warn(kWindowUtilLog, "failed to save window state", {{"error", kept.error().chain()}});
    return;
  }
  if (auto r = fsutil::write_atomic(path, serialize_window_state(state)); !r) {
    logging::warn(kWindowUtilLog, "failed to save window state", {{"error", r.error().chain()}});
  }
}

void save_window_state(const WindowState& state) {
  auto path = window_state_path();
  if (!path) return;
  save_window_state_to(*path, state);
}

// Converts physical size to logical: 1500 pixels at scale 1.5 are recorded as 1000. The position
// is passed through as it is.
std::optional<WindowState> snapshot_state(double scale, double pw, double ph, std::optional<std::int32_t> x,
                                          std::optional<std::int32_t> y) {
  if (std::isnan(scale) || scale <= 0) return std::nullopt;
  double w = nearest(pw / scale);
  double h = nearest(ph / scale);
  // Written as a negated comparison so that not-a-number is refused too, along with sizes that
  // round to 0.
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  return WindowState{w, h, x, y};
}

namespace {
// The result is a view into the argument and must not outlive it.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool is_absolute_url(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  return r.has_value();
}
}  // namespace

// The parameters are appended, so those already present stay: the query a=1 at time 5 becomes
// a=1&_korvane_reload=5&_korvane_platform=linux. A negative time counts as 0.
std::optional<std::string> resolve_online_url_at(const std::optional<std::string>& raw, std::int64_t now_ms) {
  if (!raw) return std::nullopt;
  std::string_view text = trim(*raw);
  if (text.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  // The parse result only refers to the caller's text; this copy owns its buffer and can be
  // edited. The params object below changes it in place.
  boost::urls::url u(*parsed);
  auto params = u.params();
  params.append({"_korvane_reload", std::to_string(now_ms < 0 ? 0 : now_ms)});
  params.append({"_korvane_platform", kPlatformWord});
  return std::string(u.buffer());
}

std::optional<std::string> resolve_online_url(const std::optional<std::string>& raw) {
  return resolve_online_url_at(raw, unix_millis());
}

std::string page_from_env(const char* variable, std::string_view embedded) {
  const char* value = std::getenv(variable);
  if (value && json::is_valid_utf8(value) && is_absolute_url(value)) return value;
  return std::string(embedded);
}

std::string supervisor_url() { return page_from_env("KORVANE_SUPERVISOR_URL", kSupervisorPage); }
std::string terminal_url() { return page_from_env("KORVANE_TERMINAL_URL", kTerminalPage); }

}  // namespace korvane::window_util

// ---------------------------------------------------------------------------
// Shell-driven operations.

namespace korvane::window_util {

namespace {

// Takes the work area rather than the full monitor, so panels and docks are left free.
std::optional<Monitor> to_monitor(const std::optional<platform::Monitor>& m) {
  if (!m) return std::nullopt;
  return Monitor{m->work_area.x, m->work_area.y, m->work_area.width, m->work_area.height, m->scale_factor};
}

std::optional<platform::Monitor> window_monitor(const platform::AppHandle& app, std::string_view label) {
  auto w = app->get_window(label);
  if (!w) return std::nullopt;
  auto m = w->current_monitor();
  if (!m) return std::nullopt;
  return *m;
}

std::optional<platform::Monitor> choose_monitor(const platform::AppHandle& app, std::string_view first,
                                                std::string_view second) {
  if (auto m = window_monitor(app, first)) return m;
  if (auto m = window_monitor(app, second)) return m;
  if (auto cursor = app->cursor_position()) {
    // Two checks: the call must have succeeded, and it must have found a monitor.
    if (auto m = app->monitor_from_point(cursor->first, cursor->second); m && *m) return **m;
  }
  if (auto m = app->primary_monitor(); m && *m) return **m;
  return std::nullopt;
}

// The minimum must not exceed the opening size, or a small monitor's window would be forced
// larger: bounds of 1024 x 576 keep that as their minimum, while 1580 x 888 gets 1280 x 720.
platform::LogicalSize min_size_for(const WindowBounds& b) {
  return {std::min(b.width, 1280.0), std::min(b.height, 720.0)};
}

// Coalescing writer of window-state.json.
class StateWriter {
 public:
  static StateWriter& instance() {
    static auto* writer = new StateWriter();  // lives until exit; its thread is detached
    return *writer;
  }

  // Replaces any state still pending, so just the newest is written. The thread starts with the
  // first record, and the flag is set under the lock so that there is one thread only.
  void record(const WindowState& state) {
    std::lock_guard lock(mutex_);
    pending_ = state;
    ++recorded_;
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_all();
  }

  void set_interval(std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    interval_ = interval;
    cv_.notify_all();  // a shorter pause ends the current one
  }

  // Writes what is recorded now, cutting a pause short.
  void flush() {
    std::unique_lock lock(mutex_);
    // The target is fixed on entry, so states recorded during the wait do not prolong it.
    std::uint64_t target = recorded_;
    if (written_ >= target) return;
    // Raised under the lock before the notify, so the loop's pause sees a waiting flush when it
    // wakes.
    ++flushes_;
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return written_ >= target; });
    --flushes_;
  }

 private:
  // Writes the first state at once, then pauses. At 250 ms, records at 0, 50 and 100 ms cause two
  // writes: the first state immediately and the third after the pause.
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return pending_.has_value(); });
      WindowState state = *pending_;
      pending_.reset();
      // Read under the same lock as the pending state, so a record arriving during the write gets
      // a higher number and remains pending.
      std::uint64_t upto = recorded_;
      auto interval = interval_;
      // The lock is released for the file work, so record() on the event side does not wait for
      // the disk.
      lock.unlock();
      save_window_state(state);
      lock.lock();
      // Counts a save as done even if it only logged a failure, so flush() does not wait forever
      // on an unwritable file.
      written_ = upto;
      done_cv_.notify_all();
      // Later records during this pause are merged into one write; a flush
      // (the quit) ends the pause.
      cv_.wait_for(lock, interval, [&] { return (flushes_ > 0 && pending_.has_value()) || interval_ < interval; });
    }
  }

  // Guards every field below.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::optional<WindowState> pending_;
  std::uint64_t recorded_ = 0;
  std::uint64_t written_ = 0;
  int flushes_ = 0;  // callers waiting in flush()
  std::chrono::milliseconds interval_{250};
  bool started_ = false;
};

}  // namespace

void set_window_state_write_interval(std::chrono::milliseconds interval) { StateWriter::instance().set_interval(interval); }
void flush_window_state() { StateWriter::instance().flush(); }

WindowBounds preferred_window_bounds(const platform::AppHandle& app, std::string_view first, std::string_view second) {
  return preferred_bounds_on(to_monitor(choose_monitor(app, first, second)), load_window_state());
}

// Size and position are set before show, so a hidden window appears in its place at once.
void activate_desktop_window(const platform::WindowHandle& window, const WindowBounds& b) {
  (void)window->set_inner_size({b.width, b.height});
  (void)window->set_outer_position({b.x, b.y});
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

Result<void> show_main_with_url(const platform::AppHandle& app, const std::optional<std::string>& url) {
  WindowBounds bounds = preferred_window_bounds(app, kMainLabel, kSupervisorLabel);
  auto window = app->get_window(kMainLabel);
  bool created = false;
  if (!window) {
    // No window and no page to load: this returns success without doing anything.
    if (!url) return {};
    platform::WindowOptions opts;
    opts.label = std::string(kMainLabel);
    opts.page = platform::WindowPage::external(*url);
    opts.title = "Korvane";
    opts.inner_size = platform::LogicalSize{bounds.width, bounds.height};
    opts.min_inner_size = min_size_for(bounds);
    opts.resizable = true;
    // Created hidden; activate_desktop_window shows it once the bounds are applied.
    opts.visible = false;
    auto made = app->create_window(opts);
    if (!made) return fail(std::move(made).error());
    window = *made;
    created = true;
  }
  // A window just created already loads the URL. For an existing one, an unreadable current URL
  // counts as different and leads to a navigation.
  if (url && !created) {
    auto current = window->url();
    if (!current || *current != *url) (void)window->navigate(*url);
  }
  activate_desktop_window(window, bounds);
  return {};
}

// The reload parameter carries the current time, so asking again for the same address normally
// yields a new URL and loads the page again.
Result<void> show_main_with_resolved_url(const platform::AppHandle& app, const std::optional<std::string>& raw) {
  auto url = resolve_online_url(raw);
  if (!url) {
    logging::warn(kWindowUtilLog, "show_main_with_resolved_url: no resolvable online URL; main window not navigated");
    return show_main_with_url(app, std::nullopt);
  }
  logging::info(kWindowUtilLog, "loading online URL directly into main window", {{"target_url", *url}});
  return show_main_with_url(app, url);
}

Result<void> show_supervisor(const platform::AppHandle& app) {
  // The labels are swapped compared with the main window: the first time, the supervisor opens on
  // the monitor where main is.
  WindowBounds bounds = preferred_window_bounds(app, kSupervisorLabel, kMainLabel);
  auto window = app->get_window(kSupervisorLabel);
  if (!window) {
    platform::WindowOptions opts;
    opts.label = std::string(kSupervisorLabel);
    std::string page = supervisor_url();
    // Comparing with the built-in path tells an embedded page from a URL taken from the
    // environment.
    opts.page = page == kSupervisorPage ? platform::WindowPage::embedded(page) : platform::WindowPage::external(page);
    opts.title = "Korvane Supervisor";
    opts.inner_size = platform::LogicalSize{bounds.width, bounds.height};
    opts.min_inner_size = min_size_for(bounds);
    opts.resizable = true;
    opts.visible = false;
    auto made = app->create_window(opts);
    if (!made) return fail(std::move(made).error());
    window = *made;
  }
  // Main is hidden only once a supervisor window exists, so a failed creation leaves it on screen.
  if (auto main = app->get_window(kMainLabel)) (void)main->hide();
  activate_desktop_window(window, bounds);
  return {};
}

// The terminal takes no part in the saved geometry: it opens centred at a fixed size, and an
// existing one is raised where it is.
Result<void> open_terminal(const platform::AppHandle& app) {
  if (auto window = app->get_window(kTerminalLabel)) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
    return {};
  }
  platform::WindowOptions opts;
  opts.label = std::string(kTerminalLabel);
  std::string page = terminal_url();
  opts.page = page == kTerminalPage ? platform::WindowPage::embedded(page) : platform::WindowPage::external(page);
  opts.title = "tamrel Terminal";
  opts.inner_size = platform::LogicalSize{1040, 680};
  opts.min_inner_size = platform::LogicalSize{640, 420};
  opts.resizable = true;
  opts.centered = true;
  opts.visible = true;
  auto made = app->create_window(opts);
  if (!made) return fail(std::move(made).error());
  return {};
}

namespace {
// A query that fails counts as no.
bool maximized_or_fullscreen(const platform::WindowHandle& window) {
  auto max = window->is_maximized();
  if (max && *max) return true;
  auto full = window->is_fullscreen();
  return full && *full;
}
}  // namespace

void handle_window_event(const platform::WindowHandle& window, platform::WindowEvent& event) {
  const std::string& label = window->label();
  if (label != kMainLabel && label != kSupervisorLabel) return;
  switch (event.kind) {
    case platform::WindowEvent::Kind::CloseRequested:
      event.prevent_close = true;
      (void)window->hide();
      return;
    case platform::WindowEvent::Kind::Resized:
      // Maximized and full-screen geometry is not recorded, so the file keeps the last ordinary
      // size and position.
      if (maximized_or_fullscreen(window)) return;
      save_window_snapshot(window, event.size);
      return;
    case platform::WindowEvent::Kind::Moved:
      if (maximized_or_fullscreen(window)) return;
      // No size is passed for a move, so the snapshot reads it from the window.
      save_window_snapshot(window, std::nullopt);
      return;
    default:
      return;
  }
}

// An unreadable scale counts as 1 and an unreadable position is left empty, which centres the
// window next time; without a size nothing is recorded.
void save_window_snapshot(const platform::WindowHandle& window, std::optional<platform::PhysicalSize> size) {
  auto scale = window->scale_factor();
  double s = scale ? *scale : 1.0;
  if (s <= 0) return;
  platform::PhysicalSize inner;
  if (size) {
    inner = *size;
  } else {
    auto read = window->inner_size();
    if (!read) {
      logging::warn(kWindowUtilLog, "failed to read window size for state persistence", {{"error", read.error().chain()}});
      return;
    }
    inner = *read;
  }
  std::optional<std::int32_t> x, y;
  if (auto pos = window->outer_position()) {
    x = pos->x;
    y = pos->y;
  }
  auto state = snapshot_state(s, inner.width, inner.height, x, y);
  if (!state) return;
  StateWriter::instance().record(*state);
}

}  // namespace korvane::window_util
