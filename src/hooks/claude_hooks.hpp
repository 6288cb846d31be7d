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

// The managed script's time limit in seconds; the hook's environment may
// lengthen it (KORVANE_HOOK_MAX_TIME), never shorten it.
inline constexpr int kMaxTimeSeconds = 60;

// `~/.korvane/agent-hooks`, and in it `claude-hook.sh` and `hook-secret`.
Result<std::filesystem::path> managed_hooks_dir();
Result<std::filesystem::path> managed_script_path();
Result<std::filesystem::path> managed_secret_path();
// The hook server's socket: `hook-<digest of the agent-hooks path>.sock` in
// `$XDG_RUNTIME_DIR/korvane` (when that variable names a private folder of
// this user and the path leaves room) or in `korvane-<uid>` of $TMPDIR (when
// short enough) or /tmp, so the path fits a socket address whatever the home
// folder is.
Result<std::filesystem::path> managed_socket_path();
// Creates `~/.korvane` and the agent-hooks folder when missing and makes
// them private (0700) on every call. Either one that belongs to another
// user, or an agent-hooks folder that is a link or not a folder, is refused
// with an error that says so; an agent-hooks folder of this user that others
// could write to is moved aside (`agent-hooks.unsafe-<random>`) and made anew.
Result<std::filesystem::path> prepare_hooks_dir();
// Creates the socket's folder when missing and makes it private; a link, a
// file or a folder of another user there is refused, and one of this user
// that others could write to is moved aside and made anew (a socket of
// another user in it is never spoken to nor removed).
Result<std::filesystem::path> prepare_socket_dir();
// The curl the managed script runs: the first `curl` on PATH, then in
// /usr/bin, /bin and /usr/local/bin, that is an executable file (links
// resolved) which only root or this user can change, in a folder likewise.
Result<std::filesystem::path> resolve_curl();
// The env that starts curl with an empty environment: /usr/bin/env or
// /bin/env, with the same checks as curl.
Result<std::filesystem::path> resolve_env();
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

// The managed script's text for `secret` (which must be valid), the
// server's socket, the curl to run and the env that runs it with an empty
// environment. One curl call over the socket, made only when the socket and
// its folder are this user's; the server picks the route by the payload's
// event.
std::string managed_script(std::string_view secret, const std::filesystem::path& socket,
                           const std::filesystem::path& curl, const std::filesystem::path& env);
// Writes the managed script (mode 0700) for `secret`, the managed socket and
// the resolved curl (an error when there is none).
Result<void> write_managed_script(const std::filesystem::path& path, std::string_view secret);
Result<void> write_managed_script(const std::filesystem::path& path, std::string_view secret,
                                  const std::filesystem::path& socket, const std::filesystem::path& curl);

// The settings file as a tree: a missing file reads as an empty object; a
// file that is not JSON, or whose root is not an object, is refused (and left
// untouched).
Result<json::Value> read_settings(const std::filesystem::path& path);
// Writes the settings pretty-printed (keys in byte order), replacing the file
// atomically and keeping its mode; a link is followed to the file it names.
Result<void> write_settings(const std::filesystem::path& path, const json::Value& settings);

// The settings entries' command for the script, of the pre-tool-use entry
// with `gates` (see claude_gate.hpp).
std::string managed_command(std::string_view script_path, bool gates = true);

// Adds the managed matcher group of each managed event (after stripping
// earlier managed entries).
Result<void> apply_managed_hooks(json::Value& settings, std::string_view script_path);
// One event's matcher groups without the hook objects whose "command" is a
// form this program has written for `script_path` (the managed command, its
// earlier texts, the path itself), so an upgrade leaves one entry; groups
// left with no hook are dropped.
json::Value strip_managed_entries(const json::Value& groups, std::string_view script_path);
// Strips the managed entries of every event; events emptied by it are removed.
Result<void> remove_managed_hooks(json::Value& settings, std::string_view script_path);

// The whole installation: secret, script, settings entries.
Result<void> install();
// Removes the managed settings entries; the script and the secret stay.
Result<void> uninstall();

// Puts back what of the installation is missing or changed, for the secret
// the hook server holds: the folders, the secret file, the script, and the
// settings entries unless they were uninstalled since the last install.
// Returns the paths it put back (the folder, the secret, the script, the
// settings file); nothing when all was in place. Unchanged files (by their metadata) are not read again.
Result<std::vector<std::string>> restore(std::string_view secret);

}  // namespace korvane::hooks::claude_hooks
