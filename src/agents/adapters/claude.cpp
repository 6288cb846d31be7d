#include "agents/adapters/claude.hpp"
#include "base/logging.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>

#include "base/async.hpp"
#include "agents/adapters/claude_gate.hpp"
#include "agents/adapters/claude_threads.hpp"
#include "agents/adapters/stdin_launch.hpp"
#include "agents/parser.hpp"
#include "agents/runtime_scanner.hpp"

namespace korvane::agents::adapters {

namespace {
constexpr std::string_view kLogTarget = "korvane_lib::agents::adapters::claude";
}  // namespace

namespace {

// A value from outside that would land after an option on the tool's command
// line: usable only when it cannot itself be read as an option.
bool usable_option_value(std::string_view what, const std::string& value, const SessionContext& ctx) {
  if (!value.empty() && value.front() != '-') return true;
  logging::warn(kLogTarget, fmt::format("claude launch: {} left off the command line: {}", what,
                                        value.empty() ? "empty" : "begins with \"-\""),
                {{"session_id", logging::outside(ctx.session_id)}});
  return false;
}

}  // namespace

std::vector<std::string> ClaudeAdapter::capabilities() const {
  return {"stream", "stdin", "interactive", "tool_use", "app_server"};
}

Async<RuntimeDetection> ClaudeAdapter::detect() const { return detect_by_provider(kind()); }

Result<LaunchCommand> ClaudeAdapter::build_command(const SessionContext& ctx) const {
  // A repository's own settings, the caller's arguments and environment may
  // switch every hook off or steer the managed hook; settings on the command
  // line outrank them all, so sessions this program starts keep the gate.
  KV_TRY(claude_gate::check_launch(ctx.args, ctx.env));
  std::vector<std::string> args = claude_gate::with_gate_settings(ctx.args, ctx.cwd, ctx.env);
  std::vector<std::string> front = {args[0], args[1]};
  if (auto mcp = ctx.env.find(std::string(kMcpConfigEnv)); mcp != ctx.env.end()) {
    if (usable_option_value("MCP configuration path", mcp->second, ctx)) {
      front.push_back("--mcp-config");
      front.push_back(mcp->second);
    }
  }
  if (ctx.prior_session_id) {
    if (usable_option_value("prior session id", *ctx.prior_session_id, ctx)) {
      front.push_back("--resume");
      front.push_back(*ctx.prior_session_id);
    }
  }
  SessionContext extended = ctx;
  extended.args = std::move(front);
  extended.args.insert(extended.args.end(), args.begin() + 2, args.end());
  return build_stdin_command("claude", extended);
}

std::vector<SessionEventPartial> ClaudeAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return claude_parse_line(stream, line);
}

const ThreadStore* ClaudeAdapter::thread_store() const {
  static constexpr ThreadStore store{&claude_threads::list_threads, &claude_threads::read_thread,
                                     &claude_threads::send_turn};
  return &store;
}

}  // namespace korvane::agents::adapters
