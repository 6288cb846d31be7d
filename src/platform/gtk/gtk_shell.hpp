// The GTK 3 + WebKitGTK 4.1 desktop shell.
//
// Windows are GTK top-levels holding one web view each. Built-in pages come
// from the embedded bundle through the "korvane-app" scheme (registered as
// secure, served with a strict content security policy). A bridge script is
// injected into the top frame of every page; admitted pages use it to invoke
// native commands and shell capabilities (script message handler with reply)
// and to listen to page events.
//
// Only src/platform/gtk/ and its tests include this header.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/shell.hpp"

namespace korvane::platform::gtk {

struct GtkShellOptions {
  // WebKit's web-process sandbox. On in the application; tests switch it off.
  bool web_sandbox = true;
  // Keep no website data on disk (tests).
  bool ephemeral = false;
  // With the single-instance plugin: the socket of the running instance
  // (none: the user's default, `default_instance_socket()`).
  std::optional<std::filesystem::path> instance_socket;
  // Take the display as able to composite on the GPU, so the web process's
  // report alone decides (tests on a display without a GPU).
  bool assume_gpu_display = false;
};

// What the web process says of its rendering: accelerated unless it has no
// GL renderer or renders with a software rasteriser.
struct CompositingReport {
  bool accelerated = false;
  std::string renderer;  // its GL renderer, when it names one
  std::string reason;    // why not accelerated
};
// Reads the lines "name<TAB>value" of WebKit's GPU information page.
CompositingReport read_gpu_report(std::string_view lines);

// As `build_application`, with the shell's own options.
Result<std::unique_ptr<Application>> build_application_with(ShellBuilder builder,
                                                            ShellContext context,
                                                            GtkShellOptions options);

// The web view of a window of this shell (null for other windows).
WebKitWebView* web_view_of(const WindowHandle& window);

// The script injected into the top frame of every page; `token` marks its
// messages as coming from a top frame.
std::string bridge_script(std::string_view token);

// The content security policy of the built-in pages.
inline constexpr const char* kEmbeddedPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
// The terminal page's: its terminal emulator and editor write their style
// rules (themes, cell sizes) into style elements at run time. Scripts stay
// limited to the bundle's own files.
inline constexpr const char* kTerminalPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
// The policy of the built-in file at `path` (a bundle path, "terminal/index.html").
inline const char* embedded_page_policy(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path.substr(0, 9) == "terminal/" ? kTerminalPagePolicy : kEmbeddedPagePolicy;
}

}  // namespace korvane::platform::gtk
