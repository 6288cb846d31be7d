// Recovery of tasks left in tmux, against a private tmux server and the test
// backend.
#include "daemon/orphan_recovery.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "backend/api_client.hpp"
#include "core/startup_state.hpp"
#include "daemon/daemon.hpp"
#include "daemon_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_server.hpp"
#include "base/fsutil.hpp"

namespace korvane::daemon {
namespace {

using namespace std::chrono_literals;
using korvane::testing::HttpServer;
using korvane::testing::LogCapture;
using korvane::testing::PrivateTmuxServer;
using korvane::testing::TempDir;
using testing::eventually;
using testing::ScopedEnv;

// Zero gives Completed; any other code tried here, or none, gives Failed. With 137 the code
// appears in the message, so a reader of the report can tell a killed process from a plain error.
TEST(OrphanRules, FinalEventFromTheExitCode) {
  auto zero = orphan_final_event("t", 0);
  ASSERT_TRUE(zero.get_if<events::Completed>());
  EXPECT_EQ(zero.get_if<events::Completed>()->exit_code, 0);
  EXPECT_EQ(zero.session_id(), "t");
  auto killed = orphan_final_event("t", 137);
  ASSERT_TRUE(killed.get_if<events::Failed>());
  EXPECT_EQ(killed.get_if<events::Failed>()->message, "CLI exited with code 137");
  // No exit code on record: nothing says the work was done.
  auto none = orphan_final_event("t", std::nullopt);
  ASSERT_TRUE(none.get_if<events::Failed>());
  EXPECT_EQ(none.get_if<events::Failed>()->message, std::string(kUnknownExitSummary));
  // The event's time is written with an explicit UTC offset.
  EXPECT_NE(none.at().find("+00:00"), std::string::npos);
}

TEST(OrphanRules, BadTaskIdsAreNeverAskedOfTmux) {
  // A tmux that records its calls stands in for the real one.
  TempDir bin;
  auto log = bin.path() / "calls";
  // The stub succeeds on every call, so a bad id that got through would be taken for a live
  // session and also leave a line in the log. The script needs no PATH of its own: the shell is
  // named by its full path and echo is built in.
  bin.script("tmux", "#!/bin/sh\necho \"$@\" >> " + log.string() + "\nexit 0\n");
  ScopedEnv path("PATH", bin.path().string());
  boost::asio::io_context io;
  for (std::string bad : {"a b", "a/b", "", "x;y"})
    EXPECT_FALSE(korvane::testing::run_co(io, tmux_session_alive(bad))) << bad;
  EXPECT_FALSE(std::filesystem::exists(log));
  // The counter-check: a good id does reach the stub. Without it, the absent log above could also
  // mean that the stub was never found.
  EXPECT_TRUE(korvane::testing::run_co(io, tmux_session_alive("ok-1")));
  EXPECT_TRUE(std::filesystem::exists(log));
}

// Gives each test a home folder, a tmux server, an HTTP backend and a daemon that is created but
// not started. Tests call recovery directly, so no registration or claim requests mix with the
// ones they count.
class OrphanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateTmuxServer::tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    tmux = std::make_unique<PrivateTmuxServer>();
    tmux->keep_alive();
    AppConfig cfg;
    cfg.server_url = backend.url();
    cfg.daemon_id = "dev-1";
    auto session = session::new_shared_session();
    startup::write_now(*session, [](session::SessionInfo& s) { s.set_token("tok"); });
    auto api = *ApiClient::create(std::make_shared<ConfigLock>(cfg), session);
    Daemon::Options o;
    o.executor = pool.get_executor();
    // Watchers look for the end of a session at this interval; a short one keeps the waits in the
    // tests brief.
    o.timings.orphan_poll = 50ms;
    daemon = Daemon::create(api, std::make_shared<ConfigLock>(cfg), session, nullptr, nullptr, std::move(o));
    term_log = home.path() / "terminal.log";
    // Stands in for the terminal program and appends its arguments to term_log, which is how tests
    // see the session a window was opened for.
    auto term = home.script("fake-terminal", "#!/bin/sh\necho \"$@\" >> " + term_log.string() + "\n");
    // Held by pointer because its value, the path of the script, exists only once SetUp has
    // written it.
    terminal_env = std::make_unique<ScopedEnv>("TERMINAL", term.string());
  }
  void TearDown() override {
    // A report's last steps run on the pool: they end before it does.
    EXPECT_TRUE(eventually([&] { return !daemon->outbox()->sending(); }, 10s));
    // Stopping abandons handlers that have not begun, which is why the wait for the outbox comes
    // first. After join no pool thread can touch the members that are about to be destroyed.
    pool.stop();
    pool.join();
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    // Blocks the calling thread until the coroutine ends and rethrows what it threw. It must be
    // called from the test's thread: called from the pool, it would hold one of the threads that
    // the work may need.
    return boost::asio::co_spawn(pool, std::move(a), boost::asio::use_future).get();
  }
  // Matches the target exactly and keeps the order of the requests, so the size of the result is
  // the number of calls and [0] is the first.
  std::vector<std::string> bodies(const std::string& target) {
    std::vector<std::string> out;
    for (auto& r : backend.requests())
      if (r.target == target) out.push_back(r.body);
    return out;
  }
  void start_task_session(const std::string& id) {
    // The name must be "korvane-" plus the task id, as recovery finds the session by it. The sleep
    // outlasts a test, so a session ends when the test kills it.
    ASSERT_EQ(tmux->tmux({"new-session", "-d", "-s", "korvane-" + id, "sleep 600"}), 0);
  }

  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  std::unique_ptr<ScopedEnv> terminal_env;
  std::filesystem::path term_log;
  std::unique_ptr<PrivateTmuxServer> tmux;
  HttpServer backend;
  // Declared after the backend and tmux server and before the daemon, so the daemon is destroyed
  // first and the pool goes before the servers its work talks to.
  boost::asio::thread_pool pool{3};
  std::shared_ptr<Daemon> daemon;
};

TEST_F(OrphanTest, NoRunningTasksDoNothing) {
  LogCapture logs;
  backend.respond("GET", "/api/daemon/devices/dev-1/running-tasks", {200, "[]"});
  run(daemon->recover_orphaned_tasks());
  // The one request is the listing itself: an empty list leads to no report.
  EXPECT_EQ(backend.requests().size(), 1u);
  EXPECT_FALSE(logs.contains("orphan recovery"));
  EXPECT_TRUE(daemon->slots()->snapshot().empty());
}

TEST_F(OrphanTest, AnUnreachableBackendOnlyWarns) {
  LogCapture logs;
  backend.respond("GET", "/api/daemon/devices/dev-1/running-tasks", {500, "down"});
  // The 500 reply must not escape as an exception, since run would rethrow it and fail the test
  // here.
  run(daemon->recover_orphaned_tasks());
  EXPECT_TRUE(logs.contains("orphan recovery: get_running_tasks failed"));
  EXPECT_TRUE(logs.contains("daemon=dev-1"));
}

TEST_F(OrphanTest, SurvivorsAreReattachedAndTheDeadReportedFailed) {
  LogCapture logs;
  start_task_session("t1");
  start_task_session("t2");
  backend.respond("GET", "/api/daemon/devices/dev-1/running-tasks",
                  {200, R"([{"id":"t1","agent_id":"a","project_id":"p"},{"id":"t2","agent_id":"a","project_id":"p"},)"
                        R"({"id":"gone","agent_id":"a","project_id":"p"},{"id":"x:y","agent_id":"a"}])"});
  for (std::string id : {"t1", "t2", "gone", "x:y"}) backend.respond("POST", "/api/tasks/" + id + "/report", {200, "{}"});
  // The exit codes are in place while both sessions still live, so a file alone must not end a
  // task. One has a trailing newline and the other none; both have to parse.
  korvane::testing::write_file(home.path() / ".korvane/runtime_sessions/t1/exit_code.txt", "137");
  korvane::testing::write_file(home.path() / ".korvane/runtime_sessions/t2/exit_code.txt", "0\n");
  run(daemon->recover_orphaned_tasks());

  // Both survivors hold the same pair's slot; the dead ones are reported.
  EXPECT_EQ(daemon->slots()->count({"p", "a"}), 2u);
  for (std::string id : {"gone"}) {
    // Read without waiting: the report for a dead task has gone out by the time recovery returns.
    // This one has neither a session nor an exit code, so it is reported as failed with exit code
    // 1.
    auto sent = bodies("/api/tasks/" + id + "/report");
    ASSERT_EQ(sent.size(), 1u) << id;
    EXPECT_EQ(sent[0], R"({"status":"failed","result_summary":"Daemon restarted: execution window was lost","exit_code":1})");
  }
  EXPECT_TRUE(logs.contains("orphan recovery: tmux session is dead"));
  // Polled because the terminal script is a separate process that may write its line after
  // recovery has returned.
  ASSERT_TRUE(eventually([&] {
    auto t = korvane::fsutil::read_file(term_log);
    return t && t->find("korvane-t1") != std::string::npos && t->find("korvane-t2") != std::string::npos;
  }));

  // The first ends: its bridge reports from exit_code.txt, one slot is back.
  ASSERT_EQ(tmux->tmux({"kill-session", "-t", "=korvane-t1"}), 0);
  ASSERT_TRUE(eventually([&] { return !bodies("/api/tasks/t1/report").empty(); }));
  EXPECT_EQ(bodies("/api/tasks/t1/report")[0],
            R"({"status":"failed","result_summary":"CLI exited with code 137","exit_code":137})");
  // Down from 2 to 1: ending one task frees its own slot and leaves the other watcher running.
  ASSERT_TRUE(eventually([&] { return daemon->slots()->count({"p", "a"}) == 1; }));
  ASSERT_EQ(tmux->tmux({"kill-session", "-t", "=korvane-t2"}), 0);
  ASSERT_TRUE(eventually([&] { return !bodies("/api/tasks/t2/report").empty(); }));
  EXPECT_EQ(bodies("/api/tasks/t2/report")[0], R"({"status":"completed","result_summary":"ok","exit_code":0})");
  ASSERT_TRUE(eventually([&] { return daemon->slots()->snapshot().empty(); }));
}

TEST_F(OrphanTest, ADeadSessionIsReportedFromItsExitCodeAndALiveTaskIsNoOrphan) {
  LogCapture logs;
  // None of the four has a tmux session, so the outcome rests on the exit code file and on whether
  // the task is claimed here.
  backend.respond("GET", "/api/daemon/devices/dev-1/running-tasks",
                  {200, R"([{"id":"ok-0","agent_id":"a"},{"id":"code-3","agent_id":"a"},{"id":"none","agent_id":"a"},)"
                        R"({"id":"here","agent_id":"a"}])"});
  for (std::string id : {"ok-0", "code-3", "none", "here"}) backend.respond("POST", "/api/tasks/" + id + "/report", {204, ""});
  korvane::testing::write_file(home.path() / ".korvane/runtime_sessions/ok-0/exit_code.txt", "0\n");
  korvane::testing::write_file(home.path() / ".korvane/runtime_sessions/code-3/exit_code.txt", "3");
  // "here" still runs in this application (a stop and a start of the daemon).
  ASSERT_TRUE(daemon->claim_running_task("here"));
  run(daemon->recover_orphaned_tasks());
  // Comparing whole vectors also proves that there was a single report for the task.
  EXPECT_EQ(bodies("/api/tasks/ok-0/report"),
            std::vector<std::string>{R"({"status":"completed","result_summary":"ok","exit_code":0})"});
  EXPECT_EQ(bodies("/api/tasks/code-3/report"),
            std::vector<std::string>{R"({"status":"failed","result_summary":"CLI exited with code 3","exit_code":3})"});
  EXPECT_EQ(bodies("/api/tasks/none/report"),
            std::vector<std::string>{
                R"({"status":"failed","result_summary":"Daemon restarted: execution window was lost","exit_code":1})"});
  EXPECT_TRUE(bodies("/api/tasks/here/report").empty());
  EXPECT_TRUE(logs.contains("orphan recovery: task still runs in this application; left alone"));
  EXPECT_TRUE(daemon->slots()->snapshot().empty());
}

TEST_F(OrphanTest, AReattachedTaskThatEndsWithoutAnExitCodeIsReportedFailed) {
  // No exit_code.txt is written for this task, so the watcher finds the session gone and nothing
  // that tells how it ended.
  start_task_session("t-unknown");
  backend.respond("GET", "/api/daemon/devices/dev-1/running-tasks",
                  {200, R"([{"id":"t-unknown","agent_id":"a","project_id":"p"}])"});
  backend.respond("POST", "/api/tasks/t-unknown/report", {204, ""});
  run(daemon->recover_orphaned_tasks());
  EXPECT_EQ(daemon->slots()->count({"p", "a"}), 1u);
  ASSERT_EQ(tmux->tmux({"kill-session", "-t", "=korvane-t-unknown"}), 0);
  ASSERT_TRUE(eventually([&] { return !bodies("/api/tasks/t-unknown/report").empty(); }));
  // Parsed instead of compared as text because the summary is the shared constant, not a literal.
  auto report = json::Value::parse(bodies("/api/tasks/t-unknown/report")[0]);
  EXPECT_EQ(report["status"], "failed");
  EXPECT_EQ(report["result_summary"], std::string(kUnknownExitSummary));
  ASSERT_TRUE(eventually([&] { return daemon->slots()->snapshot().empty(); }));
}

// A task re-attached by one run is still this application's when the daemon
// is stopped and started again: the second run leaves it to its watcher, and
// a claim that offers it again neither starts nor refuses it. Its end is
// reported once, with the exit code it left.
TEST_F(OrphanTest, AStopAndStartKeepsOneWatcherAndAReofferedTaskIsNotRefused) {
  LogCapture logs;
  start_task_session("t-live");
  AppConfig cfg;
  cfg.server_url = backend.url();
  cfg.daemon_id = "dev-1";
  // The second daemon shares the session, API client and pool with the fixture's daemon, but it
  // has its own slots, running tasks and outbox.
  auto session = daemon->session();
  Daemon::Options o;
  o.executor = pool.get_executor();
  o.timings.orphan_poll = 50ms;
  o.outbox_limits = {5ms, 100ms};
  // Supplies a fixed online tool, so the test doesn't depend on what is installed. Its provider
  // "claude" is the type that the register reply below gives to runtime rt-a.
  o.scan = []() -> boost::asio::awaitable<std::vector<agents::DetectedRuntime>> {
    agents::DetectedRuntime tool;
    tool.name = "Claude Code";
    tool.provider = tool.bin = "claude";
    tool.status = agents::RuntimeStatus::online;
    tool.path = "/usr/bin/claude";
    co_return std::vector<agents::DetectedRuntime>{tool};
  };
  // Does nothing, so a started daemon opens no control channel to the test backend.
  o.start_control_channel = [](std::shared_ptr<Daemon>, std::string, async::CancellationToken) {};
  auto d = Daemon::create(daemon->api(), std::make_shared<ConfigLock>(cfg), session, nullptr, nullptr, std::move(o));
  backend.respond("POST", "/api/daemon/register",
                  {200, R"({"daemon_id":"dev-1","runtimes":[{"id":"rt-a","type":"claude","name":"A"}]})"});
  backend.respond("GET", "/api/daemon/devices/dev-1/running-tasks",
                  {200, R"([{"id":"t-live","agent_id":"a","project_id":"p"}])"});
  // The backend offers the running task again at every claim.
  backend.respond("POST", "/api/daemon/devices/dev-1/tasks/claim",
                  {200, R"({"tasks":[{"id":"t-live","agent_id":"a","runtime_id":"rt-a","daemon_id":"dev-1",)"
                        R"("project_id":"p","agent":{"max_concurrent_tasks":1}}]})"});
  backend.respond("POST", "/api/tasks/t-live/report", {200, "{}"});
  backend.respond("POST", "/api/tasks/t-live/heartbeat", {200, "{}"});
  auto claims = [&] { return bodies("/api/daemon/devices/dev-1/tasks/claim").size(); };

  Daemon::start(d);
  // Waits for the log line as well as the request, so the stop comes after an offer has been
  // handled and not merely asked for.
  ASSERT_TRUE(eventually([&] { return claims() >= 1 && logs.contains("already runs here"); }));
  Daemon::stop_and_wait(d);
  Daemon::start(d);
  ASSERT_TRUE(eventually([&] { return claims() >= 2 && logs.count("already runs here") >= 2; }));
  Daemon::stop_and_wait(d);

  // Each start asks for the running tasks, but just one of the two runs attaches a watcher.
  EXPECT_EQ(bodies("/api/daemon/devices/dev-1/running-tasks").size(), 2u);
  EXPECT_EQ(logs.count("re-attaching watcher"), 1u);
  EXPECT_TRUE(logs.contains("orphan recovery: task still runs in this application; left alone"));
  EXPECT_TRUE(bodies("/api/tasks/t-live/report").empty());  // no "device slot limit reached"
  // The daemon is stopped at this point, yet the slot and the task's place are still held: they
  // belong to the watcher, which outlives the stop.
  EXPECT_EQ(d->slots()->count({"p", "a"}), 1u);
  EXPECT_TRUE(d->task_running_here("t-live"));

  // The task ends with a failing exit code: one report that carries it; the
  // slot and the task's place are given back (before the report goes out).
  korvane::testing::write_file(home.path() / ".korvane/runtime_sessions/t-live/exit_code.txt", "3\n");
  // The exit code is written before the kill because the watcher may notice the end within one 50
  // ms poll; in the other order it could find no code and report an unknown exit.
  ASSERT_EQ(tmux->tmux({"kill-session", "-t", "=korvane-t-live"}), 0);
  ASSERT_TRUE(eventually([&] { return !bodies("/api/tasks/t-live/report").empty(); }));
  EXPECT_FALSE(d->task_running_here("t-live"));
  EXPECT_EQ(bodies("/api/tasks/t-live/report"),
            std::vector<std::string>{R"({"status":"failed","result_summary":"CLI exited with code 3","exit_code":3})"});
  EXPECT_TRUE(d->slots()->snapshot().empty());
  ASSERT_TRUE(eventually([&] {
    // The log may not exist yet, so a failed read counts as empty text and the poll goes on.
    return korvane::fsutil::read_file(term_log).value_or("").find("korvane-t-live") != std::string::npos;
  }));
  auto windows = korvane::fsutil::read_file(term_log).value_or("");
  // Equal first and last positions mean that the name occurs once; a second window would have
  // moved the last one.
  EXPECT_EQ(windows.find("korvane-t-live"), windows.rfind("korvane-t-live"));  // one terminal window
  // TearDown waits for the fixture's own daemon, so this one's outbox has to be waited for here,
  // before the pool is stopped.
  EXPECT_TRUE(eventually([&] { return !d->outbox()->sending(); }));  // its last steps run on the pool
}

}  // namespace
}  // namespace korvane::daemon
