// The runtime manager's construction (built-ins, custom definitions, stored
// sessions and their reconciliation, limits), its queries and configuration,
// and the session request record.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <set>

#include "base/cgroup.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/timefmt.hpp"
#include "events/session.hpp"
#include "runtime/manager.hpp"
#include "runtime/manager_fixture.hpp"
#include "runtime/strays.hpp"
#include "support/log_capture.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using events::Session;
using events::SessionState;
using runtime::CreateSessionArgs;
using testing::LogCapture;
using testing::read_file;
using testing::write_file;

// Each id repeats one digit, so the first four characters that meta_text builds workspace and
// prompt from tell the sessions apart: kDone gives "/tmp/ws-4444" and "do 4444".
const std::string kRunning = "11111111-1111-4111-8111-111111111111";
const std::string kRunningEnded = "22222222-2222-4222-8222-222222222222";
const std::string kTask = "33333333-3333-4333-8333-333333333333";
const std::string kDone = "44444444-4444-4444-8444-444444444444";
const std::string kElsewhere = "55555555-5555-4555-8555-555555555555";

// Builds the text of a stored meta.json through Session::serialize, so a record the tests write
// has the form the manager reads. Leaving out the task makes the session a standalone one, which
// start-up reconciles; a record with a task id is left as it is.
std::string meta_text(const std::string& id, SessionState state, std::optional<std::string> started,
                      std::optional<std::string> ended, std::optional<std::string> task = std::nullopt,
                      std::string kind = "claude") {
  Session s;
  s.id = id;
  s.runtime_kind = kind;
  s.state = state;
  s.workspace_path = "/tmp/ws-" + id.substr(0, 4);
  s.prompt = "do " + id.substr(0, 4);
  s.started_at = std::move(started);
  s.ended_at = std::move(ended);
  s.task_id = std::move(task);
  // Just a completed session gets an exit code, 0; for other states it stays null, as it would for
  // a session whose end was never recorded.
  s.exit_code = state == SessionState::completed ? std::optional<std::int32_t>(0) : std::nullopt;
  s.log_path = "/x/events.jsonl";
  // These last fields hold values other than their defaults, so that a rewrite of the record which
  // lost one of them shows up when whole sessions are compared.
  s.env = {{"A", "1"}};
  s.args = {"--x"};
  s.memory_loaded = true;
  s.project_memory_slug = "slug";
  return s.serialize();
}

// Gives these tests a suite name of their own. The fixture object is made anew for each test, so
// each starts with an empty HOME, its own pool and no manager until it calls make().
class ManagerTest : public testing::ManagerFixture {};

// The manager reads its base folder while it is constructed, so all the files are laid out first
// and make() comes last. What follows checks the adapters, then the files on disk, the log, and
// the sessions held in memory.
TEST_F(ManagerTest, ConstructionRegistersAdaptersAndReconcilesStoredSessions) {
  // The first definition's kind lacks the prefix and the third's is empty, so its name stands in
  // for it. Both normalize to "custom:my-tool", which makes them a clash of two definitions over
  // one kind.
  write_file(base_ / "runtime_custom.json", R"({"adapters":[
    {"kind":"My Tool","name":"My Tool","command":"/bin/echo"},
    {"kind":"custom:other","name":"Other","command":"/bin/cat"},
    {"kind":"","name":"my-tool","command":"/bin/true"}]})");
  const std::string custom_before = read_file(base_ / "runtime_custom.json");
  // Standalone, live and without an end time: this one has to become failed and be given an end
  // time.
  write_meta(kRunning, meta_text(kRunning, SessionState::running, "2026-01-01T00:00:01+00:00", std::nullopt));
  // Also live, but its end time is already recorded. The state changes to failed and the recorded
  // time must survive.
  write_meta(kRunningEnded, meta_text(kRunningEnded, SessionState::stopping, "2026-01-01T00:00:03+00:00",
                                      "2026-01-01T00:05:00+00:00"));
  // The task id keeps this record out of the reconciliation: it stays running, and its file must
  // remain the same byte for byte.
  const auto task_meta = write_meta(kTask, meta_text(kTask, SessionState::running, "2026-01-01T00:00:02+00:00",
                                                     std::nullopt, "task-7"));
  // Already final, so nothing is rewritten. It has no start time, which puts it last in the
  // listing.
  const auto done_meta = write_meta(kDone, meta_text(kDone, SessionState::completed, std::nullopt,
                                                     "2026-01-01T00:09:00+00:00"));
  // Folder name and id differ: the reconciled record cannot be written back.
  write_meta("not-the-id", meta_text(kElsewhere, SessionState::pending, "2026-01-01T00:00:04+00:00", std::nullopt));
  // JSON cut off in the middle. It yields one parse warning and no session, and the file is kept
  // as found.
  const auto bad_meta = write_meta("broken", "{\"id\": ");
  // A session folder without a meta.json and a plain file among the folders are passed over:
  // neither adds a session, and the parse failure counted below is the one from "broken".
  fs::create_directories(base_ / "runtime_sessions" / "empty-folder");
  write_file(base_ / "runtime_sessions" / "a-file", "x");
  const std::string task_before = read_file(task_meta), done_before = read_file(done_meta);
  const std::string bad_before = read_file(bad_meta);
  write_file(base_ / "config.json", R"({"max_concurrent_sessions_per_kind":{"claude":2}})");

  // The capture has to exist before make(), because the messages checked below are logged during
  // construction.
  LogCapture logs;
  auto m = make();

  // Ten built-ins plus the normalized custom kinds; the later of two
  // definitions with one kind wins the registry, both stay in the list.
  auto infos = run(m->list());
  std::vector<std::string> kinds;
  for (auto& i : infos) kinds.push_back(i.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"claude", "codex", "copilot", "cursor", "custom:my-tool",
                                             "custom:other", "gemini", "hermes", "kimi", "openclaw", "opencode",
                                             "shell"}));
  // The flag has to agree with the kind's prefix for built-ins and custom adapters alike.
  for (auto& i : infos) EXPECT_EQ(i.is_custom, i.kind.starts_with("custom:")) << i.kind;
  // The two clashing definitions differ in their names, "My Tool" and "my-tool", so the display
  // name shows which of them the registry kept.
  auto mine = std::find_if(infos.begin(), infos.end(), [](auto& i) { return i.kind == "custom:my-tool"; });
  EXPECT_EQ(mine->display_name, "my-tool");
  auto custom = run(m->list_custom());
  ASSERT_EQ(custom.size(), 3u);
  EXPECT_EQ(custom[0].kind, "custom:my-tool");
  EXPECT_EQ(custom[1].kind, "custom:other");
  EXPECT_EQ(custom[2].kind, "custom:my-tool");
  EXPECT_EQ(read_file(base_ / "runtime_custom.json"), custom_before);  // normalized kinds are not written back

  // Reconciliation.
  auto running = Session::deserialize(read_file(base_ / "runtime_sessions" / kRunning / "meta.json"));
  ASSERT_TRUE(running) << running.error().chain();
  EXPECT_EQ(running->state, SessionState::failed);
  ASSERT_TRUE(running->ended_at);
  EXPECT_TRUE(running->ended_at->ends_with("+00:00")) << *running->ended_at;
  // Every other field is kept.
  auto expected = Session::deserialize(meta_text(kRunning, SessionState::failed, "2026-01-01T00:00:01+00:00",
                                                 running->ended_at));
  // The new end time comes from the clock and can't be known beforehand, so the expected record
  // borrows it from the result. The state is set to failed by hand; a difference in another field
  // would fail here.
  EXPECT_EQ(*running, *expected);
  auto ended = Session::deserialize(read_file(base_ / "runtime_sessions" / kRunningEnded / "meta.json"));
  EXPECT_EQ(ended->state, SessionState::failed);
  EXPECT_EQ(ended->ended_at, "2026-01-01T00:05:00+00:00");
  EXPECT_EQ(read_file(task_meta), task_before);
  EXPECT_EQ(read_file(done_meta), done_before);
  EXPECT_EQ(read_file(bad_meta), bad_before);
  // The write goes to the folder named by the session's id, while the record lies in "not-the-id".
  // The failed write must not leave a new folder behind.
  EXPECT_FALSE(fs::exists(base_ / "runtime_sessions" / kElsewhere));

  // Three standalone sessions were live. Two are rewritten and logged here; the third, kElsewhere,
  // shows up as the one persisting failure instead.
  EXPECT_EQ(logs.count("reconcile: marked orphaned standalone session failed (app restarted)"), 2u);
  EXPECT_TRUE(logs.contains("session_id=" + kRunning));
  EXPECT_EQ(logs.count("reconcile: persisting orphaned session failed"), 1u);
  EXPECT_EQ(logs.count("session meta parse failed"), 1u);
  EXPECT_FALSE(logs.contains("failed to load custom configs"));

  // The registry: newest started_at first, sessions without one last.
  auto listed = run(m->list_sessions(std::nullopt));
  std::vector<std::string> order;
  for (auto& s : listed) order.push_back(s.id);
  // By start time: kElsewhere at second 04, kRunningEnded at 03, kTask at 02, kRunning at 01, then
  // kDone with none.
  EXPECT_EQ(order, (std::vector<std::string>{kElsewhere, kRunningEnded, kTask, kRunning, kDone}));
  EXPECT_EQ(listed[0].state, SessionState::failed);  // in memory even though the write failed
  // Position 2 is kTask, which the reconciliation left running in memory as well as on disk.
  EXPECT_EQ(listed[2].state, SessionState::running);
  EXPECT_FALSE(listed[2].tmux_session_name);
  // The filter compares the whole kind, so the prefix "claud" matches nothing while "claude"
  // matches all five sessions.
  EXPECT_TRUE(run(m->list_sessions("claud")).empty());
  EXPECT_EQ(run(m->list_sessions("claude")).size(), 5u);

  // The limits came from config.json.
  EXPECT_EQ(run(testing::limit_table(m)).at("claude"), 2u);
}

// A listing grows with every session ever started, so each prompt in it is
// cut as session_started carries it; a fetch of the one session keeps it whole.
TEST_F(ManagerTest, AListingCarriesEachPromptCutAndAFetchTheWholePrompt) {
  Session big = *Session::deserialize(meta_text(kDone, SessionState::completed, std::nullopt, std::nullopt));
  // 10 << 20 is 10,485,760 characters, far above the size a listed prompt is cut to.
  big.prompt = std::string(10 << 20, 'p');
  write_meta(kDone, big.serialize());
  write_meta(kTask, meta_text(kTask, SessionState::completed, std::nullopt, std::nullopt));
  auto m = make();
  auto listed = run(m->list_sessions(std::nullopt));
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& s : listed) {
    if (s.id == kDone) {
      // Comparing with the cutting function alone would also pass if that function returned its
      // input unchanged; the size bound on the next line rules that out.
      EXPECT_EQ(s.prompt, runtime::truncate_prompt_for_broadcast(big.prompt));
      EXPECT_LT(s.prompt.size(), 4100u);
    } else {
      EXPECT_EQ(s.prompt, "do " + kTask.substr(0, 4));  // a short prompt as it is
    }
  }
  auto fetched = run(m->get_session(kDone));
  ASSERT_TRUE(fetched);
  // Comparing the sizes keeps the ten megabytes of text out of the output when the check fails.
  EXPECT_EQ(fetched->prompt.size(), big.prompt.size());
}

// A run of the app that was killed (kill -9) left a session's tree running:
// a process of it in the session's cgroup that emptied its environment, and
// one that carries the session's mark, their parent gone. The next start
// ends both before it marks the session failed. So it does for a session
// recorded as started after its process began (the wall clock was set back
// since): the mark, not the clock, tells whose a process is. One of another
// instance (another base folder) whose session has the same id is left
// alone.
TEST_F(ManagerTest, StartUpEndsWhatAKilledRunsSessionLeftBeforeItFailsTheSession) {
  const std::string id = "66666666-6666-4666-8666-666666666666";
  const std::string later = "77777777-7777-4777-8777-777777777777";
  write_meta(id, meta_text(id, SessionState::running, "2026-01-01T00:00:01+00:00", std::nullopt));
  // An hour ahead of now, so the recorded start lies after the real start of the process below. A
  // sweep that matched processes by comparing start times would pass it over.
  const std::string in_an_hour = format_rfc3339(std::chrono::system_clock::now() + std::chrono::hours(1));
  write_meta(later, meta_text(later, SessionState::running, in_an_hour, std::nullopt));
  const fs::path ws = home_.path() / "left";
  fs::create_directories(ws);
  // The scope is derived from the base folder and becomes part of the mark. Were the scopes of two
  // folders equal, the other instance's process would carry the same mark as this session's and be
  // ended too.
  const std::string scope = runtime::tree_scope(base_);
  const std::string other_scope = runtime::tree_scope(home_.path() / "another-instance");
  ASSERT_NE(scope, other_scope);
  process::Command tree;
  tree.program = "/bin/sh";
  // `env -i` drops the mark from the first child, so the cgroup is what still ties it to the
  // session; the second child inherits the mark from the shell. The shell waits until both pid
  // files have content, so the pids can be read as soon as it has ended.
  tree.args = {"-c",
               "trap '' HUP TERM; "
               "env -i /usr/bin/setsid /bin/sh -c 'trap \"\" HUP TERM; echo $$ > bare.pid; exec /usr/bin/sleep 600' & "
               "setsid sh -c 'trap \"\" HUP TERM; echo $$ > marked.pid; exec sleep 600' & "
               "while [ ! -s bare.pid ] || [ ! -s marked.pid ]; do sleep 0.01; done"};
  tree.cwd = ws;
  tree.env.set(std::string(runtime::kSessionTreeEnv), runtime::tree_name(scope, id));
  // A child stays in its parent's cgroup through setsid and a cleared environment, which is how
  // the bare process can still be found. The result is empty where cgroups can't be used, and the
  // expectations below adapt to that.
  tree.cgroup = runtime::make_session_cgroup(runtime::tree_name(scope, id));
  // The earlier run's own end: its children are left to whoever adopts them.
  auto out = process::run(tree, {.timeout = std::chrono::seconds(30), .stdin_data = std::nullopt});
  ASSERT_TRUE(out && out->status.success());
  // Outside the cgroup: one marked for the session that started "later",
  // and one of another instance.
  process::Command others;
  others.program = "/bin/sh";
  // Here the mark is set for each child separately, since the two differ: one has this scope with
  // the `later` id, the other has the other scope with `id`. Equal ids under different scopes show
  // that the id alone does not decide.
  others.args = {"-c",
                 "KORVANE_SESSION_TREE=" + runtime::tree_name(scope, later) +
                     " setsid sh -c 'echo $$ > older.pid; exec sleep 600' & "
                     "KORVANE_SESSION_TREE=" + runtime::tree_name(other_scope, id) +
                     " setsid sh -c 'echo $$ > other.pid; exec sleep 600' & "
                     "while [ ! -s older.pid ] || [ ! -s other.pid ]; do sleep 0.01; done"};
  others.cwd = ws;
  out = process::run(others, {.timeout = std::chrono::seconds(30), .stdin_data = std::nullopt});
  ASSERT_TRUE(out && out->status.success());
  // std::stol stops at the newline that echo wrote after the digits, so the file's text needs no
  // trimming.
  auto pid_in = [&](const char* f) { return static_cast<pid_t>(std::stol(read_file(ws / f))); };
  // The bare process comes first because the branch without cgroups below kills and removes the
  // first entry.
  std::vector<pid_t> left{pid_in("bare.pid"), pid_in("marked.pid"), pid_in("older.pid")};
  const std::vector<pid_t> kept{pid_in("other.pid")};
  // The count is logged per session. For `id` it is the bare and the marked process, or just the
  // marked one without cgroups; older.pid belongs to `later` and is counted there.
  const std::size_t expected_found = tree.cgroup ? 2u : 1u;
  if (!tree.cgroup) {
    // Without cgroups only the mark finds a tree: the bare one goes by hand.
    ::kill(left[0], SIGKILL);
    left.erase(left.begin());
  }
  // Signal 0 delivers nothing and just asks whether the pid exists. Without this check, processes
  // that had ended by themselves would make the test pass with no sweep at all.
  for (pid_t pid : left) ASSERT_EQ(::kill(pid, 0), 0);
  auto dead = [](pid_t pid) {
    // Gone, or a zombie nobody reaps (no init in a container).
    auto stat = fsutil::read_file("/proc/" + std::to_string(pid) + "/stat");
    // In /proc/<pid>/stat the state letter follows the closing parenthesis of the command name, so
    // ") Z" marks a zombie. A file that can't be read counts as a process that is gone.
    return !stat || stat->find(") Z") != std::string::npos;
  };

  LogCapture logs;
  // The checks follow make() without waiting, so the sweep and the rewritten records have to be
  // complete by the time construction returns.
  auto m = make();
  // Ignored signals stay ignored across exec, so the bare and marked sleeps outlive HUP and TERM.
  // Finding them dead means that something stronger was sent.
  for (pid_t pid : left) EXPECT_TRUE(dead(pid)) << pid;
  // Nothing of the session may be left to find by either route: no process with its mark, and no
  // cgroup under its name.
  EXPECT_TRUE(runtime::marked_processes(m->session_tree(id)).empty());
  EXPECT_FALSE(runtime::find_session_cgroup(m->session_tree(id)).has_value());
  for (const std::string& sid : {id, later}) {
    auto stored = Session::deserialize(read_file(base_ / "runtime_sessions" / sid / "meta.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, SessionState::failed);
  }
  EXPECT_TRUE(logs.contains("reconcile: ended processes an earlier run's session left"));
  EXPECT_TRUE(logs.contains("count=" + std::to_string(expected_found))) << expected_found;
  for (pid_t pid : kept) EXPECT_FALSE(dead(pid)) << pid;
  // The manager rightly left this one running, so the test ends it; otherwise it would sleep on
  // for up to ten minutes.
  for (pid_t pid : kept) ::kill(pid, SIGKILL);
}

// An agent whose children ignore HUP and TERM and leave its group: one stays
// in it, one starts a session of its own, one does that and forks again.
constexpr const char* kCrashedAgent = R"(trap '' HUP TERM
sh -c 'trap "" HUP TERM; echo $$ > group.pid; exec sleep 600' &
setsid sh -c 'trap "" HUP TERM; echo $$ > setsid.pid; exec sleep 600' &
setsid sh -c 'sh -c '"'"'trap "" HUP TERM; echo $$ > double.pid; exec sleep 600'"'"' & exit 0' &
echo $$ > agent.pid
exec sleep 600
)";

// The wall clock an hour ahead of the boot clock, or an hour behind it, as
// when it was set while a session ran: a run that crashed left the session's
// four processes (the agent and children that escaped its group, a new
// session and a double fork among them) where no cgroup holds them, and the
// next start-up ends every one of them.
TEST_F(ManagerTest, TheStartUpSweepEndsALeftTreeWhateverTheClockSaidAtItsStart) {
  // With cgroups switched off, the sweep has to find the processes by the mark in their
  // environment.
  cgroup::set_usable(false);
  struct Case {
    const char* name;
    // Added to the current time to give the stored start. Plus one hour records a start later than
    // the processes' own, as after the clock was set back; minus one hour records one well before
    // it.
    std::chrono::hours recorded_start;  // against now
  } cases[] = {{"clock set back since", std::chrono::hours(1)}, {"clock set forward since", -std::chrono::hours(1)}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The round number is the eighth character, so the ids begin with 88888880 and 88888881. The
    // workspace name takes the first eight characters and differs too, which keeps pid files of
    // the first round from being read in the second.
    const std::string id = "8888888" + std::to_string(round++) + "-8888-4888-8888-888888888888";
    write_meta(id, meta_text(id, SessionState::running,
                             format_rfc3339(std::chrono::system_clock::now() + c.recorded_start), std::nullopt));
    const fs::path ws = home_.path() / ("crashed-" + id.substr(0, 8));
    fs::create_directories(ws);
    write_file(ws / "agent.sh", kCrashedAgent);
    process::Command crashed;
    crashed.program = "/bin/sh";
    // The run that started the agent ends; the agent and its children go on.
    crashed.args = {"-c",
                    "sh agent.sh & "
                    "while [ ! -s group.pid ] || [ ! -s setsid.pid ] || [ ! -s double.pid ] || [ ! -s agent.pid ]; "
                    "do sleep 0.01; done"};
    crashed.cwd = ws;
    // Set on the outer shell and inherited from there by the agent and its children. None of them
    // clears its environment, so all four carry the mark, even the double-forked one whose parent
    // is gone.
    crashed.env.set(std::string(runtime::kSessionTreeEnv), runtime::tree_name(runtime::tree_scope(base_), id));
    auto out = process::run(crashed, {.timeout = std::chrono::seconds(30), .stdin_data = std::nullopt});
    ASSERT_TRUE(out && out->status.success()) << (out ? out->err_tail : out.error().chain());
    std::vector<pid_t> left;
    for (const char* f : {"agent.pid", "group.pid", "setsid.pid", "double.pid"})
      left.push_back(static_cast<pid_t>(std::stol(read_file(ws / f))));
    auto dead = [](pid_t pid) {
      auto stat = fsutil::read_file("/proc/" + std::to_string(pid) + "/stat");
      return !stat || stat->find(") Z") != std::string::npos;
    };
    // Uses dead() rather than signal 0, because a zombie still answers signal 0 and would pass for
    // a live process.
    for (pid_t pid : left) ASSERT_FALSE(dead(pid)) << pid;

    // A fresh capture for each round, so that a count logged in the first round can't satisfy the
    // check in the second.
    LogCapture logs;
    // Lets go of the previous round's manager before the next one is built on the same folder,
    // like an app that ended before it was started again. In the first round there is none yet.
    manager_.reset();
    auto m = make();
    for (pid_t pid : left) EXPECT_TRUE(dead(pid)) << pid;
    // The agent itself plus its group, setsid and double-fork children. A lower count would mean
    // that one of them was ended some other way or missed.
    EXPECT_TRUE(logs.contains("count=4")) << ::testing::PrintToString(logs.lines());
    auto stored = Session::deserialize(read_file(base_ / "runtime_sessions" / id / "meta.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, SessionState::failed);
    // EXPECT lets the test go on after a miss, so a process the sweep left behind is still ended
    // here.
    for (pid_t pid : left) ::kill(pid, SIGKILL);
  }
  cgroup::set_usable(true);
}

// Compares the whole text rather than parsed fields, so a moved, renamed or extra key fails.
TEST_F(ManagerTest, SessionPublicIsWrittenWithItsKeysInOrder) {
  write_meta(kDone, meta_text(kDone, SessionState::completed, "2026-01-01T00:00:00+00:00", std::nullopt));
  auto m = make();
  auto s = run(m->get_session(kDone));
  ASSERT_TRUE(s) << s.error().chain();
  // Empty fields are written as null, not left out. The env and args that meta_text stores have no
  // key here: the public form doesn't carry them.
  EXPECT_EQ(json::to_text(*s),
            "{\"id\":\"" + kDone +
                "\",\"runtime_kind\":\"claude\",\"state\":\"completed\",\"workspace_path\":\"/tmp/ws-4444\","
                "\"prompt\":\"do 4444\",\"started_at\":\"2026-01-01T00:00:00+00:00\",\"ended_at\":null,"
                "\"exit_code\":0,\"project_id\":null,\"issue_id\":null,\"agent_id\":null,\"task_id\":null,"
                "\"cloud_sync_status\":\"local\",\"log_path\":\"/x/events.jsonl\",\"retry_count\":0,"
                "\"max_retries\":0,\"parent_session_id\":null,\"tmux_session_name\":null,\"sandbox_profile\":null,"
                "\"post_session\":null,\"memory_loaded\":true,\"project_memory_slug\":\"slug\"}");
}

// A definitions file that can't be parsed must not stop the start: it costs one warning and the
// custom adapters, and the file keeps its content so that it can still be repaired by hand.
TEST_F(ManagerTest, BadCustomDefinitionsFileLeavesBuiltinsOnly) {
  write_file(base_ / "runtime_custom.json", "{not json");
  LogCapture logs;
  auto m = make();
  EXPECT_EQ(run(m->list()).size(), 10u);
  EXPECT_TRUE(run(m->list_custom()).empty());
  EXPECT_EQ(logs.count("runtime: failed to load custom configs"), 1u);
  EXPECT_EQ(read_file(base_ / "runtime_custom.json"), "{not json");
  EXPECT_TRUE(run(m->list_sessions(std::nullopt)).empty());
}

TEST_F(ManagerTest, QueriesRefuseBadIdsAndKinds) {
  write_meta(kDone, meta_text(kDone, SessionState::completed, std::nullopt, std::nullopt));
  auto m = make();
  // Turns a result of whichever type into one string, "ok" or the error's message, so that
  // successes and refusals can be checked the same way.
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };

  EXPECT_EQ(msg(run(m->get_session("not-a-uuid"))), "invalid session_id: must be a UUID");
  // A well-formed id passes the check and fails at the lookup, which is why the message differs
  // from the one above.
  EXPECT_EQ(msg(run(m->get_session("77777777-7777-4777-8777-777777777777"))),
            "session 77777777-7777-4777-8777-777777777777 not found");
  // Other forms of a registered id pass the check and are still not found.
  const std::string lower = "abcdef01-2345-4678-89ab-cdef01234567";
  write_meta(lower, meta_text(lower, SessionState::completed, std::nullopt, std::nullopt));
  // Stored sessions are read at construction, so the record written just now needs a new manager
  // to be seen. The lookup compares text exactly: the braced and upper-case spellings name the
  // same UUID but match no registered id.
  m = make();
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(msg(run(m->get_session("{" + kDone + "}"))), "session {" + kDone + "} not found");
  EXPECT_EQ(msg(run(m->get_session(upper))), "session " + upper + " not found");
  EXPECT_EQ(msg(run(m->get_session(lower))), "ok");
  EXPECT_EQ(msg(run(m->get_session(kDone))), "ok");

  EXPECT_EQ(msg(run(m->set_concurrency("nope", 1))), "unknown runtime kind: nope");
  EXPECT_EQ(msg(run(m->delete_custom("claude"))), "kind must be a custom:* adapter");
  agents::CustomCliConfig nameless;
  // A name of nothing but a space counts as empty.
  nameless.name = " ";
  nameless.command = "/bin/true";
  EXPECT_EQ(msg(run(m->save_custom(nameless))), "name must not be empty");
  EXPECT_EQ(msg(run(m->list_threads("nope", std::nullopt))), "adapter nope not registered");
  // Two refusals to keep apart: gemini is registered but has no app-server, while "nope" already
  // fails at the search for its adapter.
  EXPECT_EQ(msg(run(m->send_turn("gemini", "t", std::nullopt, {}))), "adapter gemini does not support app-server send");
  EXPECT_EQ(msg(run(m->send_turn("nope", "t", std::nullopt, {}))), "adapter nope not registered");
  EXPECT_TRUE(m->runtime_supports_app_server("claude"));
  EXPECT_FALSE(m->runtime_supports_app_server("shell"));
  // An unknown kind answers false here instead of giving an error.
  EXPECT_FALSE(m->runtime_supports_app_server("nope"));
  // Neither the refused save nor the refused delete may have created the definitions file.
  EXPECT_FALSE(fs::exists(base_ / "runtime_custom.json"));
}

TEST(SessionIdTest, TheFourUuidFormsPassAndNothingElse) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The forms accepted are hyphenated (36 characters), plain digits (32), hyphenated in braces
  // (38) and hyphenated after "urn:uuid:" (45), with hex digits in either case. The refused ones
  // are each near misses, such as one digit too few, a missing brace, a "g" or a URN without
  // hyphens. An id also names a session's folder, so one holding path steps must not pass.
  const std::vector<Case> cases = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", false},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"67e5504410b1426f9247bb680e5fe0c", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", false},
      {"../../../../etc/passwd", false},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", false},
      {"67e55044_10b1_426f_9247_bb680e5fe0c8", false},
  };
  for (const auto& c : cases) {
    auto r = runtime::validate_session_id(c.id);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.id;
    if (!r) {
      EXPECT_EQ(r.error().message(), "invalid session_id: must be a UUID");
    }
    // The log paths accept exactly the same ids.
    EXPECT_EQ(static_cast<bool>(events::logs::events_path("/base", c.id)), c.ok) << c.id;
    EXPECT_EQ(static_cast<bool>(events::logs::meta_path("/base", c.id)), c.ok) << c.id;
  }
}

TEST_F(ManagerTest, ConcurrencyAndCustomDefinitionsAreSaved) {
  auto m = make();
  ASSERT_TRUE(run(m->set_concurrency("claude", 3)));
  // A custom kind may be given a limit before an adapter of that kind exists, unlike the plain
  // "nope" refused in the test above. Zero is stored as a value of its own and does not remove the
  // entry.
  ASSERT_TRUE(run(m->set_concurrency("custom:later", 0)));
  auto config = json::parse(read_file(base_ / "config.json"));
  ASSERT_TRUE(config);
  auto tree = json::to_tree(*config);
  EXPECT_EQ(tree["max_concurrent_sessions_per_kind"], json::Value({{"claude", 3}, {"custom:later", 0}}));
  EXPECT_EQ(run(testing::limit_table(m)).at("claude"), 3u);

  agents::CustomCliConfig tool;
  // The kind is normalized on saving: lower case, a hyphen for the space and the prefix in front,
  // so "Big Tool" becomes "custom:big-tool". The caller gets the normalized kind back.
  tool.kind = "Big Tool";
  tool.name = "Big Tool";
  tool.command = "/bin/cat";
  auto saved = run(m->save_custom(tool));
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(saved->kind, "custom:big-tool");
  EXPECT_TRUE(saved->is_custom);
  EXPECT_TRUE(saved->available);
  agents::CustomCliConfig second = tool;
  second.kind = "custom:second";
  ASSERT_TRUE(run(m->save_custom(second)));
  // Saving the same kind again replaces it in place.
  tool.kind = "custom:big-tool";
  // The command changes while the kind stays. Afterwards there are still two definitions, with
  // this one in first place and its new command, so the entry was neither appended again nor
  // moved.
  tool.command = "/bin/echo";
  ASSERT_TRUE(run(m->save_custom(tool)));
  auto stored = agents::load_configs(base_);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].kind, "custom:big-tool");
  EXPECT_EQ((*stored)[0].command, "/bin/echo");
  EXPECT_EQ((*stored)[1].kind, "custom:second");
  // The list in memory has to match the file in content and in order.
  EXPECT_EQ(run(m->list_custom()), *stored);

  // A new manager on the same folder sees the same definitions and limits.
  auto again = run(runtime::RuntimeManager::new_inner(base_, nullptr, on_pool()));
  // This second manager is built without make(), which would have replaced manager_, the one
  // TearDown shuts down. The first manager, `m`, stays in use below.
  EXPECT_EQ(run(again->list_custom()), *stored);
  EXPECT_EQ(run(testing::limit_table(again)).at("claude"), 3u);

  ASSERT_TRUE(run(m->delete_custom("custom:big-tool")));
  // Deleting a kind that was never defined succeeds and changes nothing.
  ASSERT_TRUE(run(m->delete_custom("custom:never-there")));
  stored = agents::load_configs(base_);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].kind, "custom:second");
  EXPECT_FALSE(m->adapters.contains("custom:big-tool"));
  // Ten built-ins and custom:second, the one definition left.
  EXPECT_EQ(run(m->list()).size(), 11u);
}

// The listing answers what was last saved even while saves hold the list's
// lock (each one across its file write), rather than waiting for them.
TEST_F(ManagerTest, TheCustomListingDoesNotWaitForSavesInLine) {
  auto m = make();
  agents::CustomCliConfig tool;
  tool.kind = "custom:held";
  tool.name = "Held";
  tool.command = "/bin/cat";
  ASSERT_TRUE(run(m->save_custom(tool)));
  // Taking the lock by hand stands in for a save that has not finished, without depending on the
  // timing of a real file write.
  auto held = m->custom_configs.try_lock();  // a save in the middle of its write
  ASSERT_TRUE(held);
  // Spawned directly instead of through run(), whose get() would block for good if the listing did
  // wait for the lock. The bounded wait turns that into a failed test.
  auto listed = boost::asio::co_spawn(pool_, m->list_custom(), boost::asio::use_future);
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto list = listed.get();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, "custom:held");
  // Released before the delete, which changes the list that the lock guards.
  held->unlock();
  ASSERT_TRUE(run(m->delete_custom("custom:held")));
  EXPECT_TRUE(run(m->list_custom()).empty());
}

TEST_F(ManagerTest, AFailedSaveChangesNothingInMemory) {
  // A regular file where the base folder should be: every write fails.
  fs::path file_base = home_.path() / "base-is-a-file";
  write_file(file_base, "x");
  // Construction still succeeds on such a base and offers the built-ins; the failure shows when
  // something is to be saved.
  auto m = run(runtime::RuntimeManager::new_inner(file_base, nullptr, on_pool()));
  EXPECT_EQ(run(m->list()).size(), 10u);

  EXPECT_FALSE(run(m->set_concurrency("claude", 1)));
  // The table is still empty after the refused call: the new limit must not take effect in memory
  // when it could not be written.
  EXPECT_TRUE(run(testing::limit_table(m)).empty());

  agents::CustomCliConfig tool;
  // No kind is given, so it would come from the name: "T" gives "custom:t", the key looked for in
  // the adapters below.
  tool.name = "T";
  tool.command = "/bin/cat";
  EXPECT_FALSE(run(m->save_custom(tool)));
  EXPECT_TRUE(run(m->list_custom()).empty());
  EXPECT_FALSE(m->adapters.contains("custom:t"));
  EXPECT_EQ(read_file(file_base), "x");
}

TEST_F(ManagerTest, ShutdownWithoutLiveSessionsReturnsAtOnce) {
  auto m = make();
  // Starts after make(), so it holds what the shutdown logs. With no live session the message
  // about shutting down must not appear. TearDown calls shutdown_all() again, so a repeated call
  // has to work as well.
  LogCapture logs;
  run(m->shutdown_all());
  EXPECT_FALSE(logs.contains("shutting down"));
}

// ---------------------------------------------------------------------------
// The request record

TEST(CreateSessionArgsTest, ObjectFlattenedAndSequenceFormsReadAlike) {
  // Every field is given a value, so one that a reader dropped or mixed up would break the
  // equalities below. The key "unknown" is passed over without an error.
  auto object = CreateSessionArgs::from_text(R"({
    "runtime_kind":"claude","workspace_path":"/repo","prompt":"hi","env":{"A":"1"},"args":["-v"],
    "project_id":"p","issue_id":"i","agent_id":"a","task_id":"t","max_retries":2,"prior_session_id":"prior",
    "parent_session_id":"parent","retry_count":1,"sandbox":true,"sandbox_profile":"strict",
    "post_session_options":{"auto_test":true},"session_id_override":"67e55044-10b1-426f-9247-bb680e5fe0c8",
    "cloud_mirror":false,"close_stdin_after_prompt":true,"tmux":false,"mode_id":"m","unknown":1})");
  ASSERT_TRUE(object) << object.error().chain();
  auto payload = json::parse(R"({
    "auto_test":true,"auto_pr":false,"test_cmd":"make","commit_message_template":"c","pr_title_template":"t",
    "pr_body_template":"b","auto_commit":true,
    "runtime_kind":"claude","workspace_path":"/repo","prompt":"hi","env":{"A":"1"},"args":["-v"],
    "project_id":"p","issue_id":"i","agent_id":"a","task_id":"t","max_retries":2,"prior_session_id":"prior",
    "parent_session_id":"parent","retry_count":1,"sandbox":true,"sandbox_profile":"strict",
    "post_session_options":{"auto_test":true},"session_id_override":"67e55044-10b1-426f-9247-bb680e5fe0c8",
    "cloud_mirror":false,"close_stdin_after_prompt":true,"tmux":false,"mode_id":"m","unknown":1})");
  ASSERT_TRUE(payload);
  // The payload has the post-session options and the request's fields side by side in one object.
  // Reading it must give the same request as the plain object, undisturbed by the extra keys such
  // as auto_pr or test_cmd.
  auto flattened = runtime::read_flattened(*payload);
  ASSERT_TRUE(flattened) << flattened.error().chain();
  // The same values by position instead of by name, 21 in all, so the order of the fields is part
  // of this format: a field inserted in the middle would shift the ones after it.
  auto sequence = CreateSessionArgs::from_text(R"(["claude","/repo","hi",{"A":"1"},["-v"],"p","i","a","t",2,
    "prior","parent",1,true,"strict",{"auto_test":true},"67e55044-10b1-426f-9247-bb680e5fe0c8",false,true,false,"m"])");
  ASSERT_TRUE(sequence) << sequence.error().chain();
  EXPECT_EQ(*object, *flattened);
  EXPECT_EQ(*object, *sequence);
  EXPECT_EQ(object->max_retries, 2u);
  EXPECT_EQ(object->cloud_mirror, false);
  EXPECT_TRUE(object->post_session_options->auto_test);

  // The smallest requests.
  auto minimal = CreateSessionArgs::from_text(R"({"runtime_kind":"claude","workspace_path":"/repo","prompt":"",
                                                  "cloud_mirror":null})");
  // Three elements are the fewest a sequence may have; the optional fields after them are left
  // unset. It equals the object above, where cloud_mirror is null, so null and absent read alike.
  // An empty prompt is accepted.
  auto short_seq = CreateSessionArgs::from_text(R"(["claude","/repo",""])");
  ASSERT_TRUE(minimal);
  ASSERT_TRUE(short_seq);
  EXPECT_EQ(*minimal, *short_seq);
  EXPECT_FALSE(minimal->cloud_mirror);
  EXPECT_FALSE(minimal->env);
  EXPECT_FALSE(minimal->tmux);
}

TEST(CreateSessionArgsTest, BadRequestsFailWithTheReadersError) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The cases cover each required field missing, values of the wrong sign or type, a repeated key,
  // and sequences too short and too long. A negative count is an invalid value, while a fraction
  // or a string is an invalid type. The 22 elements are one more than the record has fields; the
  // nulls among them are fine by themselves.
  const std::vector<Case> cases = {
      {R"({"workspace_path":"/r","prompt":"p"})", "missing field `runtime_kind`"},
      {R"({"runtime_kind":"c","prompt":"p"})", "missing field `workspace_path`"},
      {R"({"runtime_kind":"c","workspace_path":"/r"})", "missing field `prompt`"},
      {R"({"runtime_kind":"c","workspace_path":"/r","prompt":"p","max_retries":-1})", "invalid value"},
      {R"({"runtime_kind":"c","workspace_path":"/r","prompt":"p","max_retries":1.5})", "invalid type"},
      {R"({"runtime_kind":"c","workspace_path":"/r","prompt":"p","tmux":"yes"})", "invalid type"},
      {R"({"runtime_kind":"c","workspace_path":"/r","prompt":"p","runtime_kind":"d"})", "duplicate field `runtime_kind`"},
      {R"(["c","/r"])", "invalid length 2, expected struct CreateSessionArgs with 21 elements"},
      {R"([1,"/r","p"])", "invalid type"},
      {R"(["c","/r","p",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 22, expected fewer elements in array"},
      {R"("claude")", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = CreateSessionArgs::from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    // Looks for the expected text within the whole error chain, so context added around the
    // reader's message does not break the check.
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.text << " -> " << r.error().chain();
  }
}

}  // namespace
}  // namespace korvane
