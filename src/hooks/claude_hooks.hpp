// The managed Claude Code hook: the shared hook secret, the hook script that
// forwards each hook call to the local hook server, and the entries in the
// Claude CLI's user settings that make it run the script. All operations are
// short blocking file operations; errors carry the path they concern.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "runtime/judge.hpp"

namespace korvane::hooks::claude_hooks {

// The AI judge's own Claude CLI run carries its pass in this variable; the
// managed hook hands the value to the server, which alone decides whether it
// is a live pass (anything else is gated as usual).
inline constexpr std::string_view kJudgeMarkerEnv = runtime::kJudgeMarkerEnv;

// `~/.korvane/agent-hooks`, and in it `claude-hook.sh`, `hook-secret` and the
// hook server's socket `hook.sock`.
Result<std::filesystem::path> managed_hooks_dir();
Result<std::filesystem::path> managed_script_path();
Result<std::filesystem::path> managed_secret_path();
Result<std::filesystem::path> managed_socket_path();
// Creates the agent-hooks folder when missing and makes it private (0700) on
// every call. A folder that is a link, not a folder, or owned by another
// user is refused.
Result<std::filesystem::path> prepare_hooks_dir();
// `~/.claude/settings.json`.
Result<std::filesystem::path> claude_settings_path();

// A secret is exactly 64 lower-case hexadecimal characters.
bool is_valid_secret(std::string_view text);

// The shared hook secret. The folder is made private (0700) and an existing
// secret file 0600 on every call (a file that is a link or another user's is
// refused). The file's content, trimmed, when it is a valid secret; otherwise
// a new one (two random UUIDs in simple form) is written to a temporary file,
// synced and then put in place, so the file never exists empty: a missing
// file is created exclusively, any other content is replaced (with a
// warning). Errors: "reading <path>", "creating <dir>", "writing <path>".
Result<std::string> ensure_secret();

// The managed script's text for `secret` (which must be valid) and the
// server's socket. One curl call over the socket; the server picks the route
// by the payload's event.
std::string managed_script(std::string_view secret, const std::filesystem::path& socket);
// Writes the managed script (mode 0700) for `secret` and the socket beside it.
Result<void> write_managed_script(const std::filesystem::path& path, std::string_view secret);

// A project settings file of the Claude CLI that switches the gate off: it
// disables all hooks, or sets the judge's marker variable.
struct HookOverride {
  std::filesystem::path file;
  std::string what;  // "disableAllHooks" or the marker variable's name
};
// The overrides in `.claude/settings.json` and `.claude/settings.local.json`
// of `dir` and of its parents up to the repository root (the first folder
// holding `.git`). Files that do not read as JSON objects are skipped.
std::vector<HookOverride> find_hook_overrides(const std::filesystem::path& dir);

// The settings file as a tree: a missing file reads as an empty object; a
// file that is not JSON, or whose root is not an object, is refused (and left
// untouched).
Result<json::Value> read_settings(const std::filesystem::path& path);
// Writes the settings pretty-printed (keys in byte order), replacing the file
// atomically and keeping its mode; a link is followed to the file it names.
Result<void> write_settings(const std::filesystem::path& path, const json::Value& settings);

// Adds the managed matcher group of each managed event (after stripping
// earlier managed entries).
Result<void> apply_managed_hooks(json::Value& settings, std::string_view script_path);
// One event's matcher groups without the hook objects whose "command" is
// `script_path`; groups left with no hook are dropped.
json::Value strip_managed_entries(const json::Value& groups, std::string_view script_path);
// Strips the managed entries of every event; events emptied by it are removed.
Result<void> remove_managed_hooks(json::Value& settings, std::string_view script_path);

// The whole installation: secret, script, settings entries.
Result<void> install();
// Removes the managed settings entries; the script and the secret stay.
Result<void> uninstall();

}  // namespace korvane::hooks::claude_hooks
