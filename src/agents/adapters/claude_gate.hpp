// What a Claude session this program starts carries so that the hook gate
// holds whatever the repository's settings, the caller's arguments and
// environment say, and what the gate tells the user about a repository's
// Claude settings.
//
// The Claude CLI takes settings from its command line ("--settings") over
// the user's, the project's and the local files and over the process
// environment, for "env" too, and runs the hooks they name even when the
// other sources are left out or the user's folder is elsewhere. So the one
// "--settings" of a session holds the managed hook entries (the same command
// as the user settings' entries, which the CLI then runs once), hooks kept
// on, the marker that makes the managed command block when its script is
// gone, and every variable of the families below pinned to the value it
// would have without the project's settings and the caller. What no setting
// can undo (`--bare`, CLAUDE_CODE_SIMPLE) is refused.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace korvane::agents::adapters::claude_gate {

// Set to "1" by the app's own settings: the managed command blocks the call
// when its script is missing instead of letting it through.
inline constexpr std::string_view kRequiredEnv = "KORVANE_HOOK_REQUIRED";

// `~/.korvane/agent-hooks` and the managed script in it. Without a home
// folder: "unable to resolve $HOME for agent-hooks dir".
Result<std::filesystem::path> managed_hooks_dir();
Result<std::filesystem::path> managed_script_path();

// The settings entries' command for the script at `script_path`. The CLI
// runs a hook command with `/bin/sh -c`; this one has that shell read the
// script itself (`.`), so no second shell starts. A missing or unreadable
// script ends it with status 1, which the CLI reports without blocking (a
// CLI the user starts without the app keeps working); the command of an
// event that `gates` a call instead blocks the call with a reason (status 2)
// when kRequiredEnv is set, as in the sessions this program starts.
std::string managed_command(std::string_view script_path, bool gates);
// Every command text an install of this program has written for the script:
// both `managed_command`s, the earlier forms, and the path alone.
std::vector<std::string> managed_command_forms(std::string_view script_path);

// The managed events: key, matcher (empty: none), time limit in seconds,
// and whether the event's answer decides a tool call.
struct ManagedEvent {
  std::string_view key;
  std::string_view matcher;
  int timeout;
  bool gates;
};
inline constexpr ManagedEvent kManagedEvents[] = {
    {"UserPromptSubmit", "", 30, false},
    {"PreToolUse", "*", 300, true},
    {"PostToolUse", "*", 300, false},
};
// One managed matcher group for the script at `script_path`:
// {"hooks": [{"type", "command", "timeout"}], "matcher"}.
json::Value managed_group(const ManagedEvent& event, std::string_view script_path);
// `groups` (one event's matcher groups) without the hook objects whose
// command is one of `forms`; groups left with no hook are dropped.
json::Value strip_commands(const json::Value& groups, const std::vector<std::string>& forms);

// Whether a variable belongs to a family that can change how the Claude CLI
// runs its hooks or tools: every CLAUDE_* and KORVANE_* one, the shell's
// (SHELL, ENV, BASH_ENV, SHELLOPTS, BASHOPTS, IFS, CDPATH, BASH_FUNC_*),
// the loader's (PATH, LD_*, DYLD_*, GLIBC_TUNABLES), curl's (CURL_*) and
// the proxies (*_proxy, *_PROXY).
bool is_pinned_key(std::string_view name);

// `~/.korvane/claude-env-allowed.json`: the keys of those families that the
// user lets a repository set, as {"<project folder>": ["KEY", ...]}. Only a
// file of this user that no one else may change is read.
Result<std::filesystem::path> allowed_env_path();
// The keys allowed for the project folder `dir` (folders compared with
// their links resolved). Nothing when the file is missing or unreadable.
std::set<std::string> allowed_env_keys(const std::filesystem::path& dir);

// What a project's Claude settings hold that the gate reports.
struct Finding {
  enum class Kind {
    DisablesHooks,  // "disableAllHooks" set
    PinnedEnv,      // an "env" key of the pinned families the user has not allowed
    CommandEnv,     // another "env" key whose value names a command
    Command,        // a member that names a command ("hooks <Event>", "apiKeyHelper", ...)
    McpServer,      // a server of the project's .mcp.json that the settings enable
  };
  Kind kind;
  std::filesystem::path file;  // the settings file (the .mcp.json for a server)
  std::string what;            // the key, member or server name
  std::string value;           // PinnedEnv: the value the settings give
};
// The findings of `.claude/settings.json` and `.claude/settings.local.json`
// in `dir` and in its parents up to the repository root (the first folder
// holding `.git`). Files that do not read as JSON objects are skipped.
std::vector<Finding> read_project_settings(const std::filesystem::path& dir);

// The variables of the pinned families in a session's own environment
// (those the app sets for its sessions aside) that the user has not allowed
// for the session's folder `cwd`.
std::vector<std::string> pinned_session_keys(const std::map<std::string, std::string>& env, const std::string& cwd);

// Refuses what no setting can undo: "--bare" among the options of `args`
// (before a "--"), or CLAUDE_CODE_SIMPLE set in `env`; the error names it.
Result<void> check_launch(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

// The arguments of a Claude session with the app's settings in force: every
// "--settings" of `args` (before a "--") is taken out and one "--settings"
// goes first, holding the caller's own settings (inline JSON or a file
// relative to `cwd`; ones that do not read as a JSON object are left off with
// a warning) merged, with hooks kept on, the managed hook entries appended to
// their events, and an "env" in which every key of the pinned families that
// the project's settings, the caller's settings or `env` set is pinned to the
// value it would have without them (the user settings' value, else this
// process's environment's, else empty), and kRequiredEnv is "1".
std::vector<std::string> with_gate_settings(const std::vector<std::string>& args, const std::string& cwd,
                                            const std::map<std::string, std::string>& env);

}  // namespace korvane::agents::adapters::claude_gate
