#include "agents/adapters/opencode.hpp"

#include "base/async.hpp"
#include "agents/adapters/stdin_launch.hpp"
#include "agents/runtime_scanner.hpp"
#include "agents/adapters/opencode_threads.hpp"
#include "agents/parser.hpp"

namespace korvane::agents::adapters {

std::vector<std::string> OpencodeAdapter::capabilities() const { return {"stream", "stdin", "interactive", "tool_use", "history", "app_server"}; }

Async<RuntimeDetection> OpencodeAdapter::detect() const { return detect_by_provider(kind()); }

Result<LaunchCommand> OpencodeAdapter::build_command(const SessionContext& ctx) const {
  return build_stdin_command("opencode", ctx);
}

std::vector<SessionEventPartial> OpencodeAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

bool OpencodeAdapter::lines_yield_nothing(OutputStream, std::string_view text) const {
  return default_lines_yield_nothing(text);
}

Async<Result<std::vector<events::ThreadInfo>>> OpencodeAdapter::list_threads(std::optional<std::string> workspace) const {
  return async::run_blocking([ws = std::move(workspace)] { return opencode_threads::list_threads(ws); });
}

Async<Result<std::vector<events::ThreadItem>>> OpencodeAdapter::read_thread(std::string thread_id,
                                                                    std::optional<std::string> workspace) const {
  return async::run_blocking(
      [id = std::move(thread_id), ws = std::move(workspace)] { return opencode_threads::read_thread(id, ws); });
}

Async<Result<void>> OpencodeAdapter::send_turn(std::string thread_id, std::optional<std::string> workspace,
                                               std::vector<events::TurnInputItem> input) const {
  // A caller that gives up on the turn stops the tool (its whole group).
  return async::run_blocking_stoppable(
      [id = std::move(thread_id), ws = std::move(workspace), in = std::move(input)](std::stop_token stop) {
        return opencode_threads::send_turn(id, ws, in, std::move(stop));
      });
}

Async<Result<events::ThreadDelta>> OpencodeAdapter::read_thread_delta(std::string thread_id,
                                                              std::optional<std::string> workspace,
                                                              std::optional<events::ThreadIdentity> last_seen,
                                                              std::uint64_t from_offset) const {
  return async::run_blocking([id = std::move(thread_id), ws = std::move(workspace), known = std::move(last_seen),
                              from_offset] { return opencode_threads::read_thread_delta(id, ws, known, from_offset); });
}

Async<Result<events::ThreadStatus>> OpencodeAdapter::classify_thread(std::string thread_id,
                                                             std::optional<std::string> workspace) const {
  return async::run_blocking(
      [id = std::move(thread_id), ws = std::move(workspace)] { return opencode_threads::classify_thread(id, ws); });
}

}  // namespace korvane::agents::adapters
