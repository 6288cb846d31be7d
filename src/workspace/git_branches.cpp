/*
 * Runs git and gh as child processes and turns their text output into records of worktrees,
 * branches, changed files and pull requests. An operation first checks its arguments, then builds
 * an argument list, awaits the run and parses what came back; a failed check or run normally ends
 * it with that error. The git operations go through one runner, which fixes the folder, locale,
 * input and time limit, while the gh run sets up the same things for itself. Both kinds of run
 * share one small lane of blocking threads and one set of time limits. No repository state is kept
 * between calls, so an operation made of several git runs sees the repository as it is at each
 * run.
 */
#include "workspace/git_branches.hpp"

#include <array>
#include <charconv>
#include <filesystem>

#include "base/async.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"
#include "base/url_util.hpp"

namespace korvane::workspace::git_branches {

// Hands out a reference to the one shared object, so a change made through it applies to runs
// started later.
Limits& limits() {
  static Limits l;
  return l;
}

namespace {

using boost::asio::awaitable;

// KV_TRY for coroutines.
#define KV_CO_TRY(expr)                                              \
  do {                                                               \
    auto&& kv_co_try_result_ = (expr);                               \
    if (!kv_co_try_result_) co_return ::korvane::fail(std::move(kv_co_try_result_).error()); \
  } while (0)

// The result is a view into the text passed in, so that text has to outlive it; callers that keep
// the result copy it into a string.
std::string_view trim(std::string_view s) { return url_util::trim_unicode_space(s); }

// The runs of git and gh hold a few of the blocking pool's threads at most
// (each may wait up to its time-out on a lock or the network): a flood of
// git calls leaves the others to every other call.
async::BlockingLane& git_runs() {
  // Created on first use and not deleted, so no destructor at program exit can pull the lane away
  // from a run still in progress.
  static auto* lane = new async::BlockingLane(4);
  return *lane;
}

// Lines split at "\n" with a "\r" before it dropped; no final empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into the text, which must stay alive while they are used. Empty lines in
  // the middle are kept, since the worktree parser ends a record on them: "a\r\n\nb\n" gives "a",
  // "" and "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// An unsigned 32-bit decimal, an optional leading "+" allowed.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // from_chars takes no leading "+", so one is removed by hand: "+7" gives 7, while "+" alone
  // leaves nothing and is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digits must reach the end of the text and fit 32 bits: "3x" stops early and 4294967296
  // overflows, and both give no value.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// An argument list (g++ 12 mishandles braced lists of strings inside
// coroutines, so the bodies build their lists through this).
template <class... A>
std::vector<std::string> argv(A&&... a) {
  std::vector<std::string> v;
  v.reserve(sizeof...(a));
  (v.emplace_back(std::forward<A>(a)), ...);
  return v;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

// A name or start point from the pages must never read as an option.
Result<void> refuse_option_like(std::string_view value, std::string_view what) {
  // An empty value passes here; callers that need a value test for a blank one themselves.
  if (!value.empty() && value.front() == '-') return failf("{} must not start with '-'", what);
  return {};
}

// A branch name git itself accepts (`check-ref-format --branch`).
awaitable<Result<void>> check_branch_name(const std::string& dir, const std::string& name) {
  KV_CO_TRY(refuse_option_like(name, "branch name"));
  // Only success or failure counts here: the name git prints is dropped, and callers go on with
  // the name they passed in.
  auto r = co_await git(dir, argv("check-ref-format", "--branch", name));
  if (!r) co_return fail(std::move(r).error());
  co_return Result<void>{};
}

// A committed link in place of the program's folder (or of its worktrees
// folder) would put a new worktree, and all git writes there, outside the
// repository: each must be a real folder, or not there yet.
Result<void> refuse_linked_program_dir(const std::string& root) {
  const std::filesystem::path top(root);
  // Both levels are tested because a link at either one would redirect the path built below them.
  const std::filesystem::path dirs[] = {top / ".korvane", top / std::string(kWorktreesDir)};
  for (const auto& dir : dirs) {
    std::error_code ec;
    // symlink_status looks at the entry itself and does not follow it, so a link to a folder shows
    // up as a link and is refused.
    auto st = std::filesystem::symlink_status(dir, ec);
    // A missing entry may also set the error code, so this test has to come before the one on ec;
    // otherwise the first worktree of a repository would be refused.
    if (st.type() == std::filesystem::file_type::not_found) continue;
    if (ec || st.type() != std::filesystem::file_type::directory) {
      return failf("{} is not a real folder; no worktree is added there", dir.string());
    }
  }
  return {};
}

struct Gh {
  std::optional<std::string> start_error;
  process::ExitStatus status;
  std::string out;
  std::string err;
};

}  // namespace

awaitable<Result<std::string>> git(std::string dir, std::vector<std::string> args) {
  // Taken before the loop below moves the arguments away. The leading space belongs to the
  // message: "status" gives "git status timed out", and an empty list gives "git timed out".
  const std::string what = args.empty() ? std::string() : " " + args.front();
  process::Command cmd;
  cmd.program = "git";
  cmd.args.reserve(args.size() + 2);
  cmd.args.push_back("-C");
  cmd.args.push_back(std::move(dir));
  for (auto& a : args) cmd.args.push_back(std::move(a));
  // The C locale keeps git's messages untranslated; git_failure_text looks for the English "fatal:
  // " and "error: " prefixes.
  cmd.env.set("LC_ALL", "C");
  cmd.in = process::Stdio::Null;
  // Copied once, so the run and the time-out message below use the same number even if the shared
  // limits change meanwhile.
  const auto limit = limits().git_timeout;
  // The job owns its command and limit, so it needs nothing from this coroutine's frame on the
  // other thread. The limit is applied inside the job, so waiting for a free slot in the lane does
  // not use it up.
  auto job = [cmd = std::move(cmd), limit]() mutable {
    process::RunOptions opts;
    opts.timeout = limit;
    return process::run(std::move(cmd), opts);
  };
  Result<process::Output> out = co_await async::run_blocking(git_runs(), std::move(job));
  if (!out) co_return failf("failed to run git: {}", out.error().root());
  // A git that waits on something that never comes (a lock, a hook, a
  // remote) must not hold the page's call open.
  if (out->timed_out) co_return failf("git{} timed out after {} ms", what, limit.count());
  // Tested after the time-out, since a run that was cut short would otherwise be reported as an
  // ordinary failure of git.
  if (!out->status.success()) co_return fail(git_failure_text(out->err_tail));
  co_return json::sanitize_utf8(out->out);
}

std::string git_failure_text(std::string_view err_tail) {
  // git tells its fault on "fatal:" and "error:" lines, among lines of
  // progress ("Preparing worktree ..."); without such a line its last line
  // says it. Those lines go on one line, each cut to its start and its end:
  // a long name git repeats must not hide the reason that follows it.
  const std::string text = json::sanitize_utf8(err_tail);
  // Both lists hold views into the cleaned text above, which therefore has to live until the
  // result is put together.
  std::vector<std::string_view> lines, faults;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then moves past the end and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string_view line = trim(std::string_view(text).substr(start, end - start));
    if (!line.empty()) {
      lines.push_back(line);
      if (line.starts_with("fatal: ") || line.starts_with("error: ")) faults.push_back(line);
    }
    start = end + 1;
  }
  // With "Preparing worktree" followed by "fatal: bad ref", only the second line is reported. With
  // no marked line, the last line that isn't blank stands in.
  if (faults.empty() && !lines.empty()) faults.push_back(lines.back());
  if (faults.empty()) return "git failed without saying why";
  std::string out;
  for (auto f : faults) {
    if (!out.empty()) out += "; ";
    out += excerpt_ends(f);
  }
  return out;
}

// The path is tested as given, not trimmed, so " /repo" is refused. A relative path would depend
// on the folder this process happens to run in.
Result<void> validate_workspace(std::string_view workspace_path) {
  if (is_blank(workspace_path)) return fail("workspace_path required");
  if (workspace_path.empty() || workspace_path.front() != '/') return fail("workspace_path must be an absolute path");
  return {};
}

// The result becomes both a folder name and a branch name in add_worktree, so it has to stay a
// single path component. That also rules out branch names such as "feature/x", and "a..b" because
// of its dots.
Result<std::string> sanitize_worktree_name(std::string_view name) {
  std::string_view t = trim(name);
  if (t.empty()) return fail("worktree name required");
  if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos ||
      t.find("..") != std::string_view::npos) {
    return fail("worktree name must not contain '/', '\\' or '..'");
  }
  return std::string(t);
}

// Splits at commas and reads each trimmed piece by its label: "ahead 3, behind 1" gives (3, 1),
// and "behind 2" gives (0, 2). Text without either label, such as "gone", leaves both at 0.
std::pair<std::uint32_t, std::uint32_t> parse_ahead_behind(std::string_view track) {
  std::uint32_t ahead = 0, behind = 0;
  std::size_t start = 0;
  while (start <= track.size()) {
    std::size_t comma = track.find(',', start);
    std::string_view piece = trim(comma == std::string_view::npos ? track.substr(start)
                                                                   : track.substr(start, comma - start));
    if (piece.size() >= 6) {
      if (piece.starts_with("ahead ")) {
        // A count that can't be read or doesn't fit 32 bits becomes 0 instead of failing the whole
        // branch list.
        ahead = parse_u32(trim(piece.substr(6))).value_or(0);
      } else if (piece.size() > 6 && piece.starts_with("behind ")) {
        behind = parse_u32(trim(piece.substr(7))).value_or(0);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {ahead, behind};
}

std::vector<PrInfo> parse_pr_list(std::string_view text) {
  std::vector<PrInfo> out;
  auto parsed = json::parse(text);
  if (!parsed || parsed->kind != json::Kind::Array) return out;
  static constexpr std::string_view kFailedConclusions[] = {"FAILURE", "TIMED_OUT", "CANCELLED",
                                                           "ACTION_REQUIRED", "STARTUP_FAILURE", "STALE"};
  for (const json::Node& item : parsed->items) {
    if (!item.is_object()) continue;
    const json::Node* head = item.find("headRefName");
    // An entry without a head branch, or below without a positive number, is skipped by itself;
    // the other entries are still returned.
    if (!head || head->kind != json::Kind::String || head->text.empty()) continue;
    const json::Node* number = item.find("number");
    if (!number || number->kind != json::Kind::Uint || number->u == 0) continue;
    PrInfo pr;
    pr.number = number->u;
    pr.head_branch = head->text;
    if (const json::Node* s = item.find("state"); s && s->kind == json::Kind::String) pr.state = s->text;
    if (const json::Node* u = item.find("url"); u && u->kind == json::Kind::String) pr.url = u->text;
    if (const json::Node* checks = item.find("statusCheckRollup"); checks && checks->kind == json::Kind::Array) {
      // The total counts all entries of the array, including those still running and those that
      // aren't objects, which can't count as failed.
      pr.checks_total = static_cast<std::uint32_t>(checks->items.size());
      for (const json::Node& c : checks->items) {
        if (!c.is_object()) continue;
        // A check reports its outcome in one of two shapes: check runs carry "conclusion", commit
        // statuses carry "state". Conclusions FAILURE and SUCCESS plus a state of ERROR give a
        // total of 3 with 2 failed.
        bool failed = false;
        const json::Node* conclusion = c.find("conclusion");
        if (conclusion && conclusion->kind == json::Kind::String) {
          for (auto f : kFailedConclusions) failed = failed || conclusion->text == f;
        }
        if (!failed) {
          const json::Node* state = c.find("state");
          failed = state && state->kind == json::Kind::String && (state->text == "ERROR" || state->text == "FAILURE");
        }
        if (failed) ++pr.checks_failed;
      }
    }
    out.push_back(std::move(pr));
  }
  return out;
}

awaitable<Result<std::vector<Worktree>>> list_worktrees(GitWorkspaceArgs args) {
  KV_CO_TRY(validate_workspace(args.workspace_path));
  auto listed = co_await git(args.workspace_path, argv("worktree", "list", "--porcelain"));
  if (!listed) co_return fail(std::move(listed).error());

  std::vector<Worktree> rows;
  std::optional<std::string> path;
  Worktree pending;
  // Ends one record. Without a path nothing is added, so repeated blank lines do no harm; the
  // reset keeps flags such as "locked" from leaking into the next worktree.
  auto flush = [&] {
    if (path) {
      pending.path = *path;
      rows.push_back(std::move(pending));
    }
    path.reset();
    pending = Worktree{};
  };
  for (std::string_view line : split_lines(*listed)) {
    // In the porcelain format a blank line closes a worktree's block of "worktree", "HEAD" and
    // "branch" lines.
    if (line.empty()) {
      flush();
    } else if (line.starts_with("worktree ")) {
      path = std::string(line.substr(9));
    } else if (line.starts_with("HEAD ")) {
      pending.head = std::string(line.substr(5));
    } else if (line.starts_with("branch ")) {
      std::string_view b = line.substr(7);
      while (b.starts_with("refs/heads/")) b.remove_prefix(11);
      pending.branch = std::string(b);
    } else if (line == "detached") {
      pending.detached = true;
    } else if (line.starts_with("locked")) {
      // Matched by prefix because git may put the reason for the lock after the word.
      pending.locked = true;
    }
  }
  // Stores a last block that no blank line closed; if one did, path is already empty and this adds
  // nothing.
  flush();

  for (std::size_t i = 0; i < rows.size(); ++i) {
    // git lists the main worktree first, so the position decides.
    rows[i].is_main = i == 0;
    auto status = co_await git(rows[i].path, argv("status", "--porcelain"));
    // A failed status run, for instance when the worktree's folder is gone, leaves the row with
    // dirty false rather than failing the list. Untracked files count as dirty.
    rows[i].dirty = status && !is_blank(*status);
  }
  co_return rows;
}

namespace {
// Reads the whole file, appends the pattern if no trimmed line equals it, and writes the whole
// text back, so repeated calls leave one line. A missing file counts as empty.
Result<void> append_exclude_line(const std::filesystem::path& exclude_file, std::string_view pattern) {
  auto current = fsutil::read_file_if_exists(exclude_file);
  if (!current) return fail(std::move(current).error());
  std::string text = current->value_or("");
  for (std::string_view line : split_lines(text)) {
    if (trim(line) == pattern) return {};
  }
  // Without this newline the pattern would join an unfinished last line and change that rule too.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text.append(pattern).append("\n");
  std::error_code ec;
  // The parent folder may not exist yet. The error code is not read; the outcome returned is that
  // of the write.
  std::filesystem::create_directories(exclude_file.parent_path(), ec);
  return fsutil::write_atomic(exclude_file, text, fsutil::WriteOptions{.mode = 0644});
}

}  // namespace

awaitable<Result<void>> exclude_in_repo(std::string dir, std::string pattern) {
  // git is asked for the path because in a linked worktree ".git" is a file, not a folder. The
  // absolute form keeps the answer independent of this process's current folder.
  auto p = co_await git(dir, argv("rev-parse", "--path-format=absolute", "--git-path", "info/exclude"));
  if (!p) co_return fail(std::move(p).error());
  co_return append_exclude_line(std::filesystem::path(std::string(trim(*p))), pattern);
}

awaitable<Result<bool>> exclude_unless_tracked(std::string dir, std::string rel) {
  // --error-unmatch makes git fail when the path isn't tracked, so success here means tracked.
  // Exclude rules have no effect on tracked files, so none is written for them.
  if (co_await git(dir, argv("ls-files", "--error-unmatch", "--", rel))) co_return false;
  auto prefix = co_await git(dir, argv("rev-parse", "--show-prefix"));
  if (!prefix) co_return fail(std::move(prefix).error());
  // The prefix is the way from the top level down to dir and ends in "/", or is empty at the top.
  // For "notes.md" in the subfolder "sub" the line is "/sub/notes.md"; the leading "/" ties it to
  // the top level.
  KV_CO_TRY(co_await exclude_in_repo(dir, "/" + std::string(trim(*prefix)) + rel));
  co_return true;
}

awaitable<Result<Worktree>> add_worktree(GitAddWorktreeArgs args) {
  KV_CO_TRY(validate_workspace(args.workspace_path));
  auto name = sanitize_worktree_name(args.name);
  if (!name) co_return fail(std::move(name).error());
  // Name and start point are checked before anything is written, so a refused request leaves the
  // repository untouched.
  if (auto ok = co_await check_branch_name(args.workspace_path, *name); !ok) co_return fail(std::move(ok).error());
  std::string start(trim(args.from_ref));
  if (start.empty()) start = "HEAD";
  KV_CO_TRY(refuse_option_like(start, "start point"));

  auto top = co_await git(args.workspace_path, argv("rev-parse", "--show-toplevel"));
  if (!top) co_return fail(std::move(top).error());
  std::string root(trim(*top));
  // Built from the top level, so a workspace that is a subfolder gets the same place: the name
  // "fix" in "/repo/src" gives "/repo/.korvane/worktrees/fix".
  std::string path = fmt::format("{}/{}/{}", root, kWorktreesDir, *name);
  KV_CO_TRY(refuse_linked_program_dir(root));
  // The program's own folder never shows up as a change of the repository.
  (void)co_await exclude_in_repo(args.workspace_path, std::string(kProgramDirPattern));

  // Creates the branch and its folder in one run; -b makes git fail if the branch exists, rather
  // than reuse it.
  auto added = co_await git(args.workspace_path, argv("worktree", "add", "-b", *name, "--end-of-options", path, start));
  if (!added) co_return fail(std::move(added).error());
  // Only path and branch are filled in; head stays empty and the flags false until list_worktrees
  // reads them from git.
  Worktree w;
  w.path = std::move(path);
  w.branch = *name;
  co_return w;
}

awaitable<Result<void>> remove_worktree(GitRemoveWorktreeArgs args) {
  KV_CO_TRY(validate_workspace(args.workspace_path));
  if (is_blank(args.path)) co_return fail("worktree path required");
  // The blank test above ensures there is a first character to look at.
  if (args.path.front() != '/') co_return fail("worktree path must be an absolute path");
  std::vector<std::string> a{"worktree", "remove"};
  // Without it git refuses to remove a worktree that has changed or untracked files. The branch
  // remains either way.
  if (args.force) a.push_back("--force");
  a.push_back("--end-of-options");
  a.push_back(args.path);
  auto r = co_await git(args.workspace_path, std::move(a));
  if (!r) co_return fail(std::move(r).error());
  co_return Result<void>{};
}

awaitable<Result<std::vector<GitBranch>>> list_branches(GitWorkspaceArgs args) {
  KV_CO_TRY(validate_workspace(args.workspace_path));
  auto local = co_await git(args.workspace_path,
                            argv("for-each-ref",
                                 "--format=%(refname:short)\t%(HEAD)\t%(upstream:short)\t%(upstream:track,nobracket)",
                                 "refs/heads"));
  if (!local) co_return fail(std::move(local).error());
  std::vector<GitBranch> rows;
  for (std::string_view line : split_lines(*local)) {
    // One field per tab-separated column, empty by default. "main\t*\torigin/main\tahead 2" gives
    // the current branch main with upstream origin/main, 2 ahead and 0 behind.
    std::array<std::string_view, 4> fields{};
    std::size_t start = 0;
    for (int i = 0; i < 4 && start <= line.size(); ++i) {
      std::size_t tab = line.find('\t', start);
      fields[i] = tab == std::string_view::npos ? line.substr(start) : line.substr(start, tab - start);
      if (tab == std::string_view::npos) {
        // Moves past the end so the loop stops; a start equal to the length still means one more,
        // empty field.
        start = line.size() + 1;
      } else {
        start = tab + 1;
      }
    }
    for (auto& f : fields) f = trim(f);
    if (fields[0].empty()) continue;
    GitBranch b;
    b.name = std::string(fields[0]);
    b.is_current = fields[1] == "*";
    if (!fields[2].empty()) b.upstream = std::string(fields[2]);
    std::tie(b.ahead, b.behind) = parse_ahead_behind(fields[3]);
    rows.push_back(std::move(b));
  }
  auto remote = co_await git(args.workspace_path, argv("for-each-ref", "--format=%(refname:short)", "refs/remotes"));
  if (!remote) co_return fail(std::move(remote).error());
  for (std::string_view line : split_lines(*remote)) {
    line = trim(line);
    // Such an entry is a remote's pointer to its default branch, not a branch of its own.
    if (line.empty() || line.ends_with("/HEAD")) continue;
    GitBranch b;
    b.name = std::string(line);
    b.is_remote = true;
    rows.push_back(std::move(b));
  }
  co_return rows;
}

awaitable<Result<void>> checkout(GitCheckoutArgs args) {
  KV_CO_TRY(validate_workspace(args.workspace_path));
  if (is_blank(args.name)) co_return fail("branch name required");
  if (auto ok = co_await check_branch_name(args.workspace_path, args.name); !ok) co_return fail(std::move(ok).error());
  // git checkout knows no --end-of-options; operands are refused when they
  // look like options, and the final "--" keeps the name a revision (never a
  // file whose changes a checkout would discard).
  std::vector<std::string> a{"checkout"};
  // The start point is read only when a branch is created. Name "fix" from "main" runs "checkout
  // -b fix main --"; with a blank start point git begins at HEAD.
  if (args.create) {
    a.push_back("-b");
    a.push_back(args.name);
    if (args.from && !is_blank(*args.from)) {
      KV_CO_TRY(refuse_option_like(*args.from, "start point"));
      a.push_back(*args.from);
    }
  } else {
    a.push_back(args.name);
  }
  a.push_back("--");
  auto r = co_await git(args.workspace_path, std::move(a));
  if (!r) co_return fail(std::move(r).error());
  co_return Result<void>{};
}

awaitable<Result<void>> delete_branch(GitDeleteBranchArgs args) {
  KV_CO_TRY(validate_workspace(args.workspace_path));
  if (is_blank(args.name)) co_return fail("branch name required");
  if (auto ok = co_await check_branch_name(args.workspace_path, args.name); !ok) co_return fail(std::move(ok).error());
  // -d lets git refuse a branch whose commits aren't merged, while -D deletes it regardless.
  auto r = co_await git(args.workspace_path, argv("branch", args.force ? "-D" : "-d", "--end-of-options", args.name));
  if (!r) co_return fail(std::move(r).error());
  co_return Result<void>{};
}

awaitable<Result<RepoStatus>> repo_status(GitWorkspaceArgs args) {
  KV_CO_TRY(validate_workspace(args.workspace_path));
  auto top = co_await git(args.workspace_path, argv("rev-parse", "--show-toplevel"));
  if (!top) co_return fail(std::move(top).error());
  auto head = co_await git(args.workspace_path, argv("rev-parse", "--abbrev-ref", "HEAD"));
  if (!head) co_return fail(std::move(head).error());
  auto status = co_await git(args.workspace_path, argv("status", "--porcelain"));
  if (!status) co_return fail(std::move(status).error());
  RepoStatus s;
  s.root = std::string(trim(*top));
  s.current_branch = std::string(trim(*head));
  // git prints the bare word "HEAD" when no branch is checked out.
  s.detached = s.current_branch == "HEAD";
  s.dirty = !is_blank(*status);
  co_return s;
}

awaitable<Result<std::vector<GitFileStatus>>> file_statuses(GitWorkspaceArgs args) {
  KV_CO_TRY(validate_workspace(args.workspace_path));
  // NUL-separated records give paths unquoted; they are relative to the top
  // level, so they are joined to it (not to a subfolder the page may name).
  auto top = co_await git(args.workspace_path, argv("rev-parse", "--show-toplevel"));
  if (!top) co_return fail(std::move(top).error());
  auto listed = co_await git(args.workspace_path, argv("status", "--porcelain=v1", "-z"));
  if (!listed) co_return fail(std::move(listed).error());
  const std::filesystem::path root(std::string(trim(*top)));

  std::vector<GitFileStatus> rows;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    std::size_t nul = rest.find('\0');
    // Without a NUL the length is npos and the entry takes all that remains.
    std::string_view entry = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    // A record is two status letters, a space and a path, so fewer than four characters can't hold
    // one.
    if (entry.size() < 4) continue;
    std::string_view code = entry.substr(0, 2);
    std::string_view path = entry.substr(3);
    // A rename or copy is followed by its old name, which is skipped.
    if (code[0] == 'R' || code[0] == 'C') {
      // "R  new.txt" and "old.txt" arrive as two NUL-ended pieces; left in place, the old name
      // would be parsed as a record of its own.
      std::size_t next = rest.find('\0');
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    GitFileStatus f;
    // Otherwise the second letter, the working tree's state, wins over the first, the index's:
    // "AM" gives "M", " D" gives "D", and "M " falls back to "M".
    if (code == "??") f.status = "??";
    else f.status = std::string(1, code[1] != ' ' ? code[1] : code[0]);
    f.path = (root / std::string(path)).string();
    rows.push_back(std::move(f));
  }
  co_return rows;
}

namespace {
void warn_list_timeout(const std::string& dir) {
  logging::warn("korvane::workspace::git_branches", "gh pr list timed out", {{"workspace", dir}});
}

process::Command gh_list_command(const std::string& dir) {
  process::Command cmd;
  cmd.program = "gh";
  // The fields asked for are the ones parse_pr_list reads, so the two have to change together.
  // Closed and merged requests are included, up to 100 in all.
  cmd.args = {"pr", "list", "--state", "all", "--limit", "100", "--json",
              "number,state,url,headRefName,statusCheckRollup"};
  cmd.env.set("LC_ALL", "C");
  // gh finds the repository from its working folder, where git is given the folder with -C.
  cmd.cwd = dir;
  // With no input to read, gh can't sit waiting for an answer to a prompt.
  cmd.in = process::Stdio::Null;
  return cmd;
}
}  // namespace

awaitable<Result<std::vector<PrInfo>>> list_prs(GitWorkspaceArgs args) {
  KV_CO_TRY(validate_workspace(args.workspace_path));
  auto job = [cmd = gh_list_command(args.workspace_path)]() mutable {
    process::RunOptions opts;
    opts.timeout = limits().gh_timeout;
    return process::run(std::move(cmd), opts);
  };
  Result<process::Output> out = co_await async::run_blocking(git_runs(), std::move(job));
  // A missing, signed-out, hanging or failing gh is reported, not shown as
  // "no pull requests".
  if (!out) co_return failf("failed to run gh: {}", out.error().root());
  // Comes before the status test so that a run cut off by the limit is logged and reported as a
  // time-out.
  if (out->timed_out) {
    warn_list_timeout(args.workspace_path);
    co_return failf("gh pr list timed out after {} ms", limits().gh_timeout.count());
  }
  if (!out->status.success()) {
    // Copied into a string in the same statement, because trim returns a view and the cleaned text
    // is a temporary.
    std::string err(trim(json::sanitize_utf8(out->err_tail)));
    // A gh that fails without a word is described by its exit status, so the message still has a
    // reason.
    if (err.empty()) err = out->status.describe();
    co_return failf("gh pr list failed: {}", excerpt_ends(err));
  }
  co_return parse_pr_list(json::sanitize_utf8(out->out));
}

}  // namespace korvane::workspace::git_branches
