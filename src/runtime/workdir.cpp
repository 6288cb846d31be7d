/*
 * Gives a task a place to run: a git worktree of its own, or the project folder when that is not a
 * git work tree. `prepare` drives the steps in order: check the id, take the repository's lock,
 * confine the path, clear a leftover worktree, create the parent folder, then add the worktree,
 * once more under another branch name on a collision. Blocking git and file calls go through
 * `async::run_blocking`, so the awaiting coroutine does not sit in them. The lock map is shared by
 * the whole process, and the order matters because each step relies on the one before it.
 */
#include "runtime/workdir.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/fsutil.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"
#include "workspace/git_branches.hpp"

namespace korvane::runtime::workdir {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kLogTarget = "korvane::runtime::workdir";

using LockMap = std::map<std::string, std::shared_ptr<async::Mutex>>;

// One mutex per repository, created on first use and kept for the life of the
// process; the map itself is guarded by its own mutex, held only while it is
// looked up or extended.
async::Locked<LockMap>& repo_locks() {
  // Allocated once and never deleted, so a coroutine still holding or awaiting a lock at process
  // exit cannot meet a destroyed map.
  static auto* locks = new async::Locked<LockMap>();
  return *locks;
}

// `-C` makes the command independent of the process's working directory. It is an option of git
// itself, so it must come before the subcommand in `args`.
process::Command git(const fs::path& root, std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = "git";
  cmd.args = {"-C", root.string()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return cmd;
}

// `git rev-parse --is-inside-work-tree`: exit status only.
bool is_work_tree(const fs::path& root) {
  auto cmd = git(root, {"rev-parse", "--is-inside-work-tree"});
  cmd.out = process::Stdio::Null;
  cmd.err = process::Stdio::Null;
  auto out = process::run(std::move(cmd), {.timeout = limits().git_timeout, .stdin_data = std::nullopt});
  // A git that cannot be started counts as "no work tree" as well, so `prepare` then goes on in
  // the project folder instead of failing.
  return out && out->status.success();
}

// `git worktree remove --force <path>`; its outcome does not matter.
bool remove_stale_worktree(const fs::path& root, const fs::path& path) {
  // `--force` removes the worktree even with modified or untracked files in it. The branch stays
  // behind, so a rerun's first `worktree add -b` meets the old branch name and takes the retry
  // path in `prepare`.
  auto cmd = git(root, {"worktree", "remove", "--force", path.string()});
  cmd.out = process::Stdio::Inherit;
  cmd.err = process::Stdio::Inherit;
  (void)process::run(std::move(cmd), {.timeout = limits().git_timeout, .stdin_data = std::nullopt});
  return true;
}

// Resolves links and relative parts, so that two spellings of one repository share one lock. When
// the path cannot be resolved, its text as given is the key.
std::string canonical_key(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  return ec ? root.string() : canonical.string();
}

// For example, "korvane/abcdefgh" at second 1700000000 becomes "korvane/abcdefgh-1700000000". A
// clock before 1970 counts as 0, which keeps a minus sign out of the number.
std::string retry_branch(const std::string& branch) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  if (secs < 0) secs = 0;
  return fmt::format("{}-{}", branch, secs);
}

// The exit status does not tell a taken branch from other failures, so git's wording decides. If
// "already exists" was about the path, the retry fails too and its error is the one reported.
bool is_collision(const std::string& stderr_text) {
  return stderr_text.find("already exists") != std::string::npos ||
         stderr_text.find("already used by worktree") != std::string::npos;
}

// Status 128 gives "Some(128)"; a git that did not exit by itself gives "None".
std::string exit_form(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

}  // namespace

Limits& limits() {
  static Limits value;
  return value;
}

// An absolute `task_id` would replace the whole path under `/`, hence the id check at the top of
// `prepare`. An empty root gives the relative path that `prepare` passes to the confinement check.
fs::path worktree_dir(const fs::path& project_root, std::string_view task_id) {
  return project_root / ".korvane" / "tasks" / std::string(task_id);
}

std::string branch_name(std::string_view task_id) {
  // The first 8 characters: count UTF-8 sequences, an invalid byte as one.
  const auto* begin = reinterpret_cast<const unsigned char*>(task_id.data());
  const auto* end = begin + task_id.size();
  const auto* p = begin;
  for (int chars = 0; chars < 8 && p < end; ++chars) {
    std::size_t len = json::utf8_sequence_length(p, end);
    // A length of 0 marks an invalid byte; stepping over it keeps the loop moving. In "é123456789"
    // the eight characters are "é1234567", 9 bytes, and the cut never falls inside a valid
    // sequence. Shorter ids are used whole.
    p += len == 0 ? 1 : len;
  }
  return "korvane/" + std::string(task_id.substr(0, static_cast<std::size_t>(p - begin)));
}

Result<WorktreeAddResult> run_worktree_add(const fs::path& project_root, std::string_view branch,
                                           const fs::path& path) {
  // Starting from HEAD means the worktree holds the last commit; uncommitted edits in the user's
  // tree are not in it.
  auto cmd = git(project_root, {"worktree", "add", "-b", std::string(branch), path.string(), "HEAD"});
  auto out = process::run(std::move(cmd), {.timeout = limits().git_timeout, .stdin_data = std::nullopt});
  if (!out) return fail(std::move(out).error().context("git worktree add"));
  WorktreeAddResult result;
  result.stderr_text = json::sanitize_utf8(out->err_tail);
  // A nonzero exit is still a result, not an error, because `prepare` needs the error text to
  // recognise a collision.
  if (out->status.exited) result.exit_code = out->status.code;
  result.success = out->status.success();
  return result;
}

awaitable<async::MutexGuard> lock_for_repo(fs::path project_root) {
  auto canonicalize = [project_root] { return canonical_key(project_root); };
  std::string key = co_await async::run_blocking(canonicalize);
  std::shared_ptr<async::Mutex> repo;
  {
    auto map = co_await repo_locks().lock();
    // `operator[]` inserts an empty pointer for a new key, which the next line fills while the map
    // is still locked, so two first users cannot create two mutexes.
    auto& slot = (*map)[key];
    if (!slot) slot = std::make_shared<async::Mutex>();
    repo = slot;
  }
  // The map's lock is already released here, so a long wait for one repository does not hold up
  // tasks of others. The map entry is never erased and keeps the mutex alive after `repo` goes out
  // of scope.
  co_return co_await repo->lock();
}

awaitable<Result<fs::path>> prepare(fs::path project_root, std::string task_id) {
  // The id becomes a folder name and part of a branch name, so it is checked before either is
  // built.
  if (!ids::is_safe_id(task_id)) {
    co_return fail(
        "workdir::prepare: invalid task id: must not be empty, start with \"-\", or contain \"/\", \"..\" or "
        "control characters");
  }

  auto test_fn = [project_root] { return is_work_tree(project_root); };
  const bool repo = co_await async::run_blocking(test_fn);
  if (!repo) {
    logging::debug(kLogTarget, "workdir::prepare: project is not a git repo; isolation skipped",
                   {{"project", project_root.string()}, {"task_id", task_id}});
    co_return project_root;
  }

  // Everything from here on runs under the repository's lock; the guard
  // releases it on every way out.
  async::MutexGuard guard = co_await lock_for_repo(project_root);

  const fs::path path = worktree_dir(project_root, task_id);
  // A committed link in place of the program's folder (or of a folder
  // beneath it) would put the worktree, and every write of the task, outside
  // the repository.
  auto confine_fn = [project_root, rel = worktree_dir(fs::path(), task_id)] {
    return fsutil::confined_path(project_root, rel);
  };
  // This must come before the removal and the folder creation below, since both act on the path
  // being checked.
  if (auto inside = co_await async::run_blocking(confine_fn); !inside) {
    co_return fail(std::move(inside).error().context("preparing the task worktree"));
  }
  auto exists_fn = [path] {
    std::error_code ec;
    // `symlink_status` does not follow a link, so a dangling one counts as present. A lookup that
    // fails counts as absent, and `worktree add` then reports what is in the way.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
  };
  if (co_await async::run_blocking(exists_fn)) {
    auto remove_fn = [project_root, path] { return remove_stale_worktree(project_root, path); };
    co_await async::run_blocking(remove_fn);
  }

  const fs::path parent = path.parent_path();
  if (parent.empty()) co_return fail("worktree parent dir has no parent");
  // Only the parent is created; git makes the last folder itself.
  auto mkdir_fn = [parent] { return fsutil::create_dirs(parent); };
  if (auto made = co_await async::run_blocking(mkdir_fn); !made) {
    co_return fail(std::move(made).error().context("creating worktree parent"));
  }

  // The program's folder never shows as a change of the user's repository,
  // nor is it staged by an `add -A` there as an embedded repository.
  (void)co_await workspace::git_branches::exclude_in_repo(project_root.string(),
                                                          std::string(workspace::git_branches::kProgramDirPattern));

  const std::string branch = branch_name(task_id);
  auto add_fn = [project_root, branch, path] { return run_worktree_add(project_root, branch, path); };
  auto added = co_await async::run_blocking(add_fn);
  if (!added) co_return fail(std::move(added).error());

  // One retry only, at the same path with a new branch name. Any other failure goes straight to
  // the error below.
  if (!added->success && is_collision(added->stderr_text)) {
    const std::string second = retry_branch(branch);
    logging::warn(kLogTarget, "git worktree add collided on branch name; retrying with timestamp suffix",
                  {{"project", project_root.string()},
                   {"task_id", task_id},
                   {"branch", branch},
                   {"new_branch", second}});
    auto retry_fn = [project_root, second, path] { return run_worktree_add(project_root, second, path); };
    added = co_await async::run_blocking(retry_fn);
    if (!added) co_return fail(std::move(added).error());
  }
  // Judges the last attempt made, so after a retry the message carries the second run's status and
  // text.
  if (!added->success) {
    co_return failf("git worktree add at {} failed (exit {}): {}", path.string(), exit_form(added->exit_code),
                    added->stderr_text);
  }
  // Returning drops the guard, so the task itself runs without the repository's lock.
  co_return path;
}

}  // namespace korvane::runtime::workdir
