/*
 * Assembles the configuration the shell starts with: which named capabilities pages may call,
 * which origins may call them, and the first window with its tray, icons and deep-link scheme. Two
 * name lists are built on first use and then shared by reference for the rest of the run; the
 * known list is the allowed one plus names that are refused. Access rules draw on the allowed list
 * alone, and the context embeds those rules, so an edit to the allowed names reaches the pages'
 * permissions without further wiring.
 */
#include "platform/shell_config.hpp"

#include <algorithm>

#include "platform/web_assets.hpp"

namespace korvane::platform {
namespace {

std::vector<std::string> make_allowed() {
  std::vector<std::string> names;
  // Joins area and command with a dot, so area "window" and command "show" become "window.show".
  // Entries below must therefore leave the area out.
  auto add = [&](std::string_view area, std::initializer_list<std::string_view> commands) {
    for (auto c : commands) names.push_back(fmt::format("{}.{}", area, c));
  };
  // A name added here is granted to every page the default rules admit. Calls that move, resize or
  // retitle a window are in make_known's refused names instead.
  add("window", {"show", "hide", "close", "set_focus", "toggle_maximize",
                 // read-only queries
                 "title", "theme", "inner_size", "outer_size", "inner_position", "outer_position",
                 "scale_factor", "cursor_position", "current_monitor", "primary_monitor",
                 "available_monitors", "monitor_from_point", "get_all_windows", "is_visible",
                 "is_focused", "is_enabled", "is_decorated", "is_resizable", "is_closable",
                 "is_minimizable", "is_maximizable", "is_minimized", "is_maximized",
                 "is_fullscreen", "is_always_on_top"});
  add("webview", {"get_all_webviews", "position", "size", "toggle_devtools"});
  add("event", {"emit", "emit_to", "listen", "unlisten"});
  add("app", {"name", "version", "identifier", "bundle_type", "shell_version",
              "register_listener", "remove_listener"});
  add("path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
               "basename", "is_absolute"});
  add("image", {"new", "from_bytes", "from_path", "size", "rgba"});
  add("menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
               "popup", "text", "set_text", "is_enabled", "set_enabled", "is_checked",
               "set_checked", "set_accelerator", "set_icon", "set_as_app_menu",
               "set_as_window_menu", "set_as_help_menu", "set_as_windows_menu",
               "create_default"});
  add("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template",
               "set_menu", "set_title", "set_tooltip", "set_visible", "set_temp_dir_path",
               "set_show_menu_on_left_click"});
  add("resources", {"close"});
  add("notification", {"show", "notify", "batch", "cancel", "is_permission_granted",
                       "request_permission", "permission_state", "get_pending", "get_active",
                       "remove_active", "create_channel", "delete_channel", "list_channels",
                       "register_action_types", "register_listener", "remove_listener"});
  add("deep_link", {"get_current"});
  add("dialog", {"open"});
  add("opener", {"open_url"});
  return names;
}

std::vector<std::string> make_known() {
  // Starting from the allowed names keeps every permitted command known without listing it twice.
  std::vector<std::string> names = make_allowed();
  // These bypass the joining helper, so each is written with its area. Being listed makes a name
  // recognised but grants nothing: "window.set_size" is known, yet absent from the allowed list.
  for (std::string_view refused :
       {"window.create", "window.set_size", "window.set_position", "window.set_min_size",
        "window.set_max_size", "window.set_title", "window.minimize", "window.maximize",
        "window.unmaximize", "window.set_fullscreen", "window.set_always_on_top",
        "window.start_dragging", "window.set_decorations", "webview.create", "webview.navigate",
        "webview.set_position", "webview.set_size", "dialog.save", "dialog.message",
        "dialog.ask", "dialog.confirm", "process.exit", "process.restart", "shell.execute",
        "shell.spawn", "shell.kill", "updater.check", "updater.download",
        "updater.install", "updater.download_and_install"}) {
    names.emplace_back(refused);
  }
  return names;
}

}  // namespace

const std::vector<std::string>& allowed_shell_commands() {
  // Initialised once, on the first call, even if several threads arrive together; later calls
  // return the same vector.
  static const std::vector<std::string> names = make_allowed();
  return names;
}

const std::vector<std::string>& known_shell_commands() {
  static const std::vector<std::string> names = make_known();
  return names;
}

bool is_known_shell_command(std::string_view name) {
  const auto& known = known_shell_commands();
  // Compares the complete name, case included: "window.show" is found, plain "show" is not.
  return std::find(known.begin(), known.end(), name) != known.end();
}

AccessRules default_access_rules(std::string_view service_origin) {
  AccessRules rules;
  // These are window labels. The default context creates just "main", and its label must stay in
  // step with this list.
  rules.windows = {"main", "supervisor", "terminal"};
  rules.embedded_pages = true;
  // Plain http only from loopback here; a private address is admitted only as
  // the origin of a configured front-end or server URL (ConfiguredPageOrigins).
  rules.remote_urls = {
      std::string(service_origin),
      fmt::format("{}/*", service_origin),
      "http://localhost:*",
      "http://localhost:*/*",
      "http://127.0.0.1:*",
      "http://127.0.0.1:*/*",
      "http://[::1]:*",
      "http://[::1]:*/*",
  };
  rules.shell_commands = allowed_shell_commands();
  return rules;
}

ShellContext default_shell_context(AssetResolver assets) {
  ShellContext context;
  context.product_name = std::string(kProductName);
  context.version = KORVANE_VERSION;
  context.identifier = std::string(kAppIdentifier);

  WindowOptions main;
  main.label = "main";
  main.page = WindowPage::embedded("index.html");
  main.title = std::string(kProductName);
  main.inner_size = LogicalSize{1280, 800};
  // Leaves room to shrink from the initial 1280 by 800 by 320 in width and 200 in height, in
  // logical units.
  main.min_inner_size = LogicalSize{960, 600};
  main.resizable = true;
  main.visible = true;
  main.centered = true;
  main.decorated = true;
  main.focused = true;
  // The options are moved from here, so any further window setting belongs above this line.
  context.windows.push_back(std::move(main));

  context.tray_id = std::string(kTrayId);
  context.tray_icon = std::string(kTrayIcon);
  context.app_icon = std::string(kAppIcon);
  context.tray_icon_as_template = true;
  context.deep_link_schemes = {std::string(kDeepLinkScheme)};
  // The release signing key's public half is supplied by the release build.
  context.updater_pubkey = "";
  context.assets = std::move(assets);
  // With no argument the rules use kServiceWebOrigin; a shell for another service origin has to
  // replace this field.
  context.access = default_access_rules();
  return context;
}

ShellContext builtin_shell_context() { return default_shell_context(embedded_asset); }

}  // namespace korvane::platform
