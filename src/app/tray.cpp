/*
 * Builds the tray icon and turns its menu clicks into window, daemon and exit actions. The shell
 * calls back with a menu id, and handle_menu compares it with the ids that menu_items gave out, so
 * the two lists must change together. The daemon pointer travels from build into the menu
 * callback, while the icon callback needs just the application handle.
 */
#include "app/tray.hpp"

#include "core/bridge.hpp"
#include "daemon/daemon.hpp"
#include "base/logging.hpp"
#include "core/startup_state.hpp"
#include "app/window_util.hpp"

namespace korvane::tray {

namespace {
constexpr std::string_view kTrayLog = "korvane_lib::tray";
}

std::vector<platform::MenuItem> menu_items() {
  using platform::MenuItem;
  return {MenuItem::item("show", "Show Window"),
          MenuItem::item("open_terminal", "Open Terminal"),
          MenuItem::separator(),
          MenuItem::item("start", "Start Daemon"),
          MenuItem::item("stop", "Stop Daemon"),
          MenuItem::item("settings", "Settings..."),
          MenuItem::separator(),
          MenuItem::item("quit", "Quit")};
}

void handle_menu(const platform::AppHandle& app, const std::shared_ptr<Daemon>& daemon,
                 const std::string& id) {
  if (id == "show") {
    (void)window_util::show_main_with_url(app, std::nullopt);
  } else if (id == "open_terminal") {
    if (auto r = window_util::open_terminal(app); !r) {
      logging::error(kTrayLog, "failed to open terminal window from tray", {{"error", r.error().chain()}});
    }
  } else if (id == "start") {
    // The task captures its own shared pointer, so the daemon stays alive until the start has run,
    // even if the tray's callback is gone by then.
    startup::spawn([daemon] { Daemon::start(daemon); });
  } else if (id == "stop") {
    Daemon::stop(daemon);
  } else if (id == "settings") {
    (void)window_util::show_main_with_url(app, std::nullopt);
    (void)app->emit("tray://open-settings", nullptr);
    // The window is brought up first, then the pages are told twice: by the tray's own event and
    // by a bridge envelope carrying the route.
    bridge::emit_native(*app, "page", "navigate-settings", json::Value{{"route", "/settings"}});
  } else if (id == "quit") {
    // The stop waits for nothing: a call the stopped run has under way ends
    // with the process, and a kept report goes out at the next start.
    Daemon::stop(daemon);
    app->request_exit(0);
  }
}

void handle_icon(const platform::AppHandle& app, const platform::TrayIconEvent& event) {
  if (event.kind == platform::TrayIconEvent::Kind::DoubleClick) {
    (void)window_util::show_main_with_url(app, std::nullopt);
  }
}

Result<void> build(const platform::AppHandle& app, std::shared_ptr<Daemon> daemon) {
  platform::TrayOptions tray;
  tray.id = app->context().tray_id;
  tray.icon = app->context().tray_icon;
  tray.icon_as_template = true;
  tray.tooltip = std::string(kTooltip);
  tray.menu_on_left_click = false;
  tray.menu = menu_items();
  // The callback owns a share of the daemon for as long as the shell keeps it.
  tray.on_menu = [daemon = std::move(daemon)](const platform::AppHandle& app, const std::string& id) {
    handle_menu(app, daemon, id);
  };
  tray.on_icon = handle_icon;
  return app->create_tray(std::move(tray));
}

}  // namespace korvane::tray
