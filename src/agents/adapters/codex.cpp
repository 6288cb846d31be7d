#include "agents/adapters/codex.hpp"

#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/adapters/claude.hpp"
#include "agents/adapters/codex_threads.hpp"
#include "agents/parser.hpp"

namespace korvane::agents::adapters {

namespace asio = boost::asio;

namespace {

struct TurnJob {
  std::string thread_id;
  std::optional<std::string> workspace;
  std::vector<events::TurnInputItem> input;
};

// Sends the turn on a thread of its own and resumes the awaiting coroutine
// on its executor with the result. (Not a coroutine itself: the job travels
// in one shared pointer, never in captures of a coroutine frame.)
Async<Result<void>> send_turn_on_own_thread(std::shared_ptr<TurnJob> job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(
      [job](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        std::thread([job, handler = std::move(handler), work = asio::make_work_guard(ex)]() mutable {
          Result<void> result = codex_threads::send_turn(job->thread_id, job->workspace, job->input);
          auto target = work.get_executor();
          asio::post(target, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        }).detach();
      },
      asio::use_awaitable);
}

}  // namespace

std::vector<std::string> CodexAdapter::capabilities() const { return {"stream", "stdin", "interactive", "history", "app_server"}; }

Async<RuntimeDetection> CodexAdapter::detect() const { return detect_by_provider(kind()); }

Result<LaunchCommand> CodexAdapter::build_command(const SessionContext& ctx) const {
  return build_stdin_command("codex", ctx);
}

std::vector<SessionEventPartial> CodexAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

std::optional<std::filesystem::path> CodexAdapter::sessions_root() { return codex_threads::sessions_root(); }

Async<Result<std::vector<events::ThreadInfo>>> CodexAdapter::list_threads(std::optional<std::string> workspace) const {
  co_return codex_threads::list_threads(workspace);
}

Async<Result<std::vector<events::ThreadItem>>> CodexAdapter::read_thread(std::string thread_id,
                                                                 std::optional<std::string> workspace) const {
  co_return codex_threads::read_thread(thread_id, workspace);
}

Async<Result<void>> CodexAdapter::send_turn(std::string thread_id, std::optional<std::string> workspace,
                                            std::vector<events::TurnInputItem> input) const {
  auto job = std::make_shared<TurnJob>();
  job->thread_id = std::move(thread_id);
  job->workspace = std::move(workspace);
  job->input = std::move(input);
  co_return co_await send_turn_on_own_thread(std::move(job));
}

Async<Result<events::ThreadDelta>> CodexAdapter::read_thread_delta(std::string thread_id, std::optional<std::string> workspace,
                                                           std::optional<events::ThreadIdentity> last_seen,
                                                           std::uint64_t from_offset) const {
  co_return codex_threads::read_thread_delta(thread_id, workspace, last_seen, from_offset);
}

Async<Result<events::ThreadStatus>> CodexAdapter::classify_thread(std::string thread_id,
                                                          std::optional<std::string> workspace) const {
  co_return codex_threads::classify_thread(thread_id, workspace);
}

}  // namespace korvane::agents::adapters
