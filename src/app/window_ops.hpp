// The window operations of the native commands, over the window helpers.
#pragma once

#include "commands/window_commands.hpp"
#include "platform/shell.hpp"

namespace korvane::window_util {

class ShellWindowOps : public commands::WindowOps {
 public:
  Result<void> show_main_with_resolved_url(const platform::AppHandle& app,
                                           const std::optional<std::string>& raw) override;
  Result<void> show_main_with_url(const platform::AppHandle& app, const std::optional<std::string>& url) override;
  Result<void> show_supervisor(const platform::AppHandle& app) override;
  Result<void> open_terminal(const platform::AppHandle& app) override;
};

// Registers the window operations as managed state for the commands.
void install_window_ops(const platform::AppHandle& app);

}  // namespace korvane::window_util
