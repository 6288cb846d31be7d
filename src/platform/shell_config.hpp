// The shell's own configuration, compiled in: identity, the built-in pages,
// the window the shell creates by itself, tray id and image, the deep-link
// scheme and the pages' access rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace korvane::platform {

inline constexpr std::string_view kProductName = "tamrel-agent";
inline constexpr std::string_view kAppIdentifier = "dev.korvane.tamrel-agent";
inline constexpr std::string_view kDeepLinkScheme = "korvane";
inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayIcon = "icons/trayTemplate.png";
// The application's icon in the bundle (also installed as "korvane" in the
// hicolor theme with the desktop entry).
inline constexpr std::string_view kAppIcon = "icons/korvane.png";
inline constexpr std::string_view kAppIconName = "korvane";
// The service's web origin: the origin of the default server URL.
inline constexpr std::string_view kServiceWebOrigin = "https://korvane.app";

// The shell capabilities that pages may call (the rules' table), by name.
const std::vector<std::string>& allowed_shell_commands();
// Every shell capability name the shell knows, allowed or not (window
// creation, moving and resizing, the other dialog kinds, process spawning and
// the updater are known and refused).
const std::vector<std::string>& known_shell_commands();
bool is_known_shell_command(std::string_view name);

// The access rules for a service origin ("https://host").
AccessRules default_access_rules(std::string_view service_origin = kServiceWebOrigin);

// The whole context: identity, the main window on "index.html", tray, deep
// links, the embedded bundle and the access rules.
ShellContext default_shell_context(AssetResolver assets);
// The same with the bundle embedded in this binary; what start-up hands to
// `build_application` (the GTK shell: `gtk::build_application`).
ShellContext builtin_shell_context();

}  // namespace korvane::platform
