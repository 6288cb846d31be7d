#include "agents/adapters/claude.hpp"
#include "base/logging.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/fsutil.hpp"
#include "base/json.hpp"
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

bool steers_hooks(std::string_view name) {
  for (std::string_view prefix : {"KORVANE_", "CURL_", "LD_"}) {
    if (name.starts_with(prefix)) return true;
  }
  for (std::string_view exact : {"PATH", "SHELL", "ENV", "BASH_ENV"}) {
    if (name == exact) return true;
  }
  return false;
}

std::vector<std::string> with_keep_hooks_settings(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> rest;
  std::vector<std::string> own;  // the values of the arguments' own "--settings"
  bool operands = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!operands && a == "--") operands = true;
    if (!operands && a == "--settings") {
      if (i + 1 < args.size()) own.push_back(args[++i]);
      continue;
    }
    if (!operands && a.starts_with("--settings=")) {
      own.push_back(a.substr(std::string_view("--settings=").size()));
      continue;
    }
    rest.push_back(a);
  }
  std::string settings(kKeepHooksSettings);
  if (!own.empty()) {
    json::Value merged = json::Value::object();
    for (const auto& value : own) {
      std::string text = value;
      std::string_view trimmed = value;
      while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t' || trimmed.front() == '\n')) {
        trimmed.remove_prefix(1);
      }
      if (trimmed.empty() || trimmed.front() != '{') {
        std::filesystem::path file(value);
        if (file.is_relative() && !cwd.empty()) file = std::filesystem::path(cwd) / file;
        auto read = fsutil::read_file(file);
        text = read ? std::move(*read) : std::string();
      }
      auto node = json::parse(text);
      if (!node || !node->is_object()) {
        logging::warn(kLogTarget, "claude launch: settings of the session's own that do not read as a JSON object "
                                  "are left off the command line",
                      {{"settings", logging::outside(value)}});
        continue;
      }
      merged.merge_patch(json::to_tree(*node));
    }
    if (!merged.is_object()) merged = json::Value::object();
    // Nothing of the session's own turns the hooks off or steers them.
    merged["disableAllHooks"] = false;
    if (auto env = merged.find("env"); env != merged.end() && env->is_object()) {
      std::vector<std::string> dropped;
      for (const auto& [key, v] : env->items()) {
        if (steers_hooks(key)) dropped.push_back(key);
      }
      for (const auto& key : dropped) env->erase(key);
    }
    settings = json::dump(merged);
  }
  std::vector<std::string> out = {"--settings", std::move(settings)};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Result<LaunchCommand> ClaudeAdapter::build_command(const SessionContext& ctx) const {
  // A repository's own settings may switch every hook off, the managed hook
  // gate included; settings on the command line come first, so sessions this
  // program starts keep the gate, whatever settings the session's own
  // arguments carry.
  std::vector<std::string> args = with_keep_hooks_settings(ctx.args, ctx.cwd);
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
