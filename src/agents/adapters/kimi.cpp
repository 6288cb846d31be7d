/*
 * Drives the `kimi` program by handing detection, the launch command and the reading of its output
 * to helpers that are not specific to it; what is specific here is the capability list and the
 * program name given to the launch helper.
 */
#include "agents/adapters/kimi.hpp"

#include "agents/adapters/stdin_launch.hpp"
#include "agents/runtime_scanner.hpp"
#include "agents/parser.hpp"

namespace korvane::agents::adapters {

std::vector<std::string> KimiAdapter::capabilities() const { return {"stream", "stdin", "interactive"}; }

Async<RuntimeDetection> KimiAdapter::detect() const { return detect_by_provider(kind()); }

Result<LaunchCommand> KimiAdapter::build_command(const SessionContext& ctx) const {
  return build_stdin_command("kimi", ctx);
}

std::vector<SessionEventPartial> KimiAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

bool KimiAdapter::lines_yield_nothing(OutputStream, std::string_view text) const {
  return default_lines_yield_nothing(text);
}

}  // namespace korvane::agents::adapters
