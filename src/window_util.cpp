/*
 * Works out where a window opens and how large it is, keeps that state in a JSON file between
 * runs, and settles which page address a window loads. Sizes are stored divided by the monitor's
 * scale, while positions stay in the monitor's own pixels; `snapshot_state` converts on the way
 * out and `preferred_bounds_on` converts back for placement. A missing or unreadable state file is
 * no error: the window then gets a default size, centred.
 */
#include "window_util.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <spdlog/spdlog.h>

#include "config.hpp"
#include "fsutil.hpp"
#include "timefmt.hpp"

namespace korvane::window_util {

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
double nearest(double v) { return std::round(v); }

// Converting a double outside the target range is undefined behaviour, so the limits are tested
// before the cast: 3e9 gives 2147483647, and not-a-number gives 0.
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
// Keeps sizes usable as divisors and as window sizes; not-a-number also becomes 1.
double at_least_one(double v) { return std::isnan(v) || v < 1 ? 1 : v; }
}  // namespace

// Centres the window in the work area, lets each saved coordinate override its own axis, then
// clamps. With an area 1920 wide at x 0 and a window 1280 wide, 640 is free: the centre is 320,
// and a saved x of 3000 becomes 640. A window larger than the area has no free space and sits at
// the area's origin.
std::pair<std::int32_t, std::int32_t> preferred_window_position(const std::optional<WindowState>& state,
                                                                const Monitor& wa, double pw, double ph) {
  double free_w = std::max(static_cast<double>(wa.width) - pw, 0.0);
  double free_h = std::max(static_cast<double>(wa.height) - ph, 0.0);
  // `std::max` returns its first argument when that is not a number, so this case needs its own
  // check.
  if (std::isnan(free_w)) free_w = 0;
  if (std::isnan(free_h)) free_h = 0;
  // The sums are made in 64 bits, so an origin plus an offset cannot overflow before the final
  // saturation.
  std::int64_t x = static_cast<std::int64_t>(wa.x) + saturate_i32(nearest(free_w * 0.5));
  std::int64_t y = static_cast<std::int64_t>(wa.y) + saturate_i32(nearest(free_h * 0.5));
  if (state) {
    if (state->x) x = *state->x;
    if (state->y) y = *state->y;
  }
  std::int64_t max_x = static_cast<std::int64_t>(wa.x) + saturate_i32(nearest(free_w));
  std::int64_t max_y = static_cast<std::int64_t>(wa.y) + saturate_i32(nearest(free_h));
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
    // 80% of the width, but no wider than a 16:9 window of full height. A 1920x1080 monitor at
    // scale 1 gives 1536x864; one of 3440x1000 is limited by its height to 1778x1000.
    double width0 = smaller(sw * 0.8, sh * 16.0 / 9.0);
    b.width = at_least_one(nearest(width0));
    b.height = at_least_one(nearest(b.width * 9.0 / 16.0));
  } else {
    double w = at_least_one(state->width);
    double h = at_least_one(state->height);
    // One factor for both sides keeps the saved proportions, and the cap at 1 never enlarges. A
    // saved 2000x1000 on 1600x900 gives the factor 0.8, so 1600x800.
    double f = smaller(smaller(sw / w, sh / h), 1.0);
    b.width = at_least_one(nearest(w * f));
    b.height = at_least_one(nearest(h * f));
  }
  // The work area is in unscaled pixels, so the size is multiplied by the scale again before
  // placing.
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

// A missing file, a failed read and invalid JSON all give none, so callers cannot tell them apart.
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

// Failures are logged and not returned, so a caller goes on without knowing whether the state was
// saved.
void save_window_state_to(const std::filesystem::path& path, const WindowState& state) {
  if (auto r = fsutil::create_dirs(path.parent_path()); !r) {
    spdlog::warn("failed to create window state directory error={}", r.error().chain());
    return;
  }
  if (auto r = fsutil::write_atomic(path, serialize_window_state(state)); !r) {
    spdlog::warn("failed to save window state error={}", r.error().chain());
  }
}

void save_window_state(const WindowState& state) {
  auto path = window_state_path();
  if (!path) return;
  save_window_state_to(*path, state);
}

// 2560x1440 at scale 2 is stored as 1280x720; `x` and `y` pass through undivided, as
// `preferred_window_position` expects.
std::optional<WindowState> snapshot_state(double scale, double pw, double ph, std::optional<std::int32_t> x,
                                          std::optional<std::int32_t> y) {
  if (std::isnan(scale) || scale <= 0) return std::nullopt;
  double w = nearest(pw / scale);
  double h = nearest(ph / scale);
  // Written as `!(w > 0)` so that not-a-number is refused along with zero, such as a size that
  // rounds down to 0.
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  return WindowState{w, h, x, y};
}

namespace {
// The result is a view into `s` and is valid only as long as that text is.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// `parse_uri` requires a scheme, so a bare host or a relative path is refused.
bool is_absolute_url(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  return r.has_value();
}
}  // namespace

std::optional<std::string> resolve_online_url_at(const std::optional<std::string>& raw, std::int64_t now_ms) {
  if (!raw) return std::nullopt;
  std::string_view text = trim(*raw);
  if (text.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  // The parse result only refers to `text`; this copy owns its characters and can be edited.
  boost::urls::url u(*parsed);
  auto params = u.params();
  // Parameters are added after those already there and before a fragment: "?q=1#top" at time 5
  // becomes "?q=1&_korvane_reload=5&..." with "#top" still last. The changing time makes each
  // address differ, and a negative one counts as 0.
  params.append({"_korvane_reload", std::to_string(now_ms < 0 ? 0 : now_ms)});
  params.append({"_korvane_platform", kPlatformWord});
  return std::string(u.buffer());
}

std::optional<std::string> resolve_online_url(const std::optional<std::string>& raw) {
  return resolve_online_url_at(raw, unix_millis());
}

std::string page_from_env(const char* variable, std::string_view embedded) {
  const char* value = std::getenv(variable);
  // The null test must come first, as `getenv` gives null for an unset variable. The value is not
  // trimmed, so one with spaces around it fails to parse and the embedded page is used.
  if (value && json::is_valid_utf8(value) && is_absolute_url(value)) return value;
  return std::string(embedded);
}

std::string supervisor_url() { return page_from_env("KORVANE_SUPERVISOR_URL", kSupervisorPage); }
std::string terminal_url() { return page_from_env("KORVANE_TERMINAL_URL", kTerminalPage); }

}  // namespace korvane::window_util
