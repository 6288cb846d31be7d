// File helpers: private folders, atomic whole-file writes, corrupt-file moves.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvane::fsutil {

namespace fs = std::filesystem;

// Mode for files that hold environments, prompts, tokens or agent output.
inline constexpr unsigned kPrivateFile = 0600;
inline constexpr unsigned kPrivateDir = 0700;

// Creates the folder and any missing parents; folders it creates get `mode`.
Result<void> create_dirs(const fs::path& dir, unsigned mode = kPrivateDir);

struct WriteOptions {
  unsigned mode = kPrivateFile;
  // Also fsync the containing folder after the rename (records of final states).
  bool sync_dir = false;
};

// Writes `name.tmp-<random>` beside the target, fsyncs it, renames it over the
// target. The target is either the old or the new content, never a mix.
Result<void> write_atomic(const fs::path& path, std::string_view data, WriteOptions opts = {});

// A fresh temporary name for a write of `path`, beside it, in the form that
// `is_temp_of` and `remove_stale_temps` know (every whole-file write of the
// program uses it, so the start-up sweep finds what a kill left).
fs::path temp_path_for(const fs::path& path);

// The temporary name write_atomic gives a write of `path`'s file.
bool is_temp_of(std::string_view file_name, std::string_view target_name);

// How long a temporary file goes unchanged before a sweep takes it for the
// leftover of a killed write: a write under way (of this process or another
// one writing the same folder) touches its file far more often than that.
inline constexpr std::chrono::seconds kStaleTempAge{60};

// Removes the temporary files that writes of the files `names` in `dir` left
// behind (a process killed between creating and renaming one): only those
// last changed `kStaleTempAge` ago or longer, so a write under way keeps its
// file. Returns how many were removed.
std::size_t remove_stale_temps(const fs::path& dir, std::initializer_list<std::string_view> names);
// The same for every target name that `is_target` accepts.
std::size_t remove_stale_temps(const fs::path& dir, const std::function<bool(std::string_view)>& is_target);
// Whether a sweep may take the file: a regular file (not a link) whose last
// change is `kStaleTempAge` old or older.
bool is_stale_temp_file(const fs::directory_entry& entry);

// Whole-file read. The error chain ends with the OS message.
Result<std::string> read_file(const fs::path& path);
// Like read_file, but a missing file gives nullopt.
Result<std::optional<std::string>> read_file_if_exists(const fs::path& path);

// Renames a file that failed to parse to `<name>.corrupt-<UTC stamp>` and
// returns the new path.
Result<fs::path> move_aside_corrupt(const fs::path& path);

// A file that failed to parse is never silently overwritten. Called before a
// save over `path`: a regular file there that cannot be read, or whose text
// `parses` refuses, is moved aside with `move_aside_corrupt` and a warning
// "<what> did not parse; moved aside before saving" (fields `path`,
// `moved_to`, `error`) is logged under `log_target`. Returns where it went;
// none when there was nothing to keep. Fails (with a warning too) when it
// could not be moved: the save must not go on.
Result<std::optional<fs::path>> move_aside_unparsed(const fs::path& path, std::string_view what,
                                                    std::string_view log_target,
                                                    const std::function<Result<void>(std::string_view)>& parses);

// fsync of a folder (after a rename or a create in it).
Result<void> sync_dir(const fs::path& dir);

// The one rule for a path the program writes inside a folder it does not
// own (a repository, a workspace): `rel` is relative without a ".." part, and
// no part of `root / rel` that exists is a symbolic link leading outside
// `root` (a committed link must never carry a write elsewhere). A link that
// stays inside `root` is followed; parts that do not exist yet are fine
// (they are made as real folders). Checked with lstat, part by part, right
// before the write.
// Returns `root / rel`; the error names the offending part.
Result<fs::path> confined_path(const fs::path& root, const fs::path& rel);

// Lowercase hex of `n` random bytes from the OS.
std::string random_hex(std::size_t n);

}  // namespace korvane::fsutil
