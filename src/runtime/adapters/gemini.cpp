/*
 * Runs the "gemini" command line as a session runtime: detection goes by kind(), the prompt by
 * stdin and the output through the shared parser, which leaves the capability list and the program
 * name to set here.
 */
#include "runtime/adapters/gemini.hpp"

#include "runtime/adapters/claude.hpp"
#include "runtime/parser.hpp"

namespace korvane::runtime::adapters {

std::vector<std::string> GeminiAdapter::capabilities() const { return {"stream", "stdin", "interactive", "vision", "history"}; }

Async<RuntimeDetection> GeminiAdapter::detect() const { return detect_by_provider(kind()); }

Result<LaunchCommand> GeminiAdapter::build_command(const SessionContext& ctx) const {
  return build_stdin_command("gemini", ctx);
}

std::vector<SessionEventPartial> GeminiAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

}  // namespace korvane::runtime::adapters
