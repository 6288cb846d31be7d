/*
 * Runs the "codex" command line as a session runtime: its prompt goes in on stdin and each output
 * line goes through the shared parser, so only the capability list and the program name are set
 * here.
 */
#include "runtime/adapters/codex.hpp"

#include "runtime/adapters/claude.hpp"
#include "runtime/parser.hpp"

namespace korvane::runtime::adapters {

std::vector<std::string> CodexAdapter::capabilities() const { return {"stream", "stdin", "interactive", "history", "app_server"}; }

Async<RuntimeDetection> CodexAdapter::detect() const { return detect_by_provider(kind()); }

Result<LaunchCommand> CodexAdapter::build_command(const SessionContext& ctx) const {
  return build_stdin_command("codex", ctx);
}

std::vector<SessionEventPartial> CodexAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

}  // namespace korvane::runtime::adapters
