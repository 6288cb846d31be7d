#include "agents/adapters/copilot.hpp"

#include "base/async.hpp"
#include "agents/adapters/stdin_launch.hpp"
#include "agents/runtime_scanner.hpp"
#include "agents/adapters/copilot_threads.hpp"
#include "agents/parser.hpp"

namespace korvane::agents::adapters {

std::vector<std::string> CopilotAdapter::capabilities() const { return {"stream", "stdin", "history"}; }

Async<RuntimeDetection> CopilotAdapter::detect() const { return detect_by_provider(kind()); }

Result<LaunchCommand> CopilotAdapter::build_command(const SessionContext& ctx) const {
  return build_stdin_command("copilot", ctx);
}

std::vector<SessionEventPartial> CopilotAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

bool CopilotAdapter::lines_yield_nothing(OutputStream, std::string_view text) const {
  return default_lines_yield_nothing(text);
}

Async<Result<std::vector<events::ThreadInfo>>> CopilotAdapter::list_threads(std::optional<std::string> workspace) const {
  return async::run_blocking(
      [ws = std::move(workspace)] { return Result<std::vector<events::ThreadInfo>>(copilot_threads::list_threads(ws)); });
}

Async<Result<std::vector<events::ThreadItem>>> CopilotAdapter::read_thread(std::string thread_id,
                                                                   std::optional<std::string> workspace) const {
  return async::run_blocking(
      [id = std::move(thread_id), ws = std::move(workspace)] { return copilot_threads::read_thread(id, ws); });
}

}  // namespace korvane::agents::adapters
