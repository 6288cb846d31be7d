/*
 * Runs the "copilot" command line as a session runtime through the shared stdin launch, provider
 * detection and line parser; the capability list and the program name are the only parts of its
 * own here.
 */
#include "runtime/adapters/copilot.hpp"

#include "runtime/adapters/claude.hpp"
#include "runtime/parser.hpp"

namespace korvane::runtime::adapters {

std::vector<std::string> CopilotAdapter::capabilities() const { return {"stream", "stdin", "history"}; }

Async<RuntimeDetection> CopilotAdapter::detect() const { return detect_by_provider(kind()); }

Result<LaunchCommand> CopilotAdapter::build_command(const SessionContext& ctx) const {
  return build_stdin_command("copilot", ctx);
}

std::vector<SessionEventPartial> CopilotAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

}  // namespace korvane::runtime::adapters
