/*
 * Serves several agent tools from one static table, so a new tool of this sort is a new row and
 * not a new class. An adapter holds its own row: the row's kind selects the scanner entry, its
 * program goes to the shared stdin launch builder, and its store, if present, gives access to
 * threads. Lines are read by the default parser.
 */
#include "agents/adapters/stdin_tools.hpp"

#include "agents/adapters/codex_threads.hpp"
#include "agents/adapters/copilot_threads.hpp"
#include "agents/adapters/cursor_threads.hpp"
#include "agents/adapters/gemini_threads.hpp"
#include "agents/adapters/opencode_threads.hpp"
#include "agents/adapters/stdin_launch.hpp"
#include "agents/parser.hpp"
#include "agents/runtime_scanner.hpp"

namespace korvane::agents::adapters {

namespace {

// A store operation that cannot fail, in the form of one that may.
template <auto Operation>
constexpr auto never_fails = [](const auto&... args) {
  // Wraps the plain return value in a Result, so that the operation fits a ThreadStore slot that
  // expects one. The decltype is not evaluated, so the operation runs once per call.
  return Result<decltype(Operation(args...))>(Operation(args...));
};

}  // namespace

const std::vector<StdinTool>& stdin_tools() {
  // Built on the first call, which C++ makes safe between threads, and kept until the process
  // ends, so callers may hold the reference.
  static const std::vector<StdinTool> tools = {
      // kind, display name, capabilities, program, thread store
      {"codex", "OpenAI Codex", {"stream", "stdin", "interactive", "history", "app_server"}, "codex",
       ThreadStore{&codex_threads::list_threads, &codex_threads::read_thread, &codex_threads::send_turn}},
      {"gemini", "Gemini CLI", {"stream", "stdin", "interactive", "vision", "history"}, "gemini",
       ThreadStore{never_fails<&gemini_threads::list_threads>, never_fails<&gemini_threads::read_thread>}},
      {"openclaw", "OpenClaw", {"stream", "stdin", "interactive"}, "openclaw", std::nullopt},
      {"copilot", "GitHub Copilot", {"stream", "stdin", "history"}, "copilot",
       ThreadStore{never_fails<&copilot_threads::list_threads>, &copilot_threads::read_thread}},
      // The scanner looks for the agent's own executables ("agent", "cursor-agent") before "cursor".
      {"cursor", "Cursor Agent", {"stream", "stdin", "interactive", "tool_use", "history", "app_server"}, "cursor",
       ThreadStore{&cursor_threads::list_threads, &cursor_threads::read_thread, &cursor_threads::send_turn}},
      {"opencode", "OpenCode", {"stream", "stdin", "interactive", "tool_use", "history", "app_server"}, "opencode",
       ThreadStore{&opencode_threads::list_threads, &opencode_threads::read_thread, &opencode_threads::send_turn}},
      {"hermes", "Hermes ACP", {"stream", "stdin", "interactive"}, "hermes", std::nullopt},
      {"kimi", "Kimi ACP", {"stream", "stdin", "interactive"}, "kimi", std::nullopt},
  };
  return tools;
}

// The kind is the lookup key here, so renaming it in the table also changes which scanner entry is
// found.
Async<RuntimeDetection> StdinToolAdapter::detect() const { return detect_by_provider(tool_.kind); }

Result<LaunchCommand> StdinToolAdapter::build_command(const SessionContext& ctx) const {
  return build_stdin_command(tool_.program, ctx);
}

std::vector<SessionEventPartial> StdinToolAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

bool StdinToolAdapter::lines_yield_nothing(OutputStream, std::string_view text) const {
  return default_lines_yield_nothing(text);
}

}  // namespace korvane::agents::adapters
