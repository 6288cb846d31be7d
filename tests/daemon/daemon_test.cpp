// The daemon against the test backend: start, stop and status, the run loop's
// registration and rescans, claiming with its slots and failure reports.
#include "daemon/daemon.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agents/runtime_scanner.hpp"
#include "backend/api_client.hpp"
#include "core/startup_state.hpp"
#include "daemon/claim.hpp"
#include "daemon_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/stop_moments.hpp"
#include "support/temp_dir.hpp"

namespace korvane::daemon {
namespace {

using namespace std::chrono_literals;
using korvane::testing::HttpRequest;
using korvane::testing::HttpResponse;
using korvane::testing::HttpServer;
using korvane::testing::LogCapture;
using korvane::testing::TempDir;
using testing::eventually;
using testing::ScopedEnv;

// Runs a daemon against a local HTTP backend and checks the requests it sends, its status, its log
// lines and the notices it raises. The fixture signs a session in, gives the backend default
// replies and replaces the scanner, the control channel and the notifier with its own functions.
// Tests either start the run loop and poll with eventually, because the work happens on pool
// threads, or drive one claim or rescan directly through run(). Pool threads and the test thread
// share the scan result and the notices under one mutex. Teardown stops the daemon first and the
// pool after it, since a run needs the pool's threads to end.
struct Notice {
  NoticeKind kind;
  std::string body;
  std::optional<std::string> task_id;
  std::optional<std::string> runtime_id;
};

// The online flag decides status, path and version together. tool("Codex", "codex", false) has an
// empty path and no version, so it can be registered but not bound; tool("Claude Code", "claude",
// true) gets /usr/bin/claude, the path the binding check expects later.
agents::DetectedRuntime tool(std::string name, std::string provider, bool online) {
  agents::DetectedRuntime r;
  r.name = std::move(name);
  r.provider = provider;
  r.bin = provider;
  r.status = online ? agents::RuntimeStatus::online : agents::RuntimeStatus::offline;
  r.path = online ? "/usr/bin/" + provider : "";
  if (online) r.version = "1.0.0";
  return r;
}

class DaemonTest : public ::testing::Test {
 protected:
  // Config and session come first because the client is created from both. The default replies
  // describe a quiet backend: registration hands out an id for each of the two tools, no task is
  // left running, and a claim answers 204, meaning no work. A test replaces a reply by calling
  // respond again for the same method and path.
  void SetUp() override {
    AppConfig cfg;
    cfg.server_url = backend.url();
    cfg.daemon_id = "dev-1";
    config = std::make_shared<ConfigLock>(cfg);
    session = session::new_shared_session();
    sign_in();
    api = *ApiClient::create(config, session);
    backend.respond("POST", "/api/daemon/register",
                    {200, R"({"daemon_id":"dev-1","runtimes":[{"id":"rt-a","type":"claude","name":"A"},)"
                          R"({"id":"rt-b","type":"codex","name":"B"}]})"});
    backend.respond("GET", "/api/daemon/devices/dev-1/running-tasks", {200, "[]"});
    backend.respond("POST", "/api/daemon/devices/dev-1/tasks/claim", {204, ""});
    // One tool online and one offline: the backend returns ids for both, but a run can bind just
    // rt-a. Several tests count on that difference.
    scanned = {tool("Claude Code", "claude", true), tool("Codex", "codex", false)};
  }
  // The order matters. Ending a run takes pool threads, so the daemon is stopped while they still
  // work; pool.stop() would abandon queued steps. The join then makes sure that no pool thread
  // still uses the fixture's members when they are destroyed.
  void TearDown() override {
    if (daemon) {
      Daemon::stop_and_wait(daemon);
      // A report's last steps run on the pool: they end before it does.
      EXPECT_TRUE(eventually([&] { return !daemon->outbox()->sending(); }, 10s));
    }
    pool.stop();
    pool.join();
  }

  // Changes the session in place. The client and the daemon were given the same shared holder, so
  // they see the new login without being created again, even in the middle of a test.
  void sign_in() {
    startup::write_now(*session, [](session::SessionInfo& s) { s.set_token("tok-1", std::string("ws-1")); });
  }
  void sign_out() {
    startup::write_now(*session, [](session::SessionInfo& s) { s.clear(); });
  }

  // The functions below capture the fixture by pointer, so a run must have ended before the
  // fixture goes; TearDown sees to that. Tests change the returned options before handing them to
  // make(), which moves them into the daemon.
  Daemon::Options options() {
    Daemon::Options o;
    o.executor = pool.get_executor();
    o.scan = [this]() -> boost::asio::awaitable<std::vector<agents::DetectedRuntime>> {
      // Counted before the lock is taken, so the counter shows scans begun, not scans finished.
      // The list is copied into the result while the lock is held, and the coroutine does not
      // suspend in between.
      ++scans;
      std::lock_guard lock(mu);
      co_return scanned;
    };
    // The control channel has tests of its own.
    o.start_control_channel = [](std::shared_ptr<Daemon>, std::string, async::CancellationToken) {};
    o.outbox_limits = {5ms, 100ms};
    o.notifier = [this](const platform::AppHandle&, NoticeKind kind, std::string body,
                        std::optional<std::string> task_id, std::optional<std::string> runtime_id) {
      // Notices are raised from pool threads while the test thread may be reading the list, hence
      // the lock here and in notices_of.
      std::lock_guard lock(mu);
      notices.push_back({kind, std::move(body), std::move(task_id), std::move(runtime_id)});
    };
    return o;
  }
  // Keeps the daemon in the fixture as well as returning it, so TearDown can stop it even when a
  // failed ASSERT leaves the test early.
  std::shared_ptr<Daemon> make(Daemon::Options o) {
    daemon = Daemon::create(api, config, session, nullptr, nullptr, std::move(o));
    return daemon;
  }
  // Runs the coroutine on the pool and blocks the calling thread until it ends; get() rethrows an
  // exception that escaped it. Call it from the test thread: a pool thread waiting here would take
  // itself away from the work it waits for. It has no time limit.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(pool, std::move(a), boost::asio::use_future).get();
  }
  // Compares the target exactly as it was sent, so an escaped id has to be given in its escaped
  // form, and the method plays no part. The result is a copy that later requests do not change.
  std::vector<HttpRequest> requests_to(const std::string& target) {
    std::vector<HttpRequest> out;
    for (auto& r : backend.requests())
      if (r.target == target) out.push_back(r);
    return out;
  }
  // Copies the matches under the lock, in the order they were raised, so a test can look at them
  // while the daemon goes on adding more.
  std::vector<Notice> notices_of(NoticeKind kind) {
    std::lock_guard lock(mu);
    std::vector<Notice> out;
    for (auto& n : notices)
      if (n.kind == kind) out.push_back(n);
    return out;
  }

  // The declaration order carries meaning. HOME is set from this directory's path, so home must be
  // built before home_env. Destruction runs backwards: the daemon reference goes first, then the
  // pool and the backend, and HOME is restored before the directory object goes.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  HttpServer backend;
  SharedConfig config;
  session::SharedSession session;
  std::shared_ptr<ApiClient> api;
  boost::asio::thread_pool pool{3};
  // Guards scanned and notices while pool threads may touch them. The scan counter is atomic and
  // needs no lock.
  std::mutex mu;
  std::vector<agents::DetectedRuntime> scanned;
  std::vector<Notice> notices;
  std::atomic<int> scans{0};
  std::shared_ptr<Daemon> daemon;
};

// Creating a daemon must not scan or contact the backend by itself. Stopping one that never ran
// has to return instead of waiting for a run that does not exist, and the status stays equal to a
// default one.
TEST_F(DaemonTest, ANewDaemonIsStoppedAndStopWithoutARunChangesNothingElse) {
  auto d = make(options());
  EXPECT_EQ(d->status(), DaemonStatus{});
  EXPECT_FALSE(d->is_running());
  Daemon::stop_and_wait(d);
  EXPECT_FALSE(d->is_running());
  EXPECT_EQ(d->status(), DaemonStatus{});
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(scans, 0);
}

// The pairs fit five times the poll interval with a floor of 60 seconds: 3 gives 15 and is raised
// to 60, 12 lands exactly on 60, 13 is the first to pass it with 65, and 20 gives 100. Zero also
// falls to the floor.
TEST(DaemonRules, ReregistrationPeriod) {
  for (auto [poll, secs] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {3, 60}, {0, 60}, {12, 60}, {13, 65}, {20, 100}})
    EXPECT_EQ(rereg_secs(poll), secs) << poll;
}

TEST_F(DaemonTest, AFailedFirstRegistrationEndsTheRunAndALaterStartRunsAgain) {
  sign_out();
  auto d = make(options());
  Daemon::start(d);
  // Waits for the run to end by itself, without a stop, so the status read next is its final one.
  ASSERT_TRUE(eventually([&] { return !d->is_running(); }));
  auto s = d->status();
  EXPECT_FALSE(s.running);
  // What failed and why.
  EXPECT_EQ(s.last_error, "registering daemon with server: not authenticated");
  // The scan comes before the registration, so its result is in the status although the
  // registration failed.
  EXPECT_EQ(s.runtimes, scanned);
  auto errors = notices_of(NoticeKind::daemon_error);
  ASSERT_EQ(errors.size(), 1u);
  // The notice names just the step that failed, while last_error above also carries the cause,
  // "not authenticated".
  EXPECT_EQ(errors[0].body, "Daemon stopped: registering daemon with server. Open Korvane to review.");
  EXPECT_FALSE(errors[0].task_id || errors[0].runtime_id);
  EXPECT_TRUE(requests_to("/api/daemon/register").empty());  // signed out: nothing sent

  sign_in();
  Daemon::start(d);
  ASSERT_TRUE(eventually([&] { return d->status().running; }));
  EXPECT_TRUE(d->is_running());
  // A later run that gets going clears the error the failed one left behind.
  EXPECT_EQ(d->status().last_error, std::nullopt);
}

TEST_F(DaemonTest, ARunRegistersBindsRecoversThenClaims) {
  LogCapture logs;
  auto o = options();
  std::atomic<int> channels{0};
  // Runs on a pool thread and refers to locals of this test, which is one reason the test ends its
  // run with stop_and_wait before it returns.
  o.start_control_channel = [&](std::shared_ptr<Daemon> held, std::string id, async::CancellationToken) {
    EXPECT_EQ(id, "dev-1");
    // The channel may ask for a claim at once: the bindings are already there.
    EXPECT_EQ(held->bindings_snapshot().size(), 1u);
    ++channels;
  };
  auto d = make(std::move(o));
  Daemon::start(d);
  Daemon::start(d);  // a second start while one runs does nothing
  // The claim is the last of the start-up steps, so once it has arrived the registration, scan and
  // channel counts below can be read without waiting. Each must be 1 despite the double start.
  ASSERT_TRUE(eventually([&] { return !requests_to("/api/daemon/devices/dev-1/tasks/claim").empty(); }));
  EXPECT_EQ(requests_to("/api/daemon/register").size(), 1u);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(scans, 1);

  // The request lists both tools in scan order, online or not.
  auto reg = json::Value::parse(requests_to("/api/daemon/register")[0].body);
  EXPECT_EQ(reg["daemon_id"], "dev-1");
  EXPECT_EQ(reg["workspace_id"], "ws-1");
  EXPECT_EQ(reg["platform"], "linux");
  EXPECT_FALSE(reg["device_name"].get<std::string>().empty());
  ASSERT_EQ(reg["runtimes"].size(), 2u);
  EXPECT_EQ(reg["runtimes"][0]["type"], "claude");
  EXPECT_EQ(reg["runtimes"][1]["status"], "offline");

  // One binding: codex has no local binary.
  auto bindings = d->bindings_snapshot();
  ASSERT_EQ(bindings.size(), 1u);
  // A binding joins the backend's id to the scanned path through the provider: rt-a has type
  // claude, and the scan found claude at /usr/bin/claude. Codex was scanned with an empty path, so
  // rt-b gets no binding and is missing from the registered ids below too.
  EXPECT_EQ(*bindings[0], (RuntimeBinding{"rt-a", "claude", "/usr/bin/claude"}));
  EXPECT_TRUE(logs.contains("registered runtime has no local binary provider=codex"));
  auto s = d->status();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.registered_runtime_ids, std::vector<std::string>{"rt-a"});
  // Recovery asked before the first claim.
  auto all = backend.requests();
  // all.size() stands for "not seen", and the equality checks in the loop keep the first match. If
  // recovery never asked, running_at stays at all.size(), which cannot be less than claim_at, so
  // the comparison fails as it should.
  std::size_t running_at = all.size(), claim_at = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].target == "/api/daemon/devices/dev-1/running-tasks" && running_at == all.size()) running_at = i;
    if (all[i].target == "/api/daemon/devices/dev-1/tasks/claim" && claim_at == all.size()) claim_at = i;
  }
  EXPECT_LT(running_at, claim_at);
  auto offline = notices_of(NoticeKind::runtime_offline);
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].body,
            "Runtime 'Codex' is offline (binary not found or --version failed). Install the CLI or sign in to "
            "re-enable.");

  // Stop keeps the last run's runtimes and ids, and returns once the run
  // has ended.
  Daemon::stop_and_wait(d);
  EXPECT_FALSE(d->is_running());
  EXPECT_FALSE(d->status().running);
  EXPECT_EQ(d->status().registered_runtime_ids, std::vector<std::string>{"rt-a"});
  EXPECT_EQ(d->status().runtimes.size(), 2u);
  EXPECT_TRUE(logs.contains("daemon cancellation requested"));
}

TEST_F(DaemonTest, AStopBeforeTheRunsFirstStepLeavesItStoppedAndStopWaitsForTheRun) {
  // A scan that waits until the run is cancelled: stop must not return
  // while it is still under way.
  auto o = options();
  // Both counters are equal exactly when no scan is under way, which is how the test tells that a
  // stop really waited.
  std::atomic<int> scanning{0};
  std::atomic<int> scans_ended{0};
  o.scan = [&]() -> boost::asio::awaitable<std::vector<agents::DetectedRuntime>> {
    ++scanning;
    // An hour is far beyond the test's waits, so in practice just a cancellation ends the timer.
    // redirect_error turns that cancellation into an error code; as an exception it would skip the
    // increment of scans_ended and the counters would never meet.
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    boost::system::error_code ec;
    co_await forever.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    ++scans_ended;
    co_return std::vector<agents::DetectedRuntime>{};
  };
  auto d = make(std::move(o));
  // The stop races the run's first step. In some rounds the scan may never begin, in others it
  // begins and is cancelled; both must leave the counters equal, and the repeats give each order a
  // chance.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Daemon::start(d);
    Daemon::stop_and_wait(d);
    EXPECT_FALSE(d->is_running());
    EXPECT_FALSE(d->status().running);
    EXPECT_EQ(scanning.load(), scans_ended.load());
  }
  // A stop while the scan waits ends the scan before it returns.
  Daemon::start(d);
  // Unequal counters prove that a scan is suspended on its timer, so this stop meets a run in the
  // middle of its work, which the loop above cannot guarantee.
  ASSERT_TRUE(eventually([&] { return scanning.load() > scans_ended.load(); }));
  Daemon::stop_and_wait(d);
  EXPECT_EQ(scanning.load(), scans_ended.load());
  EXPECT_FALSE(d->status().running);
  // The cancelled scan returns an empty list like an ordinary result, so the run itself has to
  // notice the cancellation and not go on to register.
  EXPECT_TRUE(requests_to("/api/daemon/register").empty());
}

// A stop waits for nothing: with the run's registration call in flight it
// returns at once, a start right after begins a new run, and the stopped
// run, once its call returns, takes no further step (no recovery, no
// control channel, no claim).
TEST_F(DaemonTest, AStopAnswersAtOnceAndTheStoppedRunTakesNoFurtherStep) {
  std::mutex held_mu;
  std::condition_variable held_cv;
  bool release = false;
  std::atomic<int> registering{0};
  backend.route("POST", "/api/daemon/register", [&](const HttpRequest&) {
    // Counted before blocking, so the test can tell that a call is in flight. The second
    // registration arrives while the first is still held, so the backend must serve the two at the
    // same time.
    ++registering;
    std::unique_lock lock(held_mu);
    held_cv.wait(lock, [&] { return release; });
    return HttpResponse{200, R"({"daemon_id":"dev-1","runtimes":[{"id":"rt-a","type":"claude","name":"A"}]})"};
  });
  // hold(false) lets the waiting calls go and lets later ones pass straight through. The flag
  // changes under the mutex so that a handler cannot miss it between testing the condition and
  // going to sleep.
  auto hold = [&](bool held) {
    {
      std::lock_guard lock(held_mu);
      release = !held;
    }
    held_cv.notify_all();
  };
  std::atomic<int> channels{0};
  auto o = options();
  o.start_control_channel = [&](std::shared_ptr<Daemon>, std::string, async::CancellationToken) { ++channels; };
  auto d = make(std::move(o));
  Daemon::start(d);
  ASSERT_TRUE(eventually([&] { return registering.load() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  // The first stop cancels the run and the other seven find it already stopped; repeated stops
  // must neither block nor fail.
  for (int i = 0; i < 8; ++i) Daemon::stop(d);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_FALSE(d->is_running());
  EXPECT_FALSE(d->status().running);

  // The earlier run is still stuck in its registration call here, so two runs overlap for a while.
  // is_running must answer for the new one.
  Daemon::start(d);
  EXPECT_TRUE(d->is_running());
  ASSERT_TRUE(eventually([&] { return registering.load() == 2; })) << "the start after the stop registers";
  hold(false);
  ASSERT_TRUE(eventually([&] { return channels.load() == 1 && !requests_to("/api/daemon/devices/dev-1/tasks/claim").empty(); }));
  Daemon::stop_and_wait(d);
  // Both registration calls have been answered by now. Had the stopped run carried on, there would
  // be two recovery requests and two channels instead of one.
  EXPECT_EQ(requests_to("/api/daemon/devices/dev-1/running-tasks").size(), 1u) << "only the new run recovers";
  EXPECT_EQ(channels.load(), 1) << "only the new run starts its control channel";
}

// Stops pressed at random moments of a run with the real scanner: right
// after the start, while the first scan's probe hangs, and while the backend
// holds the claim. Every stop answers at once, no probe of the stopped run is
// left, and a claim answered after the stop starts nothing: each of its tasks
// is reported cancelled, once.
TEST_F(DaemonTest, StopsAtRandomMomentsAnswerAtOnceAndLeaveNothingOfTheRun) {
  korvane::testing::HangingProbe probe(home.path());
  std::filesystem::create_directories(home.path() / "empty");
  korvane::testing::write_file(home.path() / "shell", "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(home.path() / "shell", std::filesystem::perms::owner_all);
  ScopedEnv path_env{"PATH", probe.bin().string() + ":/usr/bin:/bin"};
  ScopedEnv shell_env{"SHELL", (home.path() / "shell").string()};
  const auto saved = agents::scanner_settings();
  // Together with PATH and SHELL above, this points the scanner mostly at folders made for the
  // test; /usr/bin and /bin stay on the PATH.
  agents::scanner_settings().system_dirs = {home.path() / "empty"};
  // Longer than the two seconds allowed below for a probe to disappear, so a hung probe that goes
  // away in time was ended by the stop and not by its own timeout.
  agents::scanner_settings().version_timeout = 60s;
  // The scanner settings are shared by the whole process. A destructor restores them even when a
  // failed ASSERT returns early, so later tests do not inherit the empty folder or the long
  // timeout.
  struct Restore {
    agents::ScannerSettings saved;
    ~Restore() { agents::scanner_settings() = saved; }
  } restore{saved};
  korvane::testing::HeldClaim claim(backend, "/api/daemon/devices/dev-1/tasks/claim", "rt-a");
  auto o = options();
  o.scan = nullptr;  // the real scanner
  auto d = make(std::move(o));

  std::mt19937 pick(std::random_device{}());
  std::vector<std::string> cancelled_tasks;
  std::chrono::steady_clock::duration slowest{};
  for (int round = 0; round < 20; ++round) {
    // The first three rounds take phases 0, 1 and 2 in turn, so each moment is tried at least
    // once; the rest are random. Phase 0 stops right after the start, 1 during a hanging probe, 2
    // during a held claim. The trace names round and phase, as the seed differs between test runs.
    const int phase = round < 3 ? round : static_cast<int>(pick() % 3);
    SCOPED_TRACE("round " + std::to_string(round) + " phase " + std::to_string(phase));
    // Both counts grow over the whole test, so this round's probe or claim is recognised by
    // exceeding the value taken before the start. The hang or hold is also set before the start,
    // or the run could slip past that point.
    const std::size_t probes_before = probe.pids().size();
    const int claims_before = claim.claims();
    if (phase == 1) probe.hang(true);
    if (phase == 2) claim.hold("c-" + std::to_string(round));
    Daemon::start(d);
    if (phase == 1) {
      ASSERT_TRUE(eventually([&] { return probe.pids().size() > probes_before; })) << "the first scan's probe hangs";
    }
    if (phase == 2) {
      ASSERT_TRUE(eventually([&] { return claim.claims() > claims_before; })) << "the backend holds the claim";
    }
    const auto pressed = std::chrono::steady_clock::now();
    Daemon::stop(d);
    const auto took = std::chrono::steady_clock::now() - pressed;
    slowest = std::max(slowest, took);
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(d->is_running());
    // No probe of the stopped run is left.
    for (pid_t pid : probe.pids()) {
      // The list also holds the pids of earlier rounds. The stop does not wait for the run, so a
      // probe gets a short time to disappear.
      EXPECT_TRUE(eventually([&] { return korvane::testing::HangingProbe::gone(pid); }, 2s)) << pid;
    }
    probe.hang(false);
    if (phase == 2) {
      // Released after the stop, so the reply with its task reaches a run that is already
      // cancelled. That task is what has to be reported as cancelled.
      claim.release();
      cancelled_tasks.push_back("c-" + std::to_string(round));
    }
    // The next round must not begin while this run still works, or its counts would mix with the
    // new ones. The future is awaited directly because run() would hang the test if the run never
    // ended.
    auto ended = boost::asio::co_spawn(pool, Daemon::runs_ended(d), boost::asio::use_future);
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the stopped run ends";
  }
  for (const auto& id : cancelled_tasks) {
    ASSERT_TRUE(eventually([&] { return !requests_to("/api/tasks/" + id + "/report").empty(); })) << id;
  }
  // A second pass, after a report for each task has arrived, checks that there is exactly one and
  // that its exit code is null, since nothing was started.
  for (const auto& id : cancelled_tasks) {
    auto reports = requests_to("/api/tasks/" + id + "/report");
    ASSERT_EQ(reports.size(), 1u) << id;
    EXPECT_EQ(reports[0].body,
              R"({"status":"cancelled","result_summary":"the device was stopped before the task started","exit_code":null})");
  }
  EXPECT_TRUE(d->slots()->snapshot().empty());
  std::printf("20 stops at random moments: the slowest answered in %.1f ms; %zu claims answered after the stop\n",
              std::chrono::duration<double, std::milli>(slowest).count(), cancelled_tasks.size());
}

TEST_F(DaemonTest, RescansNotifyOnlyChangesAndAFailedOneKeepsTheBindings) {
  LogCapture logs;
  auto o = options();
  // Shortened so that several rescans fit into the time the test waits.
  o.timings.rescan_floor = 100ms;
  o.timings.rescan_per_poll = 1ms;
  auto d = make(std::move(o));
  Daemon::start(d);
  ASSERT_TRUE(eventually([&] { return scans >= 3; }));
  // Codex stays offline: one notice for all of these scans.
  EXPECT_EQ(notices_of(NoticeKind::runtime_offline).size(), 1u);
  EXPECT_TRUE(logs.contains("hot-reload: updated runtime bindings count=1"));

  // A failing registration keeps bindings and ids, the status shows the new scan.
  backend.respond("POST", "/api/daemon/register", {500, "down"});
  {
    // The run may be scanning on a pool thread at this moment, so the list is changed under the
    // lock.
    std::lock_guard lock(mu);
    scanned.push_back(tool("Gemini", "gemini", false));
  }
  ASSERT_TRUE(eventually([&] { return logs.contains("hot-reload re-register failed, keeping old bindings"); }));
  // The log line and the status are separate effects of the same rescan, so each is waited for.
  // The third runtime shows in the status although the backend refused the registration.
  ASSERT_TRUE(eventually([&] { return d->status().runtimes.size() == 3; }));
  EXPECT_EQ(d->bindings_snapshot().size(), 1u);
  EXPECT_EQ(d->status().registered_runtime_ids, std::vector<std::string>{"rt-a"});
  // Gemini went offline: a notice of its own.
  ASSERT_TRUE(eventually([&] { return notices_of(NoticeKind::runtime_offline).size() == 2; }));
  // Index 1 is Gemini because the notice for Codex came first and was not repeated.
  EXPECT_NE(notices_of(NoticeKind::runtime_offline)[1].body.find("'Gemini'"), std::string::npos);
  // A failed registration ends a run only at its start; in a rescan the run carries on with what
  // it has.
  EXPECT_TRUE(d->is_running());
}

TEST_F(DaemonTest, AForcedRescanWhileStoppedUpdatesTheStatusButNotTheBindings) {
  auto d = make(options());
  auto reply = run(d->force_rescan());
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_EQ(reply->runtimes.size(), 2u);
  auto s = d->status();
  EXPECT_FALSE(s.running);
  // Both ids appear here, while a run lists rt-a alone: with no run there are no bindings to
  // narrow the list to, and the ids are the ones the backend returned.
  EXPECT_EQ(s.registered_runtime_ids, (std::vector<std::string>{"rt-a", "rt-b"}));
  EXPECT_EQ(s.runtimes, scanned);
  EXPECT_TRUE(d->bindings_snapshot().empty());
  sign_out();
  auto failed = run(d->force_rescan());
  ASSERT_FALSE(failed);
  // message() gives the outermost context only; chain(), used above, is for the full text.
  EXPECT_EQ(failed.error().message(), "force-rescan register call");
  EXPECT_EQ(d->status().registered_runtime_ids, (std::vector<std::string>{"rt-a", "rt-b"}));
}

// ---------------------------------------------------------------------------
// Claiming.

TEST(ClaimRules, SlotKeysAndLimits) {
  backend::ClaimedAgent zero;
  zero.max_concurrent_tasks = 0;
  backend::ClaimedAgent three;
  three.max_concurrent_tasks = 3;
  // A missing agent and a limit of zero both count as one slot, so a task can always be admitted
  // when its key is idle; three stays three.
  EXPECT_EQ(claim::slot_rule(std::nullopt, "a", std::nullopt).limit, 1u);
  EXPECT_EQ(claim::slot_rule(std::nullopt, "a", zero).limit, 1u);
  EXPECT_EQ(claim::slot_rule(std::nullopt, "a", three).limit, 3u);
  // No project and an empty project name give the same key, so tasks of one agent without a
  // project share one slot count.
  EXPECT_EQ(claim::slot_rule(std::nullopt, "a", std::nullopt).key, claim::slot_rule(std::string(""), "a", zero).key);

  SlotTable slots;
  // Two bindings with the same runtime id: admission takes the first, so the path is /c and not
  // /second.
  BindingList bindings{std::make_shared<const RuntimeBinding>(RuntimeBinding{"r1", "claude", "/c"}),
                       std::make_shared<const RuntimeBinding>(RuntimeBinding{"r1", "claude", "/second"})};
  auto rule = claim::slot_rule(std::string("p"), "a", std::nullopt);
  auto first = claim::admit(slots, bindings, rule, "r1");
  EXPECT_EQ(first.outcome, claim::Admission::reserved);
  EXPECT_EQ(first.binding->binary_path, "/c");
  // The rule allows one task and the first admission holds that slot, so the second is turned away
  // and told the current count, 1.
  auto second = claim::admit(slots, bindings, rule, "r1");
  EXPECT_EQ(second.outcome, claim::Admission::slot_full);
  EXPECT_EQ(second.current, 1u);
  auto other = claim::slot_rule(std::string("p"), "b", std::nullopt);
  EXPECT_EQ(claim::admit(slots, bindings, other, "nope").outcome, claim::Admission::no_binding);
  // A task without a binding must leave no count behind; nobody would release it, and the key
  // would stay occupied.
  EXPECT_EQ(slots.count(other.key), 0u);
  // The count falls from 1 to 0 and the key is removed rather than kept at zero, which is why an
  // empty snapshot can mean that nothing runs.
  slots.release(rule.key);
  EXPECT_TRUE(slots.snapshot().empty());
  slots.release(rule.key);  // a missing key stays missing
  EXPECT_TRUE(slots.snapshot().empty());
}

TEST_F(DaemonTest, ClaimsWithoutBindingsSendNothing) {
  LogCapture logs;
  auto d = make(options());
  // With nothing to run tasks on, the claim counts as successful rather than as an error, and no
  // request goes out.
  ASSERT_TRUE(run(d->claim_device_once({})));
  run(d->trigger_claim_now("ws_push"));
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(DaemonTest, ALostSessionIsNotifiedOnceUntilAClaimSucceeds) {
  auto d = make(options());
  BindingList b{std::make_shared<const RuntimeBinding>(RuntimeBinding{"rt-a", "claude", "/c"})};
  sign_out();
  // Bindings are passed in, so no run has to be started. The two calls have different triggers but
  // share one notice: what is remembered is the lost session, not who asked.
  run(d->run_device_claim(b, "fallback_ticker"));
  run(d->run_device_claim(b, "ws_push"));
  EXPECT_TRUE(requests_to("/api/daemon/devices/dev-1/tasks/claim").empty());
  auto lost = notices_of(NoticeKind::runtime_needs_auth);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].body, "Korvane lost its session. Sign in again to resume task polling.");
  EXPECT_EQ(d->status().last_error, "not authenticated");
  sign_in();
  // A claim answered 204 brings no task but still counts as success and arms the notice again, so
  // the next loss makes the total 2.
  run(d->run_device_claim(b, "fallback_ticker"));
  sign_out();
  run(d->run_device_claim(b, "fallback_ticker"));
  EXPECT_EQ(notices_of(NoticeKind::runtime_needs_auth).size(), 2u);
}

TEST_F(DaemonTest, AnErrorReplyToTheClaimSetsLastErrorAndStartsNothing) {
  LogCapture logs;
  auto d = make(options());
  backend.respond("POST", "/api/daemon/devices/dev-1/tasks/claim", {503, "busy"});
  BindingList b{std::make_shared<const RuntimeBinding>(RuntimeBinding{"rt-a", "claude", "/c"})};
  run(d->run_device_claim(b, "ws_push"));
  auto err = d->status().last_error;
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("503"), std::string::npos) << *err;
  EXPECT_TRUE(logs.contains("device-claim iteration failed"));
  EXPECT_TRUE(logs.contains("trigger=ws_push"));
  // A 503 is an error of the backend, not a lost session, so it must not ask the user to sign in.
  EXPECT_TRUE(notices_of(NoticeKind::runtime_needs_auth).empty());
}

TEST_F(DaemonTest, ATaskThatCannotStartIsReportedAndGivesItsSlotBack) {
  LogCapture logs;
  auto d = make(options());
  const std::string long_id = "0123456789abcdef0123456789abcdef0123";
  // Three tasks, three ways not to start. The first is admitted but has no project root
  // configured; "short" has the same project and agent, whose single slot is taken; "other" names
  // a runtime without a binding.
  backend.respond("POST", "/api/daemon/devices/dev-1/tasks/claim",
                  {200, R"({"tasks":[{"id":")" + long_id + R"(","agent_id":"ag","runtime_id":"rt-a","daemon_id":"dev-1",)"
                        R"("project_id":"p1","agent":{"max_concurrent_tasks":1}},)"
                        R"({"id":"short","agent_id":"ag","runtime_id":"rt-a","daemon_id":"dev-1","project_id":"p1"},)"
                        R"({"id":"other","agent_id":"ag","runtime_id":"rt-zzz","daemon_id":"dev-1","project_id":"p2"}]})"});
  for (std::string id : {long_id, std::string("short"), std::string("other")})
    backend.respond("POST", "/api/tasks/" + id + "/report", {200, "{}"});
  BindingList b{std::make_shared<const RuntimeBinding>(RuntimeBinding{"rt-a", "claude", "/c"})};
  // The first task holds the slot while the second is looked at (the slot is
  // given back only after the failed report).
  run(d->run_device_claim(b, "fallback_ticker"));
  ASSERT_TRUE(eventually([&] { return !requests_to("/api/tasks/" + long_id + "/report").empty(); }));
  ASSERT_TRUE(eventually([&] { return d->slots()->snapshot().empty(); }));
  EXPECT_TRUE(logs.contains("device-claim returned task with no local binding runtime=rt-zzz task=other"));
  EXPECT_EQ(d->slots()->count({"p2", "ag"}), 0u);
  // The two tasks not started are reported failed with their reasons, so the
  // backend can hand them out again.
  ASSERT_TRUE(eventually([&] {
    return !requests_to("/api/tasks/short/report").empty() && !requests_to("/api/tasks/other/report").empty();
  }));
  EXPECT_EQ(requests_to("/api/tasks/short/report")[0].body,
            R"({"status":"failed","result_summary":"device slot limit reached","exit_code":null})");
  EXPECT_EQ(requests_to("/api/tasks/other/report")[0].body,
            R"({"status":"failed","result_summary":"no local runtime binding for rt-zzz","exit_code":null})");
  // A failed start is reported once.
  EXPECT_EQ(requests_to("/api/tasks/" + long_id + "/report").size(), 1u);

  auto report = json::Value::parse(requests_to("/api/tasks/" + long_id + "/report")[0].body);
  EXPECT_EQ(report["status"], "failed");
  // A start that was tried and failed reports exit code 1, while the two tasks above that were
  // never tried report null.
  EXPECT_EQ(report["exit_code"], 1);
  std::string summary = report["result_summary"];
  // rfind with position 0 matches at the start only, so this is a prefix test; the rest of the
  // text is free to vary.
  EXPECT_EQ(summary.rfind("local_path_not_configured: device \"dev-1\"", 0), 0u) << summary;
  // The notice and its log line follow the report (and the slot's return).
  ASSERT_TRUE(eventually([&] { return !notices_of(NoticeKind::task_failed).empty(); }));
  auto failed = notices_of(NoticeKind::task_failed);
  // The notice shortens the id to its first eight characters, 01234567, while the report and the
  // task_id field keep it whole.
  EXPECT_EQ(failed[0].body, "Task 01234567 failed to start: " + summary + ". Review logs in Korvane.");
  EXPECT_EQ(failed[0].task_id, long_id);
  EXPECT_EQ(failed[0].runtime_id, "rt-a");
  EXPECT_TRUE(eventually([&] { return logs.contains("task_runner: start_session_with_sink failed; bridge reported failure"); }));
  // A task that fails to start is that task's problem and must not appear as an error of the
  // daemon.
  EXPECT_TRUE(d->status().last_error == std::nullopt);
}

TEST_F(DaemonTest, AFailedReportIsLoggedAndTheSlotStillComesBack) {
  LogCapture logs;
  auto d = make(options());
  backend.respond("POST", "/api/daemon/devices/dev-1/tasks/claim",
                  {200, R"({"tasks":[{"id":"abcde","agent_id":"ag","runtime_id":"rt-a","daemon_id":"dev-1"}]})"});
  backend.respond("POST", "/api/tasks/abcde/report", {500, "no"});
  BindingList b{std::make_shared<const RuntimeBinding>(RuntimeBinding{"rt-a", "claude", "/c"})};
  run(d->trigger_claim_now("ws_push"));  // no bindings stored yet: skipped
  EXPECT_TRUE(requests_to("/api/daemon/devices/dev-1/tasks/claim").empty());
  // trigger_claim_now takes no bindings and uses the stored ones, so the same call that was
  // skipped above now sends a claim.
  d->replace_bindings(b);
  run(d->trigger_claim_now("ws_push"));
  ASSERT_TRUE(eventually([&] { return logs.contains("task_bridge: report_failed failed"); }));
  // A 500 is worth repeating: the report is kept and sent again.
  EXPECT_TRUE(eventually([&] { return requests_to("/api/tasks/abcde/report").size() > 1; }));
  // The backend still answers 500 here, so the slot must not wait for the report to be delivered;
  // otherwise an unreachable backend would block further tasks.
  ASSERT_TRUE(eventually([&] { return d->slots()->snapshot().empty(); }));
  // The notice follows the slot's return.
  ASSERT_TRUE(eventually([&] { return !notices_of(NoticeKind::task_failed).empty(); }));
  auto failed = notices_of(NoticeKind::task_failed);
  // The report is sent repeatedly, but the user is told once. The five-letter id is shorter than
  // the eight characters shown, so it appears in full.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].body.rfind("Task abcde failed to start: ", 0), 0u);
  // Taken at last: nothing is left to send.
  backend.respond("POST", "/api/tasks/abcde/report", {204, ""});
  EXPECT_TRUE(eventually([&] { return d->outbox()->kept() == 0; }));
}

TEST_F(DaemonTest, AClaimReplyIsReadTaskByTaskAndNoTaskGoesUnreported) {
  LogCapture logs;
  auto d = make(options());
  // The shared tail of the well-formed tasks: it begins with a comma and closes the object, so
  // each entry below supplies only its opening and the fields that differ.
  const std::string good = R"(,"agent_id":"ag","runtime_id":"rt-a","daemon_id":"dev-1"})";
  backend.respond("POST", "/api/daemon/devices/dev-1/tasks/claim",
                  {200, R"({"tasks":[{"id":"good-1","project_id":"p1")" + good +
                            R"(,{"id":"bad-1","agent_id":["not","text"],"runtime_id":"rt-a","daemon_id":"dev-1"})" +
                            R"(,{"id":"good-2","project_id":"p2")" + good +
                            R"(,{"agent_id":"no id at all"})" +
                            R"(,{"id":"../../.cursor","project_id":"p3")" + good +
                            R"(,{"id":".","project_id":"p4")" + good +
                            R"(,{"id":"busy","project_id":"p5")" + good + "]}"});
  // The slashes in "../../.cursor" are sent as %2F, which keeps the id a single path segment. The
  // entry without an id and the one named "." get no route, as no report is expected for them.
  for (std::string id : {"good-1", "bad-1", "good-2", "..%2F..%2F.cursor", "busy"})
    backend.respond("POST", "/api/tasks/" + id + "/report", {204, ""});
  // "busy" runs here already: it is not started a second time.
  ASSERT_TRUE(d->claim_running_task("busy"));
  BindingList b{std::make_shared<const RuntimeBinding>(RuntimeBinding{"rt-a", "claude", "/c"})};
  run(d->run_device_claim(b, "fallback_ticker"));
  auto reported = [&](const std::string& id) { return !requests_to("/api/tasks/" + id + "/report").empty(); };
  ASSERT_TRUE(eventually([&] {
    return reported("good-1") && reported("good-2") && reported("bad-1") && reported("..%2F..%2F.cursor");
  }));
  // The good ones went to the task runner (here they stop at their missing
  // project root).
  for (std::string id : {"good-1", "good-2"}) {
    auto body = json::Value::parse(requests_to("/api/tasks/" + id + "/report")[0].body);
    EXPECT_EQ(body["result_summary"].get<std::string>().rfind("local_path_not_configured", 0), 0u) << id;
  }
  auto bad = json::Value::parse(requests_to("/api/tasks/bad-1/report")[0].body);
  EXPECT_EQ(bad["status"], "failed");
  // Positions count from zero: bad-1 is the second entry and is named as task 1.
  EXPECT_EQ(bad["result_summary"].get<std::string>().rfind("malformed task in the claim reply: task 1 of", 0), 0u)
      << bad["result_summary"];
  auto refused = json::Value::parse(requests_to("/api/tasks/..%2F..%2F.cursor/report")[0].body);
  EXPECT_EQ(refused["result_summary"], "task id refused by the device: it cannot name a folder");
  EXPECT_TRUE(logs.contains("device-claim returned a task that does not read"));
  // Nothing outside the task folders, nothing for "." or "busy".
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".cursor"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".korvane/tasks/.cursor"));
  EXPECT_TRUE(logs.contains("device-claim offered a task that already runs here"));
  ASSERT_TRUE(eventually([&] { return d->slots()->snapshot().empty(); }));
  for (const auto& r : backend.requests()) {
    EXPECT_EQ(r.target.find("/api/tasks/busy"), std::string::npos) << r.target;
    // A "." segment in a URL path collapses, so a report for the task named "." could arrive under
    // this target.
    EXPECT_NE(r.target, "/api/tasks/report");
  }
  // The offered duplicate must not clear the mark the test took, while good-1 gave its own up when
  // its start failed.
  EXPECT_TRUE(d->task_running_here("busy"));
  EXPECT_FALSE(d->task_running_here("good-1"));
}

}  // namespace
}  // namespace korvane::daemon
