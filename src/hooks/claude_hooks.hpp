// The managed Claude Code hook: the shared hook secret, the hook script that
// forwards each hook call to the local hook server, and the entries in the
// Claude CLI's user settings that make it run the script. All operations are
// short blocking file operations; errors carry the path they concern.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "runtime/judge.hpp"

namespace korvane::hooks::claude_hooks {

// A process whose environment sets this variable (the AI judge's own Claude
// CLI run) passes the managed hook at once, without calling the server.
inline constexpr std::string_view kJudgeMarkerEnv = runtime::kJudgeMarkerEnv;

// `~/.korvane/agent-hooks/claude-hook.sh` and `.../hook-secret`.
Result<std::filesystem::path> managed_script_path();
Result<std::filesystem::path> managed_secret_path();
// `~/.claude/settings.json`.
Result<std::filesystem::path> claude_settings_path();

// A secret is exactly 64 lower-case hexadecimal characters.
bool is_valid_secret(std::string_view text);

// The shared hook secret. The secret file's content, trimmed, when it is a
// valid secret; otherwise a new one (two random UUIDs in simple form) is
// written: a missing file is created exclusively with mode 0600, any other
// content is replaced (with a warning). Errors: "reading <path>",
// "creating <dir>", "writing <path>".
Result<std::string> ensure_secret();

// The managed script's text for `secret` (which must be valid).
std::string managed_script(std::string_view secret);
// Writes the managed script (mode 0700) for `secret`.
Result<void> write_managed_script(const std::filesystem::path& path, std::string_view secret);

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
