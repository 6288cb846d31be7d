/*
 * Carries out one control-channel action and returns its outcome as JSON or as an error with
 * context. run_session_action tests the alternatives of the action one after another. Those that
 * work through a daemon callback or the backend client come first, and the ones that need the
 * runtime manager follow after a single check that it exists. make_action_runner binds a context
 * to this function, which gives the dispatcher a callable that takes just the action.
 */
#include "daemon/daemon_ws_actions.hpp"

#include "backend/api_client.hpp"
#include "base/async.hpp"
#include "base/http_client.hpp"
#include "base/ids.hpp"
#include "base/json_seq.hpp"
#include "base/logging.hpp"
#include "core/config.hpp"
#include "daemon/task_runner.hpp"
#include "runtime/manager.hpp"

namespace korvane::daemon {

namespace {

constexpr std::string_view kDaemonWsActionsLog = "korvane_lib::daemon::daemon_ws";

// Used for calls whose success value is not reported: whatever the result holds is dropped and an
// empty JSON value stands for success. The context text is built by the caller before the outcome
// is known, so it is formatted on success too.
template <class T>
Result<json::Value> as_null(Result<T> r, std::string context) {
  if (!r) return fail(std::move(r).error().context(std::move(context)));
  return json::Value();
}

json::Value rescan_value(const RescanReply& reply) {
  // Starts as an explicit array, so a reply without runtimes still reports "runtimes" as [].
  json::Value runtimes = json::Value::array();
  for (const auto& r : reply.runtimes) {
    runtimes.push_back(json::Value{{"id", r.id}, {"name", r.name}, {"type", r.type}});
  }
  return json::Value{{"daemon_id", reply.daemon_id}, {"runtimes", std::move(runtimes)}};
}

// Takes its arguments by value because a coroutine keeps them in its own frame, where they stay
// valid across the wait.
boost::asio::awaitable<Result<json::Value>> forget(std::shared_ptr<ApiClient> api, std::string runtime_id) {
  logging::debug(kDaemonWsActionsLog, "daemon_ws: forget_runtime", {{"runtime_id", logging::outside(runtime_id)}});
  // Built once up front, since the missing client and the failed call report the same context.
  const std::string context = fmt::format("forget_runtime: api_client.forget_runtime({})", runtime_id);
  if (!api) co_return fail(Error("no backend client").context(context));
  // The job holds its own copies of the client pointer and the id, so the client stays alive while
  // the blocking call runs.
  auto call = [api, runtime_id] { return api->forget_runtime(runtime_id); };
  Result<void> done = co_await async::run_blocking(std::move(call));
  co_return as_null(std::move(done), context);
}

}  // namespace

// The context is a by-value copy, so the manager, client and callbacks stay alive until the action
// ends, even if the caller's context goes away during a wait.
boost::asio::awaitable<Result<json::Value>> run_session_action(ControlContext ctx, SessionAction action) {
  auto& m = ctx.manager;
  if (auto* a = action.get_if<SessionAction::TaskAvailable>()) {
    (void)a;
    // A daemon without this callback is not an error here: the action succeeds and no claim is
    // triggered. The rescan below treats its missing callback as a failure instead.
    if (ctx.daemon.trigger_claim_now) co_await ctx.daemon.trigger_claim_now("ws_push");
    co_return json::Value();
  }
  if (auto* a = action.get_if<SessionAction::RescanRuntimes>()) {
    (void)a;
    // Calling an empty std::function would throw, so its absence becomes an error with the same
    // context as a failed rescan.
    if (!ctx.daemon.force_rescan) co_return fail(Error("daemon not available").context("rescan_runtimes: force_rescan failed"));
    auto reply = co_await ctx.daemon.force_rescan();
    if (!reply) co_return fail(std::move(reply).error().context("rescan_runtimes: force_rescan failed"));
    co_return rescan_value(*reply);
  }
  if (auto* a = action.get_if<SessionAction::ForgetRuntime>()) {
    co_return co_await forget(ctx.api, a->runtime_id);
  }
  // Each branch below dereferences the manager without a check of its own, so an action that needs
  // it belongs after this line and one that can do without it belongs before.
  if (!m) co_return fail("runtime manager not available");

  if (auto* a = action.get_if<SessionAction::SendInput>()) {
    auto r = co_await m->send_input(a->session_id, a->text);
    co_return as_null(std::move(r), fmt::format("send_input for session {}", a->session_id));
  }
  if (auto* a = action.get_if<SessionAction::StopSession>()) {
    auto r = co_await m->stop_session(a->session_id);
    co_return as_null(std::move(r), fmt::format("stop_session for session {}", a->session_id));
  }
  if (auto* a = action.get_if<SessionAction::ClaimSession>()) {
    auto r = co_await m->claim_session(a->session_id, a->reason);
    co_return as_null(std::move(r), fmt::format("claim_session for session {}", a->session_id));
  }
  if (auto* a = action.get_if<SessionAction::ReleaseSession>()) {
    auto r = co_await m->release_session(a->session_id);
    co_return as_null(std::move(r), fmt::format("release_session for session {}", a->session_id));
  }
  if (auto* a = action.get_if<SessionAction::ListThreads>()) {
    auto r = co_await m->list_threads(a->runtime_kind, a->workspace_path);
    if (!r) co_return fail(std::move(r).error().context(fmt::format("list_threads({})", a->runtime_kind)));
    // The list is wrapped in an object under "threads", not returned as a bare array.
    co_return json::Value{{"threads", json::to_value(*r)}};
  }
  if (auto* a = action.get_if<SessionAction::ReadThread>()) {
    auto r = co_await m->read_thread(a->runtime_kind, a->thread_id, a->workspace_path);
    if (!r) {
      co_return fail(std::move(r).error().context(fmt::format("read_thread({}, {})", a->runtime_kind, a->thread_id)));
    }
    // The manager is not told of any paging. before_index and tail_limit take effect here, on the
    // thread it returned.
    auto page = events::ThreadPage::cut(std::move(*r), a->before_index, a->tail_limit);
    co_return json::to_value(page);
  }
  if (auto* a = action.get_if<SessionAction::ReadThreadDelta>()) {
    // Stays empty when the command carried no fingerprint, so the manager can tell a first read
    // from one that follows a known thread.
    std::optional<events::ThreadIdentity> known;
    if (a->identity_fingerprint) known = events::ThreadIdentity{*a->identity_fingerprint, 0};
    auto r = co_await m->read_thread_delta(a->runtime_kind, a->thread_id, a->workspace_path, std::move(known),
                                           a->from_offset);
    if (!r) {
      co_return fail(
          std::move(r).error().context(fmt::format("read_thread_delta({}, {})", a->runtime_kind, a->thread_id)));
    }
    // A delta that cannot be turned into JSON does not fail the command: the exception ends here
    // and the answer is a success with an empty value.
    try {
      co_return json::to_value(*r);
    } catch (const std::exception&) {
      co_return json::Value();
    }
  }
  if (auto* a = action.get_if<SessionAction::SendTurn>()) {
    auto r = co_await m->send_turn(a->runtime_kind, a->thread_id, a->workspace_path, a->input);
    co_return as_null(std::move(r), fmt::format("send_turn({}, {})", a->runtime_kind, a->thread_id));
  }
  if (auto* a = action.get_if<SessionAction::SupportsAppServer>()) {
    // Answered directly, without a wait or an error path. An unsupported kind is a success too,
    // with {"supported": false}.
    co_return json::Value{{"supported", m->runtime_supports_app_server(a->runtime_kind)}};
  }
  if (auto* a = action.get_if<SessionAction::ResolveApproval>()) {
    auto r = co_await m->resolve_approval(a->session_id, a->request_id, a->option_id);
    co_return as_null(std::move(r),
                      fmt::format("resolve_approval(session={}, request={})", a->session_id, a->request_id));
  }
  if (auto* a = action.get_if<SessionAction::ResolveElicitation>()) {
    auto r = co_await m->resolve_elicitation(a->session_id, a->request_id, a->value);
    co_return as_null(std::move(r),
                      fmt::format("resolve_elicitation(session={}, request={})", a->session_id, a->request_id));
  }
  if (auto* a = action.get_if<SessionAction::StartSessionNow>()) {
    // The folder is checked before any part of the request is built, so a refused workspace never
    // reaches the manager.
    if (auto ok = task_runner::check_backend_folder(a->workspace_path, a->task_id); !ok) {
      co_return fail(std::move(ok).error().context("start_session_now: workspace refused"));
    }
    runtime::CreateSessionArgs req;
    req.runtime_kind = a->runtime_kind;
    req.workspace_path = a->workspace_path;
    req.prompt = a->prompt;
    // The same block list as a claimed agent's environment: the control
    // channel cannot set PATH, the loader's variables or our own.
    if (a->env) {
      // Blocked keys are logged by name and left out, and the session still starts with the rest.
      // If PATH is blocked, {PATH, FOO} becomes {FOO}. When all keys are blocked the request gets
      // an empty map, which differs from the unset env of a command that sent none.
      std::map<std::string, std::string> env;
      for (const auto& [key, value] : *a->env) {
        if (task_runner::is_env_key_blocked(key)) {
          logging::warn(kDaemonWsActionsLog, "start_session_now: env entry rejected by blocklist",
                        {{"env_key", logging::outside(key)}});
          continue;
        }
        env[key] = value;
      }
      req.env = std::move(env);
    }
    req.args = a->args;
    req.project_id = a->project_id;
    req.issue_id = a->issue_id;
    req.agent_id = a->agent_id;
    req.task_id = a->task_id;
    req.max_retries = 0;
    req.retry_count = 0;
    auto r = co_await m->start_session(std::move(req), nullptr);
    if (!r) co_return fail(std::move(r).error().context("start_session_now: manager.start_session failed"));
    co_return json::Value{{"log_path", r->log_path}, {"session_id", r->id}};
  }
  // Each alternative of the variant has a branch above, so this is reached when a new one is added
  // without its branch.
  co_return fail("unknown session action");
}

SessionActionRunner make_action_runner(ControlContext ctx) {
  // The lambda is a plain function that returns the awaitable, not a coroutine itself. Each call
  // copies the captured context into the coroutine's parameter, so the work does not depend on the
  // runner object still existing when it resumes.
  return [ctx = std::move(ctx)](SessionAction action) -> boost::asio::awaitable<Result<json::Value>> {
    return run_session_action(ctx, std::move(action));
  };
}


}  // namespace korvane::daemon
