// Widening of the process PATH at start-up.
//
// A desktop launch gets a minimal PATH; the agent tools live in the user's
// shell PATH and per-user tool folders. The new PATH is: the inherited PATH,
// then what the user's login shell reports, then per-user tool folders under
// the home folder, then system folders; empty, relative and repeated entries
// are dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::path_env {

// Replaces PATH for the whole process. Never fails: a failing source only
// drops its own entries; an entry containing ":" leaves PATH unchanged. Runs
// before any other thread exists (it changes the environment) and logs
// nothing.
void augment_process_path();

// The parts of the computation, for tests and for callers that want the
// value without setting it.

// The inputs of the widening.
struct Sources {
  std::optional<std::string> inherited;  // PATH as given, raw bytes
  std::optional<std::string> shell_path;  // what the login shell reported
  std::optional<std::string> home;        // the home folder, if one was found
};

// The per-user folders below the home folder, in order.
inline constexpr std::string_view kHomeDirs[] = {
    ".local/bin", "bin", ".cargo/bin", ".bun/bin", ".deno/bin", "go/bin", ".npm-global/bin", ".volta/bin",
};
// System folders, in order.
inline constexpr std::string_view kSystemDirs[] = {
    "/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin",
    "/usr/bin",          "/bin",               "/usr/sbin",      "/sbin",
};

// The ordered entries before filtering.
std::vector<std::string> candidate_entries(const Sources& sources);
// Keeps the first occurrence of each path; drops empty and non-absolute
// entries. Entries are compared by their components (/usr/bin/, /usr//bin
// and /usr/./bin equal /usr/bin) but kept as first written.
std::vector<std::string> dedup_entries(const std::vector<std::string>& entries);
// The new PATH value; none when an entry contains ":".
std::optional<std::string> widened_path(const Sources& sources);

// The login shell: $SHELL when set and valid UTF-8, else /bin/sh.
std::string login_shell();
// Runs `shell -ilc '<print PATH between markers>'` with stdin /dev/null and
// the login-shell time limit; the text between the markers, decoded as UTF-8
// (invalid bytes replaced) and trimmed. None when the shell cannot start,
// fails, times out, prints no markers or only white space.
std::optional<std::string> query_login_shell_path(const std::string& shell);
// The home folder: HOME when set and not empty, else the account record.
std::optional<std::string> home_dir();

// Helpers shared with other modules.
bool is_valid_utf8(std::string_view s);
// Decodes UTF-8, replacing each invalid sequence with U+FFFD.
std::string decode_utf8_lossy(std::string_view s);
// Trims Unicode white space from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace korvane::path_env
