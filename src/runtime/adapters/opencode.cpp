/*
 * Runs the "opencode" command line as a session runtime. It adds a capability list and a program
 * name to the shared helpers for detection, launch and parsing, so a change in those helpers
 * reaches this adapter too.
 */
#include "runtime/adapters/opencode.hpp"

#include "runtime/adapters/claude.hpp"
#include "runtime/parser.hpp"

namespace korvane::runtime::adapters {

std::vector<std::string> OpencodeAdapter::capabilities() const { return {"stream", "stdin", "interactive", "tool_use", "history", "app_server"}; }

Async<RuntimeDetection> OpencodeAdapter::detect() const { return detect_by_provider(kind()); }

Result<LaunchCommand> OpencodeAdapter::build_command(const SessionContext& ctx) const {
  return build_stdin_command("opencode", ctx);
}

std::vector<SessionEventPartial> OpencodeAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

}  // namespace korvane::runtime::adapters
