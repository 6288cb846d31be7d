#include "workspace/post_session.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "support/git_fixture.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

namespace korvane::workspace::post_session {
namespace {

namespace fs = std::filesystem;
using events::PostSessionOptions;
using events::PostSessionSummary;
using events::SessionEvent;
using events::StepResult;
using korvane::testing::run_co;
using korvane::testing::run_sh;
using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;
using korvane::testing::write_file;

constexpr const char* kSession = "0123abcd-4567-4def-8123-456789abcdef";

// Records what reaches the pages.
class FakePages : public PageEmitter {
 public:
  Result<void> emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mu_);
    seen.emplace_back(std::string(event), payload);
    return {};
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, json::Value>> seen;
};

std::string read(const fs::path& p) {
  auto r = fsutil::read_file(p);
  return r ? *r : std::string("<missing>");
}

class PostSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    home_.emplace("HOME", root_.string());
    korvane::testing::write_git_identity(root_);
    fs::create_directories(root_ / "bin");
    // gh: records its argv, then behaves as $HOME/gh-mode says.
    tmp_.script("bin/gh", R"(#!/bin/sh
printf '%s\n' "$PWD" "$GIT_TERMINAL_PROMPT" "$@" > "$HOME/gh-args"
mode=$(cat "$HOME/gh-mode" 2>/dev/null || echo ok)
case "$mode" in
  ok) echo "Creating pull request"; echo "https://h/o/r/pull/7" ;;
  exists) echo "a pull request for branch \"feature\" into branch \"main\" already exists:" >&2
          echo "https://h/o/r/pull/9" >&2; exit 1 ;;
  exists-nourl) echo "label already exists" >&2; exit 1 ;;
  fail) echo "GraphQL: token=ghp_secret123 was refused" >&2; exit 1 ;;
  nourl) echo "done" ;;
esac
)");
    path_.emplace("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"));
    saved_ = limits();
  }
  void TearDown() override { limits() = saved_; }

  // A repository on branch `feature` whose origin is a bare file:// folder
  // with `main` as its default branch, and a change of the agent.
  fs::path make_repo(bool with_origin = true) {
    EXPECT_TRUE(run_sh(root_, R"(
git init -q --bare origin.git
git init -q repo
cd repo
echo base > a.txt
git add -A; git commit -qm base
)"));
    fs::path repo = root_ / "repo";
    if (with_origin) {
      EXPECT_TRUE(run_sh(repo, "git remote add origin file://" + (root_ / "origin.git").string() +
                                   "\ngit push -q -u origin main\ngit remote set-head origin main"));
    }
    EXPECT_TRUE(run_sh(repo, "git checkout -q -b feature\necho change >> a.txt\necho new > b.txt"));
    return repo;
  }

  struct Run {
    PostSessionSummary summary;
    std::vector<SessionEvent> broadcast, logged;
    std::vector<std::pair<std::string, json::Value>> pages;
  };

  Run run_pipeline(const fs::path& ws, PostSessionOptions options, std::string prompt = "Fix the parser\nmore",
                   std::string session = kSession) {
    auto [events_tx, events_rx] = async::broadcast<SessionEvent>(64);
    auto [log_tx, log_rx] = async::bounded<events::logs::LogEntry>(64);
    auto pages = std::make_shared<FakePages>();
    Run r;
    r.summary = run_co(io_, run_hooks(std::move(session), "claude", ws, std::move(prompt), std::move(options), log_tx,
                                      events_tx, pages));
    while (auto e = events_rx.try_recv()) {
      if (*e) r.broadcast.push_back(**e);
    }
    while (auto e = log_rx.try_recv()) {
      if (const auto* event = e->event()) {
        r.logged.push_back(*event);
      } else {
        for (std::size_t i = 0; i < e->run()->size(); ++i) r.logged.push_back(e->run()->event(i));
      }
    }
    r.pages = pages->seen;
    return r;
  }

  static std::vector<std::string> types(const std::vector<SessionEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.type_name());
    return out;
  }

  TempDir tmp_;
  fs::path root_;
  std::optional<ScopedEnv> home_, path_;
  Limits saved_;
  boost::asio::io_context io_;
};

PostSessionOptions all_steps(std::string test_cmd) {
  PostSessionOptions o;
  o.auto_test = o.auto_commit = o.auto_pr = true;
  o.test_cmd_override = std::move(test_cmd);
  return o;
}

TEST_F(PostSessionTest, TestsCommitPushAndPullRequest) {
  fs::path repo = make_repo();
  tmp_.script("run-tests.sh", "#!/bin/sh\necho \"tests ran in $PWD\"\necho API_TOKEN=abc123 >&2\n");
  Run r = run_pipeline(repo, all_steps((root_ / "run-tests.sh").string()));

  // What origin's branch points at is the commit the step made.
  ASSERT_TRUE(run_sh(repo, "git --git-dir=" + (root_ / "origin.git").string() + " rev-parse feature > " +
                               (root_ / "pushed").string()));
  std::string head = read(root_ / "pushed");
  head.pop_back();
  ASSERT_EQ(r.summary.test, (StepResult{true, (root_ / "run-tests.sh").string() + " exited Some(0)"}));
  ASSERT_EQ(r.summary.commit, (StepResult{true, "committed " + head.substr(0, 7)}));
  ASSERT_EQ(r.summary.pr, (StepResult{true, "PR https://h/o/r/pull/7"}));

  // The same three events, in order, to the broadcast, the log and the pages.
  const std::vector<std::string> want{"test_result", "commit_created", "pr_created"};
  EXPECT_EQ(types(r.broadcast), want);
  EXPECT_EQ(types(r.logged), want);
  ASSERT_EQ(r.pages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.pages[i].first, "korvane://bridge");
    EXPECT_EQ(r.pages[i].second["topic"], "runtime_session");
    EXPECT_EQ(r.pages[i].second["action"], want[i]);
    EXPECT_EQ(r.pages[i].second["payload"], r.logged[i].to_value());
  }
  const auto* test = r.logged[0].get_if<events::TestResult>();
  ASSERT_TRUE(test);
  EXPECT_TRUE(test->passed);
  EXPECT_EQ(test->session_id, kSession);
  // stdout, a line feed, stderr; the secret masked.
  EXPECT_EQ(test->tail, "tests ran in " + repo.string() + "\n\nAPI_TOKEN=<redacted>\n");
  const auto* commit = r.logged[1].get_if<events::CommitCreated>();
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->sha, head);
  EXPECT_EQ(commit->message, std::string("chore(runtime): session ") + kSession + " \u2014 claude");
  const auto* pr = r.logged[2].get_if<events::PrCreated>();
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->url, "https://h/o/r/pull/7");
  EXPECT_EQ(pr->number, 7u);

  // The agent's change is committed and pushed to its own branch; gh got the
  // default texts, no terminal prompts.
  EXPECT_TRUE(run_sh(repo, "test -z \"$(git status --porcelain)\"\ngit rev-parse HEAD > " + (root_ / "head").string()));
  EXPECT_EQ(read(root_ / "head"), head + "\n");
  EXPECT_EQ(read(root_ / "gh-args"), repo.string() + "\n0\npr\ncreate\n--title\nruntime session " + kSession +
                                         "\n--body\nAutomated PR from runtime session " + kSession +
                                         " (claude).\n\nFix the parser\n--fill-first\n");

  // The summary's JSON form, as the session record stores it.
  EXPECT_EQ(json::to_text(r.summary),
            R"j({"test":{"passed":true,"message":")j" + (root_ / "run-tests.sh").string() +
                R"j( exited Some(0)"},"commit":{"passed":true,"message":"committed )j" + head.substr(0, 7) +
                R"j("},"pr":{"passed":true,"message":"PR https://h/o/r/pull/7"}})j");
}

// The remote's default branch is never pushed, however the local repository
// sees it: the session's commit goes to korvane/<id8>, and the user's
// checkout is back on its branch, which has not moved.
TEST_F(PostSessionTest, TheRemotesDefaultBranchIsNeverPushed) {
  struct Case {
    const char* name;
    const char* setup;  // run in root_; leaves repo/ checked out with an uncommitted change
    const char* remote_branch;  // the branch on the remote that must not move
  } cases[] = {
      {"on the default branch", R"sh(
git init -q --bare origin.git
git init -q repo; cd repo
echo base > a.txt; git add -A; git commit -qm base
git remote add origin "file://$HOME/origin.git"
git push -q -u origin main; git remote set-head origin main
echo on-main >> a.txt
)sh",
       "main"},
      {"stale origin/HEAD after the remote renamed master to main", R"sh(
git init -q --bare -b master origin.git
git init -q -b master repo; cd repo
echo base > a.txt; git add -A; git commit -qm base
git remote add origin "file://$HOME/origin.git"
git push -q -u origin master; git remote set-head origin master
git --git-dir="$HOME/origin.git" branch -m master main
git fetch -q origin
git branch -m master main; git branch -q -u origin/main main
test "$(git symbolic-ref --short refs/remotes/origin/HEAD)" = origin/master
echo on-main >> a.txt
)sh",
       "main"},
      {"a bare remote whose HEAD names no branch", R"sh(
git init -q --bare origin.git
git init -q repo; cd repo
echo base > a.txt; git add -A; git commit -qm base
git remote add origin "file://$HOME/origin.git"
git push -q -u origin main
git --git-dir="$HOME/origin.git" symbolic-ref HEAD refs/heads/trunk
echo on-main >> a.txt
)sh",
       "main"},
  };
  PostSessionOptions o;
  o.auto_commit = o.auto_pr = true;
  const std::string origin = "git --git-dir=" + (root_ / "origin.git").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_ / "repo", ec);
    fs::remove_all(root_ / "origin.git", ec);
    ASSERT_TRUE(run_sh(root_, c.setup));
    const fs::path repo = root_ / "repo";
    ASSERT_TRUE(run_sh(repo, "git rev-parse main > ../base-sha\n" + origin + " symbolic-ref HEAD > ../remote-head-before"));
    Run r = run_pipeline(repo, o);
    ASSERT_TRUE(r.summary.commit && r.summary.commit->passed) << (r.summary.commit ? r.summary.commit->message : "");
    ASSERT_TRUE(r.summary.pr && r.summary.pr->passed) << (r.summary.pr ? r.summary.pr->message : "");
    const std::string base = "\"$(cat ../base-sha)\"";
    EXPECT_TRUE(run_sh(repo, std::string() +
                                 // The remote's branch and its HEAD are as they were.
                                 "test \"$(" + origin + " rev-parse " + c.remote_branch + ")\" = " + base + "\n" +
                                 "test \"$(" + origin + " symbolic-ref HEAD)\" = \"$(cat ../remote-head-before)\"\n" +
                                 // The commit is on the session branch, here and there.
                                 "test \"$(" + origin + " rev-parse korvane/0123abcd)\" = "
                                 "\"$(git rev-parse korvane/0123abcd)\"\n" +
                                 "test \"$(git rev-parse korvane/0123abcd~1)\" = " + base + "\n" +
                                 // The checkout is where the user left it, and main did not move.
                                 "test \"$(git symbolic-ref --short HEAD)\" = main\n" +
                                 "test \"$(git rev-parse main)\" = " + base + "\n" +
                                 "test -z \"$(git status --porcelain)\"\n"));
    EXPECT_NE(read(root_ / "gh-args").find("--head\nkorvane/0123abcd\n"), std::string::npos);
  }
}

// A session on the default branch that changed nothing leaves the checkout
// where it was: no session branch is made for an empty commit.
TEST_F(PostSessionTest, NothingToCommitLeavesTheDefaultBranchCheckedOut) {
  fs::path repo = make_repo();
  ASSERT_TRUE(run_sh(repo, "git stash -q -u\ngit checkout -q main"));
  PostSessionOptions o;
  o.auto_commit = o.auto_pr = true;
  Run r = run_pipeline(repo, o);
  EXPECT_EQ(r.summary.commit, (StepResult{false, "skipped: nothing staged"}));
  EXPECT_EQ(r.summary.pr, (StepResult{false, "skipped: no commit created"}));
  EXPECT_TRUE(run_sh(repo, "test \"$(git symbolic-ref --short HEAD)\" = main\n"
                           "! git rev-parse -q --verify refs/heads/korvane/0123abcd"));
}

TEST_F(PostSessionTest, ADetachedHeadIsNeverPushed) {
  fs::path repo = make_repo();
  ASSERT_TRUE(run_sh(repo, "git checkout -q --detach\necho detached >> a.txt"));
  PostSessionOptions o;
  o.auto_commit = o.auto_pr = true;
  Run r = run_pipeline(repo, o);
  ASSERT_TRUE(r.summary.pr && r.summary.pr->passed) << (r.summary.pr ? r.summary.pr->message : "");
  // Pushed to the session branch; the checkout is detached where it was.
  EXPECT_TRUE(run_sh(repo, "test \"$(git rev-parse korvane/0123abcd)\" = \"$(git --git-dir=" +
                               (root_ / "origin.git").string() + " rev-parse korvane/0123abcd)\"\n"
                               "test \"$(git rev-parse HEAD)\" = \"$(git rev-parse korvane/0123abcd~1)\"\n"
                               "! git symbolic-ref -q HEAD"));
}

// Pull-request sessions one after the other in the user's checkout on main:
// each pushes its own branch holding only its own commit, the checkout stays
// on main, and a session never pushes onto another session's branch (not
// even when the user left the checkout on one).
TEST_F(PostSessionTest, PullRequestSessionsInARowEachPushTheirOwnBranch) {
  ASSERT_TRUE(run_sh(root_, R"(
git init -q --bare origin.git
git init -q repo; cd repo
echo base > a.txt; git add -A; git commit -qm base
git remote add origin "file://$HOME/origin.git"
git push -q -u origin main; git remote set-head origin main
)"));
  const fs::path repo = root_ / "repo";
  const std::string origin = "git --git-dir=" + (root_ / "origin.git").string();
  ASSERT_TRUE(run_sh(repo, "git rev-parse main > ../base-sha"));
  const std::string base = "\"$(cat ../base-sha)\"";
  PostSessionOptions o;
  o.auto_commit = o.auto_pr = true;
  struct Session {
    const char* id;
    const char* branch;
    const char* change;  // run in the checkout: the agent's edit
    const char* file;    // the one file its commit holds
  } sessions[] = {
      {"aaaa1111-4567-4def-8123-456789abcdef", "korvane/aaaa1111", "echo first > first.txt", "first.txt"},
      {"bbbb2222-4567-4def-8123-456789abcdef", "korvane/bbbb2222", "echo second > second.txt", "second.txt"},
      // The user checked out the first session's branch: the third session
      // still gets a branch of its own, off that checkout.
      {"cccc3333-4567-4def-8123-456789abcdef", "korvane/cccc3333",
       "git checkout -q korvane/aaaa1111\necho third > third.txt", "third.txt"},
  };
  for (const auto& sn : sessions) {
    SCOPED_TRACE(sn.id);
    ASSERT_TRUE(run_sh(repo, std::string(sn.change) + "\ngit symbolic-ref --short HEAD > ../before\n"
                                                      "git rev-parse HEAD > ../before-sha"));
    Run r = run_pipeline(repo, o, "Add a file", sn.id);
    ASSERT_TRUE(r.summary.pr && r.summary.pr->passed) << (r.summary.pr ? r.summary.pr->message : "");
    const std::string b = sn.branch;
    EXPECT_TRUE(run_sh(repo, std::string() +
                                 // Pushed: exactly one commit on top of where the checkout stood,
                                 // holding only this session's file.
                                 "test \"$(" + origin + " rev-parse " + b + ")\" = \"$(git rev-parse " + b + ")\"\n" +
                                 "test \"$(git rev-parse " + b + "~1)\" = \"$(cat ../before-sha)\"\n" +
                                 "test \"$(git diff --name-only " + b + "~1 " + b + ")\" = " + sn.file + "\n" +
                                 // The checkout is back where it stood, clean.
                                 "test \"$(git symbolic-ref --short HEAD)\" = \"$(cat ../before)\"\n" +
                                 "test \"$(git rev-parse HEAD)\" = \"$(cat ../before-sha)\"\n" +
                                 "test -z \"$(git status --porcelain)\"\n" +
                                 // The remote's main never moved.
                                 "test \"$(" + origin + " rev-parse main)\" = " + base + "\n"));
    EXPECT_NE(read(root_ / "gh-args").find("--head\n" + b + "\n"), std::string::npos);
  }
  // The first session's branch, here and on the remote, holds its one commit.
  EXPECT_TRUE(run_sh(repo, "test \"$(git rev-list --count korvane/aaaa1111)\" = 2\n"
                           "test \"$(" + origin + " rev-list --count korvane/aaaa1111)\" = 2\n"
                           "test \"$(" + origin + " rev-list --count korvane/bbbb2222)\" = 2\n"
                           "test \"$(" + origin + " rev-list --count korvane/cccc3333)\" = 3\n"));
}

// The files the task runner writes for the agent tool never reach a commit:
// untracked ones are excluded, and a tracked one keeps the user's text in
// the commit while the program's change stays in the working copy.
TEST_F(PostSessionTest, TheProgramsMcpFilesAreNeverCommitted) {
  fs::path repo = make_repo();
  write_file(repo / ".mcp.json", R"({"mcpServers":{"korvane":{}}})");
  fs::create_directories(repo / ".cursor");
  write_file(repo / ".cursor" / "mcp.json", R"({"mcpServers":{"korvane":{}}})");
  PostSessionOptions o;
  o.auto_commit = true;
  Run r = run_pipeline(repo, o);
  ASSERT_TRUE(r.summary.commit && r.summary.commit->passed) << (r.summary.commit ? r.summary.commit->message : "");
  EXPECT_TRUE(run_sh(repo, "git show --name-only --format= HEAD > ../committed\n"
                           "test -z \"$(git status --porcelain)\"\n"
                           "grep -qx /.mcp.json .git/info/exclude\ngrep -qx /.cursor/mcp.json .git/info/exclude"));
  EXPECT_EQ(read(root_ / "committed"), "a.txt\nb.txt\n");

  // A repository that tracks its own .mcp.json.
  ASSERT_TRUE(run_sh(repo, "sed -i /mcp.json/d .git/info/exclude\n"
                           "echo '{\"mcpServers\":{}}' > .mcp.json\ngit add .mcp.json\ngit commit -qm 'user mcp'\n"
                           "echo '{\"mcpServers\":{\"korvane\":{}}}' > .mcp.json\necho more >> a.txt"));
  r = run_pipeline(repo, o);
  ASSERT_TRUE(r.summary.commit && r.summary.commit->passed) << (r.summary.commit ? r.summary.commit->message : "");
  EXPECT_TRUE(run_sh(repo, "git show --name-only --format= HEAD > ../committed\n"
                           "test \"$(git show HEAD:.mcp.json)\" = '{\"mcpServers\":{}}'\n"
                           "grep -q korvane .mcp.json\n"
                           "! grep -qx /.mcp.json .git/info/exclude"));
  EXPECT_EQ(read(root_ / "committed"), "a.txt\n");
}

TEST_F(PostSessionTest, StepsThatAreSkippedOrFail) {
  const fs::path empty = root_ / "empty";
  fs::create_directories(empty);

  // No test runner: the commit is skipped, no git runs.
  PostSessionOptions test_commit;
  test_commit.auto_test = test_commit.auto_commit = true;
  Run r = run_pipeline(empty, test_commit);
  EXPECT_EQ(r.summary.test, (StepResult{false, "no test runner detected"}));
  EXPECT_EQ(r.summary.commit, (StepResult{false, "skipped: tests failed"}));
  EXPECT_EQ(r.summary.pr, std::nullopt);
  ASSERT_EQ(types(r.logged), std::vector<std::string>{"test_failed"});
  EXPECT_EQ(*r.logged[0].get_if<events::TestFailed>(),
            (events::TestFailed{kSession, "", "no test runner detected", r.logged[0].at()}));

  // Not a repository.
  PostSessionOptions commit_pr;
  commit_pr.auto_commit = commit_pr.auto_pr = true;
  r = run_pipeline(empty, commit_pr);
  EXPECT_EQ(r.summary.commit, (StepResult{false, "skipped: not a git repository"}));
  EXPECT_EQ(r.summary.pr, (StepResult{false, "skipped: no commit created"}));
  EXPECT_TRUE(r.logged.empty());

  // Only the PR step asked for.
  PostSessionOptions pr_only;
  pr_only.auto_pr = true;
  r = run_pipeline(empty, pr_only);
  EXPECT_EQ(r.summary, (PostSessionSummary{std::nullopt, std::nullopt, StepResult{false, "skipped: no commit created"}}));
  EXPECT_TRUE(r.logged.empty());

  // Nothing requested: nothing runs.
  r = run_pipeline(empty, PostSessionOptions{});
  EXPECT_EQ(r.summary, PostSessionSummary{});
  EXPECT_TRUE(r.broadcast.empty());

  fs::path repo = make_repo(false);
  // A subfolder of a repository is a repository; no origin skips the PR.
  fs::create_directories(repo / "sub");
  r = run_pipeline(repo / "sub", commit_pr);
  EXPECT_TRUE(r.summary.commit && r.summary.commit->passed) << r.summary.commit->message;
  EXPECT_EQ(r.summary.pr, (StepResult{false, "skipped: no origin remote"}));
  EXPECT_EQ(types(r.logged), (std::vector<std::string>{"commit_created", "pr_failed"}));

  // Nothing staged.
  r = run_pipeline(repo, commit_pr);
  EXPECT_EQ(r.summary.commit, (StepResult{false, "skipped: nothing staged"}));
  EXPECT_EQ(r.summary.pr, (StepResult{false, "skipped: no commit created"}));
  EXPECT_TRUE(r.logged.empty());

  // An empty template is used as it stands: git refuses the empty message.
  ASSERT_TRUE(run_sh(repo, "echo x >> a.txt"));
  PostSessionOptions empty_msg = commit_pr;
  empty_msg.commit_message_template = "";
  r = run_pipeline(repo, empty_msg);
  ASSERT_TRUE(r.summary.commit);
  EXPECT_FALSE(r.summary.commit->passed);
  EXPECT_TRUE(r.summary.commit->message.starts_with("git commit failed: exit Some(1): ")) << r.summary.commit->message;
  EXPECT_EQ(types(r.logged), std::vector<std::string>{"commit_failed"});
}

TEST_F(PostSessionTest, PullRequestFailures) {
  fs::path repo = make_repo();
  PostSessionOptions o;
  o.auto_commit = o.auto_pr = true;
  auto change = [&] { ASSERT_TRUE(run_sh(repo, "date +%s%N >> a.txt")); };

  // gh not on the PATH (git still is).
  {
    fs::create_directories(root_ / "gitonly");
    fs::create_symlink(*process::find_executable("git", std::getenv("PATH")), root_ / "gitonly/git");
    ScopedEnv path("PATH", (root_ / "gitonly").string());
    Run r = run_pipeline(repo, o);
    EXPECT_EQ(r.summary.pr, (StepResult{false, "skipped: gh binary not available"}));
    ASSERT_EQ(types(r.logged), (std::vector<std::string>{"commit_created", "pr_failed"}));
    EXPECT_EQ(r.logged[1].get_if<events::PrFailed>()->error, "skipped: gh binary not available");
  }

  // gh fails: its output in the message, redacted in the event and the result.
  change();
  write_file(root_ / "gh-mode", "fail");
  Run r = run_pipeline(repo, o);
  ASSERT_TRUE(r.summary.pr);
  EXPECT_EQ(r.summary.pr->message, "gh pr create failed: \nGraphQL: token=<redacted> was refused\n");
  EXPECT_EQ(r.logged.back().get_if<events::PrFailed>()->error, r.summary.pr->message);

  // An existing pull request for the branch, named with its URL.
  change();
  write_file(root_ / "gh-mode", "exists");
  r = run_pipeline(repo, o);
  EXPECT_EQ(r.summary.pr, (StepResult{true, "PR https://h/o/r/pull/9 (already existed)"}));
  EXPECT_EQ(r.logged.back().get_if<events::PrCreated>()->number, 9u);

  // "already exists" about something else is a failure.
  change();
  write_file(root_ / "gh-mode", "exists-nourl");
  r = run_pipeline(repo, o);
  ASSERT_TRUE(r.summary.pr);
  EXPECT_FALSE(r.summary.pr->passed);
  EXPECT_TRUE(r.summary.pr->message.starts_with("gh pr create failed: ")) << r.summary.pr->message;

  // Success without a URL.
  change();
  write_file(root_ / "gh-mode", "nourl");
  r = run_pipeline(repo, o);
  EXPECT_EQ(r.summary.pr, (StepResult{true, "PR created"}));
  EXPECT_EQ(r.logged.back().get_if<events::PrCreated>()->number, std::nullopt);

  // A push rejected by the remote's pre-receive hook.
  change();
  tmp_.script("origin.git/hooks/pre-receive", "#!/bin/sh\necho 'policy: pushes refused' >&2\nexit 1\n");
  r = run_pipeline(repo, o);
  ASSERT_TRUE(r.summary.pr);
  EXPECT_FALSE(r.summary.pr->passed);
  EXPECT_TRUE(r.summary.pr->message.starts_with("git push failed: exit Some(1): ")) << r.summary.pr->message;
  EXPECT_NE(r.summary.pr->message.find("policy: pushes refused"), std::string::npos) << r.summary.pr->message;
  EXPECT_EQ(types(r.logged), (std::vector<std::string>{"commit_created", "pr_failed"}));
}

// Whether a process is gone (or only a zombie waiting for its reaper).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(PostSessionTest, TestCommandTimeLimitAndOutputTail) {
  // Room for the shell to start and write its pids on a loaded machine.
  limits().test_timeout = std::chrono::milliseconds(3000);
  const fs::path pids = root_ / "pids";
  auto outcome = spawn_capture({"sh", "-c", "sleep 100 & echo $! > " + pids.string() + "; echo $$ >> " +
                                                pids.string() + "; sleep 100"},
                               root_);
  EXPECT_TRUE(std::holds_alternative<TimedOut>(outcome));
  std::ifstream in(pids);
  std::vector<pid_t> started;
  for (pid_t p; in >> p;) started.push_back(p);
  ASSERT_EQ(started.size(), 2u);
  for (pid_t p : started) {
    // The group got SIGKILL; an orphan is reaped by init, which may lag.
    for (int i = 0; i < 2000 && !gone(p); ++i) ::usleep(5000);
    EXPECT_TRUE(gone(p)) << p;
  }

  // Through the test step: "timed out" and the fixed tail.
  tmp_.script("slow.sh", "#!/bin/sh\nsleep 100 & sleep 100\n");
  PostSessionOptions o;
  o.auto_test = true;
  o.test_cmd_override = (root_ / "slow.sh").string();
  Run r = run_pipeline(root_, o);
  EXPECT_EQ(r.summary.test, (StepResult{false, "timed out"}));
  ASSERT_EQ(r.logged.size(), 1u);
  const auto* result = r.logged[0].get_if<events::TestResult>();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->passed);
  EXPECT_EQ(result->tail, "test runner timed out after 5 minutes");

  // 5,000 bytes of output: the last 4,096, moved forward to a whole character.
  std::string text = "ab";
  for (int i = 0; i < 1666; ++i) text += "\u20ac";  // three bytes each
  ASSERT_EQ(text.size(), 5000u);
  write_file(root_ / "out.txt", text);
  outcome = spawn_capture({"cat", (root_ / "out.txt").string()}, root_);
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome));
  const auto& done = std::get<Finished>(outcome);
  EXPECT_TRUE(done.status.success());
  EXPECT_EQ(done.output.size(), 4095u);
  EXPECT_EQ(done.output, text.substr(905));

  // Standard error alone has no leading line feed; a signal is "None".
  outcome = spawn_capture({"sh", "-c", "echo oops >&2; kill -9 $$"}, root_);
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome));
  EXPECT_EQ(std::get<Finished>(outcome).output, "oops\n");
  EXPECT_EQ(exit_code_form(std::get<Finished>(outcome).status), "None");

  auto missing = spawn_capture({(root_ / "no-such-tool").string()}, root_);
  ASSERT_TRUE(std::holds_alternative<Error>(missing));
  EXPECT_TRUE(std::holds_alternative<Error>(spawn_capture({}, root_)));
  EXPECT_EQ(std::get<Error>(spawn_capture({}, root_)).message(), "empty command");
}

TEST_F(PostSessionTest, FailingTestsSkipTheCommit) {
  fs::path repo = make_repo();
  tmp_.script("fail.sh", "#!/bin/sh\necho failing\nexit 1\n");
  Run r = run_pipeline(repo, all_steps((root_ / "fail.sh").string() + "  "));
  EXPECT_EQ(r.summary.test, (StepResult{false, (root_ / "fail.sh").string() + " exited Some(1)"}));
  EXPECT_EQ(r.summary.commit, (StepResult{false, "skipped: tests failed"}));
  EXPECT_EQ(r.summary.pr, (StepResult{false, "skipped: no commit created"}));
  EXPECT_EQ(types(r.logged), std::vector<std::string>{"test_result"});

  // A command that cannot start.
  r = run_pipeline(repo, all_steps((root_ / "missing-runner").string()));
  ASSERT_TRUE(r.summary.test);
  EXPECT_TRUE(r.summary.test->message.starts_with("spawn failed: ")) << r.summary.test->message;
  EXPECT_EQ(types(r.logged), std::vector<std::string>{"test_failed"});
}

TEST(PostSessionText, RenderTemplate) {
  EXPECT_EQ(render_template("{session_id}/{runtime_kind}/{prompt_first_line}/{other}", "s", "k", "first\r\nsecond"),
            "s/k/first/{other}");
  EXPECT_EQ(render_template("[{prompt_first_line}]", "s", "k", ""), "[]");
  EXPECT_EQ(render_template("[{prompt_first_line}]", "s", "k", "only line"), "[only line]");
  // A later placeholder inside an earlier replacement is filled too.
  EXPECT_EQ(render_template("{runtime_kind}", "s", "x{prompt_first_line}", "p"), "xp");
  EXPECT_EQ(render_template("", "s", "k", "p"), "");
}

TEST(PostSessionText, ParsePrUrl) {
  struct Case {
    std::string_view text;
    std::string url;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {"Created https://h/o/r/pull/12.", "https://h/o/r/pull/12", 12},
      {"(see https://h/o/r/pull/13)", "https://h/o/r/pull/13", 13},
      {"https://h/o/r/pull/14/files", "https://h/o/r/pull/14/files", std::nullopt},
      {"https://h/other https://h/o/r/pull/15\nhttps://h/o/r/pull/16", "https://h/o/r/pull/16", 16},
      {"  https://h/o/r/pull/+17  \r\n", "https://h/o/r/pull/+17", 17},
      {"no url here", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [url, number] = parse_pr_url(c.text);
    EXPECT_EQ(url, c.url) << c.text;
    EXPECT_EQ(number, c.number) << c.text;
  }
}

TEST(PostSessionText, TailAndShortSha) {
  EXPECT_EQ(tail_of("hello", 10), "hello");
  EXPECT_EQ(tail_of("hello", 3), "llo");
  EXPECT_EQ(tail_of("hello", 0), "");
  EXPECT_EQ(tail_of("a\u00e9b", 2), "b");  // the cut falls inside é
  EXPECT_EQ(short_sha("0123456789abcdef"), "0123456");
  EXPECT_EQ(short_sha("abc"), "abc");
  EXPECT_EQ(short_sha(""), "");
}

TEST(PostSessionDetect, TestCommandTable) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> override_cmd;
    std::optional<V> expected;
  } cases[] = {
      {"override", {{"Cargo.toml", ""}}, "make  check \"a b\"", V{"make", "check", "\"a", "b\""}},
      {"blank override", {{"go.mod", ""}}, "   ", V{"go", "test", "./..."}},
      {"pnpm before yarn", {{"package.json", R"({"scripts":{"test":"jest"}})"}, {"pnpm-lock.yaml", ""}, {"yarn.lock", ""}},
       std::nullopt, V{"pnpm", "test"}},
      {"yarn", {{"package.json", R"({"scripts":{"test":"jest"}})"}, {"yarn.lock", ""}}, std::nullopt,
       V{"yarn", "test", "--silent"}},
      {"node before cargo", {{"package.json", R"({"scripts":{"test":"x"}})"}, {"Cargo.toml", ""}}, std::nullopt,
       V{"npm", "test", "--silent"}},
      {"no test script", {{"package.json", R"({"scripts":{"build":"x"}})"}, {"Cargo.toml", ""}}, std::nullopt,
       V{"cargo", "test"}},
      {"blank test script", {{"package.json", R"({"scripts":{"test":"  "}})"}}, std::nullopt, std::nullopt},
      {"bad package.json", {{"package.json", "{oops"}, {"pyproject.toml", "[tool.pytest.ini_options]\n"}},
       std::nullopt, V{"pytest", "-q"}},
      {"poetry", {{"pyproject.toml", "[tool.poetry.dependencies]\npytest = \"^7\"\n"}, {"poetry.lock", ""}},
       std::nullopt, V{"poetry", "run", "pytest", "-q"}},
      {"pytest pinned", {{"pyproject.toml", "deps = [\"pytest==7.0\"]\n"}}, std::nullopt, V{"pytest", "-q"}},
      {"pytest lower bound only", {{"pyproject.toml", "deps = [\"pytest>=7\"]\n"}}, std::nullopt, std::nullopt},
      {"go", {{"go.mod", "module x\n"}}, std::nullopt, V{"go", "test", "./..."}},
      {"only in a subfolder", {{"sub/package.json", R"({"scripts":{"test":"x"}})"}}, std::nullopt, std::nullopt},
      {"none", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, text] : c.files) write_file(dir.path() / name, text);
    EXPECT_EQ(detect_test_command(dir.path(), c.override_cmd), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace korvane::workspace::post_session
