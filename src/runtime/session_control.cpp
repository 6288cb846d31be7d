// Steering a session: input to a live child, a human taking and handing
// back the wheel, and new sessions made from finished ones (retry, resume).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/bridge.hpp"
#include "events/events.hpp"
#include "events/session.hpp"
#include "runtime/manager.hpp"

namespace korvane::runtime {

namespace asio = boost::asio;
using asio::awaitable;
using events::SessionEvent;
using events::SessionState;
using namespace asio::experimental::awaitable_operators;

namespace {

// The environment variable that tells a new session's child which session
// it continues.
constexpr std::string_view kPriorSessionEnv = "KORVANE_PRIOR_SESSION_ID";

// The live handle of `id`, looked up with the text as received.
Result<std::shared_ptr<events::SessionHandle>> live_handle(RuntimeManager& manager, const std::string& id) {
  if (auto v = validate_session_id(id); !v) return fail(std::move(v).error());
  auto handle = manager.handles.get(id);
  if (!handle || !*handle) return failf("session {} is not running", id);
  return *handle;
}

enum class Relaunch { retry, resume };

// Retry and resume share everything but the budget check, the counts, the
// prompt and the announcement.
awaitable<Result<SessionPublic>> relaunch(RuntimeManager& manager, std::shared_ptr<PageEmitter> app, std::string id,
                                          Relaunch how, std::optional<std::string> prompt_override) {
  if (auto v = validate_session_id(id); !v) co_return fail(std::move(v).error());
  auto record = manager.sessions.get(id);
  if (!record || !*record) co_return failf("session {} not found", id);

  events::Session earlier;
  {
    auto guard = co_await (*record)->lock();
    if (!events::is_final(guard->state)) {
      co_return failf("cannot {} session {} while in state {}", how == Relaunch::retry ? "retry" : "resume", id,
                      events::display_name(guard->state));
    }
    if (how == Relaunch::retry && guard->retry_count >= guard->max_retries) {
      co_return failf("retry_exhausted: session {} has {}/{} retries", id, guard->retry_count, guard->max_retries);
    }
    earlier = *guard;
  }

  const std::uint32_t retry_count = how == Relaunch::retry ? earlier.retry_count + 1 : 0;
  const std::uint32_t max_retries = earlier.max_retries;
  const std::string parent_id = earlier.id;
  // A retry repeats the earlier prompt.
  std::optional<std::string> prompt;
  if (how == Relaunch::resume) prompt = std::move(prompt_override);
  auto started = co_await manager.clone_session_for(app, std::move(earlier), std::move(prompt), retry_count,
                                                    max_retries);
  if (!started) co_return started;

  // The announcement goes to the new session's live subscribers and the
  // pages only; it is not part of either session's log. A session that has
  // already ended gets none.
  if (auto handle = manager.handles.get(started->id); handle && *handle) {
    const std::string at = events::now_rfc3339();
    SessionEvent event = how == Relaunch::retry
                             ? SessionEvent(events::RetryScheduled{started->id, retry_count, at})
                             : SessionEvent(events::SessionResumed{started->id, parent_id, at});
    auto events_tx = (*handle)->events_tx;
    (void)events_tx.send(event);
    if (app) bridge::emit_native(*app, events::kSessionTopic, event.type_name(), event.to_value());
  }
  co_return started;
}

}  // namespace

// ---------------------------------------------------------------------------
// Input, claim and release

awaitable<Result<void>> RuntimeManager::send_input(std::string id, std::string text) {
  auto handle = live_handle(*this, id);
  if (!handle) co_return fail(std::move(handle).error());
  std::string kind;
  {
    auto guard = co_await (*handle)->session->lock();
    if (guard->state != SessionState::running) {
      co_return failf("session {} is not accepting input (state={})", id, events::display_name(guard->state));
    }
  }
  {
    auto guard = co_await (*handle)->session->lock();
    kind = guard->runtime_kind;
  }
  auto adapter = adapters.get(kind);
  if (!adapter || !*adapter) co_return failf("adapter {} not registered", kind);
  std::string bytes = (*adapter)->encode_input(text);
  // Waits while the queue is full, for a bounded time: a child that never
  // reads fills the queue and the pipe, and the caller gets an answer. A
  // closed queue means the stdin writer is gone and the bytes are dropped.
  auto stdin_tx = (*handle)->stdin_tx;
  if (!stdin_tx) co_return failf("stdin channel closed for session {}", id);
  asio::steady_timer limit(co_await asio::this_coro::executor, options_.timings.send_input_limit);
  auto sending = stdin_tx.send(std::move(bytes));
  auto raced = co_await async::on_strand(std::move(sending) || limit.async_wait(asio::use_awaitable));
  if (raced.index() == 1) {
    co_return failf("stdin of session {} is not being read: input not queued after {} ms", id,
                    options_.timings.send_input_limit.count());
  }
  if (!std::get<0>(raced)) co_return failf("stdin channel closed for session {}", id);
  co_return Result<void>{};
}

awaitable<Result<void>> RuntimeManager::claim_session(std::string id, std::string reason) {
  auto handle = live_handle(*this, id);
  if (!handle) co_return fail(std::move(handle).error());
  claims.insert_or_assign(id, reason);
  // Named, not a temporary inside the co_await: g++ 12 destroys such
  // temporaries twice.
  SessionEvent event = events::DriverChanged{id, "human", std::move(reason), events::now_rfc3339()};
  co_await (*handle)->emit_full(std::move(event));
  co_return Result<void>{};
}

awaitable<Result<void>> RuntimeManager::release_session(std::string id) {
  auto handle = live_handle(*this, id);
  if (!handle) co_return fail(std::move(handle).error());
  (void)claims.erase(id);
  SessionEvent event = events::DriverChanged{id, "agent", "manual", events::now_rfc3339()};
  co_await (*handle)->emit_full(std::move(event));
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------
// Retry and resume

awaitable<Result<SessionPublic>> RuntimeManager::clone_session_for(std::shared_ptr<PageEmitter> app,
                                                                   events::Session earlier,
                                                                   std::optional<std::string> prompt_override,
                                                                   std::uint32_t retry_count,
                                                                   std::uint32_t max_retries) {
  // The record keeps neither tmux, the run mode nor the mirror choice: the
  // new session is a direct child. Its standard input follows the adapter
  // (closed after a prompt it reads there), and a sandboxed session runs in
  // the sandbox it ran in.
  CreateSessionArgs request;
  request.runtime_kind = earlier.runtime_kind;
  request.workspace_path = earlier.workspace_path;
  request.prompt = prompt_override ? std::move(*prompt_override) : earlier.prompt;
  std::map<std::string, std::string> env = earlier.env;
  env.insert_or_assign(std::string(kPriorSessionEnv), earlier.id);
  request.env = std::move(env);
  request.args = earlier.args;
  request.project_id = earlier.project_id;
  request.issue_id = earlier.issue_id;
  request.agent_id = earlier.agent_id;
  request.task_id = earlier.task_id;
  request.parent_session_id = earlier.id;
  request.retry_count = retry_count;
  request.max_retries = max_retries;
  if (earlier.sandbox_profile) {
    request.sandbox = true;
    request.sandbox_profile = earlier.sandbox_profile;
  }
  request.post_session_options = earlier.post_session_options;
  co_return co_await start_session(std::move(request), std::move(app));
}

awaitable<Result<SessionPublic>> RuntimeManager::retry_session(std::shared_ptr<PageEmitter> app, std::string id) {
  co_return co_await relaunch(*this, std::move(app), std::move(id), Relaunch::retry, std::nullopt);
}

awaitable<Result<SessionPublic>> RuntimeManager::resume_session(std::shared_ptr<PageEmitter> app, std::string id,
                                                                std::optional<std::string> prompt_override) {
  co_return co_await relaunch(*this, std::move(app), std::move(id), Relaunch::resume, std::move(prompt_override));
}

}  // namespace korvane::runtime
