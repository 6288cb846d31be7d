#include "commands/daemon_commands.hpp"

#include <stdlib.h>

#include "backend/api_client.hpp"
#include "daemon/daemon.hpp"

namespace korvane::commands {

SupervisorPreferences SupervisorPreferences::of(const AppConfig& config) {
  SupervisorPreferences p;
  p.auto_launch_on_boot = config.auto_launch_on_boot;
  p.auto_launch_on_boot_supported = true;
  p.auto_start_daemon = config.auto_start_daemon;
  p.runtime_consumption_limits = config.runtime_consumption_limits;
  p.proxy_mode = config.proxy_mode;
  // The proxy's password never reaches a page.
  if (config.proxy_url) p.proxy_url = mask_proxy_password(*config.proxy_url);
  return p;
}

Result<void> set_os_autostart(const platform::AppHandle& app, bool enabled) {
  if (!app) return fail("launch at login is not available");
  return app->set_autostart_enabled(enabled);
}

void start_daemon(const AppState& state) { Daemon::start(state.daemon); }

void stop_daemon(const AppState& state) { Daemon::stop(state.daemon); }

DaemonStatusDto get_daemon_status(const AppState& state) {
  DaemonStatusDto dto = state.daemon->status();
  dto.running = state.daemon->is_running();
  return dto;
}

boost::asio::awaitable<SupervisorPreferences> get_supervisor_preferences(std::shared_ptr<AppState> state) {
  auto config = co_await state->config->read();
  co_return SupervisorPreferences::of(*config);
}

boost::asio::awaitable<Result<SupervisorPreferences>> update_supervisor_preferences(
    platform::AppHandle app, std::shared_ptr<AppState> state, SupervisorPreferencesUpdate update) {
  SupervisorPreferences answer;
  ProxyMode mode = ProxyMode::none;
  std::optional<std::string> url;
  bool proxy_changed = false;
  {
    auto config = co_await state->config->write();
    // The masked URL the page was shown, sent back unchanged, keeps the
    // stored password.
    if (update.proxy_url && config->proxy_url && *update.proxy_url != *config->proxy_url &&
        *update.proxy_url == mask_proxy_password(*config->proxy_url)) {
      update.proxy_url = config->proxy_url;
    }
    proxy_changed = update.proxy_mode.has_value() || update.proxy_url.has_value();
    if (proxy_changed) {
      // A proxy URL the client cannot use is refused before anything is
      // stored: the stored settings build the client at every start.
      mode = update.proxy_mode.value_or(config->proxy_mode);
      url = update.proxy_url ? update.proxy_url : config->proxy_url;
      // The page gets the reason in words; the URL in it is masked.
      if (auto rule = ApiClient::proxy_rule(mode, url); !rule) {
        co_return fail("rebuild_http_client: " + rule.error().chain());
      }
    }
    if (update.auto_launch_on_boot) {
      if (auto set = set_os_autostart(app, *update.auto_launch_on_boot); !set) co_return fail(std::move(set).error());
      config->auto_launch_on_boot = *update.auto_launch_on_boot;
    }
    if (update.auto_start_daemon) config->auto_start_daemon = *update.auto_start_daemon;
    if (update.proxy_mode) config->proxy_mode = *update.proxy_mode;
    if (update.proxy_url) config->proxy_url = *update.proxy_url;
    if (update.runtime_consumption_limits) config->runtime_consumption_limits = *update.runtime_consumption_limits;
    if (auto saved = AppConfig::save_sync(*config); !saved) co_return fail(std::move(saved).error());
    answer = SupervisorPreferences::of(*config);
  }
  if (proxy_changed && state->api) {
    if (auto rebuilt = state->api->rebuild_http_client(); !rebuilt) {
      co_return fail("rebuild_http_client: " + rebuilt.error().chain());
    }
  }
  co_return answer;
}

}  // namespace korvane::commands
