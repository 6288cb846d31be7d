// The task runner end to end: a claimed task through the runtime manager to a
// fake agent tool (a custom CLI that records its environment, arguments and
// input), with the task bridge reporting to the test backend.
#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "backend/api_client.hpp"
#include "base/fsutil.hpp"
#include "core/startup_state.hpp"
#include "daemon/task_runner.hpp"
#include "daemon_fixture.hpp"
#include "runtime/manager.hpp"
#include "runtime/tmux_backend.hpp"
#include "support/git_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_server.hpp"

namespace korvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::HttpServer;
using korvane::testing::LogCapture;
using korvane::testing::PrivateTmuxServer;
using korvane::testing::TempDir;
using testing::eventually;
using testing::ScopedEnv;

const std::string kTask = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::string read_or_empty(const fs::path& p) { return korvane::fsutil::read_file(p).value_or(""); }

class TaskRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.path() / ".korvane");
    fs::create_directories(project);
    AppConfig cfg;
    cfg.server_url = backend.url();
    cfg.daemon_id = "dev-1";
    auto session = session::new_shared_session();
    startup::write_now(*session, [](session::SessionInfo& s) { s.set_token("tok"); });
    api = *ApiClient::create(std::make_shared<ConfigLock>(cfg), session);
    runtime::RuntimeManager::Options o;
    o.executor = pool.get_executor();
    manager = run(runtime::RuntimeManager::new_inner(home.path() / ".korvane", nullptr, std::move(o)));
    for (std::string p : {"messages", "report", "heartbeat", "session"})
      backend.respond("POST", "/api/tasks/" + kTask + "/" + p, {200, "{}"});
    // The fake tool: records its environment, arguments and standard input.
    record = home.path() / "record";
    auto script = home.script("agent.sh", "#!/bin/sh\nenv > " + record.string() + ".env\n"
                                          "echo \"$@\" > " + record.string() + ".args\n"
                                          "cat > " + record.string() + ".stdin\necho done-line\n");
    agents::CustomCliConfig c;
    c.kind = "custom:fake";
    c.name = "Fake";
    c.command = script.string();
    ASSERT_TRUE(run(manager->save_custom(c)));
    binding = std::make_shared<const RuntimeBinding>(RuntimeBinding{"rt-1", "custom:fake", script.string()});
  }
  void TearDown() override {
    if (manager) run(manager->shutdown_all());
    manager.reset();
    // The manager's own loops would keep the pool busy: stop it.
    pool.stop();
    pool.join();
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(pool, std::move(a), boost::asio::use_future).get();
  }
  std::vector<std::string> bodies(const std::string& what) {
    std::vector<std::string> out;
    for (auto& r : backend.requests())
      if (r.target == "/api/tasks/" + kTask + "/" + what) out.push_back(r.body);
    return out;
  }
  backend::ClaimedTask task_json(const std::string& extra) {
    std::string text = R"({"id":")" + kTask + R"(","agent_id":"ag","runtime_id":"rt-1","daemon_id":"dev-1",)"
                       R"("prior_work_dir":")" + project.string() + "\"" + extra + "}";
    auto t = json::from_text<backend::ClaimedTask>(text);
    EXPECT_TRUE(t) << t.error().chain();
    return *t;
  }
  std::map<std::string, std::string> recorded_env() {
    std::map<std::string, std::string> out;
    std::string text = read_or_empty(record.string() + ".env");
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }

  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv launcher{"KORVANE_MCP_LAUNCHER", "python3"};
  fs::path project = home.path() / "project";
  fs::path record;
  HttpServer backend;
  boost::asio::thread_pool pool{3};
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<runtime::RuntimeManager> manager;
  std::shared_ptr<const RuntimeBinding> binding;
};

TEST_F(TaskRunTest, ATaskRunsWithItsEnvironmentMcpFilesAndReportsThroughTheBridge) {
  LogCapture logs;
  auto task = task_json(R"(,"project_id":"p1","issue_id":"i1","prompt":"do it","prior_session_id":"",)"
                        R"("agent":{"custom_env":{"PATH":"/evil","KORVANE_TASK_ID":"x","KORVANE_":"y","KORVANE":"1",)"
                        R"("korvane_x":"2","Path":"3"},"loaded_plugins":[]})");
  auto started = run(task_runner::handle_task(nullptr, task, api, binding, manager));
  ASSERT_TRUE(started) << started.error().chain();
  ASSERT_TRUE(eventually([&] { return !bodies("report").empty(); }));
  EXPECT_EQ(bodies("report")[0], R"({"status":"completed","result_summary":"ok","exit_code":0})");

  auto env = recorded_env();
  EXPECT_EQ(env["KORVANE_TASK_ID"], kTask);
  EXPECT_EQ(env["KORVANE_RUNTIME_ID"], "rt-1");
  EXPECT_EQ(env.count("KORVANE_PRIOR_SESSION_ID"), 1u);
  EXPECT_EQ(env["KORVANE"], "1");
  EXPECT_EQ(env["korvane_x"], "2");
  EXPECT_EQ(env["Path"], "3");
  EXPECT_NE(env["PATH"], "/evil");
  EXPECT_EQ(env.count("KORVANE_"), 0u);
  EXPECT_EQ(env.count("KORVANE_SHOW_TERMINAL"), 0u);
  EXPECT_EQ(logs.count("agent.custom_env entry rejected by blocklist"), 3u);
  EXPECT_EQ(read_or_empty(record.string() + ".stdin"), "do it\n");

  // The three places: task folder with .gitkeep and mcp.json, the project's .mcp.json.
  fs::path folder = home.path() / ".korvane/tasks" / kTask;
  EXPECT_TRUE(fs::exists(folder / ".gitkeep"));
  EXPECT_EQ(env["KORVANE_MCP_CONFIG"], (folder / "mcp.json").string());
  auto task_mcp = json::Value::parse(read_or_empty(folder / "mcp.json"));
  EXPECT_EQ(task_mcp["mcpServers"]["korvane"]["env"]["KORVANE_MCP_ISSUE_ID"], "i1");
  auto project_mcp = json::Value::parse(read_or_empty(project / ".mcp.json"));
  EXPECT_EQ(project_mcp["mcpServers"]["korvane"]["env"], json::Value::parse(R"({"KORVANE_MCP_PROJECT_ID":"p1"})"));
  EXPECT_FALSE(fs::exists(project / ".cursor"));
  EXPECT_TRUE(logs.contains("task_runner: MCP discovery for this provider is a Phase 2 item"));

  // Output reached the backend as a task message before the report.
  auto messages = bodies("messages");
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages.back().find("done-line"), std::string::npos);
}

TEST_F(TaskRunTest, ATaskWithoutProjectWritesNoMcpFileAndAMissingRootFailsEarly) {
  auto task = task_json("");
  ASSERT_TRUE(run(task_runner::handle_task(nullptr, task, api, binding, manager)));
  ASSERT_TRUE(eventually([&] { return !bodies("report").empty(); }));
  EXPECT_FALSE(fs::exists(home.path() / ".korvane/tasks" / kTask / "mcp.json"));
  EXPECT_FALSE(fs::exists(project / ".mcp.json"));
  EXPECT_EQ(recorded_env().count("KORVANE_MCP_CONFIG"), 0u);

  auto rootless = json::from_text<backend::ClaimedTask>(
      R"({"id":"t-2","agent_id":"ag","runtime_id":"rt-1","daemon_id":"d1","device_info":"mbp","prior_work_dir":"  ",)"
      R"("project_id":"p1"})");
  ASSERT_TRUE(rootless);
  auto failed = run(task_runner::handle_task(nullptr, *rootless, api, binding, manager));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "local_path_not_configured: device \"mbp\" (daemon=d1, runtime=rt-1) has no project root for this task."
            " project=p1 Open SPA \u2192 Project Settings \u2192 Local Paths, pick the tab for \"mbp\", and set the "
            "project root.");
  // The folder was made all the same, and the failure was reported once.
  EXPECT_TRUE(fs::exists(home.path() / ".korvane/tasks/t-2/.gitkeep"));
  std::size_t reports = 0;
  for (const auto& r : backend.requests())
    if (r.target == "/api/tasks/t-2/report") ++reports;
  EXPECT_EQ(reports, 1u);
}

TEST_F(TaskRunTest, AFailedStartIsReportedOnceAndFinishesTheTask) {
  auto bad = std::make_shared<const RuntimeBinding>(RuntimeBinding{"rt-1", "custom:not-registered", "/x"});
  std::atomic<int> finished{0};
  task_runner::TaskHooks hooks;
  hooks.on_finished = [&] { ++finished; };
  auto failed = run(task_runner::handle_task(nullptr, task_json(""), api, bad, manager, std::move(hooks)));
  ASSERT_FALSE(failed);
  auto reports = bodies("report");
  ASSERT_EQ(reports.size(), 1u);
  auto report = json::Value::parse(reports[0]);
  EXPECT_EQ(report["status"], "failed");
  EXPECT_EQ(report["result_summary"], failed.error().chain());
  EXPECT_EQ(report["exit_code"], 1);
  EXPECT_EQ(finished.load(), 1);
}

// An agent that may run two tasks at once never shares the checkout: when
// its worktree cannot be made the task fails with the reason, asked for
// isolation or not. A committed link in place of the program's folder is
// such a case, and nothing is made behind it.
TEST_F(TaskRunTest, AnIsolationConcurrencyNeedsThatCannotBeMadeFailsTheTask) {
  struct Case {
    const char* name;
    const char* setup;  // run in the project
    const char* agent;
    const char* reason;  // in the failure's chain
  } cases[] = {
      {"no commit to branch from", "git init -q .", R"({"max_concurrent_tasks":2})", "git worktree add"},
      {"asked for and forced", "git init -q .", R"({"max_concurrent_tasks":2,"isolated_workdir":true})",
       "git worktree add"},
      {"a committed .korvane link",
       "git init -q .\necho a > a.txt\nln -s ../outside .korvane\ngit add -A\ngit commit -qm base",
       R"({"max_concurrent_tasks":3,"isolated_workdir":true})", "symbolic link that leaves"},
  };
  korvane::testing::write_git_identity(home.path());
  const fs::path outside = home.path() / "outside";
  fs::create_directories(outside);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.respond("POST", "/api/tasks/" + kTask + "/report", {200, "{}"});
    std::error_code ec;
    fs::remove_all(project, ec);
    fs::create_directories(project);
    ASSERT_TRUE(korvane::testing::run_sh(project, c.setup));
    const auto before = bodies("report").size();
    auto failed = run(task_runner::handle_task(nullptr, task_json(std::string(R"(,"agent":)") + c.agent), api,
                                               binding, manager));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "isolated worktree could not be made; an agent that runs tasks concurrently never shares the checkout");
    EXPECT_NE(failed.error().chain().find(c.reason), std::string::npos) << failed.error().chain();
    auto reports = bodies("report");
    ASSERT_EQ(reports.size(), before + 1);
    EXPECT_EQ(json::Value::parse(reports.back())["status"], "failed");
    // The tool never ran in the shared checkout.
    EXPECT_FALSE(fs::exists(record.string() + ".env"));
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

// A project root the backend names that is not on this machine is never
// made up: the task fails before anything is written there. A folder inside
// the task's own folder may be made.
TEST_F(TaskRunTest, AProjectRootThatDoesNotExistIsRefusedUnlessInsideTheTaskFolder) {
  const fs::path missing = home.path() / "no-such" / "checkout";
  auto task = json::from_text<backend::ClaimedTask>(
      R"({"id":")" + kTask + R"(","agent_id":"ag","runtime_id":"rt-1","daemon_id":"dev-1","project_id":"p1",)"
      R"("prior_work_dir":")" + missing.string() + R"("})");
  ASSERT_TRUE(task);
  auto refused = run(task_runner::handle_task(nullptr, *task, api, binding, manager));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("does not exist on this device"), std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(fs::exists(home.path() / "no-such"));
  EXPECT_FALSE(fs::exists(record.string() + ".env"));
  ASSERT_EQ(bodies("report").size(), 1u);

  EXPECT_TRUE(task_runner::check_backend_folder("/", kTask));  // exists: used as it is
  EXPECT_FALSE(task_runner::check_backend_folder("/tmp/../no-such-root-" + kTask, kTask));
  EXPECT_FALSE(task_runner::check_backend_folder("relative/" + kTask, kTask));
  const fs::path own = home.path() / ".korvane/tasks" / kTask / "work";
  EXPECT_TRUE(task_runner::check_backend_folder(own.string(), kTask));
  EXPECT_FALSE(task_runner::check_backend_folder(own.string(), std::string("another-task")));
  EXPECT_FALSE(task_runner::check_backend_folder(own.string(), std::nullopt));
  EXPECT_FALSE(task_runner::check_backend_folder((home.path() / ".korvane/tasks" / kTask / ".." / "x").string(), kTask));
}

TEST_F(TaskRunTest, AClaimedTaskHoldsItsSlotUntilItsReportAndIsNeverStartedTwice) {
  // A tool that runs until the test opens its gate.
  const fs::path gate = home.path() / "gate";
  auto gated = home.script("gated.sh", "#!/bin/sh\necho started > " + record.string() + ".started\n"
                                       "while [ ! -e " + gate.string() + " ]; do sleep 0.05; done\necho finished\n");
  agents::CustomCliConfig c;
  c.kind = "custom:gated";
  c.name = "Gated";
  c.command = gated.string();
  ASSERT_TRUE(run(manager->save_custom(c)));
  AppConfig cfg;
  cfg.server_url = backend.url();
  cfg.daemon_id = "dev-1";
  Daemon::Options o;
  o.executor = pool.get_executor();
  auto d = Daemon::create(api, std::make_shared<ConfigLock>(cfg), api->session(), nullptr, manager, std::move(o));
  const std::string first = R"({"id":")" + kTask + R"(","agent_id":"ag","runtime_id":"rt-g","daemon_id":"dev-1",)"
                            R"("project_id":"p1","prior_work_dir":")" + project.string() + R"("})";
  const std::string second = R"({"id":"t-second","agent_id":"ag","runtime_id":"rt-g","daemon_id":"dev-1",)"
                             R"("project_id":"p1","prior_work_dir":")" + project.string() + R"("})";
  backend.respond("POST", "/api/daemon/devices/dev-1/tasks/claim", {200, R"({"tasks":[)" + first + "]}"});
  backend.respond("POST", "/api/tasks/t-second/report", {204, ""});
  BindingList b{std::make_shared<const RuntimeBinding>(RuntimeBinding{"rt-g", "custom:gated", gated.string()})};
  run(d->run_device_claim(b, "fallback_ticker"));
  ASSERT_TRUE(eventually([&] { return fs::exists(record.string() + ".started"); }));
  EXPECT_EQ(d->slots()->count({"p1", "ag"}), 1u);  // held while the session runs

  // The same task offered again, and a second task of the same project and
  // agent: the first is not started twice, the second finds the slot full.
  backend.respond("POST", "/api/daemon/devices/dev-1/tasks/claim",
                  {200, R"({"tasks":[)" + first + "," + second + "]}"});
  run(d->run_device_claim(b, "ws_push"));
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : backend.requests())
      if (r.target == "/api/tasks/t-second/report") return true;
    return false;
  }));
  std::string second_report;
  for (const auto& r : backend.requests())
    if (r.target == "/api/tasks/t-second/report") second_report = r.body;
  EXPECT_EQ(second_report, R"({"status":"failed","result_summary":"device slot limit reached","exit_code":null})");
  EXPECT_EQ(d->slots()->count({"p1", "ag"}), 1u);
  EXPECT_TRUE(bodies("report").empty());

  // The gate opens: one report, then the slot comes back.
  korvane::testing::write_file(gate, "");
  ASSERT_TRUE(eventually([&] { return !bodies("report").empty(); }));
  ASSERT_TRUE(eventually([&] { return d->slots()->snapshot().empty(); }));
  EXPECT_EQ(bodies("report").size(), 1u);
  EXPECT_EQ(json::Value::parse(bodies("report")[0])["status"], "completed");
  EXPECT_FALSE(d->task_running_here(kTask));
  Daemon::stop_and_wait(d);
  EXPECT_TRUE(eventually([&] { return !d->outbox()->sending(); }));  // its last steps run on the pool
}

TEST_F(TaskRunTest, AShownTerminalRunsInTmuxAndItsPromptsAreAnswered) {
  if (!PrivateTmuxServer::tmux_installed()) GTEST_SKIP() << "tmux is not installed";
  PrivateTmuxServer tmux;
  tmux.keep_alive();
  auto saved = runtime::tmux_settings();
  runtime::tmux_settings().respond_poll = 50ms;
  runtime::tmux_settings().stall_poll = 100ms;
  auto term_log = home.path() / "terminal.log";
  auto term = home.script("fake-terminal", "#!/bin/sh\necho \"$@\" >> " + term_log.string() + "\n");
  ScopedEnv terminal("TERMINAL", term.string());
  // A tool that asks before it runs a command and records the answer.
  auto asker = home.script("asker.sh", "#!/bin/sh\nprintf 'Tool: Bash\\nRun it? [y/n] '\nread answer\n"
                                       "echo \"$answer\" > " + record.string() + ".answer\n");
  agents::CustomCliConfig c;
  c.kind = "custom:asker";
  c.name = "Asker";
  c.command = asker.string();
  ASSERT_TRUE(run(manager->save_custom(c)));
  auto b = std::make_shared<const RuntimeBinding>(RuntimeBinding{"rt-1", "custom:asker", asker.string()});
  auto task = task_json(R"(,"agent":{"show_terminal":true,"dangerously_skip_permissions":false,)"
                        R"("allowed_tools":["Bash"]})");
  auto started = run(task_runner::handle_task(nullptr, task, api, b, manager));
  ASSERT_TRUE(started) << started.error().chain();
  ASSERT_TRUE(eventually([&] { return read_or_empty(record.string() + ".answer") == "y\n"; }));
  ASSERT_TRUE(eventually([&] { return !bodies("report").empty(); }));
  EXPECT_EQ(json::Value::parse(bodies("report")[0])["status"], "completed");
  ASSERT_TRUE(eventually([&] { return read_or_empty(term_log).find("korvane-" + kTask) != std::string::npos; }));
  runtime::tmux_settings() = saved;
}

// What no setting of the Claude CLI can undo is refused before the tool
// starts, and the task is reported failed with the reason naming it.
TEST_F(TaskRunTest, AClaudeTaskWhoseEnvironmentSwitchesEveryHookOffIsRefused) {
  auto claude = std::make_shared<const RuntimeBinding>(RuntimeBinding{"rt-1", "claude", "/x"});
  auto task = task_json(R"(,"prompt":"do it","agent":{"custom_env":{"CLAUDE_CODE_SIMPLE":"1"}})");
  auto failed = run(task_runner::handle_task(nullptr, task, api, claude, manager));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().chain().find("claude launch refused: CLAUDE_CODE_SIMPLE"), std::string::npos)
      << failed.error().chain();
  auto reports = bodies("report");
  ASSERT_EQ(reports.size(), 1u);  // once, though the session and the runner both end it
  EXPECT_NE(json::Value::parse(reports[0])["result_summary"].get<std::string>().find("CLAUDE_CODE_SIMPLE"),
            std::string::npos);
}

// A daemon whose agent tool is the fixture's fake, against the test backend:
// one runtime bound to it, no running tasks, tasks of project "p1" in the
// fixture's git repository for agent "ag" with the given limit.
struct DaemonOfFakeTool {
  static Daemon::Options options(boost::asio::any_io_executor ex, const fs::path& script,
                                 std::function<void(async::CancellationToken)> on_channel) {
    Daemon::Options o;
    o.executor = ex;
    o.scan = [script]() -> boost::asio::awaitable<std::vector<agents::DetectedRuntime>> {
      agents::DetectedRuntime tool;
      tool.name = "Fake";
      tool.provider = "custom:fake";
      tool.bin = script.string();
      tool.path = script.string();
      tool.status = agents::RuntimeStatus::online;
      co_return std::vector<agents::DetectedRuntime>{tool};
    };
    o.start_control_channel = [on_channel](std::shared_ptr<Daemon>, std::string, async::CancellationToken token) {
      if (on_channel) on_channel(token);
    };
    o.outbox_limits = {20ms, 200ms};
    return o;
  }
  // Task ids name the tasks' sessions and worktree branches: UUIDs whose
  // first part is their number.
  static std::string id(int series, int n) { return fmt::format("{:08d}-0000-4000-8{:03d}-000000000000", n, series); }
  static std::string task(const std::string& id, const fs::path& project, int limit) {
    return R"({"id":")" + id + R"(","agent_id":"ag","runtime_id":"rt-1","daemon_id":"dev-1","project_id":"p1",)"
           R"("prior_work_dir":")" + project.string() + R"(","agent":{"max_concurrent_tasks":)" +
           std::to_string(limit) + "}}";
  }
};

// 200 tasks with a limit of 4 on a backend that, when a report arrives,
// offers the next task at once (a push on the control channel, then a claim
// answered with a task for the slot it believes free) and only then answers
// the report: the slot is free by then, so no task is refused, and each runs
// once and is reported once.
TEST_F(TaskRunTest, ABackendThatOffersTheNextTaskOnEveryReportIsNeverRefused) {
  constexpr int kTasks = 200;
  constexpr int kLimit = 4;
  korvane::testing::write_git_identity(home.path());
  ASSERT_TRUE(korvane::testing::run_sh(project, "git init -q .\necho a > a.txt\ngit add -A\ngit commit -qm base"));
  std::mutex mu;
  int handed = 0;
  int arrived = 0;
  std::map<std::string, std::vector<std::string>> reports;
  std::optional<async::CancellationToken> run_token;
  std::shared_ptr<Daemon> d;
  backend.respond("POST", "/api/daemon/register",
                  {200, R"({"daemon_id":"dev-1","runtimes":[{"id":"rt-1","type":"custom:fake","name":"Fake"}]})"});
  backend.respond("GET", "/api/daemon/devices/dev-1/running-tasks", {200, "[]"});
  backend.route("POST", "/api/daemon/devices/dev-1/tasks/claim", [&](const korvane::testing::HttpRequest&) {
    std::lock_guard lock(mu);
    // As many tasks as the backend believes this device has free slots.
    std::string tasks;
    while (handed < kTasks && handed - arrived < kLimit) {
      tasks += (tasks.empty() ? "" : ",") + DaemonOfFakeTool::task(DaemonOfFakeTool::id(1, handed++), project, kLimit);
    }
    if (tasks.empty()) return korvane::testing::HttpResponse{204, ""};
    return korvane::testing::HttpResponse{200, R"({"tasks":[)" + tasks + "]}"};
  });
  for (int i = 0; i < kTasks; ++i) {
    const std::string id = DaemonOfFakeTool::id(1, i);
    for (std::string leaf : {"messages", "heartbeat", "session"})
      backend.respond("POST", "/api/tasks/" + id + "/" + leaf, {200, "{}"});
    backend.route("POST", "/api/tasks/" + id + "/report", [&, id](const korvane::testing::HttpRequest& r) {
      std::optional<async::CancellationToken> token;
      {
        std::lock_guard lock(mu);
        reports[id].push_back(r.body);
        ++arrived;
        token = run_token;
      }
      // The next task is offered before the report is answered.
      auto push = d->trigger_claim_now("ws_push", token);
      boost::asio::co_spawn(pool, std::move(push), boost::asio::use_future).get();
      return korvane::testing::HttpResponse{200, "{}"};
    });
  }
  AppConfig cfg;
  cfg.server_url = backend.url();
  cfg.daemon_id = "dev-1";
  auto o = DaemonOfFakeTool::options(pool.get_executor(), binding->binary_path, [&](async::CancellationToken t) {
    std::lock_guard lock(mu);
    run_token = t;
  });
  o.timings.claim_period = 1h;  // only the first claim, then the pushes
  d = Daemon::create(api, std::make_shared<ConfigLock>(cfg), api->session(), nullptr, manager, std::move(o));
  Daemon::start(d);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mu);
        return arrived >= kTasks;
      },
      600s));
  Daemon::stop_and_wait(d);
  EXPECT_TRUE(eventually([&] { return !d->outbox()->sending(); }));  // its last steps run on the pool
  std::lock_guard lock(mu);
  int refused = 0;
  int twice = 0;
  for (const auto& [id, bodies] : reports) {
    twice += bodies.size() > 1 ? 1 : 0;
    for (const auto& b : bodies) refused += b.find("device slot limit reached") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(reports.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(twice, 0);
  for (const auto& [id, bodies] : reports) {
    EXPECT_EQ(json::Value::parse(bodies.front())["status"], "completed") << id << ": " << bodies.front();
  }
  EXPECT_TRUE(d->slots()->snapshot().empty());
}

// A backend that answers every report with 500 for a while, then 200: the
// reports are kept (no slot held meanwhile), survive a restart of the app in
// the middle, and each arrives exactly once once the backend takes them. A
// sign-out during another run keeps that run's reports until the sign-in.
TEST_F(TaskRunTest, FinalReportsOutliveAnOutageARestartAndASignOut) {
  constexpr int kFirst = 6;   // claimed by the first app run
  constexpr int kSecond = 6;  // by the second, after the restart
  constexpr int kLast = 2;    // ending while signed out
  constexpr int kLimit = 2;
  korvane::testing::write_git_identity(home.path());
  ASSERT_TRUE(korvane::testing::run_sh(project, "git init -q .\necho a > a.txt\ngit add -A\ngit commit -qm base"));
  const fs::path gate = home.path() / "gate";
  auto gated = home.script("gated.sh", "#!/bin/sh\nwhile [ ! -e " + gate.string() + " ]; do sleep 0.02; done\n");
  agents::CustomCliConfig c;
  c.kind = "custom:fake";
  c.name = "Fake";
  c.command = gated.string();
  ASSERT_TRUE(run(manager->save_custom(c)));
  korvane::testing::write_file(gate, "");

  std::mutex mu;
  bool outage = true;
  std::deque<std::string> offer;  // handed out by the claims, as slots free up
  std::set<std::string> out;       // handed out, no report seen yet
  std::map<std::string, int> attempts, taken;
  std::map<std::string, std::string> reported_status;
  backend.respond("POST", "/api/daemon/register",
                  {200, R"({"daemon_id":"dev-1","runtimes":[{"id":"rt-1","type":"custom:fake","name":"Fake"}]})"});
  backend.respond("GET", "/api/daemon/devices/dev-1/running-tasks", {200, "[]"});
  backend.route("POST", "/api/daemon/devices/dev-1/tasks/claim", [&](const korvane::testing::HttpRequest&) {
    std::lock_guard lock(mu);
    std::string tasks;
    while (!offer.empty() && out.size() < static_cast<std::size_t>(kLimit)) {
      tasks += (tasks.empty() ? "" : ",") + DaemonOfFakeTool::task(offer.front(), project, kLimit);
      out.insert(offer.front());
      offer.pop_front();
    }
    if (tasks.empty()) return korvane::testing::HttpResponse{204, ""};
    return korvane::testing::HttpResponse{200, R"({"tasks":[)" + tasks + "]}"};
  });
  std::vector<std::string> ids;
  for (int i = 0; i < kFirst + kSecond + kLast; ++i) ids.push_back(DaemonOfFakeTool::id(2, i));
  for (const auto& id : ids) {
    for (std::string leaf : {"messages", "heartbeat", "session"})
      backend.respond("POST", "/api/tasks/" + id + "/" + leaf, {200, "{}"});
    backend.route("POST", "/api/tasks/" + id + "/report", [&, id](const korvane::testing::HttpRequest& r) {
      std::lock_guard lock(mu);
      ++attempts[id];
      reported_status[id] = json::Value::parse(r.body)["status"].get<std::string>();
      out.erase(id);
      if (outage) return korvane::testing::HttpResponse{500, "down"};
      ++taken[id];
      return korvane::testing::HttpResponse{200, "{}"};
    });
  }
  auto offer_tasks = [&](int from, int count) {
    std::lock_guard lock(mu);
    for (int i = from; i < from + count; ++i) offer.push_back(ids[i]);
  };
  auto tried = [&](int from, int count) {
    std::lock_guard lock(mu);
    for (int i = from; i < from + count; ++i)
      if (attempts[ids[i]] == 0) return false;
    return true;
  };
  AppConfig cfg;
  cfg.server_url = backend.url();
  cfg.daemon_id = "dev-1";
  auto config = std::make_shared<ConfigLock>(cfg);
  auto app_run = [&](boost::asio::thread_pool& on) {
    auto o = DaemonOfFakeTool::options(on.get_executor(), gated, {});
    o.timings.claim_period = 30ms;
    auto d = Daemon::create(api, config, api->session(), nullptr, manager, std::move(o));
    Daemon::resume_reports(d);
    Daemon::start(d);
    return d;
  };

  // The first app run: its tasks end during the outage; their reports are
  // kept, and no slot is held for them.
  boost::asio::thread_pool first_app{2};
  auto d1 = app_run(first_app);
  offer_tasks(0, kFirst);
  ASSERT_TRUE(eventually([&] { return tried(0, kFirst) && d1->outbox()->kept() == kFirst; }, 120s));
  EXPECT_TRUE(d1->slots()->snapshot().empty()) << "no slot is held for a kept report";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return attempts[ids[0]] >= 3;
  })) << "kept reports are sent again";
  // The app quits: its executor ends with whatever it had left to do.
  Daemon::stop_and_wait(d1);
  first_app.stop();
  first_app.join();
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / ".korvane" / kReportOutboxDir), fs::directory_iterator()),
            kFirst);

  // The second app run sends the kept reports again, and runs tasks of its
  // own, still during the outage.
  boost::asio::thread_pool second_app{2};
  auto d2 = app_run(second_app);
  offer_tasks(kFirst, kSecond);
  ASSERT_TRUE(eventually([&] { return tried(kFirst, kSecond) && d2->outbox()->kept() == kFirst + kSecond; }, 120s));
  EXPECT_TRUE(d2->slots()->snapshot().empty());
  {
    std::lock_guard lock(mu);
    outage = false;
  }
  ASSERT_TRUE(eventually([&] { return d2->outbox()->kept() == 0; }, 60s));

  // A sign-out while the next tasks run: their reports wait for the sign-in
  // (nothing is sent meanwhile) and then go at once.
  fs::remove(gate);
  offer_tasks(kFirst + kSecond, kLast);
  ASSERT_TRUE(eventually([&] { return d2->slots()->count({"p1", "ag"}) == kLimit; }, 60s));
  startup::write_now(*api->session(), [](session::SessionInfo& s) { s.clear(); });
  korvane::testing::write_file(gate, "");
  ASSERT_TRUE(eventually([&] { return d2->outbox()->kept() == kLast; }, 60s));
  {
    std::lock_guard lock(mu);
    for (int i = kFirst + kSecond; i < kFirst + kSecond + kLast; ++i) EXPECT_EQ(attempts[ids[i]], 0) << ids[i];
  }
  startup::write_now(*api->session(), [](session::SessionInfo& s) { s.set_token("tok"); });
  d2->signed_in();
  ASSERT_TRUE(eventually([&] { return d2->outbox()->kept() == 0 && d2->slots()->snapshot().empty(); }, 60s));
  Daemon::stop_and_wait(d2);
  std::lock_guard lock(mu);
  for (const auto& id : ids) EXPECT_EQ(taken[id], 1) << id << " arrived " << taken[id] << " times";
  for (const auto& id : ids) EXPECT_EQ(reported_status[id], "completed") << id;
  EXPECT_TRUE(fs::is_empty(home.path() / ".korvane" / kReportOutboxDir));
}

}  // namespace
}  // namespace korvane::daemon
