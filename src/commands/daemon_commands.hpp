// The daemon control and supervisor preference commands of the pages: start
// and stop the device daemon, read its status, and read and change the
// supervisor preferences (launch at login, automatic daemon start, the
// per-kind consumption limits and the backend client's proxy).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/runtime_scanner.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/url_util.hpp"
#include "commands/commands.hpp"
#include "daemon/daemon.hpp"
#include "core/config.hpp"
#include "platform/shell.hpp"

namespace korvane::commands {

// The page's view of the preferences.
// What a page is shown of a proxy URL: the password of its user
// information replaced by kMaskedPassword ("http://u:********@host:3128").
inline constexpr std::string_view kMaskedPassword = url_util::kMaskedPassword;
inline std::string mask_proxy_password(std::string_view url) { return url_util::mask_password(url); }

struct SupervisorPreferences {
  bool auto_launch_on_boot = false;
  bool auto_launch_on_boot_supported = true;
  bool auto_start_daemon = true;
  std::map<std::string, RuntimeConsumptionLimit> runtime_consumption_limits;
  ProxyMode proxy_mode = ProxyMode::none;
  std::optional<std::string> proxy_url;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("auto_launch_on_boot", s.auto_launch_on_boot);
    f("auto_launch_on_boot_supported", s.auto_launch_on_boot_supported);
    f("auto_start_daemon", s.auto_start_daemon);
    f("runtime_consumption_limits", s.runtime_consumption_limits);
    f("proxy_mode", s.proxy_mode);
    f("proxy_url", s.proxy_url);
  }
  bool operator==(const SupervisorPreferences&) const = default;

  static SupervisorPreferences of(const AppConfig& config);
};

// A change of the preferences: every field absent (or null) leaves the
// stored value as it is.
struct SupervisorPreferencesUpdate {
  static constexpr std::string_view struct_name = "SupervisorPreferencesUpdate";
  std::optional<bool> auto_launch_on_boot;
  std::optional<bool> auto_start_daemon;
  std::optional<std::map<std::string, RuntimeConsumptionLimit>> runtime_consumption_limits;
  std::optional<ProxyMode> proxy_mode;
  std::optional<std::string> proxy_url;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("auto_launch_on_boot", s.auto_launch_on_boot);
    f("auto_start_daemon", s.auto_start_daemon);
    f("runtime_consumption_limits", s.runtime_consumption_limits);
    f("proxy_mode", s.proxy_mode);
    f("proxy_url", s.proxy_url);
  }
};

// The page's view of the daemon.
// The page's view of the daemon: its status record.
using DaemonStatusDto = daemon::DaemonStatus;

// Turns launch at login on or off through the shell; its error unchanged.
Result<void> set_os_autostart(const platform::AppHandle& app, bool enabled);

void start_daemon(const AppState& state);
// Stops the daemon and returns: it waits for nothing.
void stop_daemon(const AppState& state);
// `running` from whether the daemon holds its run token; the rest from a
// copy of its status.
DaemonStatusDto get_daemon_status(const AppState& state);

boost::asio::awaitable<SupervisorPreferences> get_supervisor_preferences(std::shared_ptr<AppState> state);
// Applies the given fields under the configuration's write lock, saves the
// whole configuration (on every call) and answers the preferences as they
// now stand; a changed proxy rebuilds the backend client's HTTP client.
// Errors: the shell's launch-at-login error (nothing changed), "creating
// config dir" / "writing config file" (the values stay in memory),
// "rebuild_http_client: building proxy from <url>".
boost::asio::awaitable<Result<SupervisorPreferences>> update_supervisor_preferences(
    platform::AppHandle app, std::shared_ptr<AppState> state, SupervisorPreferencesUpdate update);

}  // namespace korvane::commands
