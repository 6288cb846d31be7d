/*
 * Runs the "cursor" command line as a session runtime. Launch, detection and parsing are shared
 * helpers; the "app_server" entry in the capability list goes with supports_app_server() returning
 * true, so change the two together.
 */
#include "runtime/adapters/cursor.hpp"

#include "runtime/adapters/claude.hpp"
#include "runtime/parser.hpp"

namespace korvane::runtime::adapters {

std::vector<std::string> CursorAdapter::capabilities() const { return {"stream", "stdin", "interactive", "tool_use", "history", "app_server"}; }

Async<RuntimeDetection> CursorAdapter::detect() const { return detect_by_provider(kind()); }

Result<LaunchCommand> CursorAdapter::build_command(const SessionContext& ctx) const {
  return build_stdin_command("cursor", ctx);
}

std::vector<SessionEventPartial> CursorAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

}  // namespace korvane::runtime::adapters
