// Window geometry, the window-state file and the pages of the three windows.
// The parts here need no display; the shell side drives them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "platform/shell.hpp"

namespace korvane::window_util {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kSupervisorLabel = "supervisor";
inline constexpr std::string_view kTerminalLabel = "terminal";

inline constexpr std::string_view kSupervisorPage = "supervisor/index.html";
inline constexpr std::string_view kTerminalPage = "terminal/index.html";

// Remembered geometry of the main and supervisor windows: inner size in
// logical units, outer position in physical pixels.
struct WindowState {
  double width = 0;
  double height = 0;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;

  bool operator==(const WindowState&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("width", s.width);
    f("height", s.height);
    f("x", s.x);
    f("y", s.y);
  }
};

// Where a window is to appear: logical size, physical outer position.
struct WindowBounds {
  double width = 1580;
  double height = 888;
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const WindowBounds&) const = default;
};

// The usable part of a monitor, in physical pixels, and its scale factor.
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1;
};

// Whole number nearest to v, halves away from zero.
double nearest(double v);
// Float to i32, saturating, 0 for not-a-number.
std::int32_t saturate_i32(double v);

// The physical outer position for a window of pw x ph on the work area.
std::pair<std::int32_t, std::int32_t> preferred_window_position(const std::optional<WindowState>& state,
                                                                const Monitor& work_area, double pw, double ph);

// Bounds on the chosen monitor (none: the default 1580 x 888 at (0, 0)).
WindowBounds preferred_bounds_on(const std::optional<Monitor>& monitor, const std::optional<WindowState>& state);

// `window-state.json` in the configuration directory.
std::optional<std::filesystem::path> window_state_path();
// Any failure (no folder, no file, bad content) gives nullopt, silently.
std::optional<WindowState> load_window_state();
std::optional<WindowState> load_window_state_from(const std::filesystem::path& path);
// Failures are logged as warnings; nothing is returned.
void save_window_state(const WindowState& state);
void save_window_state_to(const std::filesystem::path& path, const WindowState& state);
std::string serialize_window_state(const WindowState& state);

// The geometry to record for a window of physical inner size pw x ph at an
// optional physical position; none when the scale or the size is unusable.
std::optional<WindowState> snapshot_state(double scale, double pw, double ph, std::optional<std::int32_t> x,
                                          std::optional<std::int32_t> y);

// An absolute URL with `_korvane_reload` and `_korvane_platform` appended
// to its query; none for a blank or non-absolute text.
std::optional<std::string> resolve_online_url(const std::optional<std::string>& raw);
std::optional<std::string> resolve_online_url_at(const std::optional<std::string>& raw, std::int64_t now_ms);

// The platform word put in online URLs.
inline constexpr std::string_view kPlatformWord = "linux";

// Page of a window: the URL in the variable when it is absolute, else the
// embedded page path.
std::string supervisor_url();
std::string terminal_url();
std::string page_from_env(const char* variable, std::string_view embedded);

// ---------------------------------------------------------------------------
// The windows, driven through the desktop shell.

// Bounds from the monitor of the first label's window, then the second's,
// then the monitor under the pointer, then the primary one.
WindowBounds preferred_window_bounds(const platform::AppHandle& app, std::string_view first, std::string_view second);

// Size, position, show, unminimize, focus; each failure ignored.
void activate_desktop_window(const platform::WindowHandle& window, const WindowBounds& bounds);

// Brings the main window forward at its preferred bounds; with a URL, creates
// the window when it is missing and navigates it unless it already shows it.
Result<void> show_main_with_url(const platform::AppHandle& app, const std::optional<std::string>& url);
Result<void> show_main_with_resolved_url(const platform::AppHandle& app, const std::optional<std::string>& raw);
// Shows the supervisor window (creating it on first use) and hides main.
Result<void> show_supervisor(const platform::AppHandle& app);
// Brings the terminal window forward, or creates it.
Result<void> open_terminal(const platform::AppHandle& app);

// The shell's window-event hook: closing main or supervisor hides it; moves
// and resizes of those two are recorded.
void handle_window_event(const platform::WindowHandle& window, platform::WindowEvent& event);
// Records the geometry of a window (new physical inner size, if known).
void save_window_snapshot(const platform::WindowHandle& window, std::optional<platform::PhysicalSize> size);

// Window-state writes are coalesced off the main thread: at most one write
// per interval, and the last recorded state is always written.
void set_window_state_write_interval(std::chrono::milliseconds interval);
// Waits until every recorded state has reached the file.
void flush_window_state();

}  // namespace korvane::window_util
