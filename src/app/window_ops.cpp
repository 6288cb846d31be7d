/*
 * Lets the native commands reach the window helpers through an abstract interface. Each override
 * passes its arguments on and returns the helper's result unchanged.
 */
#include "app/window_ops.hpp"

#include "app/window_util.hpp"

namespace korvane::window_util {

Result<void> ShellWindowOps::show_main_with_resolved_url(const platform::AppHandle& app,
                                                         const std::optional<std::string>& raw) {
  // The namespace must be spelled out: the bare name would find this member and call itself.
  return window_util::show_main_with_resolved_url(app, raw);
}

Result<void> ShellWindowOps::show_main_with_url(const platform::AppHandle& app,
                                                const std::optional<std::string>& url) {
  return window_util::show_main_with_url(app, url);
}

Result<void> ShellWindowOps::show_supervisor(const platform::AppHandle& app) {
  return window_util::show_supervisor(app);
}

Result<void> ShellWindowOps::open_terminal(const platform::AppHandle& app) { return window_util::open_terminal(app); }

void install_window_ops(const platform::AppHandle& app) {
  // Registered under the interface type, not the concrete class.
  app->manage<commands::WindowOps>(std::make_shared<ShellWindowOps>());
}

}  // namespace korvane::window_util
