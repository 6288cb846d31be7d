/*
 * Gathers what would weaken or steer the hook gate for a Claude session, words it as sentences and
 * hands them, joined, to hook_server::warn_gate_override as one warning. The terminal report and
 * the launch check both read the project's settings and share settings_clauses; the launch check
 * first puts the hook files back, if a secret is served for the current home. That secret, its
 * folder and the last restore failure sit in one process-wide record behind a mutex, since
 * launches and the periodic watch both reach it. Until set_served_secret has run, a launch
 * restores no files.
 */
#include "hooks/gate_report.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "agents/adapters/claude_gate.hpp"
#include "base/logging.hpp"
#include "hooks/claude_hooks.hpp"
#include "hooks/hook_decision.hpp"

namespace korvane::hooks::gate_report {

namespace fs = std::filesystem;
namespace gate = agents::adapters::claude_gate;
using Kind = gate::Finding::Kind;

namespace {

constexpr std::string_view kSettingsTitle = "Repository settings of the Claude CLI";
constexpr std::string_view kRestoredTitle = "Hook gate files put back";

// "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The last item is recognised before it is added: with two items, i = 1 already gives " and ",
    // so no comma appears. An empty list gives an empty string.
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// The items of one kind, each once, in the order found.
std::vector<std::string> whats(const std::vector<gate::Finding>& found, Kind kind) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& f : found) {
    // The kind is tested first, so an item of another kind with the same text is not marked as
    // seen and cannot hide this one.
    if (f.kind == kind && seen.insert(f.what).second) out.push_back(f.what);
  }
  return out;
}

std::string allow_hint() {
  auto path = gate::allowed_env_path();
  // When the path cannot be worked out, the usual one is named, so the sentence stays complete.
  return "to let this repository set one, list it under the repository's folder in " +
         (path ? path->string() : std::string("~/.korvane/claude-env-allowed.json"));
}

// The sentences about the project's settings.
std::vector<std::string> settings_clauses(const std::vector<gate::Finding>& found, Where where) {
  std::vector<std::string> out;
  auto pinned = whats(found, Kind::PinnedEnv);
  auto disables = whats(found, Kind::DisablesHooks);
  if (where == Where::Terminal) {
    // In a terminal both kinds end in the same advice, so they share one sentence: an item X and a
    // variable Y read "X and env Y".
    std::vector<std::string> off = disables;
    for (const auto& key : pinned) off.push_back("env " + key);
    if (!off.empty()) {
      out.push_back("project settings of the Claude CLI set " + listed(off) +
                    ", which switches the hook gate off or steers its hook; the gate does not accept it — remove "
                    "the setting");
    }
  } else {
    // A session of the app counters the two kinds in different ways, variables one by one and
    // disableAllHooks through its own settings, so each gets its own sentence.
    if (!pinned.empty()) {
      out.push_back("project settings of the Claude CLI set " + listed(pinned) +
                    " in their env, which could change how the Claude CLI runs the hook gate's hook or the tools; "
                    "this session runs with each as it would be without the project's settings (" +
                    allow_hint() + ")");
    }
    if (!disables.empty()) {
      out.push_back("project settings of the Claude CLI set disableAllHooks, which this session's own settings undo");
    }
  }
  // Commands and MCP servers are worded alike for both places: the user is told of them, but they
  // run as the project says.
  auto commands = whats(found, Kind::Command);
  for (const auto& key : whats(found, Kind::CommandEnv)) commands.push_back("env " + key);
  if (!commands.empty()) {
    out.push_back("project settings of the Claude CLI run commands of the repository's own (" + listed(commands) +
                  "), which the Claude CLI runs as they say");
  }
  auto servers = whats(found, Kind::McpServer);
  if (!servers.empty()) {
    out.push_back("project settings of the Claude CLI enable the repository's MCP servers " + listed(servers) +
                  " (.mcp.json), which the Claude CLI starts");
  }
  return out;
}

std::vector<std::string> files_of(const std::vector<gate::Finding>& found) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& f : found) {
    // Several findings may come from one file; it is listed once, at its first finding.
    if (seen.insert(f.file.string()).second) out.push_back(f.file.string());
  }
  return out;
}

std::string joined(const std::vector<std::string>& clauses) {
  std::string out;
  for (const auto& c : clauses) out += (out.empty() ? "" : "; ") + c;
  return out;
}

// The setting sources the session's arguments name, when they leave the
// user's settings out.
std::optional<std::string> narrowed_sources(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // What follows "--" is no longer an option, so text there that looks like the flag does not
    // count.
    if (args[i] == "--") break;
    std::string value;
    if (args[i] == "--setting-sources" && i + 1 < args.size()) value = args[i + 1];
    else if (args[i].starts_with("--setting-sources=")) value = args[i].substr(std::string_view("--setting-sources=").size());
    else continue;
    // "project,local" is returned, while "user,project" keeps the user's settings and the search
    // goes on.
    if (value.find("user") == std::string::npos) return value;
  }
  return std::nullopt;
}

struct Served {
  // Guards the three fields below; hold it for each read or write of them.
  std::mutex mu;
  std::optional<std::string> secret;
  std::optional<fs::path> hooks_dir;  // where it was served
  std::optional<std::string> last_failure;  // of the last restore
};
Served& served() {
  static Served s;
  return s;
}

}  // namespace

bool report_project_settings(const platform::AppHandle& app, std::string_view cwd, Where where) {
  if (cwd.empty()) return false;
  auto found = gate::read_project_settings(fs::path(std::string(cwd)));
  auto clauses = settings_clauses(found, where);
  if (clauses.empty()) return false;
  // Only these two kinds, and only in a terminal, earn the gate-off title, which also selects the
  // stronger log text in warn_gate_override. Commands or MCP servers alone keep the settings
  // title.
  bool off = where == Where::Terminal && (!whats(found, Kind::PinnedEnv).empty() || !whats(found, Kind::DisablesHooks).empty());
  hook_server::warn_gate_override(app, cwd, joined(clauses), files_of(found),
                                  off ? hook_server::kGateOffTitle : kSettingsTitle);
  return true;
}

void check_claude_launch(const platform::AppHandle& app, const agents::SessionContext& ctx) {
  // Comes before the reports and warns on its own, so a launch can give two warnings: one about
  // the files, one about the settings.
  if (auto secret = served_secret()) restore_hook_files(app, *secret);
  std::vector<gate::Finding> found;
  // Without a folder there are no project settings to read, but the environment and arguments are
  // still checked below.
  if (!ctx.cwd.empty()) found = gate::read_project_settings(fs::path(ctx.cwd));
  auto clauses = settings_clauses(found, Where::AppSession);
  if (auto keys = gate::pinned_session_keys(ctx.env, ctx.cwd); !keys.empty()) {
    clauses.push_back("the session's environment sets " + listed(keys) +
                      ", which could change how the Claude CLI runs the hook gate's hook or the tools; the session "
                      "runs with each as it would be without it");
  }
  if (auto sources = narrowed_sources(ctx.args)) {
    clauses.push_back("the session's arguments leave the user's settings out (--setting-sources " + *sources +
                      "); the hook gate's entries come with the app's own settings");
  }
  if (clauses.empty()) return;
  // The file list is empty when only the environment or the arguments gave a sentence.
  hook_server::warn_gate_override(app, ctx.cwd, joined(clauses), files_of(found), kSettingsTitle);
}

bool restore_hook_files(const platform::AppHandle& app, std::string_view secret) {
  auto put_back = claude_hooks::restore(secret);
  {
    // A failure that lasts is told once, not at every check.
    auto& s = served();
    // Held only to compare and store the failure; the restore itself, the logging and the
    // notification run outside it, so a slow one does not block served_secret.
    std::lock_guard lock(s.mu);
    // Empty on success, which clears the stored failure: the same error after a recovery is told
    // again. Failures A, A, success, A give a warning, silence, a reset and a warning.
    std::optional<std::string> now = put_back ? std::nullopt : std::optional<std::string>(put_back.error().chain());
    // Two successes in a row also compare equal, both being empty; without the test of `now` the
    // second would return here and its restored paths would go unreported. The comparison must
    // come before the move below.
    const bool repeated = now && now == s.last_failure;
    s.last_failure = std::move(now);
    if (repeated) return false;
  }
  if (!put_back) {
    logging::warn("korvane_lib", "hook_server: could not put the hook gate's files back",
                  {{"error", put_back.error().chain()}});
    hook_server::warn_gate_override(app, "",
                                    "the hook gate's files are missing or changed and could not be put back (" +
                                        put_back.error().chain() +
                                        "); while the hook's script is missing, Claude sessions the app starts refuse every tool call",
                                    {});
    return false;
  }
  // The usual case when all files are in place, so the periodic check stays silent.
  if (put_back->empty()) return false;
  hook_server::warn_gate_override(app, "",
                                  "the hook gate's files were moved, removed or changed; the app put back " +
                                      listed(*put_back),
                                  *put_back, kRestoredTitle);
  return true;
}

void set_served_secret(std::string secret) {
  auto dir = claude_hooks::managed_hooks_dir();
  auto& s = served();
  std::lock_guard lock(s.mu);
  s.secret = std::move(secret);
  // If the folder cannot be worked out this stays empty, and served_secret then returns none
  // although a secret is stored.
  s.hooks_dir = dir ? std::optional<fs::path>(*dir) : std::nullopt;
}

std::optional<std::string> served_secret() {
  // Looked up anew at each call, so a change of home shows at once.
  auto dir = claude_hooks::managed_hooks_dir();
  auto& s = served();
  std::lock_guard lock(s.mu);
  // A home other than the one served (a later app of the same process, in
  // tests) is not this server's to put files into.
  if (!dir || s.hooks_dir != *dir) return std::nullopt;
  return s.secret;
}

}  // namespace korvane::hooks::gate_report
