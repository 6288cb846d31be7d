/*
 * Checks the workspace git and GitHub CLI operations on real repositories that shell scripts build
 * in a temporary folder, then checks the text parsers and JSON forms with no repository at all.
 * HOME is moved into that folder before a script runs, so git takes its settings and identity from
 * there. Each operation is a coroutine run to its end before the next line, and within a test
 * later checks build on the repository state that earlier ones left. Scripts put first on PATH
 * play the part of gh, or of a git that hangs. The time limits are shared state, so tests that
 * shorten them put the old values back.
 */
#include "workspace/git_branches.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/fsutil.hpp"
#include "base/process.hpp"
#include "support/git_fixture.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

namespace korvane::workspace {
namespace {

namespace fs = std::filesystem;
using korvane::testing::run_co;
using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// ASSERT_TRUE needs a function returning void and leaves only that function. When a script fails,
// the test is marked as failed but its body carries on after the call.
void sh(const fs::path& dir, const std::string& script) { ASSERT_TRUE(korvane::testing::run_sh(dir, script)); }

class GitBranchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Results are compared with paths built from root_ as plain strings, and git reports resolved
    // paths. If the temporary folder were reached through a link, the two spellings would differ.
    root_ = fs::canonical(tmp_.path());
    // HOME has to be set before a script calls git, because commits need the identity written on
    // the next line. The optional is there because the value is known only once root_ is set.
    home_.emplace("HOME", root_.string());
    korvane::testing::write_git_identity(root_);
  }

  // Blocks until the coroutine has finished. Temporaries such as `{sub}` in the caller's
  // expression live until run returns, so the coroutine can use them throughout.
  template <class T>
  T run(boost::asio::awaitable<T> a) { return run_co(io_, std::move(a)); }

  // The repository of most tests: a bare origin with origin/HEAD, branch
  // `feature` 3 ahead and 1 behind its upstream (checked out), worktrees
  // extra (dirty), locked (with a reason) and detached, and changes: a
  // rename, a modified file, a staged-then-changed file, untracked names
  // with a space and with non-ASCII letters.
  void make_repository() {
    // The 3 and 1 come about in order: feature is pushed at the base commit, the second clone
    // pushes one commit onto it, and repo adds l1 to l3. Without the later fetch, origin/feature
    // would still be at base and the behind count would be 0. The worktrees are added after l3, so
    // they start from the same commit as feature. The script pushes main without creating it by
    // name, so git's initial branch must be main under this HOME.
    sh(root_, R"(
git init -q --bare origin.git
git init -q repo
cd repo
mkdir sub
echo a > sub/a.txt; echo b > b.txt; echo c > "old name.txt"
git add -A; git commit -qm base
git remote add origin ../origin.git
git push -q -u origin main
git remote set-head origin main
git checkout -qb feature
git push -q -u origin feature
cd ..
git clone -q origin.git other
cd other
git checkout -q feature
git commit -q --allow-empty -m upstream-only
git push -q origin feature
cd ../repo
git commit -q --allow-empty -m l1; git commit -q --allow-empty -m l2; git commit -q --allow-empty -m l3
git fetch -q origin
git worktree add -q -b extra ../wt-extra
echo dirt > ../wt-extra/dirt.txt
git worktree add -q -b lockedb ../wt-locked
git worktree lock --reason "on a removable disk" ../wt-locked
git worktree add -q --detach ../wt-detached
git mv "old name.txt" renamed.txt
echo more >> b.txt
echo n > staged.txt; git add staged.txt; echo m >> staged.txt
echo s > "with space.txt"
echo u > "naïve.txt"
)");
    // Set only here; a test that does not call make_repository has to build its paths from root_.
    repo_ = root_ / "repo";
  }

  // Members are destroyed in reverse order, so home_ goes before the folder that HOME names.
  TempDir tmp_;
  fs::path root_, repo_;
  std::optional<ScopedEnv> home_;
  boost::asio::io_context io_;
};

TEST_F(GitBranchesTest, OperationsOnARealRepositoryViewedFromASubfolder) {
  make_repository();
  const std::string sub = (repo_ / "sub").string();

  auto worktrees = run(git_branches::list_worktrees({sub}));
  ASSERT_TRUE(worktrees) << worktrees.error().chain();
  ASSERT_EQ(worktrees->size(), 4u);
  // git lists the main worktree first, then the others by path.
  auto at = [&](const std::vector<Worktree>& list, const fs::path& p) -> const Worktree& {
    // Looks a worktree up by path, so the checks below do not depend on where git puts the linked
    // ones.
    for (const auto& w : list) {
      if (w.path == p.string()) return w;
    }
    // A fatal assertion cannot be used in a lambda that returns a reference. This records the
    // failure and hands back the first entry so that the test can go on, which needs a list that
    // is not empty.
    ADD_FAILURE() << "no worktree " << p;
    return list.front();
  };
  // This and the references below point into the vector held by worktrees. They dangle once
  // worktrees is assigned again further down, so look entries up anew after that.
  const auto& main = (*worktrees)[0];
  EXPECT_EQ(main.path, repo_.string());
  EXPECT_TRUE(main.is_main);
  EXPECT_EQ(main.branch, "feature");
  EXPECT_EQ(main.head.size(), 40u);
  EXPECT_TRUE(main.dirty);
  const auto& extra = at(*worktrees, root_ / "wt-extra");
  EXPECT_FALSE(extra.is_main);
  EXPECT_EQ(extra.branch, "extra");
  // The only change in wt-extra is the untracked dirt.txt, so untracked files count as dirty.
  EXPECT_TRUE(extra.dirty);
  EXPECT_FALSE(extra.locked);
  const auto& locked = at(*worktrees, root_ / "wt-locked");
  EXPECT_EQ(locked.branch, "lockedb");
  // The worktree was locked with a reason, so the lock must be recognised when text follows it in
  // git's listing.
  EXPECT_TRUE(locked.locked);
  EXPECT_FALSE(locked.dirty);
  const auto& detached = at(*worktrees, root_ / "wt-detached");
  // A detached worktree has no branch at all, rather than a branch named HEAD.
  EXPECT_EQ(detached.branch, std::nullopt);
  EXPECT_TRUE(detached.detached);
  EXPECT_EQ(detached.head, main.head);
  for (std::size_t i = 1; i < worktrees->size(); ++i) EXPECT_FALSE((*worktrees)[i].is_main);

  // A worktree whose folder is gone is listed as clean, not as a failure.
  fs::remove_all(root_ / "wt-extra");
  // Deleting the folder by hand leaves git's own record of the worktree in place until it is
  // pruned, so the entry is still listed although no status can be read there.
  worktrees = run(git_branches::list_worktrees({sub}));
  ASSERT_TRUE(worktrees) << worktrees.error().chain();
  EXPECT_FALSE(at(*worktrees, root_ / "wt-extra").dirty);

  auto branches = run(git_branches::list_branches({sub}));
  ASSERT_TRUE(branches) << branches.error().chain();
  // The comparison covers order too: local branches by name, then remote ones by name. The
  // origin/HEAD made by set-head is a symbolic ref and must not appear. extra and lockedb were
  // started from a local commit, so they have no upstream and their counts stay 0.
  std::vector<GitBranch> expected{
      {"extra", false, false, std::nullopt, 0, 0},
      {"feature", true, false, "origin/feature", 3, 1},
      {"lockedb", false, false, std::nullopt, 0, 0},
      {"main", false, false, "origin/main", 0, 0},
      {"origin/feature", false, true, std::nullopt, 0, 0},
      {"origin/main", false, true, std::nullopt, 0, 0},
  };
  EXPECT_EQ(*branches, expected);

  auto status = run(git_branches::repo_status({sub}));
  ASSERT_TRUE(status) << status.error().chain();
  // The root is the top of the repository, not the subfolder that was asked about.
  EXPECT_EQ(*status, (RepoStatus{repo_.string(), "feature", false, true}));

  auto files = run(git_branches::file_statuses({sub}));
  ASSERT_TRUE(files) << files.error().chain();
  // A set of pairs makes the comparison independent of the order in which git reports files.
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& f : *files) got.emplace(f.path, f.status);
  // One letter stands for git's two status columns. staged.txt is added in the index and modified
  // in the working copy (AM), and the result is M. The rename is listed under its new name only.
  std::set<std::pair<std::string, std::string>> want{
      {(repo_ / "renamed.txt").string(), "R"},   {(repo_ / "b.txt").string(), "M"},
      {(repo_ / "staged.txt").string(), "M"},    {(repo_ / "with space.txt").string(), "??"},
      {(repo_ / "naïve.txt").string(), "??"},
  };
  EXPECT_EQ(got, want);
  // By default git quotes names with spaces or non-ASCII letters. A name left in that quoted form
  // would not exist on disk.
  for (const auto& f : *files) EXPECT_TRUE(fs::exists(f.path)) << f.path;
}

TEST_F(GitBranchesTest, AddRemoveCheckoutAndDeleteChangeTheRepository) {
  make_repository();
  const std::string ws = repo_.string();

  // The name is trimmed to `topic`, and a start point of blanks counts as none given.
  auto added = run(git_branches::add_worktree({ws, "  topic  ", "   "}));
  ASSERT_TRUE(added) << added.error().chain();
  const std::string wt_path = (repo_ / ".korvane/worktrees/topic").string();
  // The record returned by the add has an empty head, unlike the entries of list_worktrees, which
  // carry the full commit id.
  EXPECT_EQ(*added, (Worktree{wt_path, "topic", "", false, false, false, false}));
  EXPECT_TRUE(fs::is_directory(wt_path));
  // The program's folder is excluded, so it never shows as a change.
  auto files = run(git_branches::file_statuses({ws}));
  ASSERT_TRUE(files);
  for (const auto& f : *files) EXPECT_EQ(f.path.find(".korvane"), std::string::npos) << f.path;

  // Both the folder and the branch remain from the first add. Only part of the message is compared
  // because the words around it hold paths and names.
  auto again = run(git_branches::add_worktree({ws, "topic", ""}));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("already exists"), std::string::npos) << again.error().message();

  auto from_main = run(git_branches::add_worktree({ws, "from-main", "main"}));
  ASSERT_TRUE(from_main) << from_main.error().chain();

  ASSERT_TRUE(run(git_branches::remove_worktree({ws, wt_path, false})));
  EXPECT_FALSE(fs::exists(wt_path));

  // Checkout of an existing branch ignores `from`; a created one starts there.
  sh(repo_, "git stash -q -u");
  ASSERT_TRUE(run(git_branches::checkout({ws, "main", false, "feature"})));
  EXPECT_EQ(run(git_branches::repo_status({ws}))->current_branch, "main");
  ASSERT_TRUE(run(git_branches::checkout({ws, "new-one", true, "feature"})));
  EXPECT_EQ(run(git_branches::repo_status({ws}))->current_branch, "new-one");
  // main is checked out when new-one is created, and feature is three commits ahead of main. Equal
  // ids therefore prove that the start point was used and not the current HEAD.
  auto head = run(git_branches::git(ws, {"rev-parse", "HEAD"}));
  auto feature = run(git_branches::git(ws, {"rev-parse", "feature"}));
  EXPECT_EQ(*head, *feature);
  // A blank start point means the current HEAD, which is still feature's commit because new-one is
  // checked out.
  ASSERT_TRUE(run(git_branches::checkout({ws, "at-head", true, "  "})));
  EXPECT_EQ(*run(git_branches::git(ws, {"rev-parse", "HEAD"})), *feature);

  auto missing = run(git_branches::checkout({ws, "no-such-branch", false, std::nullopt}));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message().empty());

  // A file name given as a branch never discards the file's changes.
  sh(repo_, "echo changed >> b.txt");
  // Plain `git checkout b.txt` would restore the file and lose the added line. The stash above
  // left the tree without changes, so a status that is not empty can come only from this edit.
  auto as_file = run(git_branches::checkout({ws, "b.txt", false, std::nullopt}));
  EXPECT_FALSE(as_file);
  EXPECT_NE(*run(git_branches::git(ws, {"status", "--porcelain"})), "");

  // -d refuses an unmerged branch, -D deletes it.
  sh(repo_, "git checkout -q -b unmerged && git commit -q --allow-empty -m x && git checkout -q main");
  // The commit x is on neither main, which is checked out, nor an upstream, so git counts the
  // branch as unmerged. Going back to main also matters for the forced delete, since git does not
  // delete a branch that is checked out.
  EXPECT_FALSE(run(git_branches::delete_branch({ws, "unmerged", false})));
  ASSERT_TRUE(run(git_branches::delete_branch({ws, "unmerged", true})));
  // rev-parse fails when the ref is missing, and git() returns that as an error. The full
  // refs/heads/ name keeps a tag of the same name from matching.
  EXPECT_FALSE(run(git_branches::git(ws, {"rev-parse", "--verify", "-q", "refs/heads/unmerged"})));
}

// A committed link in place of .korvane (or of its worktrees folder) would
// put the new worktree outside the repository: it is refused, nothing is
// made behind the link.
TEST_F(GitBranchesTest, ALinkedProgramFolderIsRefused) {
  // In the second round .korvane is a real folder and the link sits one level deeper, so both
  // levels of the path are covered.
  for (const char* link : {".korvane", ".korvane/worktrees"}) {
    SCOPED_TRACE(link);
    std::error_code ec;
    fs::remove_all(root_ / "repo", ec);
    fs::remove_all(root_ / "elsewhere", ec);
    fs::create_directories(root_ / "elsewhere");
    // A relative link target is resolved from the folder that holds the link. For `.korvane` it is
    // ../elsewhere, seen from repo; for `.korvane/worktrees` it is ../../elsewhere, seen from
    // repo/.korvane. The commit gives the repository a valid HEAD, so the link is the reason left
    // for a refusal.
    sh(root_, std::string("git init -q repo\ncd repo\necho a > a.txt\nmkdir -p \"$(dirname ") + link +
                  ")\"\nln -s ../" + (std::string(link) == ".korvane" ? "" : "../") + "elsewhere " + link +
                  "\ngit add -A\ngit commit -qm base");
    // Without a real link here, the refusal below would prove nothing about links.
    ASSERT_TRUE(fs::is_symlink(root_ / "repo" / link));
    auto added = run(git_branches::add_worktree({(root_ / "repo").string(), "topic", ""}));
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().message().find("is not a real folder"), std::string::npos) << added.error().message();
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
    // The refusal has to come before git creates the branch; otherwise a failed add would leave
    // `topic` behind.
    EXPECT_FALSE(run(git_branches::git((root_ / "repo").string(), {"rev-parse", "--verify", "-q", "refs/heads/topic"})));
  }
}

TEST_F(GitBranchesTest, BadInputIsRefusedWithItsMessage) {
  make_repository();
  const std::string ws = repo_.string();
  // Gives a result of any type as text. An unexpected success becomes `<ok>` and shows up as a
  // mismatch instead of reading an error that is not there.
  auto msg = [](const auto& r) { return r ? std::string("<ok>") : r.error().message(); };

  for (std::string bad : {"", "   ", "\t"}) {
    EXPECT_EQ(msg(run(git_branches::list_worktrees({bad}))), "workspace_path required");
    EXPECT_EQ(msg(run(git_branches::list_prs({bad}))), "workspace_path required");
  }
  // Paths are not trimmed before this check, so a leading space makes the path relative. Blanks
  // alone are reported as a missing path, as above.
  for (std::string bad : {"relative/path", " /leading/space"}) {
    EXPECT_EQ(msg(run(git_branches::repo_status({bad}))), "workspace_path must be an absolute path");
    EXPECT_EQ(msg(run(git_branches::checkout({bad, "x", false, std::nullopt}))),
              "workspace_path must be an absolute path");
  }

  EXPECT_EQ(msg(run(git_branches::add_worktree({ws, "", ""}))), "worktree name required");
  // Two dots are refused anywhere in the name, as in `x..y`, not just as a whole path component.
  for (std::string bad : {"a/b", "a\\b", "x..y"}) {
    EXPECT_EQ(msg(run(git_branches::add_worktree({ws, bad, ""}))), "worktree name must not contain '/', '\\' or '..'");
  }
  EXPECT_EQ(msg(run(git_branches::remove_worktree({ws, "  ", false}))), "worktree path required");
  EXPECT_EQ(msg(run(git_branches::remove_worktree({ws, "rel/wt", false}))), "worktree path must be an absolute path");
  EXPECT_EQ(msg(run(git_branches::checkout({ws, "  ", true, std::nullopt}))), "branch name required");
  EXPECT_EQ(msg(run(git_branches::delete_branch({ws, " ", true}))), "branch name required");

  // Option-like names and start points never reach git as options.
  EXPECT_EQ(msg(run(git_branches::checkout({ws, "-f", false, std::nullopt}))), "branch name must not start with '-'");
  EXPECT_EQ(msg(run(git_branches::delete_branch({ws, "--all", true}))), "branch name must not start with '-'");
  // The branch name is valid here, which shows that the start point has a check of its own.
  EXPECT_EQ(msg(run(git_branches::checkout({ws, "ok", true, "--orphan"}))), "start point must not start with '-'");
  EXPECT_EQ(msg(run(git_branches::add_worktree({ws, "wt", "-x"}))), "start point must not start with '-'");
  // This name passes the program's checks. The message is git's own, since `~` belongs to its
  // revision syntax.
  EXPECT_EQ(msg(run(git_branches::checkout({ws, "bad~name", true, std::nullopt}))),
            "fatal: 'bad~name' is not a valid branch name");

  // git's own messages: a missing folder, a repository without commits.
  auto gone = run(git_branches::repo_status({(root_ / "nowhere").string()}));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("cannot change to"), std::string::npos) << gone.error().message();
  sh(root_, "git init -q empty");
  // HEAD names a branch that has no commit yet, so git cannot resolve it and the status is an
  // error, not an empty record.
  auto empty = run(git_branches::repo_status({(root_ / "empty").string()}));
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find("HEAD"), std::string::npos) << empty.error().message();

  // No git on the search path.
  fs::create_directories(root_ / "nobin");
  // PATH is replaced, not extended, and stays so until the test ends. Anything that needs git has
  // to come before this line.
  ScopedEnv path("PATH", (root_ / "nobin").string());
  auto nogit = run(git_branches::list_branches({ws}));
  ASSERT_FALSE(nogit);
  EXPECT_TRUE(nogit.error().message().starts_with("failed to run git: ")) << nogit.error().message();
  auto nogh = run(git_branches::list_prs({ws}));
  ASSERT_FALSE(nogh);
  EXPECT_TRUE(nogh.error().message().starts_with("failed to run gh: ")) << nogh.error().message();
}

TEST_F(GitBranchesTest, PullRequestsComeFromGh) {
  fs::create_directories(root_ / "bin");
  fs::create_directories(root_ / "ws");
  // The script writes its folder, LC_ALL and arguments to gh-args, one per line, for the check
  // below. Creating gh-fail switches it to failing with a message on standard error.
  tmp_.script("bin/gh", R"(#!/bin/sh
printf '%s\n' "$PWD" "$LC_ALL" "$@" > "$HOME/gh-args"
if [ -f "$HOME/gh-fail" ]; then echo "To get started with GitHub CLI, please run:  gh auth login" >&2; exit 4; fi
cat <<'JSON'
[{"number":7,"state":"OPEN","url":"https://h/o/r/pull/7","headRefName":"topic",
  "statusCheckRollup":[{"conclusion":"SUCCESS"},{"conclusion":"FAILURE"},{"state":"ERROR"}]},
 {"number":0,"headRefName":"zero"},
 {"number":8,"headRefName":"plain"}]
JSON
)");
  // The rest of PATH is kept because the script itself needs cat.
  ScopedEnv path("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"));
  const std::string ws = (root_ / "ws").string();
  auto prs = run(git_branches::list_prs({ws}));
  ASSERT_TRUE(prs) << prs.error().chain();
  // The script prints three entries; the one with number 0 is dropped.
  ASSERT_EQ(prs->size(), 2u);
  // Two of the three checks failed: the one with conclusion FAILURE and the one with no conclusion
  // but state ERROR.
  EXPECT_EQ((*prs)[0], (PrInfo{7, "OPEN", "https://h/o/r/pull/7", "topic", 2, 3}));
  // Fields that gh leaves out become empty strings and zero counts.
  EXPECT_EQ((*prs)[1], (PrInfo{8, "", "", "plain", 0, 0}));
  auto args = korvane::fsutil::read_file(root_ / "gh-args");
  ASSERT_TRUE(args);
  // This fixes the working folder, the C locale and the exact arguments. The parser depends on the
  // requested JSON fields, so a change to either has to be matched in the other.
  EXPECT_EQ(*args, ws + "\nC\npr\nlist\n--state\nall\n--limit\n100\n--json\nnumber,state,url,headRefName,statusCheckRollup\n");

  write_file(root_ / "gh-fail", "");
  auto failed = run(git_branches::list_prs({ws}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "gh pr list failed: To get started with GitHub CLI, please run:  gh auth login");
}

// A gh that never answers ends at the time limit with an error; the call
// does not stay open.
TEST_F(GitBranchesTest, AHangingGhEndsAtItsLimit) {
  fs::create_directories(root_ / "bin");
  fs::create_directories(root_ / "ws");
  // exec turns the shell into sleep, so ending the one process also ends the wait.
  tmp_.script("bin/gh", "#!/bin/sh\nexec sleep 600\n");
  ScopedEnv path("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"));
  // The limits are restored before the first ASSERT, because a failed one returns at once and
  // would leave 300 ms in force for later tests.
  const auto saved = git_branches::limits();
  git_branches::limits().gh_timeout = std::chrono::milliseconds(300);
  auto r = run(git_branches::list_prs({(root_ / "ws").string()}));
  git_branches::limits() = saved;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gh pr list timed out after 300 ms");
}

// So does a git that never ends, and the next git runs as usual.
TEST_F(GitBranchesTest, AHangingGitEndsAtItsLimit) {
  fs::create_directories(root_ / "bin");
  fs::create_directories(root_ / "ws");
  // The script hangs only while a file with its own path plus `.hang` exists, so one script serves
  // both the stuck call and the normal one.
  tmp_.script("bin/git", "#!/bin/sh\n[ -e \"$0.hang\" ] && exec sleep 600\necho listed\n");
  write_file(root_ / "bin" / "git.hang", "");
  ScopedEnv path("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"));
  const auto saved = git_branches::limits();
  git_branches::limits().git_timeout = std::chrono::milliseconds(300);
  const std::string ws = (root_ / "ws").string();
  auto hung = run(git_branches::git(ws, {"status", "--porcelain"}));
  fs::remove(root_ / "bin" / "git.hang");
  // Runs with the marker removed but still under the 300 ms limit, which is restored just
  // afterwards.
  auto next = run(git_branches::git(ws, {"status"}));
  git_branches::limits() = saved;
  ASSERT_FALSE(hung);
  // The message names the subcommand alone, without its other arguments.
  EXPECT_EQ(hung.error().message(), "git status timed out after 300 ms");
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_EQ(*next, "listed\n");
}

TEST(GitBranchesParse, AheadBehind) {
  struct Case {
    std::string_view text;
    std::uint32_t ahead, behind;
  } cases[] = {
      {"ahead 3, behind 1", 3, 1}, {"behind 2", 0, 2},          {"gone", 0, 0},
      {"", 0, 0},                   {"ahead 3x", 0, 0},          {"ahead 4294967296", 0, 0},
      {"ahead 4294967295", 4294967295u, 0}, {"behind 1, ahead 3", 3, 1}, {"ahead +5", 5, 0},
  };
  // The two parts may come in either order, and a missing one is 0. 4294967295 is the largest
  // value a 32-bit count holds and is kept; 4294967296 gives 0, as does `3x` with its trailing
  // letter. A plus sign is accepted.
  for (const auto& c : cases) {
    EXPECT_EQ(git_branches::parse_ahead_behind(c.text), std::make_pair(c.ahead, c.behind)) << c.text;
  }
}

TEST(GitBranchesParse, PullRequestList) {
  // Unreadable text and JSON that is not an array both give an empty list, so a caller cannot tell
  // them from a repository without pull requests.
  for (std::string_view bad : {"not json", "{\"a\":1}", "[]", ""}) {
    EXPECT_TRUE(git_branches::parse_pr_list(bad).empty()) << bad;
  }
  auto prs = git_branches::parse_pr_list(R"([
    {"number":"3","headRefName":"s"},
    {"number":4,"headRefName":""},
    {"number":-1,"headRefName":"neg"},
    {"number":5,"headRefName":"x","state":1,"url":null,"statusCheckRollup":[
      {"conclusion":"failure"},{"conclusion":"TIMED_OUT"},{"state":"FAILURE"},"odd",{"conclusion":"STALE"}]}
  ])");
  // The first three entries are dropped: a number given as a string, an empty branch name and a
  // negative number.
  ASSERT_EQ(prs.size(), 1u);
  // All five checks count towards the total, even the bare string. Three count as failed:
  // `failure` in lower case, TIMED_OUT, and the state FAILURE; STALE does not. A state or url of
  // the wrong type becomes empty.
  EXPECT_EQ(prs[0], (PrInfo{5, "", "", "x", 3, 5}));
  // Invalid UTF-8 arrives replaced and never fails.
  auto odd = git_branches::parse_pr_list(json::sanitize_utf8("[{\"number\":1,\"headRefName\":\"b\xff\"}]"));
  ASSERT_EQ(odd.size(), 1u);
  // The invalid byte FF became U+FFFD, which is EF BF BD in UTF-8, and the entry was kept.
  EXPECT_EQ(odd[0].head_branch, "b\xEF\xBF\xBD");
}

TEST(GitBranchesParse, ValidatorsAndNames) {
  // A trailing space is legal in a folder name, so it is accepted and not treated as a mistake.
  EXPECT_TRUE(git_branches::validate_workspace("/abs/with trailing "));
  EXPECT_EQ(*git_branches::sanitize_worktree_name("  a.b  "), "a.b");
  EXPECT_EQ(*git_branches::sanitize_worktree_name("."), ".");
}

// git's failure reaches the page as its fault lines on one line: progress
// left out, a long name cut so the reason after it stays.
TEST(GitBranchesParse, GitsFailureTextIsItsFaultOnOneLine) {
  const std::string long_path = "/w/" + std::string(100000, 'd');
  struct Case {
    std::string err;
    std::string want;
  } cases[] = {
      {"Preparing worktree (new branch 'x')\nfatal: invalid reference: nope\n", "fatal: invalid reference: nope"},
      {"error: pathspec 'a' did not match\nerror: pathspec 'b' did not match\n",
       "error: pathspec 'a' did not match; error: pathspec 'b' did not match"},
      {"hint: one\nsomething went wrong\n", "something went wrong"},
      {"", "git failed without saying why"},
  };
  // When there are fatal or error lines, just those are kept, joined by `; `. Otherwise hint lines
  // are dropped and the rest is used, and empty output gets a fixed sentence so that the message
  // is never blank.
  for (const auto& c : cases) EXPECT_EQ(git_branches::git_failure_text(c.err), c.want) << c.err;
  const std::string cut =
      git_branches::git_failure_text("fatal: cannot change to '" + long_path + "': No such file or directory\n");
  // The input is over 100,000 bytes. Together the three checks force the cut to fall inside the
  // path, keeping its start and the reason at the end.
  EXPECT_LT(cut.size(), 500u);
  EXPECT_TRUE(cut.starts_with("fatal: cannot change to '/w/ddd")) << cut;
  EXPECT_TRUE(cut.ends_with("': No such file or directory")) << cut;
}

TEST(GitBranchesRecords, JsonFormsAndArgumentReaders) {
  // The text is compared whole, so key order counts as well, and a missing branch is written as
  // null rather than left out.
  EXPECT_EQ(json::to_text(Worktree{"/r", std::nullopt, "", true, true, false, false}),
            R"({"path":"/r","branch":null,"head":"","is_main":true,"detached":true,"locked":false,"dirty":false})");
  EXPECT_EQ(json::to_text(GitBranch{"main", true, false, "origin/main", 1, 2}),
            R"({"name":"main","is_current":true,"is_remote":false,"upstream":"origin/main","ahead":1,"behind":2})");
  EXPECT_EQ(json::to_text(PrInfo{7, "OPEN", "u", "b", 1, 2}),
            R"({"number":7,"state":"OPEN","url":"u","head_branch":"b","checks_failed":1,"checks_total":2})");
  EXPECT_EQ(json::to_text(RepoStatus{"/r", "HEAD", true, false}),
            R"({"root":"/r","current_branch":"HEAD","detached":true,"dirty":false})");
  EXPECT_EQ(json::to_text(GitFileStatus{"/r/a", "M"}), R"({"path":"/r/a","status":"M"})");

  auto co = json::from_text<GitCheckoutArgs>(R"({"workspace_path":"/w","name":"n","extra":1})");
  ASSERT_TRUE(co) << co.error().chain();
  // The unknown key `extra` is ignored, and the absent fields take their defaults: false and no
  // start point.
  EXPECT_EQ(*co, (GitCheckoutArgs{"/w", "n", false, std::nullopt}));
  // The same record can be read from an array, whose elements follow the order of the fields.
  auto arr = json::from_text<GitCheckoutArgs>(R"(["/w","n",true,"main"])");
  ASSERT_TRUE(arr) << arr.error().chain();
  EXPECT_EQ(*arr, (GitCheckoutArgs{"/w", "n", true, "main"}));
  // Trailing elements with a default may be left out of the array; here the start point becomes an
  // empty string.
  EXPECT_EQ(*json::from_text<GitAddWorktreeArgs>(R"(["/w","n"])"), (GitAddWorktreeArgs{"/w", "n", ""}));

  struct Bad {
    std::string_view text, message;
  } bad[] = {
      {R"({"name":"n"})", "missing field `workspace_path`"},
      {R"({"workspace_path":"/w","workspace_path":"/x","name":"n"})", "duplicate field `workspace_path`"},
      {R"({"workspace_path":"/w","name":"n","create":null})", "invalid type: null, expected a boolean"},
      {R"(["/w"])", "invalid length 1, expected struct GitCheckoutArgs with 4 elements"},
      {R"(["/w","n",false,null,1])", "invalid length 5, expected fewer elements in array"},
      {R"("/w")", "invalid type: string \"/w\", expected struct GitCheckoutArgs"},
  };
  // An omitted `create` is false, but an explicit null is an error. An array needs at least the
  // two required elements and takes at most four, so lengths 1 and 5 both fail.
  for (const auto& b : bad) {
    auto r = json::from_text<GitCheckoutArgs>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.message) << b.text;
  }
}

}  // namespace
}  // namespace korvane::workspace
