// Shared helpers of the adapters that read an agent tool's own conversation
// store: working-directory comparison, JSON-lines files, folder listings and
// walks, Claude project folder names, and the one-shot run of a tool's command
// line that continues a thread.
//
// The file functions are synchronous and block while they read. Files are
// split into lines first and every line is decoded and parsed on its own: a
// line that is not valid UTF-8 or not JSON is passed over (a tool may be
// appending to the file while it is read), never the whole file. A file that
// begins with the zstd frame magic (a tool's compressed log) is decoded as a
// stream while it is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "events/threads.hpp"

namespace korvane::agents::external_sessions {

// Trims whitespace at both ends, turns "\" into "/", drops trailing "/"
// ("/" stays when nothing else is left). Nothing else is changed.
std::string normalize_cwd(std::string_view cwd);

// True when the recorded `candidate` folder is `wanted` or lies inside it.
bool cwd_matches(std::string_view candidate, const std::filesystem::path& wanted);

// Whitespace at both ends removed (the Unicode White_Space characters).
std::string_view trim_whitespace(std::string_view text);

// How a lone surrogate escape ("\ud83d" without its pair) is read: refused
// like the strict parser does, or as U+FFFD, for a tool that cuts its text
// inside a character pair and writes the half it kept.
enum class LoneSurrogates { refuse, replace };

// Parses one line as one JSON value (nothing but whitespace may follow it).
// Strings must be valid UTF-8; nesting deeper than json::kMaxDepth is
// refused. Duplicate object keys: the last one wins.
std::optional<json::Value> parse_json_line(std::string_view line, LoneSurrogates lone = LoneSurrogates::refuse);

// Reads a file line by line (a line feed ends a line; a carriage return before
// it and surrounding whitespace are dropped; a last line without a line feed
// counts), calls `fn` with the JSON value of each line that parses, in file
// order. Only the current line and a fixed read buffer are held in memory.
// A read failure fails with the context "read {path}".
Result<void> for_each_json_line(const std::filesystem::path& path, const std::function<void(json::Value&&)>& fn,
                                LoneSurrogates lone = LoneSurrogates::refuse);

// Every JSON value of a JSON-lines file, in file order.
Result<std::vector<json::Value>> iter_json_lines(const std::filesystem::path& path);

// The first non-blank line of the file, parsed; absent when every line is
// blank. A first line that does not parse fails with the context
// "parse first json line of {path}". Later lines are never looked at.
Result<std::optional<json::Value>> read_first_json_line(const std::filesystem::path& path);

// Regular files (symbolic links followed) of one folder whose names are valid
// UTF-8 and end with `suffix`, newest modification first (stable). A folder
// that does not exist lists nothing; one that cannot be listed fails with the
// context "read_dir {path}".
Result<std::vector<std::filesystem::path>> list_files_with_suffix(const std::filesystem::path& dir,
                                                                  std::string_view suffix);

// Like list_files_with_suffix, but through every folder below `root`
// (symbolic links are not followed). Never fails: unreadable folders are
// passed over.
std::vector<std::filesystem::path> walk_files_with_suffix(const std::filesystem::path& root, std::string_view suffix);

// The Claude project folder name of a workspace path: every character that is
// not an ASCII letter or digit becomes one "-".
std::string claude_encode_project_path(const std::filesystem::path& path);

// The prompt text of a user turn: texts as they are, images as
// "[image: URL]", joined by line feeds. Fails with "empty turn input" when the
// result is blank.
Result<std::string> flatten_turn_input(const std::vector<events::TurnInputItem>& input);

// Bounds of a one-shot run. Tests shrink them through `oneshot_limits()`; the
// wait between SIGTERM and SIGKILL is the child-process helper's `term_wait`.
struct OneshotLimits {
  std::chrono::milliseconds timeout{300'000};   // the whole run
  std::size_t stderr_tail = 8 * 1024;           // bytes of stderr kept for the message
};

// The process-wide one-shot limits (set them before runs start).
OneshotLimits& oneshot_limits();

// Masks likely secrets (API keys, bearer tokens, key=value secrets) in text
// that is about to leave the machine in an error message.
std::string redact_secrets(std::string_view text);

// Runs `program` once with `args` in `cwd` (else this process's folder),
// stdin from /dev/null, stdout discarded, the tail of stderr kept, in its own
// process group. Fails with "{label}: spawn `{program}`: {error}",
// "{label}: `{program}` did not finish within {N}s" or
// "{label}: `{program}` exited {code}: {stderr}" (-1 for a signal). On
// time-out or when `stop` is requested the group gets SIGTERM, then SIGKILL
// after the term wait, and the child is reaped. Blocks the calling thread:
// run it on the blocking pool.
Result<void> spawn_cli_oneshot(const std::string& program, const std::vector<std::string>& args,
                               const std::string& label, const std::optional<std::filesystem::path>& cwd,
                               std::stop_token stop = {});

// Opens a file of a tool's store for reading, without waiting on the open
// (a FIFO would block it until a writer comes), and only when it is a regular
// file: a FIFO, a device such as /dev/zero or a socket would never end. `st`
// gets its status as opened; the descriptor, blocking again, is the caller's
// to close. Errors read "read <path>: <reason>".
Result<int> open_regular_file(const std::filesystem::path& path, struct stat& st);

}  // namespace korvane::agents::external_sessions
