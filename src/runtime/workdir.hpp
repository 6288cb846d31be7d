// Task worktrees: a backend task may run in a git worktree of its own, on its
// own branch, so that several tasks of one project never edit the same tree.
//
// The worktree of task T lies at <project>/.korvane/tasks/T on the branch
// "korvane/" + the first 8 characters of T (on a collision, that name, "-"
// and the Unix seconds). Worktrees and branches are never removed here; a
// rerun of a task first removes a leftover worktree at its path. All git
// worktree commands on one repository run under one per-repository lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"
#include "base/error.hpp"

namespace korvane::runtime::workdir {

// Bounds of the git commands run here (tests may shrink them).
struct Limits {
  std::chrono::milliseconds git_timeout{120000};  // one git command; then it is killed
};
Limits& limits();

// <project_root>/.korvane/tasks/<task_id>; pure path arithmetic.
std::filesystem::path worktree_dir(const std::filesystem::path& project_root, std::string_view task_id);

// "korvane/" + the first 8 characters (not bytes) of `task_id`.
std::string branch_name(std::string_view task_id);

// What one `git worktree add` did.
struct WorktreeAddResult {
  std::string stderr_text;        // git's error output (invalid UTF-8 replaced)
  std::optional<int> exit_code;   // none when git was killed by a signal
  bool success = false;           // exit status 0
};

// Runs `git -C <root> worktree add -b <branch> <path> HEAD` (blocking). Fails
// only when git cannot be started.
Result<WorktreeAddResult> run_worktree_add(const std::filesystem::path& project_root, std::string_view branch,
                                           const std::filesystem::path& path);

// Waits for and returns the lock of the repository at `project_root` (keyed by
// its canonical path). The lock is released when the guard is dropped.
boost::asio::awaitable<async::MutexGuard> lock_for_repo(std::filesystem::path project_root);

// Prepares the worktree of `task_id` and returns the folder the task runs in:
// the worktree, or `project_root` itself when it is not a git work tree. The
// task id is checked before any path is built from it.
boost::asio::awaitable<Result<std::filesystem::path>> prepare(std::filesystem::path project_root,
                                                              std::string task_id);

}  // namespace korvane::runtime::workdir
