#include "agents/adapters/codex.hpp"

#include "agents/adapters/stdin_launch.hpp"
#include "agents/runtime_scanner.hpp"
#include "agents/adapters/codex_threads.hpp"
#include "agents/parser.hpp"
#include "base/async.hpp"

namespace korvane::agents::adapters {

std::vector<std::string> CodexAdapter::capabilities() const { return {"stream", "stdin", "interactive", "history", "app_server"}; }

Async<RuntimeDetection> CodexAdapter::detect() const { return detect_by_provider(kind()); }

Result<LaunchCommand> CodexAdapter::build_command(const SessionContext& ctx) const {
  return build_stdin_command("codex", ctx);
}

std::vector<SessionEventPartial> CodexAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

bool CodexAdapter::lines_yield_nothing(OutputStream, std::string_view text) const {
  return default_lines_yield_nothing(text);
}

std::optional<std::filesystem::path> CodexAdapter::sessions_root() { return codex_threads::sessions_root(); }

// The store's files are read on the blocking pool: a FIFO or a slow disk
// under ~/.codex must not stall the caller's executor.
Async<Result<std::vector<events::ThreadInfo>>> CodexAdapter::list_threads(std::optional<std::string> workspace) const {
  return async::run_blocking([ws = std::move(workspace)] { return codex_threads::list_threads(ws); });
}

Async<Result<std::vector<events::ThreadItem>>> CodexAdapter::read_thread(std::string thread_id,
                                                                 std::optional<std::string> workspace) const {
  return async::run_blocking(
      [id = std::move(thread_id), ws = std::move(workspace)] { return codex_threads::read_thread(id, ws); });
}

Async<Result<void>> CodexAdapter::send_turn(std::string thread_id, std::optional<std::string> workspace,
                                            std::vector<events::TurnInputItem> input) const {
  // A caller that gives up on the turn ends the wait for the app-server and
  // stops the one-shot tool.
  return async::run_blocking_stoppable(
      [id = std::move(thread_id), ws = std::move(workspace), in = std::move(input)](std::stop_token stop) {
        return codex_threads::send_turn(id, ws, in, std::move(stop));
      });
}

Async<Result<events::ThreadDelta>> CodexAdapter::read_thread_delta(std::string thread_id, std::optional<std::string> workspace,
                                                           std::optional<events::ThreadIdentity> last_seen,
                                                           std::uint64_t from_offset) const {
  return async::run_blocking([id = std::move(thread_id), ws = std::move(workspace), known = std::move(last_seen),
                              from_offset] { return codex_threads::read_thread_delta(id, ws, known, from_offset); });
}

Async<Result<events::ThreadStatus>> CodexAdapter::classify_thread(std::string thread_id,
                                                          std::optional<std::string> workspace) const {
  return async::run_blocking(
      [id = std::move(thread_id), ws = std::move(workspace)] { return codex_threads::classify_thread(id, ws); });
}

}  // namespace korvane::agents::adapters
