// The tray icon and its fixed menu: show the main window, open the terminal,
// start and stop the daemon, open the settings, quit.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "platform/shell.hpp"

namespace korvane {

class Daemon;

namespace tray {

inline constexpr std::string_view kTooltip = "Korvane";

// The menu, top to bottom.
std::vector<platform::MenuItem> menu_items();

// What one menu id does (any other id: nothing). Daemon actions run as
// detached tasks; "quit" stops the daemon, then asks for exit code 0.
void handle_menu(const platform::AppHandle& app, const std::shared_ptr<Daemon>& daemon,
                 const std::string& id);
// A double click with any button shows the main window; nothing else acts.
void handle_icon(const platform::AppHandle& app, const platform::TrayIconEvent& event);

// Creates the icon (the context's tray id and image) with the menu and both
// handlers; the shell's error when it cannot.
Result<void> build(const platform::AppHandle& app, std::shared_ptr<Daemon> daemon);

}  // namespace tray
}  // namespace korvane
