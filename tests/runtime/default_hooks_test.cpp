// The program's memory hooks and post-session pipeline, end to end through the
// runtime manager on a temporary base folder, with fake agent tools written
// by the tests and real git repositories.
#include "runtime/default_hooks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "events/logs.hpp"
#include "events/session.hpp"
#include "memory/project_memory.hpp"
#include "memory/session_memory.hpp"
#include "runtime/manager_fixture.hpp"
#include "support/git_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using events::Session;
using events::SessionEvent;
using events::SessionState;
using runtime::CreateSessionArgs;
using runtime::default_hooks::memory_project_path;
using testing::LogCapture;
using testing::read_file;
using testing::run_sh;
using testing::ScopedEnv;

using korvane::testing::eventually;
using korvane::testing::is_final;
using korvane::testing::tags;


// Keeps a copy of the events handed to it, in arrival order. The mutex is there because the
// manager may deliver events while the test body is reading them.
class HooksSink final : public events::SessionEventSink {
 public:
  asio::awaitable<void> handle(const SessionEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    co_return;
  }
  // Returns a copy made under the lock, so the caller can walk the list while more events are
  // still being added.
  std::vector<SessionEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SessionEvent> events_;
};

// Stands in for the page connection: emit stores the event name with its payload and reports
// success, so a session under test sees no delivery failure from it.
class HooksPages final : public PageEmitter {
 public:
  Result<void> emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mu_);
    sent.emplace_back(std::string(event), payload);
    return {};
  }
  // The actions of the session-topic messages, in order.
  std::vector<std::string> actions() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // Messages on other topics are skipped. A missing field reads as an empty string, so a payload
    // without a topic drops out, while a runtime_session payload without an action adds an empty
    // entry.
    for (auto& [name, p] : sent)
      if (p.value("topic", "") == "runtime_session") out.push_back(p.value("action", ""));
    return out;
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, json::Value>> sent;
};

// A path maps to its project when it ends in exactly .korvane/tasks/ plus one task name; a
// trailing slash or a "./" in the middle makes no difference. Anything else comes back unchanged:
// the tasks folder itself, a folder inside a task, a sibling such as worktrees, a folder without
// the leading dot, and ".." in place of a name. So /home/u/proj/.korvane/tasks/t1/ gives
// /home/u/proj, while /home/u/proj/.korvane/tasks/t1/src stays as it is.
TEST(MemoryProjectPath, TaskWorktreesShareTheirProjectsMemory) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/home/u/proj", "/home/u/proj"},
      {"/home/u/proj/.korvane/tasks/1234abcd-task", "/home/u/proj"},
      {"/home/u/proj/.korvane/tasks/t1/", "/home/u/proj"},
      {"/home/u/proj/./.korvane/tasks/t1", "/home/u/proj"},
      {"/.korvane/tasks/t1", "/"},
      {"/home/u/proj/.korvane/tasks", "/home/u/proj/.korvane/tasks"},
      {"/home/u/proj/.korvane/tasks/t1/src", "/home/u/proj/.korvane/tasks/t1/src"},
      {"/home/u/proj/.korvane/worktrees/w1", "/home/u/proj/.korvane/worktrees/w1"},
      {"/home/u/proj/korvane/tasks/t1", "/home/u/proj/korvane/tasks/t1"},
      {"/home/u/proj/.korvane/tasks/..", "/home/u/proj/.korvane/tasks/.."},
      {"relative/.korvane/tasks/t1", "relative"},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_project_path(c.in), c.out) << c.in;
}

TEST(DefaultHooks, InstallFillsOnlyWhatIsUnset) {
  auto filled = runtime::default_hooks::install({});
  ASSERT_TRUE(filled.memory_hooks);
  ASSERT_TRUE(filled.post_session);
  // The hooks option is a factory taking the base folder, so it has to be called to see the type
  // it makes; the post-session runner is held directly as an object.
  EXPECT_TRUE(std::dynamic_pointer_cast<runtime::default_hooks::ProjectMemoryHooks>(filled.memory_hooks("/tmp")));
  EXPECT_TRUE(std::dynamic_pointer_cast<runtime::default_hooks::WorkspacePostSession>(filled.post_session));

  runtime::RuntimeManager::Options mine;
  auto runner = std::make_shared<runtime::default_hooks::WorkspacePostSession>();
  mine.post_session = runner;
  // A factory that returns null still counts as set: install must keep it rather than put the
  // default in its place, which is how a caller turns the memory hooks off.
  mine.memory_hooks = [](const fs::path&) { return nullptr; };
  auto kept = runtime::default_hooks::install(mine);
  EXPECT_EQ(kept.post_session, runner);
  EXPECT_EQ(kept.memory_hooks("/tmp"), nullptr);
}

// A fake agent tool: writes the prompt it got to $OUT_FILE, then acts as
// $MODE says.
constexpr const char* kAgentScript = R"(#!/bin/sh
cat > "$OUT_FILE"
case "$MODE" in
  learn|learnfail)
    echo "Error: build failed" >&2
    # The fix follows the error in the session's log.
    until grep -qs "Error: build failed" "$HOME"/.korvane/runtime_sessions/*/events.jsonl; do sleep 0.01; done
    echo "fixing imports"
    echo "Build succeeded"
    [ "$MODE" = learn ] || exit 1 ;;
  edit)
    until [ -e "$GO_FILE" ]; do sleep 0.01; done
    echo change >> a.txt
    echo new > b.txt ;;
esac
exit 0
)";

// Shared setup for the end-to-end tests: one shell script registered as a custom tool, whose
// behaviour is chosen by environment variables, plus helpers that read back what a session left in
// its log, its meta file and the script's copy of its stdin.
class DefaultHooksTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    agent_ = home_.script("agent.sh", kAgentScript);
  }

  // Passes the options through install, so hooks a test has set are kept and the rest get the
  // defaults, then registers the script as custom:agent. The check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  std::shared_ptr<runtime::RuntimeManager> make_program(runtime::RuntimeManager::Options options = {}) {
    auto m = make(runtime::default_hooks::install(std::move(options)));
    agents::CustomCliConfig c;
    c.kind = "custom:agent";
    c.name = "Agent";
    c.command = agent_.string();
    EXPECT_TRUE(run(m->save_custom(c)));
    return m;
  }

  // Builds a request for the fake tool. The stdin copy is named after the mode, so a second
  // session with the same mode in one test overwrites the first one's file.
  CreateSessionArgs request(const fs::path& ws, const std::string& prompt, const std::string& mode) {
    CreateSessionArgs a;
    a.runtime_kind = "custom:agent";
    a.workspace_path = ws.string();
    a.prompt = prompt;
    a.env = std::map<std::string, std::string>{{"OUT_FILE", (home_.path() / (mode + ".stdin")).string()},
                                               {"MODE", mode},
                                               {"GO_FILE", (home_.path() / "go").string()}};
    // The script starts with cat, which reads until end of input; with stdin left open it would
    // hang there and the session would not finish.
    a.close_stdin_after_prompt = true;
    return a;
  }

  // Starts a session and waits until its waiter took it out of the live map,
  // which it does after the post-session and memory steps.
  std::string run_session(const std::shared_ptr<runtime::RuntimeManager>& m, CreateSessionArgs a,
                          std::shared_ptr<events::SessionEventSink> sink = nullptr,
                          std::shared_ptr<PageEmitter> pages = nullptr) {
    // A failed start is reported as a non-fatal failure and gives an empty id. After a successful
    // start, the wait below makes the session's end visible to the caller, though some log lines
    // are still polled for separately in the tests.
    auto r = run(m->start_session_with_sink(std::move(a), std::move(pages), std::move(sink)));
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    if (!r) return {};
    EXPECT_TRUE(eventually([&] { return !m->handles.contains(r->id); }));
    return r->id;
  }

  // A log that cannot be read yields an empty list instead of a failure, which suits polling;
  // callers test for empty before they look at the last tag.
  std::vector<SessionEvent> logged(const std::string& id) {
    auto r = events::logs::read_events(base_, id);
    return r ? *r : std::vector<SessionEvent>{};
  }

  // Reads meta.json afresh on each call, so successive checks see the file as it is at that
  // moment. Text that does not parse fails the test with its content shown and gives a default
  // Session.
  Session meta(const std::string& id) {
    auto text = read_file(*events::logs::meta_path(base_, id));
    auto s = Session::deserialize(text);
    EXPECT_TRUE(s) << text;
    return s ? *s : Session{};
  }

  std::string stdin_of(const std::string& mode) { return read_file(home_.path() / (mode + ".stdin")); }

  fs::path agent_;
};

// Three sessions run one after the other on the same manager and project, and each depends on what
// the former left: the first stores a skill, the second must leave it untouched, and the third
// must be given it in its prompt.
TEST_F(DefaultHooksTest, SessionsLearnAndTheNextOneIsReminded) {
  auto m = make_program();
  fs::path proj = home_.path() / "proj";
  fs::create_directories(proj);
  // The slug and the stored memory are keyed by the normalised path, so the test has to normalise
  // in the same way before it looks them up.
  const std::string root = memory::normal_project_path(proj.string());

  // 1. The first session of a new project: one memory_loaded{false,false},
  // the prompt unchanged; it recovers from an error and teaches a skill.
  auto sink = std::make_shared<HooksSink>();
  std::string first = run_session(m, request(proj, "fix the build", "learn"), sink);
  EXPECT_EQ(stdin_of("learn"), "fix the build\n");
  // The skill_extracted line may reach the log file after run_session has returned, so the file is
  // read again until that tag is last.
  ASSERT_TRUE(eventually([&] {
    auto t = tags(logged(first));
    return !t.empty() && t.back() == "skill_extracted";
  }));
  auto events = logged(first);
  auto t = tags(events);
  // Guards the indexing of t[0] and t[1] here and of events[1] further down.
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[0], "session_started");
  EXPECT_EQ(t[1], "memory_loaded");
  EXPECT_EQ(std::count(t.begin(), t.end(), "memory_loaded"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "memory_injected"), 0);
  const auto* loaded = events[1].get_if<events::MemoryLoaded>();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->project_memory_present);
  EXPECT_FALSE(loaded->session_memory_present);
  EXPECT_TRUE(meta(first).memory_loaded);
  EXPECT_EQ(meta(first).project_memory_slug, memory::project_slug(root));

  auto pm = memory::ProjectMemory::load_or_create_blocking(base_, root);
  ASSERT_TRUE(pm);
  ASSERT_EQ(pm->memory.learned_skills.size(), 1u);
  // A copy, not a reference: pm is loaded again in the second step, which would leave a reference
  // pointing into the replaced object.
  const memory::LearnedSkill skill = pm->memory.learned_skills[0];
  EXPECT_EQ(skill.confidence, 70);
  // The solution is the output that followed the error: the script prints the error on stderr,
  // waits until it is in the log, then prints these two lines on stdout. Without that wait the two
  // streams could be logged in the other order.
  EXPECT_EQ(skill.solution, "fixing imports\nBuild succeeded");
  const auto* extracted = events.back().get_if<events::SkillExtracted>();
  ASSERT_TRUE(extracted);
  EXPECT_EQ(extracted->skill_id, skill.skill_id);
  EXPECT_EQ(extracted->confidence, 70);
  // The end hook's event goes to the sink as well.
  EXPECT_EQ(tags(sink->events()).back(), "skill_extracted");
  auto first_memory = memory::SessionMemory::load_blocking(base_, first);
  // Tested from the outside in: the load succeeded, a record exists, and it has a last action. The
  // short-circuit keeps the later dereferences valid.
  ASSERT_TRUE(first_memory && *first_memory && (*first_memory)->working_memory.last_action);
  EXPECT_EQ((*first_memory)->working_memory.last_action->kind, "completed");

  // 2. A failed session records its tag and learns nothing, although its
  // output holds an error followed by success.
  std::string failed = run_session(m, request(proj, "fix the build", "learnfail"));
  EXPECT_EQ(meta(failed).state, SessionState::failed);
  auto failed_memory = memory::SessionMemory::load_blocking(base_, failed);
  ASSERT_TRUE(failed_memory && *failed_memory);
  // The record exists already, but its last action may be written later, so it is reloaded until
  // the action appears.
  ASSERT_TRUE(eventually([&] {
    auto mem = memory::SessionMemory::load_blocking(base_, failed);
    return mem && *mem && (*mem)->working_memory.last_action;
  }));
  // Loaded again because the copy taken before the wait may predate the last action.
  failed_memory = memory::SessionMemory::load_blocking(base_, failed);
  EXPECT_EQ((*failed_memory)->working_memory.last_action->kind, "failed");
  EXPECT_EQ((*failed_memory)->working_memory.last_action->summary, "failed");
  pm = memory::ProjectMemory::load_or_create_blocking(base_, root);
  ASSERT_EQ(pm->memory.learned_skills.size(), 1u);
  // Compares the whole skill, so a changed confidence or solution would show up as well as a
  // second entry.
  EXPECT_EQ(pm->memory.learned_skills[0], skill);
  for (auto& tag : tags(logged(failed))) EXPECT_NE(tag, "skill_extracted");

  // 3. The next session with a matching prompt starts with the block.
  std::string next = run_session(m, request(proj, "the build is broken again", "quiet"));
  // The exact text put before the prompt. The two-line solution goes in as it is, so its second
  // line has no dash or indent, and the closing tag ends with a newline so that the prompt starts
  // on a line of its own.
  const std::string block =
      "<session-memory>\n"
      "## Learned Skills (top matches)\n"
      "### Error: build failed (confidence 70)\n"
      "- problem: Error: build failed\n"
      "- solution: fixing imports\nBuild succeeded\n"
      "</session-memory>\n";
  EXPECT_EQ(stdin_of("quiet"), block + "the build is broken again\n");
  // The session's record keeps the prompt as the user wrote it; the block goes to the tool's stdin
  // and into the memory_injected event.
  EXPECT_EQ(meta(next).prompt, "the build is broken again");
  events = logged(next);
  t = tags(events);
  ASSERT_GE(t.size(), 4u);
  // Checks the order as well as the presence of the opening events: the session starts, memory is
  // loaded, the block is injected, then the skill inside it is named.
  EXPECT_EQ((std::vector<std::string>(t.begin(), t.begin() + 4)),
            (std::vector<std::string>{"session_started", "memory_loaded", "memory_injected", "skill_injected"}));
  EXPECT_TRUE(events[1].get_if<events::MemoryLoaded>()->project_memory_present);
  EXPECT_EQ(events[2].get_if<events::MemoryInjected>()->summary, block);
  EXPECT_EQ(events[3].get_if<events::SkillInjected>()->skill_id, skill.skill_id);
}

TEST_F(DefaultHooksTest, ATaskWorktreeLearnsForItsProject) {
  auto m = make_program();
  fs::path proj = home_.path() / "proj";
  // This has the shape that memory_project_path maps back to proj, so what is learned here should
  // be stored under the project's slug.
  fs::path task_ws = proj / ".korvane" / "tasks" / "task-1";
  fs::create_directories(task_ws);
  const std::string root = memory::normal_project_path(proj.string());

  auto a = request(task_ws, "fix the build", "learn");
  a.task_id = "task-1";
  std::string id = run_session(m, a);
  // The two values differ on purpose: the session still works in the worktree, while its memory
  // belongs to the project above it.
  EXPECT_EQ(meta(id).workspace_path, task_ws.string());
  EXPECT_EQ(meta(id).project_memory_slug, memory::project_slug(root));
  ASSERT_TRUE(eventually([&] {
    auto t = tags(logged(id));
    return !t.empty() && t.back() == "skill_extracted";
  }));
  auto pm = memory::ProjectMemory::load_or_create_blocking(base_, root);
  ASSERT_TRUE(pm);
  ASSERT_EQ(pm->memory.learned_skills.size(), 1u);
  // No memory of its own for the worktree.
  EXPECT_FALSE(fs::exists(memory::project_memory_path(base_, memory::project_slug(
                                                               memory::normal_project_path(task_ws.string())))));

  // A session in the project itself is reminded of it.
  std::string next = run_session(m, request(proj, "the build is broken again", "quiet"));
  EXPECT_NE(stdin_of("quiet").find("### Error: build failed (confidence 70)"), std::string::npos);
}

// The program's hooks behind a delay: the launch stops waiting at its limit.
class SlowHooks final : public runtime::MemoryHooks {
 public:
  explicit SlowHooks(fs::path base) : inner_(std::move(base)) {}
  asio::awaitable<runtime::StartHookResult> on_session_start(std::string kind, agents::SessionContext ctx) override {
    // Three seconds against a launch limit of 500ms, so the hook overruns by a wide margin even on
    // a slow machine. Awaiting a timer suspends the coroutine without blocking the thread that
    // runs the manager.
    asio::steady_timer t(co_await asio::this_coro::executor, 3s);
    co_await t.async_wait(asio::use_awaitable);
    co_return co_await inner_.on_session_start(std::move(kind), std::move(ctx));
  }
  // The two later hooks are forwarded without delay, so the start hook is the sole difference from
  // the default behaviour.
  asio::awaitable<std::vector<SessionEvent>> on_session_end(fs::path b, std::string id, std::string ws,
                                                            std::string prompt,
                                                            fs::path events_file) override {
    co_return co_await inner_.on_session_end(std::move(b), std::move(id), std::move(ws), std::move(prompt),
                                             std::move(events_file));
  }
  asio::awaitable<void> record_last_action(fs::path b, std::string id, fs::path events_file) override {
    co_await inner_.record_last_action(std::move(b), std::move(id), std::move(events_file));
  }

 private:
  runtime::default_hooks::ProjectMemoryHooks inner_;
};

TEST_F(DefaultHooksTest, AStartHookPastItsLimitGivesNoMemory) {
  fs::path proj = home_.path() / "proj";
  fs::create_directories(proj);
  // A skill the session would otherwise be given.
  memory::ProjectMemory stored = memory::detect_project(memory::normal_project_path(proj.string()));
  memory::LearnedSkill s;
  s.skill_id = "s1";
  s.name = "build";
  s.solution = "rebuild";
  s.triggers.keywords = {"build"};
  s.confidence = s.success_rate = 90;
  stored.learned_skills.push_back(s);
  // The skill must be on disk before the session starts. Without a stored match, the checks for an
  // unchanged prompt and no injection would pass even if the limit did not work.
  ASSERT_TRUE(stored.save_blocking(base_));

  runtime::RuntimeManager::Options options;
  // install keeps a factory that is already set, so make_program uses the slow hooks while the
  // post-session runner is still the default.
  options.memory_hooks = [](const fs::path& b) { return std::make_shared<SlowHooks>(b); };
  auto m = make_program(options);
  // Created before the session starts so that it is in place when the timeout warning is logged
  // during launch.
  LogCapture logs;
  std::string id = run_session(m, request(proj, "build it", "quiet"));
  EXPECT_TRUE(logs.contains("memory: on_session_start timed out after 500ms; starting with empty injection session_id=" +
                            id));
  EXPECT_EQ(stdin_of("quiet"), "build it\n");
  // The result of the late hook is dropped as a whole: no loaded flag, no project slug, and none
  // of the three memory events in the log.
  EXPECT_FALSE(meta(id).memory_loaded);
  EXPECT_FALSE(meta(id).project_memory_slug);
  auto events = logged(id);
  for (auto& tag : tags(events)) {
    EXPECT_TRUE(tag != "memory_loaded" && tag != "memory_injected" && tag != "skill_injected") << tag;
  }
  // The session's log says it started without memory.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const SessionEvent& e) {
                            const auto* err = e.get_if<events::Stderr>();
                            return err && err->line.starts_with("warning: memory: the start hook took longer than");
                          }),
            1);
}

// Tools that run their prompt as shell code get their memory record and
// memory_loaded, never the block: with a learned skill that matches the
// prompt, each one still runs the prompt as it was given.
TEST_F(DefaultHooksTest, ShellToolsGetTheirMemoryRecordButNoBlock) {
  auto m = make_program();
  fs::path proj = home_.path() / "proj";
  fs::create_directories(proj);
  memory::ProjectMemory stored = memory::detect_project(memory::normal_project_path(proj.string()));
  memory::LearnedSkill s;
  s.skill_id = "s1";
  s.name = "Error: build failed";
  s.problem_statement = "Error: build failed";
  s.solution = "rebuild";
  // Both words occur in the prompt below, "echo build ok > out-1.txt", so the missing block is due
  // to the kind of tool and not to a skill that failed to match.
  s.triggers.keywords = {"build", "echo"};
  s.confidence = s.success_rate = 90;
  stored.learned_skills.push_back(s);
  ASSERT_TRUE(stored.save_blocking(base_));

  struct Case {
    const char* name;
    std::string kind;  // "shell", or a custom tool made of the fields below
    std::string command;
    std::vector<std::string> args;
    // Most rows pass the prompt as an argument and rely on this default; the /bin/sh row overrides
    // it to feed the prompt through stdin.
    agents::CustomInputMode input = agents::CustomInputMode::args_only;
  } cases[] = {
      {"the shell kind", "shell", "", {}},
      {"sh -c", "custom:sh-c", "sh", {"-c"}},
      {"sh -ec", "custom:sh-ec", "sh", {"-ec"}},
      {"bash -lc", "custom:bash-lc", "bash", {"-lc"}},
      {"/bin/sh reading stdin", "custom:sh-stdin", "/bin/sh", {}, agents::CustomInputMode::stdin_},
      {"dash -c", "custom:dash-c", "dash", {"-c"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell kind is built in and needs no registration; the other rows are saved as custom
    // tools first.
    if (c.kind != "shell") {
      agents::CustomCliConfig config;
      config.kind = c.kind;
      config.name = c.name;
      config.command = c.command;
      config.args = c.args;
      config.input_mode = c.input;
      ASSERT_TRUE(run(m->save_custom(config)));
    }
    // A new file name for each case, out-1.txt, out-2.txt and so on, so a case cannot pass on the
    // file an earlier one left in the shared project folder.
    const std::string out = "out-" + std::to_string(++n) + ".txt";
    CreateSessionArgs a;
    a.runtime_kind = c.kind;
    a.workspace_path = proj.string();
    a.prompt = "echo build ok > " + out;
    a.close_stdin_after_prompt = true;
    std::string id = run_session(m, a);
    EXPECT_EQ(meta(id).state, SessionState::completed);
    // Shows that the prompt ran unaltered. With the block in front, the shell would have tried to
    // parse <session-memory> as redirections instead of going straight to the echo.
    EXPECT_EQ(read_file(proj / out), "build ok\n");
    auto t = tags(logged(id));
    EXPECT_EQ(std::count(t.begin(), t.end(), "memory_loaded"), 1);
    EXPECT_EQ(std::count(t.begin(), t.end(), "memory_injected"), 0);
    EXPECT_EQ(std::count(t.begin(), t.end(), "skill_injected"), 0);
    EXPECT_TRUE(meta(id).memory_loaded);
    auto session_memory = memory::SessionMemory::load_blocking(base_, id);
    EXPECT_TRUE(session_memory && *session_memory);
  }
}

// After a completed session: the project's tests, a commit and a pull request,
// with a bare file:// origin and a fake gh.
TEST_F(DefaultHooksTest, PostSessionTestsCommitsAndOpensAPullRequest) {
  // Symbolic links in the temporary path are resolved first, because the test script prints $PWD
  // and that text is later compared with repo.string().
  const fs::path home = fs::canonical(home_.path());
  testing::write_git_identity(home);
  fs::create_directories(home / "bin");
  // Saves its arguments one per line for a later check, and prints a line of chatter before the
  // URL, so the pipeline has to pick the URL out of the output. The number 7 expected below is the
  // last part of that URL.
  home_.script("bin/gh", R"(#!/bin/sh
printf '%s\n' "$@" > "$HOME/gh-args"
echo "Creating pull request"
echo "https://h/o/r/pull/7"
)");
  // The fake's folder goes in front, so gh resolves to it while git and sh are still found further
  // along.
  ScopedEnv path("PATH", (home / "bin").string() + ":" + std::getenv("PATH"));
  // Leaves a repository on branch feature, with main pushed to a bare origin and origin/HEAD
  // pointing at main. The push names main, so the identity setup before it must make git init
  // start on that branch.
  ASSERT_TRUE(run_sh(home, R"(
git init -q --bare origin.git
git init -q repo
cd repo
echo base > a.txt
git add -A; git commit -qm base
git remote add origin "file://$HOME/origin.git"
git push -q -u origin main
git remote set-head origin main
git checkout -q -b feature
)"));
  const fs::path repo = home / "repo";
  home_.script("run-tests.sh", "#!/bin/sh\necho \"tests ran in $PWD\" > \"$HOME/tests-ran\"\necho all passed\n");

  auto m = make_program();
  auto a = request(repo, "Add b.txt\nand more", "edit");
  events::PostSessionOptions o;
  o.auto_test = o.auto_commit = o.auto_pr = true;
  // Names the test command outright, so the step does not depend on the kind of project in the
  // folder; its text also appears in the test summary checked at the end.
  o.test_cmd_override = (home / "run-tests.sh").string();
  a.post_session_options = o;
  auto sink = std::make_shared<HooksSink>();
  auto pages = std::make_shared<HooksPages>();
  // Started directly and not through run_session, which returns after the session has left the
  // live map, too late to subscribe to its broadcast.
  auto started = run(m->start_session_with_sink(a, pages, sink));
  ASSERT_TRUE(started) << started.error().chain();
  const std::string id = started->id;
  // The tool waits for the go file, so the broadcast is listened to from the start of its output.
  auto handle = m->handles.get(id);
  ASSERT_TRUE(handle);
  auto rx = (*handle)->events_tx.subscribe();
  // Lets go of the test's hold on the handle. Keeping it would keep a sender alive, and the loop
  // below could not see the channel close.
  handle.reset();
  // The script polls for this file before it edits anything, so creating it after the subscription
  // means the edit and the steps that follow are broadcast to rx.
  testing::write_file(home / "go", "");
  std::vector<SessionEvent> broadcast;
  bool closed = false;
  ASSERT_TRUE(eventually([&] {
    // An empty result means nothing is waiting at the moment and ends this round. Inside a result,
    // an error other than closed is passed over and reading goes on.
    while (auto r = rx.try_recv()) {
      if (*r) {
        broadcast.push_back(**r);
      } else if (r->error().kind == async::BroadcastError::Kind::closed) {
        closed = true;  // every sender is gone: nothing more will come
        break;
      }
    }
    // Stops on a closed channel too, so a pipeline that ends early fails at the check below with
    // the received tags printed, instead of running out the wait.
    return closed || (!broadcast.empty() && tags(broadcast).back() == "pr_created");
  }));
  ASSERT_FALSE(broadcast.empty());
  ASSERT_EQ(tags(broadcast).back(), "pr_created") << ::testing::PrintToString(tags(broadcast));
  ASSERT_TRUE(eventually([&] { return !m->handles.contains(id); }));

  std::string head;
  // The last command decides the exit status: git status must print nothing. Untracked files are
  // listed there, so this shows that the new b.txt was committed along with the change to a.txt.
  ASSERT_TRUE(run_sh(repo, "git rev-parse HEAD > \"$HOME/head\"\n"
                           "git --git-dir=\"$HOME/origin.git\" rev-parse feature > \"$HOME/pushed\"\n"
                           "test -z \"$(git status --porcelain)\""));
  head = read_file(home / "head");
  ASSERT_FALSE(head.empty());
  // Drops the newline written by git rev-parse, so that head can be compared with the bare sha in
  // the event; the check above makes sure there is a character to drop.
  head.pop_back();
  EXPECT_EQ(read_file(home / "pushed"), head + "\n");
  EXPECT_EQ(read_file(home / "tests-ran"), "tests ran in " + repo.string() + "\n");

  // In order after the final event, to the broadcast, the log and the pages.
  const std::vector<std::string> steps{"completed", "test_result", "commit_created", "pr_created"};
  // The part of a tag list from the first "completed" on, or an empty list if there is none, so
  // output logged earlier does not affect the comparison.
  auto tail_of = [&](std::vector<std::string> t) {
    auto it = std::find(t.begin(), t.end(), "completed");
    return std::vector<std::string>(it, t.end());
  };
  EXPECT_EQ(tail_of(tags(broadcast)), steps);
  auto log = logged(id);
  // The log file may lag behind the broadcast, so it is read again until at least the four
  // expected tags are there; the exact order is compared afterwards.
  ASSERT_TRUE(eventually([&] {
    log = logged(id);
    return tags(log).back() != "completed" && tail_of(tags(log)).size() >= steps.size();
  }));
  EXPECT_EQ(tail_of(tags(log)), steps);
  EXPECT_EQ(tail_of(pages->actions()), steps);
  // Never to the sink.
  EXPECT_EQ(tags(sink->events()).back(), "completed");

  // These point into log, so log must not be read again while they are in use.
  const events::TestResult* test = nullptr;
  const events::CommitCreated* commit = nullptr;
  const events::PrCreated* pr = nullptr;
  for (auto& e : log) {
    if (auto* x = e.get_if<events::TestResult>()) test = x;
    if (auto* x = e.get_if<events::CommitCreated>()) commit = x;
    if (auto* x = e.get_if<events::PrCreated>()) pr = x;
  }
  ASSERT_TRUE(test && commit && pr);
  EXPECT_TRUE(test->passed);
  EXPECT_EQ(commit->sha, head);
  EXPECT_EQ(pr->url, "https://h/o/r/pull/7");
  EXPECT_EQ(pr->number, 7u);
  // The session id appears in the arguments given to gh, which ties the pull request to the
  // session that made it.
  EXPECT_NE(read_file(home / "gh-args").find("runtime session " + id), std::string::npos);

  // meta.json holds the summary.
  Session s = meta(id);
  EXPECT_EQ(s.state, SessionState::completed);
  ASSERT_TRUE(s.post_session);
  EXPECT_EQ(s.post_session->test, (events::StepResult{true, (home / "run-tests.sh").string() + " exited Some(0)"}));
  // The summary shortens the sha to its first seven characters, while the commit_created event
  // carries it in full.
  EXPECT_EQ(s.post_session->commit, (events::StepResult{true, "committed " + head.substr(0, 7)}));
  EXPECT_EQ(s.post_session->pr, (events::StepResult{true, "PR https://h/o/r/pull/7"}));
  auto listed = run(m->get_session(id));
  ASSERT_TRUE(listed);
  // The manager's answer must agree with meta.json, so a caller sees the same summary from either.
  EXPECT_EQ(listed->post_session, s.post_session);
}

// Two ways to get no pipeline: options that are present with the three switches off on a
// successful session, and a switch that is on for a session that fails. In both cases the
// session's record must hold no post-session summary at all, rather than one with empty steps.
TEST_F(DefaultHooksTest, NoPipelineWithoutASwitchOrForAFailedSession) {
  const fs::path home = fs::canonical(home_.path());
  testing::write_git_identity(home);
  ASSERT_TRUE(run_sh(home, "git init -q repo\ncd repo\necho base > a.txt\ngit add -A\ngit commit -qm base"));
  auto m = make_program();

  auto off = request(home / "repo", "p", "quiet");
  off.post_session_options = events::PostSessionOptions{};  // all three switches off
  std::string id = run_session(m, off);
  EXPECT_EQ(meta(id).state, SessionState::completed);
  EXPECT_FALSE(meta(id).post_session);

  // In this mode the script prints a success line but exits with 1, so it is the exit status that
  // makes the session failed and keeps the commit step from running.
  auto failing = request(home / "repo", "p", "learnfail");
  events::PostSessionOptions commit_only;
  commit_only.auto_commit = true;
  failing.post_session_options = commit_only;
  id = run_session(m, failing);
  EXPECT_EQ(meta(id).state, SessionState::failed);
  EXPECT_FALSE(meta(id).post_session);
  for (auto& tag : tags(logged(id))) EXPECT_NE(tag, "commit_created");
}

}  // namespace
}  // namespace korvane
