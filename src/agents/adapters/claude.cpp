#include "agents/adapters/claude.hpp"
#include "base/logging.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>

#include "base/async.hpp"
#include "agents/adapters/claude_gate.hpp"
#include "agents/adapters/claude_threads.hpp"
#include "agents/parser.hpp"
#include "agents/runtime_scanner.hpp"

namespace korvane::agents::adapters {

namespace {
constexpr std::string_view kLogTarget = "korvane_lib::runtime::adapters::claude";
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

LaunchCommand build_stdin_command(std::string_view default_program, const SessionContext& ctx) {
  LaunchCommand cmd;
  const auto bin = ctx.env.find(std::string(kRuntimeBinEnv));
  cmd.program = bin != ctx.env.end() ? bin->second : std::string(default_program);
  cmd.args = ctx.args;
  cmd.cwd = ctx.cwd;
  for (const auto& [k, v] : ctx.env) {
    if (k != kRuntimeBinEnv) cmd.env.emplace(k, v);
  }
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = StdioMode::piped;
  cmd.kill_on_drop = false;
  return cmd;
}

Async<RuntimeDetection> detect_by_provider(std::string provider) {
  auto detection = agents::detect_by_provider(std::move(provider));
  co_return co_await std::move(detection);
}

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

Async<Result<std::vector<events::ThreadInfo>>> ClaudeAdapter::list_threads(std::optional<std::string> workspace) const {
  return async::run_blocking([ws = std::move(workspace)] { return claude_threads::list_threads(ws); });
}

Async<Result<std::vector<events::ThreadItem>>> ClaudeAdapter::read_thread(std::string thread_id,
                                                                  std::optional<std::string> workspace) const {
  return async::run_blocking(
      [id = std::move(thread_id), ws = std::move(workspace)] { return claude_threads::read_thread(id, ws); });
}

Async<Result<void>> ClaudeAdapter::send_turn(std::string thread_id, std::optional<std::string> workspace,
                                             std::vector<events::TurnInputItem> input) const {
  // A caller that gives up on the turn stops the tool (its whole group).
  return async::run_blocking_stoppable(
      [id = std::move(thread_id), ws = std::move(workspace), in = std::move(input)](std::stop_token stop) {
        return claude_threads::send_turn(id, ws, in, std::move(stop));
      });
}

Async<Result<events::ThreadDelta>> ClaudeAdapter::read_thread_delta(std::string thread_id, std::optional<std::string> workspace,
                                                            std::optional<events::ThreadIdentity> last_seen,
                                                            std::uint64_t from_offset) const {
  return async::run_blocking([id = std::move(thread_id), ws = std::move(workspace), known = std::move(last_seen),
                              from_offset] { return claude_threads::read_thread_delta(id, ws, known, from_offset); });
}

Async<Result<events::ThreadStatus>> ClaudeAdapter::classify_thread(std::string thread_id,
                                                           std::optional<std::string> workspace) const {
  return async::run_blocking(
      [id = std::move(thread_id), ws = std::move(workspace)] { return claude_threads::classify_thread(id, ws); });
}

}  // namespace korvane::agents::adapters
