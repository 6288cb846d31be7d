/*
 * Drives the `opencode` program through shared helpers for detection, launch and line parsing, and
 * adds access to its stored conversations through a table of functions.
 */
#include "agents/adapters/opencode.hpp"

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

const ThreadStore* OpencodeAdapter::thread_store() const {
  // Static storage keeps the returned pointer valid after the call, so callers borrow it. The
  // functions are matched by position: list, read, send.
  static constexpr ThreadStore store{
      &opencode_threads::list_threads, &opencode_threads::read_thread, &opencode_threads::send_turn};
  return &store;
}

}  // namespace korvane::agents::adapters
