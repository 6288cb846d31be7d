/*
 * Tests how a task gets its own git worktree, by running real git against throwaway repositories
 * in temporary folders. Most tests build a repository with one commit, drive the
 * `workdir::prepare` coroutine to its end, then check the returned path, the branch, the files on
 * disk and the error text or log lines. Failures are provoked through the environment: `PATH`
 * decides which git the code under test finds, while the helper that inspects results calls git by
 * absolute path and so is unaffected. The environment belongs to the whole process, so an override
 * must end with its test, even when an assertion leaves it early.
 */
#include "runtime/workdir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/log_capture.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

namespace korvane::runtime {
namespace {

namespace fs = std::filesystem;

// Sets or unsets one environment variable for the lifetime of the object. Overrides are undone in
// reverse order of declaration, so one declared after a `TempDir` is gone before that folder is
// destroyed.
class EnvOverride {
 public:
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied because the pointer from `getenv` may be invalid after the `setenv`
    // below. An unset variable leaves `old_` empty, which is different from a variable set to an
    // empty string.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvOverride() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Not a copy: the string must outlive the object, since the destructor reads it again. The
  // callers here pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Runs git in `dir` and returns its trimmed standard output.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  process::Command cmd;
  // An absolute path, so tests that put a fake git or none at all on `PATH` can still inspect the
  // repository.
  cmd.program = "/usr/bin/git";
  cmd.args = {"-C", dir.string()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // `git commit` refuses to run without an identity; passing one here keeps the tests independent
  // of the machine's git configuration.
  cmd.env.set("GIT_AUTHOR_NAME", "t").set("GIT_AUTHOR_EMAIL", "t@example.com");
  cmd.env.set("GIT_COMMITTER_NAME", "t").set("GIT_COMMITTER_EMAIL", "t@example.com");
  auto out = process::run(cmd);
  // A failed command marks the test as failed but does not stop it. If git could not be started
  // the result is "", so a caller that expects "" still cannot pass by accident.
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err_tail : out.error().chain());
  std::string text = out ? out->out : "";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A repository with one commit.
fs::path make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  testing::write_file(dir / "README", "hello\n");
  git(dir, {"add", "README"});
  git(dir, {"commit", "-q", "-m", "init"});
  return dir;
}

// Runs the coroutine to completion on an event loop of its own, so sequential calls share no loop
// state.
Result<fs::path> prepare(const fs::path& root, const std::string& id) {
  boost::asio::io_context ioc;
  return testing::run_co(ioc, workdir::prepare(root, id));
}

using korvane::testing::read_text;

// The first eight characters, 1a2b3c4d, are what the branch name takes from the id; the folder
// uses the whole id.
const std::string kId = "1a2b3c4d-0000-4000-8000-000000000001";

TEST(Workdir, PathAndBranchComeFromTheTaskId) {
  EXPECT_EQ(workdir::worktree_dir("/p", kId), fs::path("/p/.korvane/tasks/" + kId));
  EXPECT_EQ(workdir::branch_name(kId), "korvane/1a2b3c4d");
  EXPECT_EQ(workdir::branch_name("abc"), "korvane/abc");
  // Characters, not bytes.
  EXPECT_EQ(workdir::branch_name("\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"),
            "korvane/\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4");
}

TEST(Workdir, PrepareCreatesTheTaskWorktreeOnItsBranch) {
  testing::TempDir tmp;
  fs::path repo = make_repo(tmp.path() / "repo");
  auto dir = prepare(repo, kId);
  ASSERT_TRUE(dir) << dir.error().chain();
  EXPECT_EQ(*dir, repo / ".korvane" / "tasks" / kId);
  EXPECT_TRUE(fs::exists(*dir / "README"));
  EXPECT_EQ(git(*dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "korvane/1a2b3c4d");
  EXPECT_EQ(git(*dir, {"rev-parse", "HEAD"}), git(repo, {"rev-parse", "HEAD"}));
  // The program's folder is excluded as the worktree is made: the root is
  // clean, and `add -A` there never stages the worktree as an embedded
  // repository.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
  git(repo, {"add", "-A"});
  EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "");
}

TEST(Workdir, RerunRemovesTheOldWorktreeAndUsesTheRetryBranch) {
  testing::TempDir tmp;
  fs::path repo = make_repo(tmp.path() / "repo");
  auto first = prepare(repo, kId);
  ASSERT_TRUE(first) << first.error().chain();
  // An untracked file acts as the marker: it can vanish only if the old tree is really cleared,
  // not reused.
  testing::write_file(*first / "leftover.txt", "from the first run\n");

  testing::LogCapture logs;
  auto second = prepare(repo, kId);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(fs::exists(*second / "leftover.txt"));  // the old tree was removed first
  const std::string branch = git(*second, {"rev-parse", "--abbrev-ref", "HEAD"});
  // `rfind` with position 0 tests for a prefix. The plain branch still exists from the first run,
  // so the second gets the same name plus a dash and a number.
  ASSERT_EQ(branch.rfind("korvane/1a2b3c4d-", 0), 0u) << branch;
  const std::string secs = branch.substr(std::string("korvane/1a2b3c4d-").size());
  // Unix time in seconds has ten digits, so a shorter suffix would not be a full timestamp.
  EXPECT_GE(secs.size(), 10u);
  EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos) << secs;
  EXPECT_EQ(logs.count("git worktree add collided on branch name; retrying with timestamp suffix"), 1u);
  EXPECT_TRUE(logs.contains("new_branch=" + branch)) << branch;
}

TEST(Workdir, AFolderThatIsNotARepositoryGivesTheRootBack) {
  testing::TempDir tmp;
  fs::path plain = tmp.path() / "plain";
  fs::create_directories(plain);
  auto dir = prepare(plain, kId);
  ASSERT_TRUE(dir) << dir.error().chain();
  EXPECT_EQ(*dir, plain);
  EXPECT_FALSE(fs::exists(plain / ".korvane"));

  // Without git at all the task runs in the root as well.
  fs::path repo = make_repo(tmp.path() / "repo");
  // This folder holds no git executable, so the lookup fails although the repository itself is
  // valid.
  EnvOverride path("PATH", tmp.path().string());
  dir = prepare(repo, kId);
  ASSERT_TRUE(dir) << dir.error().chain();
  EXPECT_EQ(*dir, repo);
}

TEST(Workdir, UnsafeTaskIdsAreRefusedBeforeAnyPathIsBuilt) {
  testing::TempDir tmp;
  fs::path repo = make_repo(tmp.path() / "repo");
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // at "a" and be an ordinary id.
  const std::vector<std::string> bad = {"a/b", "..", "x..y", "-rf", "", "a\nb", std::string("a\0b", 3)};
  for (const auto& id : bad) {
    SCOPED_TRACE(id);
    auto dir = prepare(repo, id);
    ASSERT_FALSE(dir);
    EXPECT_NE(dir.error().message().find("invalid task id"), std::string::npos) << dir.error().chain();
  }
  EXPECT_FALSE(fs::exists(repo / ".korvane"));
}

TEST(Workdir, ParentThatCannotBeCreatedIsAnError) {
  testing::TempDir tmp;
  fs::path repo = make_repo(tmp.path() / "repo");
  // A regular file at this path makes it impossible to create the tasks folder below it.
  testing::write_file(repo / ".korvane", "a file where the folder goes");
  auto dir = prepare(repo, kId);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "creating worktree parent");
}

// The project root is the home folder: the worktree path is the task
// runner's own task folder, which already holds a file; both attempts fail and
// the file stays.
TEST(Workdir, ProjectRootEqualToHomeFailsAndKeepsTheTaskFolder) {
  testing::TempDir tmp;
  fs::path home = make_repo(tmp.path() / "home");
  EnvOverride home_env("HOME", home.string());
  fs::path task_dir = home / ".korvane" / "tasks" / kId;
  testing::write_file(task_dir / "task.json", "{}");

  testing::LogCapture logs;
  auto dir = prepare(home, kId);
  ASSERT_FALSE(dir);
  const std::string msg = dir.error().chain();
  EXPECT_EQ(msg.rfind("git worktree add at " + task_dir.string() + " failed (exit Some(128)): ", 0), 0u) << msg;
  EXPECT_NE(msg.find("already exists"), std::string::npos) << msg;
  // Exactly one retry: a new branch name cannot help when the path itself is taken, and the
  // attempts must not go on.
  EXPECT_EQ(logs.count("retrying with timestamp suffix"), 1u);
  EXPECT_TRUE(fs::exists(task_dir / "task.json"));
}

TEST(Workdir, GitKilledBySignalShowsNoExitCode) {
  testing::TempDir tmp;
  fs::path repo = make_repo(tmp.path() / "repo");
  testing::TempDir scripts;
  // The spaces around `$*` let the pattern match whole arguments, wherever they stand. Only
  // `worktree add` kills its own shell, after writing to standard error; other commands pass
  // through to the real git. A process ended by a signal has no exit code, hence `None` in the
  // expected text.
  scripts.script("git",
                 "#!/bin/sh\n"
                 "case \" $* \" in *\" worktree add \"*) echo 'dying' >&2; kill -9 $$;; esac\n"
                 "exec /usr/bin/git \"$@\"\n");
  EnvOverride path("PATH", scripts.path().string() + ":/usr/bin:/bin");
  auto dir = prepare(repo, kId);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().chain(), "git worktree add at " + (repo / ".korvane" / "tasks" / kId).string() +
                                     " failed (exit None): dying\n");
}

TEST(Workdir, RunWorktreeAddReportsGitThatCannotStart) {
  testing::TempDir tmp;
  EnvOverride path("PATH", tmp.path().string());
  // Called directly because `prepare` answers a missing git by returning the root, which would
  // hide this error.
  auto r = workdir::run_worktree_add(tmp.path(), "korvane/x", tmp.path() / "wt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git worktree add");
}

// Several prepares of one repository at once: a git wrapper logs when each
// worktree command starts and ends; no two of them overlap, and every task
// gets its own worktree.
TEST(Workdir, ConcurrentPreparesOfOneRepositoryNeverOverlap) {
  testing::TempDir tmp;
  fs::path repo = make_repo(tmp.path() / "repo");
  testing::TempDir scripts;
  const fs::path log = tmp.path() / "git.log";
  // Each worktree command leaves a start and an end line with the shell's process id and a time in
  // nanoseconds. The exit code is saved before the end line is written, so the caller still sees
  // git's own result.
  scripts.script("git",
                 "#!/bin/sh\n"
                 "case \" $* \" in *\" worktree \"*)\n"
                 "  echo \"start $$ $(date +%s%N)\" >> \"$KV_GIT_LOG\"\n"
                 "  sleep 0.2\n"  // widens the window in which an overlap would show
                 "  /usr/bin/git \"$@\"; rc=$?\n"
                 "  echo \"end $$ $(date +%s%N)\" >> \"$KV_GIT_LOG\"\n"
                 "  exit $rc;;\n"
                 "esac\n"
                 "exec /usr/bin/git \"$@\"\n");
  EnvOverride path("PATH", scripts.path().string() + ":/usr/bin:/bin");
  EnvOverride log_env("KV_GIT_LOG", log.string());

  // The first eight characters differ, so no branch names collide and no retry adds a further
  // worktree command to the count.
  const std::vector<std::string> ids = {"aaaaaaaa-1", "bbbbbbbb-2", "cccccccc-3", "dddddddd-4"};
  boost::asio::io_context ioc;
  std::vector<std::future<Result<fs::path>>> results;
  for (const auto& id : ids) {
    // Spawning only queues the coroutines; they interleave once `run()` starts, and it returns
    // when all are finished, so `get()` below does not wait.
    results.push_back(boost::asio::co_spawn(ioc, workdir::prepare(repo, id), boost::asio::use_future));
  }
  ioc.run();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto r = results[i].get();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, repo / ".korvane" / "tasks" / ids[i]);
    EXPECT_EQ(git(*r, {"rev-parse", "--abbrev-ref", "HEAD"}), "korvane/" + ids[i].substr(0, 8));
  }

  std::istringstream lines(read_text(log));
  std::string word, pid;
  long long at = 0, last_end = 0;
  std::string open_pid;
  int commands = 0;
  // Reads the log as a sequence of pairs. With start 10 at 100, end 10 at 300, start 11 at 310,
  // `open_pid` is empty again and 310 is not below 300, so it passes; a start 11 before the end of
  // 10 would find `open_pid` still set.
  while (lines >> word >> pid >> at) {
    if (word == "start") {
      EXPECT_TRUE(open_pid.empty()) << "git " << pid << " started while " << open_pid << " was running";
      EXPECT_GE(at, last_end);
      open_pid = pid;
      ++commands;
    } else {
      EXPECT_EQ(pid, open_pid);
      open_pid.clear();
      last_end = at;
    }
  }
  // One worktree command per task; this also keeps an empty log from passing.
  EXPECT_EQ(commands, static_cast<int>(ids.size()));
}

// A committed link in place of the program's folder, or of its tasks
// folder, would put the worktree (and every write of the task) outside the
// repository: the task worktree is refused, nothing is made behind the link.
TEST(Workdir, ALinkedProgramFolderIsRefusedAndNothingIsMadeBehindIt) {
  for (std::string link : {".korvane", ".korvane/tasks"}) {
    SCOPED_TRACE(link);
    testing::TempDir tmp;
    const fs::path outside = tmp.path() / "elsewhere";
    fs::create_directories(outside);
    const fs::path root = make_repo(tmp.path() / "repo");
    // For the nested link this makes a real `.korvane` first, so only `tasks` is a link; for the
    // other the parent is the root, which already exists.
    fs::create_directories((root / link).parent_path());
    fs::create_directory_symlink(outside, root / link);
    git(root, {"add", "-A"});
    git(root, {"commit", "-q", "-m", "a link"});
    auto r = prepare(root, "0123456789abcdef");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find("symbolic link that leaves"), std::string::npos) << r.error().chain();
    EXPECT_TRUE(fs::is_empty(outside));
    // The refusal comes before git creates a branch, so nothing is left in the repository either.
    EXPECT_EQ(git(root, {"branch", "--list", "korvane/*"}), "");
  }
}

}  // namespace
}  // namespace korvane::runtime
