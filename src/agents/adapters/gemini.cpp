/*
 * Connects the Gemini tool to the runtime interface by handing the work to shared code: provider
 * detection by kind, the common stdin launch and the default line parser. Stored conversations are
 * reached through a table of two functions.
 */
#include "agents/adapters/gemini.hpp"

#include "agents/adapters/stdin_launch.hpp"
#include "agents/runtime_scanner.hpp"
#include "agents/adapters/gemini_threads.hpp"
#include "agents/parser.hpp"

namespace korvane::agents::adapters {

std::vector<std::string> GeminiAdapter::capabilities() const { return {"stream", "stdin", "interactive", "vision", "history"}; }

Async<RuntimeDetection> GeminiAdapter::detect() const { return detect_by_provider(kind()); }

Result<LaunchCommand> GeminiAdapter::build_command(const SessionContext& ctx) const {
  return build_stdin_command("gemini", ctx);
}

std::vector<SessionEventPartial> GeminiAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

bool GeminiAdapter::lines_yield_nothing(OutputStream, std::string_view text) const {
  return default_lines_yield_nothing(text);
}

const ThreadStore* GeminiAdapter::thread_store() const {
  // Static storage keeps the returned pointer valid after the call, and all adapters share the one
  // table. The lambdas capture nothing and wrap the plain vectors of the thread functions in a
  // successful Result.
  static constexpr ThreadStore store{
      [](const std::optional<std::string>& ws) -> Result<std::vector<events::ThreadInfo>> { return gemini_threads::list_threads(ws); },
      [](const std::string& id, const std::optional<std::string>& ws) -> Result<std::vector<events::ThreadItem>> { return gemini_threads::read_thread(id, ws); }};
  return &store;
}

}  // namespace korvane::agents::adapters
