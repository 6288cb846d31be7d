// Layer backend: the client of the backend and the sinks that report to it. Uses the layers up to
// agents.
// The backend client (start-up's part of it): built once from the
// configuration lock and the login-session holder.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backend/run_mode.hpp"
#include "backend/daemon_endpoints.hpp"
#include <boost/asio/awaitable.hpp>
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "core/session.hpp"

namespace korvane {

inline constexpr std::string_view kUserAgent = "Korvane-Desktop/0.1.5";

// How requests reach the network.
struct ProxyRule {
  enum class Kind { Direct, System, Custom };
  Kind kind = Kind::Direct;
  std::string url;  // for Custom
  bool operator==(const ProxyRule&) const = default;
};

// The HTTP client's settings for a request of the backend client: its user
// agent and the proxy rule.
http::ClientOptions client_options(const ProxyRule& proxy);

// The body of the desktop sign-in exchange.
struct DesktopAuthExchange {
  std::string setup_code;  // one-time: never log it

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("setup_code", s.setup_code);
  }
};

// Its answer; unknown keys are skipped.
struct DesktopAuthExchangeResponse {
  std::string client_token;  // never log it
  std::optional<std::string> user_id;
  std::optional<std::string> workspace_id;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("client_token", s.client_token);
    f("user_id", s.user_id);
    f("workspace_id", s.workspace_id);
  }
};

inline constexpr std::string_view kDesktopExchangePath = "/api/auth/desktop/exchange";

class ApiClient {
 public:
  // Reads proxy_mode/proxy_url without waiting for the lock (a busy lock
  // counts as "none"), checks that the HTTP client can be built and that a
  // custom proxy URL is usable ("building proxy from <url>").
  static Result<std::shared_ptr<ApiClient>> create(SharedConfig config,
                                                   session::SharedSession session);

  // The login session's token, if one is held.
  std::optional<std::string> token() const;

  // POST <server_url>/api/auth/desktop/exchange with the setup code; the
  // current token goes along as bearer token when one is held. Blocking: call
  // it from a task. Errors: "POST <url>" (not sent, no answer, or a URL that
  // may not receive credentials: plain http only to loopback), "not
  // authenticated" (401, 403), "<status>: <body>", "parsing response from
  // <path>: <body>".
  Result<DesktopAuthExchangeResponse> desktop_auth_exchange(const std::string& setup_code) const;

  // ---- run modes and project memory (blocking: call them from a task)
  // GET /api/run-modes/{id}: the mode, none on 404. Errors: "not
  // authenticated" (401, 403), "fetch_run_mode {id}: {status} — {body}",
  // "GET <url>" (not sent, no answer, a bad id, or a token that would go
  // to a non-https, non-loopback URL), "reading run mode {id}" (bad body).
  Result<std::optional<backend::RunModeData>> fetch_run_mode(const std::string& id) const;
  // POST /api/project-memory {content, kind, project_id, title}. Errors: "not
  // authenticated" (401, 403), "log_project_memory {kind}: {status} —
  // {body}", "POST <url>".
  Result<void> log_project_memory_entry(const std::string& project_id, const std::string& kind,
                                        const std::string& title, const std::string& content) const;

  // The configured server URL (read under the configuration lock).
  std::string server_url() const;

  // --- Hook gate: intervention notices ---
  // POSTs `body` to <server_url><path> with the bearer token and reads the
  // answer as JSON. With `require_auth` and no token held: "not
  // authenticated", nothing sent. Blocking. Errors as above, another status
  // as "<status>: <body>", an answer that is not JSON as "parsing response
  // from <path>: <body>".
  Result<json::Value> post_json(std::string_view path, const json::Value& body, bool require_auth) const;

  // Device and task endpoints (interim, backend/daemon_endpoints.cpp).
  boost::asio::awaitable<Result<backend::RegisterResponse>> register_daemon(backend::RegisterRequest req) const;
  boost::asio::awaitable<Result<std::vector<backend::ClaimedTask>>> claim_device_tasks(std::string daemon_id) const;
  boost::asio::awaitable<Result<std::vector<backend::RunningTaskRef>>> get_running_tasks(std::string daemon_id) const;

  const ProxyRule& proxy() const { return proxy_; }
  std::string_view user_agent() const { return kUserAgent; }
  const SharedConfig& config() const { return config_; }
  const session::SharedSession& session() const { return session_; }

  // The rule a proxy setting selects; fails for a custom URL that cannot be
  // used.
  static Result<ProxyRule> proxy_rule(ProxyMode mode,
                                      const std::optional<std::string>& url);

 private:
  ApiClient() = default;
  SharedConfig config_;
  session::SharedSession session_;
  ProxyRule proxy_;
};

}  // namespace korvane
