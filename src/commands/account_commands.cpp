#include "commands/account_commands.hpp"

#include <stdlib.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "backend/api_client.hpp"
#include "base/async.hpp"
#include "base/http_client.hpp"
#include "base/url_util.hpp"
#include "core/bridge.hpp"
#include "daemon/daemon.hpp"
#include "platform/page_access.hpp"

namespace korvane::commands {

namespace {


json::Value workspace_payload(const std::optional<std::string>& workspace_id) {
  json::Value payload = json::Value::object();
  payload["workspace_id"] = workspace_id ? json::Value(*workspace_id) : json::Value(nullptr);
  return payload;
}

boost::asio::awaitable<AuthStatus> auth_status(const AppState& state) {
  AuthStatus status;
  {
    auto config = co_await state.config->read();
    status.server_url = config->server_url;
  }
  {
    auto session = co_await state.session->read();
    status.authenticated = token_held(session->token);
    status.workspace_id = session->workspace_id;
  }
  co_return status;
}

}  // namespace

bool token_held(const std::optional<std::string>& token) {
  return token && !url_util::trim_unicode_space(*token).empty();
}

std::optional<std::string> token_last4(const std::optional<std::string>& token) {
  if (!token || token->size() < 4) return std::nullopt;
  return json::sanitize_utf8(std::string_view(*token).substr(token->size() - 4));
}

Result<void> validate_api_token_shape(std::string_view token) {
  if (token.size() < kApiTokenPrefix.size() || token.substr(0, kApiTokenPrefix.size()) != kApiTokenPrefix) {
    return fail("api token must start with `" + std::string(kApiTokenPrefix) + "`");
  }
  if (token.size() < kMinApiTokenBytes) return fail("api token is too short");
  return {};
}

boost::asio::awaitable<Result<void>> set_session_token(platform::AppHandle app, std::shared_ptr<AppState> state,
                                                       SetSessionTokenArgs args) {
  std::string token(url_util::trim_unicode_space(args.token));
  if (auto shape = validate_api_token_shape(token); !shape) co_return fail(std::move(shape).error());
  {
    auto session = co_await state->session->write();
    session->set_token(std::move(token), std::move(args.workspace_id), std::move(args.token_id), args.expires_at);
  }
  std::optional<std::string> workspace_id;
  {
    auto session = co_await state->session->read();
    workspace_id = session->workspace_id;
  }
  if (app) bridge::emit_native(*app, "auth", "complete", workspace_payload(workspace_id));
  // Final reports kept for the lack of a sign-in go now.
  if (state->daemon) state->daemon->signed_in();
  bool auto_start = false;
  {
    auto config = co_await state->config->read();
    auto_start = config->auto_start_daemon;
  }
  if (auto_start && state->daemon && !state->daemon->is_running()) {
    // Started as a task of its own; its outcome shows in the daemon's status.
    // The executor first: g++ 12 destroys the captures of a lambda made in
    // a co_await expression twice.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::post(executor, [daemon = state->daemon] { Daemon::start(daemon); });
  }
  co_return Result<void>{};
}

boost::asio::awaitable<void> clear_session_token(platform::AppHandle app, std::shared_ptr<AppState> state) {
  std::optional<std::string> workspace_id;
  {
    auto session = co_await state->session->write();
    workspace_id = session->workspace_id;
    session->clear();
  }
  if (app) bridge::emit_native(*app, "auth", "cleared", workspace_payload(workspace_id));
}

boost::asio::awaitable<AuthStatus> get_auth_status(std::shared_ptr<AppState> state) {
  co_return co_await auth_status(*state);
}

boost::asio::awaitable<SessionStatus> get_session_status(std::shared_ptr<AppState> state) {
  SessionStatus status;
  {
    auto config = co_await state->config->read();
    status.daemon_id = config->daemon_id;
    status.server_url = config->server_url;
  }
  {
    auto session = co_await state->session->read();
    status.present = token_held(session->token);
    status.last4 = token_last4(session->token);
    status.token_id = session->token_id;
    status.expires_at = session->expires_at;
    status.workspace_id = session->workspace_id;
  }
  co_return status;
}

boost::asio::awaitable<DesktopBootstrap> get_desktop_bootstrap(std::shared_ptr<AppState> state, RuntimeScan scan) {
  DesktopBootstrap boot;
  boot.auth = co_await auth_status(*state);
  if (boot.auth.authenticated && state->api) {
    auto api = state->api;
    // Named, not a temporary of the co_await expression: GCC 12 mishandles
    // lambda temporaries there.
    auto job = [api]() -> std::optional<AccountUser> {
      auto fetched = api->current_user();
      if (!fetched) return std::nullopt;
      return std::move(*fetched);
    };
    auto user = co_await async::run_blocking(std::move(job));
    boot.auth.user = std::move(user);
  }
  boot.daemon = get_daemon_status(*state);
  boot.preferences = co_await get_supervisor_preferences(state);
  boot.scanned_runtimes = co_await scan();
  co_return boot;
}

boost::asio::awaitable<Result<void>> set_server_url(platform::AppHandle app, std::shared_ptr<AppState> state,
                                                    std::string server_url) {
  // A pasted space would break every later call.
  server_url = std::string(url_util::trim_unicode_space(server_url));
  if (auto refused = validate_server_url_tls(server_url)) co_return fail(*refused);
  bool moved = false;
  std::string frontend_url;
  Result<void> saved;
  {
    auto config = co_await state->config->write();
    auto before = platform::url_origin(config->server_url);
    auto after = platform::url_origin(server_url);
    moved = before && after ? *before != *after : config->server_url != server_url;
    config->server_url = server_url;
    frontend_url = config->frontend_url;
    saved = AppConfig::save_sync(*config);
  }
  if (moved) {
    // The token belongs to the old server: it is never sent to the new one,
    // and the daemon that works for the old one stops.
    co_await clear_session_token(app, state);
    if (state->daemon) Daemon::stop(state->daemon);
    if (app) {
      if (auto origins = app->state<platform::ConfiguredPageOrigins>()) origins->set({frontend_url, server_url});
    }
  }
  if (!saved) co_return fail(std::move(saved).error());
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> set_notification_preferences(std::shared_ptr<AppState> state,
                                                                  std::int64_t tier2_minutes) {
  auto api = state->api;
  // Named, not a temporary of the co_await expression: GCC 12 mishandles
  // lambda temporaries there.
  auto job = [api, tier2_minutes]() -> Result<void> { return api->set_notification_preferences(tier2_minutes); };
  auto sent = co_await async::run_blocking(std::move(job));
  if (!sent) co_return fail(std::move(sent).error());
  co_return Result<void>{};
}

}  // namespace korvane::commands
