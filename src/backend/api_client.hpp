// The backend client: the only client of the backend's REST interface. Built
// once at start-up from the configuration lock and the login-session holder;
// every holder of it shares one HTTP client (with one connection pool), one
// configuration and one login session. The server URL and the token are read
// anew by every call, so a sign-in, a sign-out or a new server URL takes
// effect with the next call.
//
// Every call sends at most one request and never retries. The calls block the
// calling thread until the answer is in (at most the 30 s time-out): call them
// from a blocking-pool job (`async::run_blocking`), never on an event loop.
//
// Failures: a refused sign-in and an unaccepted status come with a
// `backend::ApiError` attached ("not authenticated", "{status}: {body}");
// transport failures under "POST <url>" (GET, PUT, DELETE); replies that do not
// read under "parsing response from <path>: <body>". A body in an error text
// is redacted and cut (`backend::body_excerpt`); calls whose replies carry
// credentials (the sign-in exchange, the control channel's ticket, a claim)
// show none. Calls whose reply is discarded take any 2xx as success. Reply
// bodies over `kMaxReplyBytes` fail the call. A token is never sent in
// clear text off this machine (plain http only to loopback): such a call fails
// under its "POST <url>" context and sends nothing. Nothing here is logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/account_endpoints.hpp"
#include "backend/api_error.hpp"
#include "backend/device_endpoints.hpp"
#include "backend/run_mode.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "core/session.hpp"

namespace korvane {

inline constexpr std::string_view kUserAgent = "Korvane-Desktop/0.1.5";

// The largest reply body the backend client reads (a claim reply of many
// tasks included); a longer reply fails its call under the call's transport
// context, and nothing of the body is kept.
inline constexpr std::size_t kMaxReplyBytes = 4u << 20;

// How requests reach the network.
struct ProxyRule {
  enum class Kind { Direct, System, Custom };
  Kind kind = Kind::Direct;
  std::string url;  // for Custom; may hold a password: never log it
  bool operator==(const ProxyRule&) const = default;
};

// The HTTP client's settings for a request of the backend client: its user
// agent, the 30 s time-out and the proxy rule.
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
  static constexpr std::string_view struct_name = "DesktopAuthExchangeResponse";
  std::string client_token;  // never log it
  std::optional<std::string> workspace_id;
  std::optional<std::string> user_id;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("client_token", s.client_token);
    f("workspace_id", s.workspace_id);
    f("user_id", s.user_id);
  }
};

inline constexpr std::string_view kDesktopExchangePath = "/api/auth/desktop/exchange";

// One request of the backend client.
struct ApiRequest {
  ApiRequest(std::string method_, std::string path_, std::optional<std::string> body_ = std::nullopt,
             bool require_auth_ = true, std::string transport_context_ = {})
      : method(std::move(method_)),
        path(std::move(path_)),
        body(std::move(body_)),
        require_auth(require_auth_),
        transport_context(std::move(transport_context_)) {}

  std::string method;               // "GET", "POST", "PUT" or "DELETE"
  std::string path;                 // begins with "/", query included
  std::optional<std::string> body;  // compact JSON, sent as application/json
  bool require_auth = true;         // no token held: ApiError::Unauthenticated, nothing sent
  // The context of a transport failure; empty: "<method> <url>".
  std::string transport_context;
  // The body holds a secret of its own (a setup code): like a token, it is
  // sent only over https or to loopback.
  bool carries_secret = false;
  // Whether the held token goes along as bearer token (the sign-in exchange
  // sends none).
  bool send_token = true;
};

class ApiClient {
 public:
  // Reads proxy_mode/proxy_url (waiting for the lock: a busy lock never
  // drops the proxy) and builds the HTTP client; a custom proxy URL that
  // cannot be used fails ("building proxy from <url>").
  static Result<std::shared_ptr<ApiClient>> create(SharedConfig config,
                                                   session::SharedSession session);

  // The HTTP client for a proxy setting: the user agent, a 30 s limit on the
  // whole request, and no proxy (none, or custom without a URL), the
  // environment's proxies (system) or the one custom proxy for every scheme.
  static Result<std::shared_ptr<const http::Client>> build_http_client(ProxyMode mode,
                                                                       const std::optional<std::string>& url);
  // Builds a client from the configuration's current proxy setting and swaps
  // it in; on failure the old client stays. Calls in flight finish with the
  // client they copied.
  Result<void> rebuild_http_client() const;

  // The login session's token, if one is held.
  std::optional<std::string> token() const;
  // Whether a token is held, without waiting: true while the login session
  // is being changed (it cannot tell then).
  bool may_hold_token() const;
  // The configured server URL without its trailing slashes (and without a
  // fragment, which never reaches a request).
  std::string base_url() const;
  // The configured server URL as it stands.
  std::string server_url() const;

  // ---- transport
  // Steps common to every call: URL = base URL + path; the token (refused
  // when the call needs one and none is held); the request with the bearer
  // token when one is held; sent through the shared client. Any status is an
  // answer: map it with `backend::check_status` or the call's own rule.
  Result<http::Response> send(const ApiRequest& request) const;

  // GET/POST/PUT whose reply must be 2xx and JSON of `Reply`. 401/403:
  // "not authenticated"; another status: "{status}: {body}"; a reply that
  // does not read (the empty body too): "parsing response from <path>: <body>".
  template <class Reply>
  Result<Reply> get_json(std::string_view path, bool require_auth) const {
    return json_call<Reply>("GET", path, std::nullopt, require_auth);
  }
  template <class Reply, class Body>
  Result<Reply> post_json(std::string_view path, const Body& body, bool require_auth) const {
    return json_call<Reply>("POST", path, json::to_text(body), require_auth);
  }
  template <class Reply, class Body>
  Result<Reply> put_json(std::string_view path, const Body& body, bool require_auth) const {
    return json_call<Reply>("PUT", path, json::to_text(body), require_auth);
  }
  // The same with any JSON value as body and reply (the hook gate's
  // intervention notices).
  Result<json::Value> post_json(std::string_view path, const json::Value& body, bool require_auth) const;
  Result<json::Value> get_json(std::string_view path, bool require_auth) const;

  // POST <server_url>/api/auth/desktop/exchange with the setup code and no
  // bearer token (a token held from before stays here). The reply holds the
  // new token: no error text shows its body.
  Result<DesktopAuthExchangeResponse> desktop_auth_exchange(const std::string& setup_code) const;

  // ---- run modes and project memory (no token needed)
  // GET /api/run-modes/{id}: the mode, none on 404. Errors: "not
  // authenticated" (401, 403), "fetch_run_mode {id}: {status} {reason} —
  // {body}", "GET <url>" (not sent, no answer, a bad id, or a token that
  // would go to a non-https, non-loopback URL), "reading run mode {id}" (bad body).
  Result<std::optional<backend::RunModeData>> fetch_run_mode(const std::string& id) const;
  // POST /api/project-memory {content, kind, project_id, title}. Errors: "not
  // authenticated" (401, 403), "log_project_memory {kind}: {status} {reason}
  // — {body}", "POST <url>".
  Result<void> log_project_memory_entry(const std::string& project_id, const std::string& kind,
                                        const std::string& title, const std::string& content) const;

  // ---- device, runtime and task calls (each needs a token). Ids go into
  // the path percent-encoded; an id that is empty, ".", begins with "-" or
  // holds "/", ".." or a control character is refused under "<method> <url>"
  // and nothing is sent.
  // POST /api/daemon/register.
  Result<backend::RegisterResponse> register_runtimes(const backend::RegisterRequest& request) const;
  // POST /api/daemon/devices/{daemon_id}/tasks/claim with {}. 200 with a body:
  // its tasks read one by one, in the backend's order: a task that does not
  // read is set aside with its error (and its id when that reads) and the
  // others stand. A reply that is not JSON, or whose `tasks` is not a list,
  // fails ("parsing device-claim response"; the body, which holds the agents'
  // environments, is never shown). 200 with a blank body, 204 and 404: no
  // tasks; any other status (another 2xx too): "{status}" alone.
  Result<backend::ClaimReply> claim_device_tasks(const std::string& daemon_id) const;
  // GET /api/daemon/devices/{daemon_id}/running-tasks: a JSON array.
  Result<std::vector<backend::RunningTaskRef>> get_running_tasks(const std::string& daemon_id) const;
  // DELETE /api/daemon/runtimes/mine/{runtime_id}; the reply body is not read.
  Result<void> forget_runtime(const std::string& runtime_id) const;
  // POST /api/daemons/ws-ticket with {"daemon_id": ...}. A transport failure
  // comes under the fixed "POST /api/daemons/ws-ticket"; a reply that does not
  // read under "parsing daemon ws-ticket response" (the body, which may hold
  // the ticket, is never shown).
  Result<backend::WsTicket> fetch_daemon_ws_ticket(const std::string& daemon_id) const;
  // POST /api/tasks/{task_id}/report. Any 2xx is success; the reply body is
  // not read. Any id but "", "." and ".." is taken (percent-encoded, it stays
  // one segment): a task refused here must still be reported.
  Result<void> report_task(const std::string& task_id, const backend::TaskReport& report) const;

  // ---- account, workspace and project-memory calls (each needs a token)
  // GET /api/me.
  Result<backend::CurrentUser> current_user() const;
  // GET /api/me/local-workspaces?device_key={daemon_id}: the list as it came.
  // The device key is the configured daemon id (form-encoded); when none is
  // configured: "no daemon_id configured for this device", nothing sent.
  Result<std::vector<backend::LocalWorkspaceProject>> list_local_workspaces() const;
  // PUT /api/projects/{project_id}/local-paths?device_key={daemon_id}; any
  // 2xx is success (the reply body is not read). The device key as above; a project id
  // that is empty, begins with "-" or holds "/", ".." or a control character
  // is refused under "PUT <url>", others go percent-encoded.
  Result<void> upsert_local_path(const std::string& project_id,
                                 const backend::UpsertLocalPathRequest& request) const;
  // GET /api/projects/{project_id}/memory, the id form-encoded ("." and ".."
  // and the empty id refused under "GET <url>").
  Result<backend::MemoryListResponse> list_project_memory(const std::string& project_id) const;
  // POST /api/me/notification-preferences {"terminal_intervention_tier2_minutes": n};
  // any 2xx is success.
  Result<void> set_notification_preferences(std::int64_t terminal_intervention_tier2_minutes) const;
  // POST /api/me/terminal-interventions with the notice; any 2xx is success.
  Result<void> report_terminal_intervention(const backend::TerminalIntervention& notice) const;

  ProxyRule proxy() const;
  std::string_view user_agent() const { return kUserAgent; }
  const SharedConfig& config() const { return config_; }
  const session::SharedSession& session() const { return session_; }

  // The rule a proxy setting selects; fails for a custom URL that cannot be
  // used ("building proxy from <url>").
  static Result<ProxyRule> proxy_rule(ProxyMode mode,
                                      const std::optional<std::string>& url);

 private:
  ApiClient() = default;

  template <class Reply>
  Result<Reply> json_call(std::string method, std::string_view path, std::optional<std::string> body,
                          bool require_auth) const {
    auto response = send(ApiRequest{std::move(method), std::string(path), std::move(body), require_auth, {}});
    if (!response) return fail(std::move(response).error());
    if (auto refused = backend::check_status(*response); !refused) return fail(std::move(refused).error());
    return backend::read_reply<Reply>(path, response->body);
  }

 public:
  // A call whose reply is discarded: any 2xx is success, the body unread.
  Result<void> send_discarding_reply(std::string method, std::string path, std::optional<std::string> body) const;

 private:
  std::shared_ptr<const http::Client> http_client() const;

  // The HTTP client behind its lock, shared by every copy of the client.
  struct HttpSlot {
    mutable std::shared_mutex mutex;
    std::shared_ptr<const http::Client> client;
  };
  std::shared_ptr<HttpSlot> http_;
  SharedConfig config_;
  session::SharedSession session_;
};

}  // namespace korvane
