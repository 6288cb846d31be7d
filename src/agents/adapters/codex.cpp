/*
 * Connects the Codex runtime to shared helpers: detection, launch and line parsing go to generic
 * functions, while stored threads and new turns go to codex_threads through a table of function
 * pointers.
 */
#include "agents/adapters/codex.hpp"

#include "agents/adapters/stdin_launch.hpp"
#include "agents/runtime_scanner.hpp"
#include "agents/adapters/codex_threads.hpp"
#include "agents/parser.hpp"

namespace korvane::agents::adapters {

std::vector<std::string> CodexAdapter::capabilities() const { return {"stream", "stdin", "interactive", "history", "app_server"}; }

Async<RuntimeDetection> CodexAdapter::detect() const { return detect_by_provider(kind()); }

Result<LaunchCommand> CodexAdapter::build_command(const SessionContext& ctx) const {
  return build_stdin_command("codex", ctx);
}

std::vector<SessionEventPartial> CodexAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

// Must stay in step with parse_line: both rely on the generic parser, so Codex-specific parsing
// there needs a matching answer here.
bool CodexAdapter::lines_yield_nothing(OutputStream, std::string_view text) const {
  return default_lines_yield_nothing(text);
}

std::optional<std::filesystem::path> CodexAdapter::sessions_root() { return codex_threads::sessions_root(); }

const ThreadStore* CodexAdapter::thread_store() const {
  // Static storage keeps the returned pointer valid after the call; callers share this one
  // constant table.
  static constexpr ThreadStore store{
      &codex_threads::list_threads, &codex_threads::read_thread, &codex_threads::send_turn};
  return &store;
}

}  // namespace korvane::agents::adapters
