/*
 * Leaves launching, detection and line parsing of the Copilot runtime to shared helpers, and
 * reaches the tool's stored sessions through a table of functions from copilot_threads.
 */
#include "agents/adapters/copilot.hpp"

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

const ThreadStore* CopilotAdapter::thread_store() const {
  // Static, so the pointer handed out stays valid for the whole program. The lambda wraps the
  // plain vector in the Result that the table's type asks for; read_thread already returns one.
  static constexpr ThreadStore store{
      [](const std::optional<std::string>& ws) -> Result<std::vector<events::ThreadInfo>> { return copilot_threads::list_threads(ws); },
      &copilot_threads::read_thread};
  return &store;
}

}  // namespace korvane::agents::adapters
