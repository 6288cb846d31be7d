// Git for the pages: worktrees, branches, checkout, repository status, changed
// files and pull requests, with the records the commands answer with.
//
// Every git call runs `git -C <dir> <args…>` with LC_ALL=C, stdin from
// /dev/null and both outputs captured. Names and start points from the pages
// that begin with "-" are refused, branch names are checked by git itself
// (`check-ref-format --branch`), and operands follow `--end-of-options`, so a
// name can never be taken as an option.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_seq.hpp"

namespace korvane::workspace {

// One worktree of a repository.
struct Worktree {
  std::string path;
  std::optional<std::string> branch;  // without "refs/heads/"; none when git names no branch
  std::string head;                   // empty when git lists none
  bool is_main = false;
  bool detached = false;
  bool locked = false;
  bool dirty = false;

  bool operator==(const Worktree&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("path", s.path);
    f("branch", s.branch);
    f("head", s.head);
    f("is_main", s.is_main);
    f("detached", s.detached);
    f("locked", s.locked);
    f("dirty", s.dirty);
  }
};

// One local or remote-tracking branch.
struct GitBranch {
  std::string name;
  bool is_current = false;
  bool is_remote = false;
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;

  bool operator==(const GitBranch&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("is_current", s.is_current);
    f("is_remote", s.is_remote);
    f("upstream", s.upstream);
    f("ahead", s.ahead);
    f("behind", s.behind);
  }
};

// One changed file.
struct GitFileStatus {
  std::string path;    // absolute: the repository's top level joined with git's path
  std::string status;  // one status letter, or "??" for an untracked file

  bool operator==(const GitFileStatus&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("path", s.path);
    f("status", s.status);
  }
};

// One pull request as `gh pr list` reports it.
struct PrInfo {
  std::uint64_t number = 0;
  std::string state;
  std::string url;
  std::string head_branch;
  std::uint32_t checks_failed = 0;
  std::uint32_t checks_total = 0;

  bool operator==(const PrInfo&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("number", s.number);
    f("state", s.state);
    f("url", s.url);
    f("head_branch", s.head_branch);
    f("checks_failed", s.checks_failed);
    f("checks_total", s.checks_total);
  }
};

// The state of one repository.
struct RepoStatus {
  std::string root;
  std::string current_branch;  // "HEAD" when detached
  bool detached = false;
  bool dirty = false;

  bool operator==(const RepoStatus&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("root", s.root);
    f("current_branch", s.current_branch);
    f("detached", s.detached);
    f("dirty", s.dirty);
  }
};

// ---------------------------------------------------------------------------
// Argument records of the git commands (read from an object or an array of
// the values in field order).

struct GitWorkspaceArgs {
  static constexpr std::string_view struct_name = "GitWorkspaceArgs";
  json::PathOrId workspace_path;

  bool operator==(const GitWorkspaceArgs&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("workspace_path", s.workspace_path);
  }
};

struct GitAddWorktreeArgs {
  static constexpr std::string_view struct_name = "GitAddWorktreeArgs";
  json::PathOrId workspace_path;
  json::PathOrId name;
  json::PathOrId from_ref;  // blank: "HEAD"

  bool operator==(const GitAddWorktreeArgs&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("workspace_path", s.workspace_path);
    f("name", s.name);
    f("from_ref", s.from_ref, json::defaulted);
  }
};

struct GitRemoveWorktreeArgs {
  static constexpr std::string_view struct_name = "GitRemoveWorktreeArgs";
  json::PathOrId workspace_path;
  json::PathOrId path;
  bool force = false;

  bool operator==(const GitRemoveWorktreeArgs&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("workspace_path", s.workspace_path);
    f("path", s.path);
    f("force", s.force, json::defaulted);
  }
};

struct GitCheckoutArgs {
  static constexpr std::string_view struct_name = "GitCheckoutArgs";
  json::PathOrId workspace_path;
  json::PathOrId name;
  bool create = false;
  std::optional<json::PathOrId> from;

  bool operator==(const GitCheckoutArgs&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("workspace_path", s.workspace_path);
    f("name", s.name);
    f("create", s.create, json::defaulted);
    f("from", s.from);
  }
};

struct GitDeleteBranchArgs {
  static constexpr std::string_view struct_name = "GitDeleteBranchArgs";
  json::PathOrId workspace_path;
  json::PathOrId name;
  bool force = false;

  bool operator==(const GitDeleteBranchArgs&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("workspace_path", s.workspace_path);
    f("name", s.name);
    f("force", s.force, json::defaulted);
  }
};

namespace git_branches {

// The folder of new worktrees below a repository's top level.
inline constexpr std::string_view kWorktreesDir = ".korvane/worktrees";

// The program's own folder inside a repository (worktrees, task folders), as
// a line of the repository's info/exclude.
inline constexpr std::string_view kProgramDirPattern = "/.korvane/";

// Bounds of the outside programs (tests shrink them).
struct Limits {
  std::chrono::milliseconds gh_timeout{60'000};    // `gh pr list`
  std::chrono::milliseconds git_timeout{300'000};  // one run of `git`
};
Limits& limits();

// Runs `git -C dir args…` (LC_ALL=C) and returns its standard output,
// untrimmed. A start failure is "failed to run git: <system text>"; an
// unsuccessful exit gives `git_failure_text` of git's standard error; a
// git still running at `limits().git_timeout` is killed and gives "git
// <first argument> timed out after <n> ms".
boost::asio::awaitable<Result<std::string>> git(std::string dir, std::vector<std::string> args);

// What git's standard error says went wrong, on one line: its "fatal:" and
// "error:" lines (else its last line), progress left out, each line cut to
// its start and end.
std::string git_failure_text(std::string_view err_tail);

// "workspace_path required" for a blank path, "workspace_path must be an
// absolute path" for one that does not begin with "/".
Result<void> validate_workspace(std::string_view workspace_path);
// The trimmed name; "worktree name required" or "worktree name must not
// contain '/', '\' or '..'".
Result<std::string> sanitize_worktree_name(std::string_view name);
// (ahead, behind) of git's tracking text ("ahead 3, behind 1", "gone", "").
std::pair<std::uint32_t, std::uint32_t> parse_ahead_behind(std::string_view track);
// The pull requests of `gh pr list --json …` output; unreadable input gives
// an empty list.
std::vector<PrInfo> parse_pr_list(std::string_view text);

// Adds `pattern` as a line of the info/exclude of the repository that holds
// `dir`, unless an equal line is there; files the program puts into a
// repository so never look like the user's changes.
boost::asio::awaitable<Result<void>> exclude_in_repo(std::string dir, std::string pattern);

// Keeps a file the program writes into a repository (`rel`, relative to
// `dir`) out of the user's changes: unless git tracks it, its path is added
// to the repository's info/exclude. Returns false for a tracked file, which
// is left as it is.
boost::asio::awaitable<Result<bool>> exclude_unless_tracked(std::string dir, std::string rel);

// The nine operations behind the git commands.
boost::asio::awaitable<Result<std::vector<Worktree>>> list_worktrees(GitWorkspaceArgs args);
boost::asio::awaitable<Result<Worktree>> add_worktree(GitAddWorktreeArgs args);
boost::asio::awaitable<Result<void>> remove_worktree(GitRemoveWorktreeArgs args);
boost::asio::awaitable<Result<std::vector<GitBranch>>> list_branches(GitWorkspaceArgs args);
boost::asio::awaitable<Result<void>> checkout(GitCheckoutArgs args);
boost::asio::awaitable<Result<void>> delete_branch(GitDeleteBranchArgs args);
boost::asio::awaitable<Result<RepoStatus>> repo_status(GitWorkspaceArgs args);
boost::asio::awaitable<Result<std::vector<GitFileStatus>>> file_statuses(GitWorkspaceArgs args);
// A missing gh, a signed-out gh or a failing `gh pr list` is an error.
boost::asio::awaitable<Result<std::vector<PrInfo>>> list_prs(GitWorkspaceArgs args);

}  // namespace git_branches
}  // namespace korvane::workspace
