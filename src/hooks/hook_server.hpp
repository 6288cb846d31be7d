// The hook server: the HTTP endpoint that the managed Claude Code hook script
// calls when a prompt is submitted and before and after each tool use. It
// listens on a Unix socket in the private (0700) agent-hooks folder, so no
// other local user can reach it or stand in for it. Every request must carry
// the shared secret in `X-Korvane-Hook-Secret`; the check comes before the
// path, the method and the body are looked at, so a stranger learns nothing
// and costs little: a connection whose head has not arrived within 2 s is
// closed, and of the connections not yet past the secret check only the
// newest kMaxUnchecked are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hooks/judge_port.hpp"
#include "platform/shell.hpp"

namespace korvane {
class ApiClient;
}

namespace korvane::workbench {
class WorkbenchRegistry;
}

namespace korvane::hooks {

// The server's shared state; copies are cheap and see the same objects.
struct HookServerState {
  HookServerState(std::shared_ptr<ApiClient> api_ = {}, std::optional<std::string> secret_ = {},
                  std::shared_ptr<workbench::WorkbenchRegistry> workbench_ = {}, platform::AppHandle app_ = {},
                  JudgeFn judge_ = {})
      : api(std::move(api_)),
        secret(std::move(secret_)),
        workbench(std::move(workbench_)),
        app(std::move(app_)),
        judge(std::move(judge_)) {}

  std::shared_ptr<ApiClient> api;
  std::optional<std::string> secret;  // absent: every request gets 401
  std::shared_ptr<workbench::WorkbenchRegistry> workbench;
  platform::AppHandle app;  // may be null: no page events then
  JudgeFn judge;            // empty: the application's AI judge
};

// The members every hook payload carries at its top level. Absent reads as
// the empty text; present, each must be a string.
struct CommonHookFields {
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  std::string permission_mode;
  std::string hook_event_name;
};

struct UserPromptSubmitPayload {
  CommonHookFields common;
  std::string prompt;
};

struct PreToolUsePayload {
  CommonHookFields common;
  std::string tool_name;
  json::Value tool_input;  // null when absent
};

struct PostToolUsePayload {
  CommonHookFields common;
  std::string tool_name;
  json::Value tool_input;     // null when absent
  json::Value tool_response;  // null when absent
};

struct HookSpecificOutput {
  std::string hookEventName = "PreToolUse";
  std::string permissionDecision;  // "allow", "deny" or "ask"
  std::string permissionDecisionReason;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("hookEventName", s.hookEventName);
    f("permissionDecision", s.permissionDecision);
    f("permissionDecisionReason", s.permissionDecisionReason);
  }
};

struct PreToolUseResponse {
  HookSpecificOutput hookSpecificOutput;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("hookSpecificOutput", s.hookSpecificOutput);
  }

  static PreToolUseResponse make(std::string decision, std::string reason);
};

namespace hook_server {

inline constexpr std::string_view kSecretHeader = "X-Korvane-Hook-Secret";
// The judge marker's value, as the managed script hands it on.
inline constexpr std::string_view kJudgeHeader = "X-Korvane-Hook-Judge";
// The route the managed script posts every event to: the payload's
// "hook_event_name" picks the handler of one of the three event routes.
inline constexpr std::string_view kEventRoute = "/hook/event";
// The longest request body served; longer ones get 413.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
// Connections not yet past the secret check that are kept at once; a new one
// beyond this closes the oldest.
inline constexpr std::size_t kMaxUnchecked = 64;

using Listener = boost::asio::local::stream_protocol::acceptor;

// Readers of the three payloads. Errors name the member, or the expected
// record ("struct PreToolUsePayload") when the top level is not an object.
Result<UserPromptSubmitPayload> read_user_prompt_submit(const json::Node& node);
Result<PreToolUsePayload> read_pre_tool_use(const json::Node& node);
Result<PostToolUsePayload> read_post_tool_use(const json::Node& node);

// Whether `content_type` is application/json or application/<x>+json
// (parameters allowed, case-insensitive).
bool is_json_content_type(std::string_view content_type);

// Whether `presented` is the state's secret. The comparison takes time that
// depends only on the secret's length. A value holding a byte other than tab
// or 32..126 counts as the empty text; no secret, or an empty one, admits
// nothing.
bool secret_matches(const HookServerState& state, std::string_view presented);

// One answer of the server.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type;  // empty: none
};

// A request's head as the router sees it before the body is read.
struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> secret;        // X-Korvane-Hook-Secret
  std::optional<std::string> content_type;  // Content-Type
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> judge;         // X-Korvane-Hook-Judge
};

class Router {
 public:
  explicit Router(HookServerState state) : state_(std::move(state)) {}

  // The answer decided from the head alone (401, 404, 405, 415, 413 on a
  // declared length), or none when the request's body is to be read.
  std::optional<Reply> check_head(const RequestHead& head) const;
  // The route's answer for a body (at most kBodyLimit bytes).
  boost::asio::awaitable<Reply> handle(const RequestHead& head, std::string body) const;

  const HookServerState& state() const { return state_; }

 private:
  HookServerState state_;
};

// The route table with the secret check wrapped around it.
std::shared_ptr<const Router> router(std::shared_ptr<ApiClient> api, std::optional<std::string> secret,
                                     std::shared_ptr<workbench::WorkbenchRegistry> workbench,
                                     platform::AppHandle app);
std::shared_ptr<const Router> router(HookServerState state);

// The secret check: 401 when the head's secret does not match, else `next`.
template <class Next>
std::optional<Reply> require_secret(const HookServerState& state, const RequestHead& head, Next&& next) {
  if (!secret_matches(state, head.secret.value_or(std::string()))) return Reply{401, {}, {}};
  return next();
}

// The handlers (defined with the decisions, hooks/hook_decision.cpp). They
// cannot fail; audits and notices run detached and never delay an answer.
// A prompt notes its session's directory, tells the pages which tab the
// session runs in and is audited.
boost::asio::awaitable<Reply> handle_user_prompt_submit(HookServerState state, UserPromptSubmitPayload payload);
// A finished tool use is audited.
boost::asio::awaitable<Reply> handle_post_tool_use(HookServerState state, PostToolUsePayload payload);
// Allow, deny or ask for a tool call: a manual tab asks, the project's and
// then the global trusted rules allow, otherwise the AI judge decides. Reads
// the body itself; a body that is not a payload is answered with deny.
boost::asio::awaitable<PreToolUseResponse> handle_pre_tool_use(HookServerState state, std::string body);

// A listener on the Unix socket `path` (mode 0600). A socket file left by an
// ended run is replaced; one that a live server answers on is an error, and
// so is any other file at the path.
Result<Listener> bind_listener(const boost::asio::any_io_executor& ex, const std::filesystem::path& path);

// Serves connections from `listener` until it is closed or fails; each
// connection runs as its own task on a strand of the listener's executor.
boost::asio::awaitable<void> serve(Listener listener, std::shared_ptr<const Router> router);

// Makes the agent-hooks folder private, binds its socket, logs, and serves
// for as long as the process runs. Returns only when binding fails or
// serving ends (each logged).
boost::asio::awaitable<void> run(HookServerState state);

// Raises this process's limit of open files to its hard limit (start-up).
void raise_open_files_limit();

}  // namespace hook_server
}  // namespace korvane::hooks
