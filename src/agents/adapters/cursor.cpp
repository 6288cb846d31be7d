/*
 * Connects the Cursor runtime to the shared launch, detection and parsing helpers, and offers the
 * tool's own store through a table of three functions: listing, reading and sending a turn.
 */
#include "agents/adapters/cursor.hpp"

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

const ThreadStore* CursorAdapter::thread_store() const {
  // Static, so the returned pointer stays valid for the whole program. The three functions fit the
  // table's entries as they are and need no wrapper.
  static constexpr ThreadStore store{
      &cursor_threads::list_threads, &cursor_threads::read_thread, &cursor_threads::send_turn};
  return &store;
}

}  // namespace korvane::agents::adapters
