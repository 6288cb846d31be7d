#include "agents/adapters/cursor.hpp"

#include "base/async.hpp"
#include "agents/adapters/stdin_launch.hpp"
#include "agents/runtime_scanner.hpp"
#include "agents/adapters/cursor_threads.hpp"
#include "agents/parser.hpp"

namespace korvane::agents::adapters {

std::vector<std::string> CursorAdapter::capabilities() const { return {"stream", "stdin", "interactive", "tool_use", "history", "app_server"}; }

Async<RuntimeDetection> CursorAdapter::detect() const { return detect_by_provider(kind()); }

Result<LaunchCommand> CursorAdapter::build_command(const SessionContext& ctx) const {
  return build_stdin_command("cursor", ctx);
}

std::vector<SessionEventPartial> CursorAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

bool CursorAdapter::lines_yield_nothing(OutputStream, std::string_view text) const {
  return default_lines_yield_nothing(text);
}

Async<Result<std::vector<events::ThreadInfo>>> CursorAdapter::list_threads(std::optional<std::string> workspace) const {
  return async::run_blocking([ws = std::move(workspace)] { return cursor_threads::list_threads(ws); });
}

Async<Result<std::vector<events::ThreadItem>>> CursorAdapter::read_thread(std::string thread_id,
                                                                  std::optional<std::string> workspace) const {
  return async::run_blocking(
      [id = std::move(thread_id), ws = std::move(workspace)] { return cursor_threads::read_thread(id, ws); });
}

Async<Result<void>> CursorAdapter::send_turn(std::string thread_id, std::optional<std::string> workspace,
                                             std::vector<events::TurnInputItem> input) const {
  // A caller that gives up on the turn stops the tool (its whole group).
  return async::run_blocking_stoppable(
      [id = std::move(thread_id), ws = std::move(workspace), in = std::move(input)](std::stop_token stop) {
        return cursor_threads::send_turn(id, ws, in, std::move(stop));
      });
}

Async<Result<events::ThreadDelta>> CursorAdapter::read_thread_delta(std::string thread_id, std::optional<std::string> workspace,
                                                            std::optional<events::ThreadIdentity> last_seen,
                                                            std::uint64_t from_offset) const {
  return async::run_blocking([id = std::move(thread_id), ws = std::move(workspace), known = std::move(last_seen),
                              from_offset] { return cursor_threads::read_thread_delta(id, ws, known, from_offset); });
}

Async<Result<events::ThreadStatus>> CursorAdapter::classify_thread(std::string thread_id,
                                                           std::optional<std::string> workspace) const {
  return async::run_blocking(
      [id = std::move(thread_id), ws = std::move(workspace)] { return cursor_threads::classify_thread(id, ws); });
}

}  // namespace korvane::agents::adapters
