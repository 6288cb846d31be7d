#include "agents/adapters/gemini.hpp"

#include "base/async.hpp"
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

Async<Result<std::vector<events::ThreadInfo>>> GeminiAdapter::list_threads(std::optional<std::string> workspace) const {
  return async::run_blocking(
      [ws = std::move(workspace)] { return Result<std::vector<events::ThreadInfo>>(gemini_threads::list_threads(ws)); });
}

Async<Result<std::vector<events::ThreadItem>>> GeminiAdapter::read_thread(std::string thread_id,
                                                                  std::optional<std::string> workspace) const {
  return async::run_blocking([id = std::move(thread_id), ws = std::move(workspace)] {
    return Result<std::vector<events::ThreadItem>>(gemini_threads::read_thread(id, ws));
  });
}

}  // namespace korvane::agents::adapters
