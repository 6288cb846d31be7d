#include <cstdlib>
#include <string_view>

#include "platform/headless.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"

namespace korvane::platform {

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
  HeadlessOptions options;
  if (auto socket = default_instance_socket()) options.instance_socket = *socket;
  std::unique_ptr<Application> app =
      std::make_unique<HeadlessApplication>(std::move(builder), std::move(context), std::move(options));
  return app;
}

}  // namespace korvane::platform
