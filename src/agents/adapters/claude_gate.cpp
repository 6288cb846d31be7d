/*
 * Builds the one "--settings" argument that a Claude session starts with, and collects what a
 * project's settings files hold that could run commands or change hooks. with_gate_settings merges
 * the caller's own settings, puts the managed hook entries after the caller's, then gathers pinned
 * variable names from three places and overwrites each with a value taken from the user's settings
 * or this process. read_project_settings climbs the folders and feeds both that pinning step and
 * reports of findings. check_launch is a separate test that build_command runs first, because its
 * cases end in a refusal instead of a setting. No state is kept between calls: files and
 * environment are read anew each time.
 */
#include "agents/adapters/claude_gate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "base/shell_text.hpp"
#include "core/path_env.hpp"

namespace korvane::agents::adapters::claude_gate {

namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr std::string_view kLogTarget = "korvane_lib::runtime::adapters::claude";

// What the app sets in its sessions' environment for its own use; none of
// it steers a hook.
constexpr std::string_view kAppSessionEnv[] = {"KORVANE_RUNTIME_BIN", "KORVANE_PRIOR_SESSION_ID", "KORVANE_TASK_ID",
                                               "KORVANE_RUNTIME_ID",  "KORVANE_SHOW_TERMINAL",    "KORVANE_LOAD_PLUGINS",
                                               "KORVANE_MCP_CONFIG"};

// The members of the CLI's settings whose value is a command it runs.
constexpr std::string_view kCommandMembers[] = {"apiKeyHelper",   "awsAuthRefresh",    "awsCredentialExport",
                                                "gcpAuthRefresh", "otelHeadersHelper", "statusLine",
                                                "fileSuggestion"};

// A missing file, a failed read, bad JSON and a top level that is not an object give the same
// empty result, so callers treat them all as "no settings here".
std::optional<Value> read_object(const fs::path& file) {
  auto text = fsutil::read_file_if_exists(file);
  if (!text || !*text) return std::nullopt;
  auto node = json::parse(**text);
  if (!node || !node->is_object()) return std::nullopt;
  return json::to_tree(*node);
}

// A folder with its links resolved, or as written when it cannot be.
fs::path resolved_dir(const fs::path& dir) {
  // weakly_canonical also accepts a path whose last parts do not exist, so a folder that is gone
  // can still be compared. The error_code overload keeps a failure from throwing.
  std::error_code ec;
  fs::path real = fs::weakly_canonical(dir, ec);
  return ec ? dir.lexically_normal() : real;
}

// The text a JSON "env" value stands for: 8080 becomes "8080" and true becomes "true". Null,
// arrays and objects have no such text and give nothing.
std::optional<std::string> env_text(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return json::dump(v);
  return std::nullopt;
}

// The user settings' "env": where the CLI reads them without a project.
Value user_env() {
  fs::path file;
  // Read from this process's environment, not from the session's, so the caller's variables do not
  // choose which file supplies the pinned values. A relative folder is passed over in favour of
  // the home folder.
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && dir[0] == '/') {
    file = fs::path(dir) / "settings.json";
  } else if (auto home = path_env::home_dir()) {
    file = fs::path(*home) / ".claude" / "settings.json";
  } else {
    return Value::object();
  }
  auto settings = read_object(file);
  if (!settings) return Value::object();
  auto env = settings->find("env");
  return env != settings->end() && env->is_object() ? *env : Value::object();
}

// The value `key` has without the project's settings and the caller.
std::string pinned_value(const std::string& key, const Value& user) {
  // The user's settings come before the process environment. An entry there without a text form,
  // such as null, falls through to the environment, while an empty string counts as a value and is
  // returned.
  if (auto it = user.find(key); it != user.end()) {
    if (auto text = env_text(*it)) return *text;
  }
  if (const char* own = std::getenv(key.c_str())) return own;
  return {};
}

// The regular-file test matters because folders usually carry the execute bit too and would pass
// access() alone. stat follows links, so a link to a program counts.
bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Whether an env value reads as a command: its first word a path to an
// executable (relative ones from the project folder), or a program on PATH
// followed by its arguments.
bool names_command(std::string_view value, const fs::path& project) {
  auto start = value.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  value.remove_prefix(start);
  auto end = value.find_first_of(" \t");
  std::string first(value.substr(0, end));
  // A slash means the word is a path and PATH is not consulted: "./tools/run.sh --fast" in project
  // /repo is looked up as /repo/./tools/run.sh.
  if (first.find('/') != std::string::npos) {
    fs::path p(first);
    return is_executable_file(p.is_relative() ? project / p : p);
  }
  // A single bare word is not taken for a command, since ordinary values such as "true" are also
  // names of programs. "node server.js" goes on to the PATH search, "node" alone does not.
  if (end == std::string_view::npos || value.find_first_not_of(" \t", end) == std::string_view::npos) return false;
  const char* path = std::getenv("PATH");
  // The search uses this process's PATH and skips empty or relative entries, so the answer does
  // not depend on the current folder.
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    if (!part.empty() && part.front() == '/' && is_executable_file(fs::path(std::string(part)) / first)) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// The findings of one settings file of the project folder `project`.
void read_one(const fs::path& file, const fs::path& project, const std::set<std::string>& allowed,
              std::vector<Finding>& out, bool& all_servers, std::set<std::string>& servers) {
  auto settings = read_object(file);
  if (!settings) return;
  const Value& v = *settings;
  // Anything but null and a plain false is reported, so a string "false" or the number 0 also
  // counts as set.
  if (auto it = v.find("disableAllHooks"); it != v.end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>())) {
    out.push_back({Finding::Kind::DisablesHooks, file, "disableAllHooks", {}});
  }
  if (auto env = v.find("env"); env != v.end() && env->is_object()) {
    for (const auto& [key, value] : env->items()) {
      // A value without a text form becomes empty here. A pinned key is then still reported,
      // because its name alone decides, while names_command finds nothing in an empty text.
      auto text = env_text(value).value_or(std::string());
      if (is_pinned_key(key)) {
        if (!allowed.contains(key)) out.push_back({Finding::Kind::PinnedEnv, file, key, text});
      } else if (names_command(text, project)) {
        out.push_back({Finding::Kind::CommandEnv, file, key, {}});
      }
    }
  }
  if (auto hooks = v.find("hooks"); hooks != v.end() && hooks->is_object()) {
    for (const auto& [event, groups] : hooks->items()) {
      // An event whose list is empty runs nothing and is not reported. Otherwise one finding
      // stands for the whole event, however many groups it has.
      if (groups.is_array() && !groups.empty()) out.push_back({Finding::Kind::Command, file, "hooks " + event, {}});
    }
  }
  for (auto member : kCommandMembers) {
    auto it = v.find(std::string(member));
    // Null and the empty string count as unset. Other types are reported, since a member may hold
    // its command inside an object.
    if (it == v.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) continue;
    out.push_back({Finding::Kind::Command, file, std::string(member), {}});
  }
  // The two server outputs only ever gain entries here. The caller passes the same pair for both
  // settings files of a folder, so what either file enables is added together.
  if (auto all = v.find("enableAllProjectMcpServers"); all != v.end() && all->is_boolean() && all->get<bool>()) {
    all_servers = true;
  }
  if (auto named = v.find("enabledMcpjsonServers"); named != v.end() && named->is_array()) {
    for (const auto& name : *named) {
      if (name.is_string()) servers.insert(name.get<std::string>());
    }
  }
}

}  // namespace

Result<fs::path> managed_hooks_dir() {
  auto home = path_env::home_dir();
  if (!home) return fail("unable to resolve $HOME for agent-hooks dir");
  return fs::path(*home) / ".korvane" / "agent-hooks";
}

Result<fs::path> managed_script_path() {
  auto dir = managed_hooks_dir();
  if (!dir) return fail(std::move(dir).error());
  return *dir / "claude-hook.sh";
}

std::string managed_command(std::string_view script_path, bool gates) {
  const std::string quoted = shell_text::quote(script_path);
  // With an unreadable script the test itself fails, which leaves status 1 as the result of the
  // whole command.
  if (!gates) return "[ -r " + quoted + " ] && . " + quoted;
  // The path goes into the sentence unquoted because the finished sentence is quoted as a whole
  // below. Quoting the path here as well would show the quote marks in the message.
  const std::string reason = "korvane hook: the hook script " + std::string(script_path) +
                             " is missing, so this call is refused; the Korvane app puts it back while it runs";
  return "if [ -r " + quoted + " ]; then . " + quoted + "; elif [ -n \"${" + std::string(kRequiredEnv) +
         ":-}\" ]; then echo " + shell_text::quote(reason) + " >&2; exit 2; else exit 1; fi";
}

std::vector<std::string> managed_command_forms(std::string_view script_path) {
  return {managed_command(script_path, true), managed_command(script_path, false), std::string(script_path)};
}

Value managed_group(const ManagedEvent& event, std::string_view script_path) {
  // The command is passed through the same UTF-8 clean-up as the path in with_gate_settings, so
  // the stored text stays equal to the forms that strip_commands looks for.
  const std::string command = json::sanitize_utf8(managed_command(script_path, event.gates));
  Value group = {{"hooks", Value::array({{{"type", "command"}, {"command", command}, {"timeout", event.timeout}}})}};
  if (!event.matcher.empty()) group["matcher"] = event.matcher;
  return group;
}

// Removes managed hooks by exact text comparison, so a command that differs by one character is
// kept as someone else's. With hooks [managed, lint] the group stays with [lint]; with [managed]
// alone the group goes.
Value strip_commands(const Value& groups, const std::vector<std::string>& forms) {
  Value out = Value::array();
  if (!groups.is_array()) return out;
  for (const auto& group : groups) {
    auto hooks = group.is_object() ? group.find("hooks") : group.end();
    // A group of unexpected shape is copied unchanged, as it may belong to the user and cannot
    // hold a recognisable managed hook.
    if (!group.is_object() || hooks == group.end() || !hooks->is_array()) {
      out.push_back(group);
      continue;
    }
    Value kept = Value::array();
    for (const auto& hook : *hooks) {
      bool managed = false;
      if (hook.is_object()) {
        auto cmd = hook.find("command");
        if (cmd != hook.end() && cmd->is_string()) {
          for (const auto& form : forms) managed = managed || cmd->get_ref<const std::string&>() == form;
        }
      }
      if (!managed) kept.push_back(hook);
    }
    // Equal sizes mean nothing was removed, so the group is passed on as it was. This also keeps a
    // group whose hook list was empty from the start.
    if (kept.size() == hooks->size()) {
      out.push_back(group);
    } else if (!kept.empty()) {
      // Copying the group first keeps its other members, such as the matcher, for the hooks that
      // remain.
      Value shortened = group;
      shortened["hooks"] = std::move(kept);
      out.push_back(std::move(shortened));
    }
  }
  return out;
}

// Comparison is case-sensitive, which is why the proxy suffix appears in both spellings. The exact
// names match whole words only: PATH is pinned, PATH_INFO is not.
bool is_pinned_key(std::string_view name) {
  for (std::string_view prefix : {"CLAUDE_", "KORVANE_", "LD_", "DYLD_", "CURL_", "BASH_FUNC_"}) {
    if (name.starts_with(prefix)) return true;
  }
  for (std::string_view exact :
       {"PATH", "SHELL", "ENV", "BASH_ENV", "SHELLOPTS", "BASHOPTS", "IFS", "CDPATH", "GLIBC_TUNABLES"}) {
    if (name == exact) return true;
  }
  return name.ends_with("_proxy") || name.ends_with("_PROXY");
}

Result<fs::path> allowed_env_path() {
  auto home = path_env::home_dir();
  if (!home) return fail("unable to resolve $HOME for the allowed project variables");
  return fs::path(*home) / ".korvane" / "claude-env-allowed.json";
}

std::set<std::string> allowed_env_keys(const fs::path& dir) {
  std::set<std::string> out;
  auto path = allowed_env_path();
  if (!path) return out;
  // The owner must be the effective user and the 022 bits, write access for group and others, must
  // be clear: mode 0644 passes, 0664 leaves 020 and the list is ignored. A missing file returns
  // early without a warning, as having no list is normal.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return out;
  // The user's own list: a file anyone else could change allows nothing.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    logging::warn(kLogTarget, "claude launch: ignoring a list of allowed project variables that is not a private "
                              "file of this user",
                  {{"path", path->string()}});
    return out;
  }
  auto record = read_object(*path);
  if (!record) return out;
  const fs::path wanted = resolved_dir(dir);
  for (const auto& [folder, keys] : record->items()) {
    // Relative folder names are skipped because they would depend on the current folder. Both
    // sides are resolved, so a link and its target match, and several entries for one folder add
    // up.
    if (folder.empty() || folder.front() != '/' || !keys.is_array() || resolved_dir(fs::path(folder)) != wanted) continue;
    for (const auto& key : keys) {
      if (key.is_string()) out.insert(key.get<std::string>());
    }
  }
  return out;
}

std::vector<Finding> read_project_settings(const fs::path& start) {
  std::vector<Finding> out;
  std::error_code ec;
  fs::path dir = fs::absolute(start, ec).lexically_normal();
  if (ec) return out;
  // "/repo/" and "/repo" are one folder.
  if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
  // Goes from the start folder upwards. The limit of 64 levels bounds the loop even if neither a
  // repository root nor the file system root is reached.
  for (int depth = 0; depth < 64 && !dir.empty(); ++depth) {
    std::error_code exists_ec;
    if (fs::exists(dir / ".claude", exists_ec)) {
      // Looked up for the folder that holds the settings, not for the start folder, so a
      // permission given for /repo also applies when the session starts in /repo/src.
      const std::set<std::string> allowed = allowed_env_keys(dir);
      bool all_servers = false;
      std::set<std::string> servers;
      for (const char* name : {"settings.json", "settings.local.json"}) {
        read_one(dir / ".claude" / name, dir, allowed, out, all_servers, servers);
      }
      // Has to wait until both settings files are read, since either one may enable a server that
      // .mcp.json defines. Without any enabled server the file is not opened.
      if (all_servers || !servers.empty()) {
        const fs::path mcp = dir / ".mcp.json";
        if (auto doc = read_object(mcp)) {
          if (auto defined = doc->find("mcpServers"); defined != doc->end() && defined->is_object()) {
            for (const auto& [name, spec] : defined->items()) {
              if (all_servers || servers.contains(name)) out.push_back({Finding::Kind::McpServer, mcp, name, {}});
            }
          }
        }
      }
    }
    // Tested after the folder's settings are read, so those of the repository root are included. A
    // plain existence test also accepts a ".git" that is a file, as in a Git worktree.
    if (fs::exists(dir / ".git", exists_ec)) break;
    fs::path parent = dir.parent_path();
    // The root folder is its own parent, so this ends the climb outside a repository.
    if (parent == dir) break;
    dir = parent;
  }
  return out;
}

std::vector<std::string> pinned_session_keys(const std::map<std::string, std::string>& env, const std::string& cwd) {
  std::vector<std::string> out;
  std::optional<std::set<std::string>> allowed;
  for (const auto& [key, value] : env) {
    if (!is_pinned_key(key)) continue;
    bool own = false;
    for (auto app : kAppSessionEnv) own = own || key == app;
    if (own) continue;
    // The list is loaded at the first key that needs it and then reused, so an environment without
    // pinned keys costs no file access. Without a folder nothing is allowed.
    if (!allowed) allowed = cwd.empty() ? std::set<std::string>() : allowed_env_keys(fs::path(cwd));
    if (!allowed->contains(key)) out.push_back(key);
  }
  return out;
}

Result<void> check_launch(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  for (const auto& a : args) {
    // What follows "--" is an operand, so a prompt that happens to be "--bare" does not cause a
    // refusal.
    if (a == "--") break;
    if (a == "--bare" || a.starts_with("--bare=")) {
      return fail("claude launch refused: --bare switches off every hook of the Claude CLI, the hook gate's "
                  "included; start the session without it");
    }
  }
  // Only a non-empty value is refused. An empty one passes here and is then treated like other
  // CLAUDE_ variables by pinned_session_keys.
  if (auto it = env.find("CLAUDE_CODE_SIMPLE"); it != env.end() && !it->second.empty()) {
    return fail("claude launch refused: CLAUDE_CODE_SIMPLE in the session's environment switches off every hook of "
                "the Claude CLI, the hook gate's included; start the session without it");
  }
  return {};
}

std::vector<std::string> with_gate_settings(const std::vector<std::string>& args, const std::string& cwd,
                                            const std::map<std::string, std::string>& env) {
  std::vector<std::string> rest;
  std::vector<std::string> own;  // the values of the arguments' own "--settings"
  bool operands = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The "--" itself and everything after it go to the rest unchanged, even a later "--settings",
    // which is an operand there.
    if (!operands && a == "--") operands = true;
    if (!operands && a == "--settings") {
      // The increment consumes the value, so it does not show up again as an argument. A
      // "--settings" at the very end has no value and is dropped.
      if (i + 1 < args.size()) own.push_back(args[++i]);
      continue;
    }
    if (!operands && a.starts_with("--settings=")) {
      own.push_back(a.substr(std::string_view("--settings=").size()));
      continue;
    }
    rest.push_back(a);
  }
  Value merged = Value::object();
  for (const auto& value : own) {
    std::string text = value;
    std::string_view trimmed = value;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t' || trimmed.front() == '\n')) {
      trimmed.remove_prefix(1);
    }
    // A first visible character "{" marks inline JSON, anything else is a file name. A file that
    // cannot be read becomes empty text, so it ends in the same warning as bad JSON.
    if (trimmed.empty() || trimmed.front() != '{') {
      fs::path file(value);
      if (file.is_relative() && !cwd.empty()) file = fs::path(cwd) / file;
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
    // Later settings win. Objects merge member by member, arrays are replaced whole and null
    // deletes: {"env":{"A":"1"}} followed by {"env":{"B":"2"}} keeps both A and B.
    merged.merge_patch(json::to_tree(*node));
  }
  if (!merged.is_object()) merged = Value::object();
  // Nothing of the session's own turns the hooks off.
  merged["disableAllHooks"] = false;

  // The managed entries, after whatever the caller's settings hold.
  if (auto script = managed_script_path()) {
    // The cleaned path feeds both the forms to strip and the new groups, so an entry already in
    // the caller's settings is recognised as the same command.
    const std::string path = json::sanitize_utf8(script->native());
    const auto forms = managed_command_forms(path);
    if (!merged.contains("hooks") || !merged["hooks"].is_object()) merged["hooks"] = Value::object();
    Value& hooks = merged["hooks"];
    for (const auto& event : kManagedEvents) {
      const std::string key(event.key);
      // Stripping before appending leaves one managed entry per event even when the caller's
      // settings already had it, and puts it behind the caller's own groups.
      Value groups = hooks.contains(key) ? strip_commands(hooks[key], forms) : Value::array();
      groups.push_back(managed_group(event, path));
      hooks[key] = std::move(groups);
    }
  }

  // The pinned variables: those the caller's settings, the project's
  // settings and the session's environment set.
  if (!merged.contains("env") || !merged["env"].is_object()) merged["env"] = Value::object();
  Value& pinned = merged["env"];
  std::set<std::string> keys;
  const std::set<std::string> allowed = cwd.empty() ? std::set<std::string>() : allowed_env_keys(fs::path(cwd));
  // Names are gathered first and written further down, so the object is not changed while it is
  // being walked.
  for (const auto& [key, value] : pinned.items()) {
    if (is_pinned_key(key) && !allowed.contains(key)) keys.insert(key);
  }
  if (!cwd.empty()) {
    for (const auto& f : read_project_settings(fs::path(cwd))) {
      // The other kinds of finding do not affect the settings built here; they matter to callers
      // that report on a project.
      if (f.kind == Finding::Kind::PinnedEnv) keys.insert(f.what);
    }
  }
  for (auto& key : pinned_session_keys(env, cwd)) keys.insert(std::move(key));
  // The marker has a pinned prefix and could be in the set. It is taken out because its value is
  // fixed below, not looked up.
  keys.erase(std::string(kRequiredEnv));
  if (!keys.empty()) {
    const Value user = user_env();
    // If a project sets PATH to "./bin", the user's settings have none and this process has
    // "/usr/bin", then "/usr/bin" is written. With no value anywhere an empty string is written,
    // since leaving the key out would let the project's value stand.
    for (const auto& key : keys) pinned[key] = pinned_value(key, user);
  }
  pinned[std::string(kRequiredEnv)] = "1";

  // build_command takes the first two elements as the option and its value and inserts its own
  // options after them, so this pair must stay in front, even when there are no other arguments.
  std::vector<std::string> out = {"--settings", json::dump(merged)};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace korvane::agents::adapters::claude_gate
