#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/logging.hpp"
#include "platform/headless.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"

namespace korvane::platform {

namespace {

// A start on a machine with no display (over SSH, DISPLAY unset) shows no
// window: say so once, and what still runs, where the user looks first.
void tell_no_display() {
  constexpr const char* kText =
      "no display found: running without windows. The hook gate, the daemon and the control channel still "
      "work; to get the windows, start the app in a graphical session (with DISPLAY or WAYLAND_DISPLAY set).";
  std::fprintf(stderr, "korvane: %s\n", kText);
  logging::warn("korvane_lib::shell", kText);
}

}  // namespace

Result<std::unique_ptr<Application>> build_application(ShellBuilder builder, ShellContext context) {
  const char* forced = std::getenv("KORVANE_SHELL");
  bool headless = forced && std::string_view(forced) == "headless";
#ifdef KORVANE_HAVE_GTK_SHELL
  if (!headless && gtk::display_available()) {
    return gtk::build_application(std::move(builder), std::move(context));
  }
#else
  (void)headless;
#endif
  if (!headless) tell_no_display();
  HeadlessOptions options;
  if (auto socket = default_instance_socket()) options.instance_socket = *socket;
  std::unique_ptr<Application> app =
      std::make_unique<HeadlessApplication>(std::move(builder), std::move(context), std::move(options));
  return app;
}

}  // namespace korvane::platform
