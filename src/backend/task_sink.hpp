// The two faces of the backend client that the session event sinks use: the
// endpoints of one backend task (messages, report, heartbeat, conversation
// binding) and the mirror endpoint that takes batches of session events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/api_client.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"

namespace korvane::backend {

// One task message; written as {"stream": ..., "content": ...} in this order.
// The streams in use are "stdout", "stderr" and "note".
struct TaskMessage {
  std::string stream;
  std::string content;
  bool operator==(const TaskMessage&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("stream", s.stream);
    f("content", s.content);
  }
};

// `TaskReport` {status, result_summary, exit_code} is the backend client's
// (backend/device_endpoints.hpp).

// The endpoints of a backend task. Each operation fails with "not
// authenticated" (no token held: nothing is sent; or 401/403), "<status>:
// <body>" (another refusal; the body redacted and cut) or "POST <url>" (not
// sent, no answer). Replies are discarded: any 2xx is success.
class TaskHttpSink {
 public:
  virtual ~TaskHttpSink() = default;
  // POST /api/tasks/{id}/messages with the message; any 2xx succeeds.
  virtual boost::asio::awaitable<Result<void>> send_message(std::string task_id, TaskMessage message) = 0;
  // POST /api/tasks/{id}/report with the report; any 2xx succeeds.
  virtual boost::asio::awaitable<Result<void>> report(std::string task_id, TaskReport report) = 0;
  // POST /api/tasks/{id}/heartbeat with {}; 200, 204 and 404 succeed.
  virtual boost::asio::awaitable<Result<void>> heartbeat(std::string task_id) = 0;
  // POST /api/tasks/{id}/session with {"cli_session_id": ...}; 200, 204 and
  // 404 succeed.
  virtual boost::asio::awaitable<Result<void>> bind_session(std::string task_id, std::string cli_session_id) = 0;
};

// The mirror endpoint: POST /api/runtime-sessions/mirror/events with
// {"client_session_id": ..., "events": [...]}; any 2xx succeeds. The events
// are taken by value: the operation may run after the caller's statement.
class MirrorHttpSink {
 public:
  virtual ~MirrorHttpSink() = default;
  virtual boost::asio::awaitable<Result<void>> post_events(std::string client_session_id,
                                                           std::vector<json::Value> events) = 0;
  // Whether a post can carry a login now: false while none is held, when a
  // post could only be refused. An endpoint that cannot tell answers true.
  virtual bool holds_login() const { return true; }
};

inline constexpr std::string_view kMirrorEventsPath = "/api/runtime-sessions/mirror/events";

// The paths of a task's endpoints ("/api/tasks/{id}/<leaf>"). The id must be a
// safe id (not empty, no leading "-", no "/", "..", NUL or control
// characters); characters outside the unreserved set are percent-encoded.
Result<std::string> task_path(std::string_view task_id, std::string_view leaf);

// ---- the backend client's calls behind the two faces (blocking: call them
// from the blocking pool). All requests go through `post_request`.
Result<void> send_task_message(const ApiClient& api, const std::string& task_id, const TaskMessage& message);
Result<void> heartbeat_task(const ApiClient& api, const std::string& task_id);
Result<void> bind_task_session(const ApiClient& api, const std::string& task_id, const std::string& cli_session_id);
Result<void> post_mirror_events(const ApiClient& api, const std::string& client_session_id,
                                const std::vector<json::Value>& events);

// The one POST of these calls, through the backend client's transport: needs
// the session token ("not authenticated", nothing sent), sends the compact
// JSON body with the bearer token to the base URL and `path`; "POST <url>"
// when it cannot be sent.
Result<http::Response> post_request(const ApiClient& api, std::string_view path, std::string body);
// Reply rules: the discarded reply (any 2xx, whatever its body) and the
// status-only reply (200, 204, 404).
Result<void> discarded_reply(const http::Response& response);
Result<void> status_only_reply(const http::Response& response);

// The backend client as the two faces; each call runs on the blocking pool.
std::shared_ptr<TaskHttpSink> task_sink(std::shared_ptr<ApiClient> api);
std::shared_ptr<MirrorHttpSink> mirror_sink(std::shared_ptr<ApiClient> api);

}  // namespace korvane::backend
