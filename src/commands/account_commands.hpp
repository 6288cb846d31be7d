// The account commands of the pages: the API token of this device (set,
// clear, its state), the bootstrap record of the settings page, the backend
// address and the user's notification delay kept by the backend.
//
// The token lives in the login-session holder that the backend client and the
// daemon share, in memory only: setting it signs the whole application in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/runtime_scanner.hpp"
#include "backend/account_endpoints.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "commands/commands.hpp"
#include "commands/daemon_commands.hpp"
#include "platform/shell.hpp"

namespace korvane::commands {

// The fixed start of every API token of the service.
inline constexpr std::string_view kApiTokenPrefix = "kvn_";
inline constexpr std::size_t kMinApiTokenBytes = 21;

struct SetSessionTokenArgs {
  static constexpr std::string_view struct_name = "SetSessionTokenArgs";
  json::PathOrId token;  // never log it
  std::optional<json::PathOrId> workspace_id;
  std::optional<json::PathOrId> token_id;
  std::optional<std::int64_t> expires_at;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("token", s.token);
    f("workspace_id", s.workspace_id);
    f("token_id", s.token_id);
    f("expires_at", s.expires_at);
  }
};

// The signed-in user as the backend tells it.
using AccountUser = backend::CurrentUser;

struct AuthStatus {
  bool authenticated = false;
  std::string server_url;
  std::optional<std::string> workspace_id;
  std::optional<AccountUser> user;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("authenticated", s.authenticated);
    f("server_url", s.server_url);
    f("workspace_id", s.workspace_id);
    f("user", s.user);
  }
  bool operator==(const AuthStatus&) const = default;
};

struct SessionStatus {
  bool present = false;
  std::optional<std::string> last4;
  std::optional<std::string> token_id;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> workspace_id;
  std::string daemon_id;
  std::string server_url;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("present", s.present);
    f("last4", s.last4);
    f("token_id", s.token_id);
    f("expires_at", s.expires_at);
    f("workspace_id", s.workspace_id);
    f("daemon_id", s.daemon_id);
    f("server_url", s.server_url);
  }
  bool operator==(const SessionStatus&) const = default;
};

struct DesktopBootstrap {
  AuthStatus auth;
  DaemonStatusDto daemon;
  std::vector<agents::DetectedRuntime> scanned_runtimes;
  SupervisorPreferences preferences;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("auth", s.auth);
    f("daemon", s.daemon);
    f("scanned_runtimes", s.scanned_runtimes);
    f("preferences", s.preferences);
  }
};

// The scan of the installed agent tools used by the bootstrap.
using RuntimeScan = std::function<boost::asio::awaitable<std::vector<agents::DetectedRuntime>>()>;

// Whether a token value counts as held: present and not blank.
bool token_held(const std::optional<std::string>& token);
// The last four bytes of a token of at least four bytes (a cut inside a
// multi-byte character is shown with replacement characters).
std::optional<std::string> token_last4(const std::optional<std::string>& token);

// The API-token shape: the prefix, then at least 21 bytes in all.
// Errors: "api token must start with `kvn_`", "api token is too short".
Result<void> validate_api_token_shape(std::string_view token);

// Stores the trimmed token (and whichever of the other three values are
// given), sends "auth" / "complete" and starts the daemon when the
// configuration asks for an automatic start.
boost::asio::awaitable<Result<void>> set_session_token(platform::AppHandle app, std::shared_ptr<AppState> state,
                                                       SetSessionTokenArgs args);
// Empties the holder and sends "auth" / "cleared"; the daemon keeps running.
boost::asio::awaitable<void> clear_session_token(platform::AppHandle app, std::shared_ptr<AppState> state);
boost::asio::awaitable<AuthStatus> get_auth_status(std::shared_ptr<AppState> state);
boost::asio::awaitable<SessionStatus> get_session_status(std::shared_ptr<AppState> state);
// Sign-in state (with the user when a token is held and the backend names
// it), daemon state, a fresh runtime scan and the preferences.
boost::asio::awaitable<DesktopBootstrap> get_desktop_bootstrap(std::shared_ptr<AppState> state,
                                                               RuntimeScan scan = agents::scan_runtimes);
// Checks the URL (plain http only to loopback), stores it trimmed and saves
// the configuration. When the server's origin changes, the login is cleared
// ("auth"/"cleared"), the daemon stops and the admitted page origins follow
// the new URL.
boost::asio::awaitable<Result<void>> set_server_url(platform::AppHandle app, std::shared_ptr<AppState> state,
                                                    std::string server_url);
// POST /api/me/notification-preferences {terminal_intervention_tier2_minutes}.
boost::asio::awaitable<Result<void>> set_notification_preferences(std::shared_ptr<AppState> state,
                                                                  std::int64_t tier2_minutes);

}  // namespace korvane::commands
