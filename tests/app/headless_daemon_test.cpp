// The application against the test backend, headless. The real executable
// signs in from a sign-in link handed over by a second launch, without an
// old token, and keeps the new one out of HOME and its logs. The application
// with its real start-up (in this process, so that its tray can be used)
// signs in, its daemon registers a custom agent tool and claims a reply of
// three tasks, one of them malformed: the two good ones run and are reported
// after their last output line, the malformed one is reported failed, and no
// secret of the exchange, the control channel or an agent's environment is
// left in HOME or in the logs.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "app/lib.hpp"
#include "backend/api_client.hpp"
#include "daemon/daemon.hpp"
#include "base/json.hpp"
#include "commands/command_fixture.hpp"
#include "commands/commands.hpp"
#include "core/device_id.hpp"
#include "platform/headless.hpp"
#include "platform/page_access.hpp"
#include "base/process.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/stop_moments.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

constexpr std::string_view kClientToken = "ct-SECRET-7f3a9c";
constexpr std::string_view kTicket = "tk-SECRET-52be10";
constexpr std::string_view kEnvSecret = "env-SECRET-d41d8c";
// Task ids name the tasks' sessions: UUIDs.
const std::string kGoodA = "aaaaaaaa-0000-4000-8000-00000000000a";
const std::string kGoodC = "cccccccc-0000-4000-8000-00000000000c";

using korvane::testing::read_text;

using korvane::testing::eventually;

std::string task_json(const std::string& id, const std::string& project_root) {
  return R"({"id":")" + id + R"(","agent_id":"ag-)" + id.substr(0, 1) + R"(","runtime_id":"rt-f","daemon_id":"dev-1",)"
         R"("prompt":"go","prior_work_dir":")" + project_root + R"(",)"
         R"("agent":{"custom_env":{"MY_API_KEY":")" + std::string(kEnvSecret) + R"("}}})";
}

// The backend of both tests: sign-in, registration of the custom tool, one
// claim reply of three tasks (the second malformed), then nothing more.
struct FakeBackend {
  explicit FakeBackend(const fs::path& project) {
    // Start-up gives the configuration this machine's device id.
    const std::string device = "/api/daemon/devices/" + device_id::device_unique_id();
    server.respond("POST", "/api/auth/desktop/exchange",
                   {200, R"({"client_token":")" + std::string(kClientToken) + R"(","workspace_id":"ws-1"})"});
    server.respond("POST", "/api/daemon/register",
                   {200, R"({"daemon_id":"dev-1","runtimes":[{"id":"rt-f","type":"custom:fake","name":"Fake"}]})"});
    server.respond("GET", device + "/running-tasks", {200, "[]"});
    server.respond("POST", "/api/daemons/ws-ticket",
                   {200, R"({"ticket":")" + std::string(kTicket) + R"(","expires_at":"2030-01-01T00:00:00+00:00"})"});
    reply = R"({"tasks":[)" + task_json(kGoodA, project.string()) +
            R"(,{"id":"bad-b","agent_id":42,"runtime_id":"rt-f","daemon_id":"dev-1"},)" +
            task_json(kGoodC, project.string()) + "]}";
    server.route("POST", device + "/tasks/claim", [this](const HttpRequest&) {
      return ++claims == 1 ? HttpResponse{200, reply} : HttpResponse{204, ""};
    });
    for (std::string id : {kGoodA, std::string("bad-b"), kGoodC}) {
      for (std::string leaf : {"messages", "report", "heartbeat", "session"})
        server.respond("POST", "/api/tasks/" + id + "/" + leaf, {204, ""});
    }
  }
  std::vector<HttpRequest> to(const std::string& target) {
    std::vector<HttpRequest> out;
    for (auto& r : server.requests())
      if (r.target == target) out.push_back(r);
    return out;
  }

  HttpServer server;
  std::string reply;
  std::atomic<int> claims{0};
};

// HOME with the configuration, the custom tool's definition and the tool.
void prepare_home(const fs::path& home, const std::string& server_url) {
  const fs::path bin = home / "bin";
  fs::create_directories(home / "project");
  // The agent tool: a few output lines, then it ends well.
  testing::write_file(bin / "fake-agent", "#!/bin/sh\ncat >/dev/null\nfor i in 1 2 3 4 5; do echo out-$i; done\n");
  fs::permissions(bin / "fake-agent", fs::perms::owner_all);
  testing::write_file(home / ".korvane" / "config.json",
                      R"({"server_url":")" + server_url + R"(","daemon_id":"dev-1","auto_start_daemon":true})");
  testing::write_file(home / ".korvane" / "runtime_custom.json",
                      R"({"adapters":[{"kind":"custom:fake","name":"Fake","description":null,"command":"fake-agent",)"
                      R"("working_dir":null}]})");
}

// Every file under `home` that holds `secret`.
std::vector<std::string> files_holding(const fs::path& home, std::string_view secret) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (entry.is_regular_file() && read_text(entry.path()).find(secret) != std::string::npos)
      out.push_back(entry.path().string());
  }
  return out;
}

TEST(HeadlessDaemonTest, TheRealBinarySignsInWithoutAnOldTokenAndKeepsTheNewOneOutOfHomeAndLogs) {
  testing::TempDir home;
  FakeBackend backend(home.path() / "project");
  prepare_home(home.path(), backend.server.url());
  process::Command cmd = korvane::testing::headless_app(home.path(), (home.path() / "bin").string() + ":/usr/bin:/bin");
  cmd.env.set("SPDLOG_LEVEL", "debug");
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().chain();
  // Every log line, read on a thread of its own until the program ends.
  std::mutex mu;
  std::vector<std::string> lines;
  std::thread reader([&, fd = (*child)->stdout_fd()] {
    process::LineReader out(fd);
    while (auto line = out.next()) {
      std::lock_guard lock(mu);
      lines.push_back(*line);
    }
  });
  auto logged = [&](std::string_view text) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  const bool started = eventually([&] { return logged("korvane_lib: start-up complete"); });
  // The sign-in link, opened as a second launch that hands it to the first.
  process::Command link = cmd;
  link.args = {"korvane://auth/callback?setup_code=ONE-TIME-1"};
  auto forwarded = process::run(link, {.timeout = 60s, .stdin_data = {}});
  const bool exchanged = eventually([&] { return !backend.to("/api/auth/desktop/exchange").empty(); });
  (*child)->signal_group(SIGTERM);
  auto st = (*child)->wait_for(30s);
  reader.join();
  ASSERT_TRUE(started) << ::testing::PrintToString(lines);
  ASSERT_TRUE(forwarded) << forwarded.error().chain();
  EXPECT_TRUE(forwarded->status.success()) << forwarded->status.describe() << forwarded->out;
  ASSERT_TRUE(exchanged) << ::testing::PrintToString(lines);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();

  auto exchange = backend.to("/api/auth/desktop/exchange");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].headers.count("authorization"), 0u);
  EXPECT_EQ(exchange[0].body, R"({"setup_code":"ONE-TIME-1"})");
  std::string all_logs = forwarded->out + forwarded->err_tail;
  for (const auto& l : lines) all_logs += l + "\n";
  EXPECT_EQ(all_logs.find(kClientToken), std::string::npos);
  EXPECT_EQ(all_logs.find("ONE-TIME-1"), std::string::npos);
  EXPECT_EQ(files_holding(home.path(), kClientToken), std::vector<std::string>{});
}

TEST(HeadlessDaemonTest, TheAppsDaemonRunsTheGoodTasksReportsTheMalformedOneAndKeepsSecrets) {
  testing::TempDir home;
  FakeBackend backend(home.path() / "project");
  prepare_home(home.path(), backend.server.url());
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("PATH", ((home.path() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  testing::LogCapture logs;
  platform::HeadlessOptions opts;
  opts.handle_signals = false;
  auto app = std::make_unique<platform::HeadlessApplication>(make_builder(default_setup_steps()), build_context(), opts);
  auto h = app->headless();
  int code = -1;
  std::thread loop([&] { code = app->run(on_run_event); });
  h->sync();
  auto state = h->state<AppState>();
  ASSERT_TRUE(state);

  // The sign-in link, then the tray's Start.
  h->simulate_second_launch({"/usr/bin/korvane", "korvane://auth/callback?setup_code=ONE-TIME-2"}, "/tmp");
  ASSERT_TRUE(eventually([&] { return state->api->token().has_value(); }));
  h->simulate_tray_menu("start");
  auto reported = [&](const std::string& id) { return !backend.to("/api/tasks/" + id + "/report").empty(); };
  const bool all = eventually([&] { return reported(kGoodA) && reported(kGoodC) && reported("bad-b"); });
  h->simulate_tray_menu("quit");
  loop.join();
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(state->daemon->is_running());
  ::setenv("PATH", old_path.c_str(), 1);
  ::setenv("HOME", old_home.c_str(), 1);
  ASSERT_TRUE(all) << ::testing::PrintToString(logs.lines());

  // Registered as a Linux device with the new token.
  auto reg = backend.to("/api/daemon/register");
  ASSERT_FALSE(reg.empty());
  EXPECT_EQ(json::Value::parse(reg[0].body)["platform"], "linux");
  EXPECT_EQ(reg[0].headers.at("authorization"), "Bearer " + std::string(kClientToken));

  // The good tasks ran; each one's report came after its last output line.
  auto requests = backend.server.requests();
  for (std::string id : {kGoodA, kGoodC}) {
    SCOPED_TRACE(id);
    auto reports = backend.to("/api/tasks/" + id + "/report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(json::Value::parse(reports[0].body)["status"], "completed") << reports[0].body;
    std::size_t last_line = 0, report_at = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].target == "/api/tasks/" + id + "/messages" &&
          requests[i].body.find("out-5") != std::string::npos)
        last_line = i + 1;
      if (requests[i].target == "/api/tasks/" + id + "/report") report_at = i + 1;
    }
    ASSERT_GT(last_line, 0u) << "no last output line";
    EXPECT_LT(last_line, report_at);
  }
  // The malformed one was reported failed, with a reason.
  auto bad = json::Value::parse(backend.to("/api/tasks/bad-b/report")[0].body);
  EXPECT_EQ(bad["status"], "failed");
  EXPECT_EQ(bad["result_summary"].get<std::string>().rfind("malformed task in the claim reply", 0), 0u);

  // No secret in the logs, or anywhere in HOME.
  std::string all_logs;
  for (const auto& l : logs.lines()) all_logs += l + "\n";
  for (auto secret : {kClientToken, kTicket, kEnvSecret}) {
    EXPECT_EQ(all_logs.find(secret), std::string::npos) << secret;
  }
  for (auto secret : {kClientToken, kTicket}) {
    EXPECT_EQ(files_holding(home.path(), secret), std::vector<std::string>{}) << secret;
  }
  // The agent's environment is kept only in the sessions' own records
  // (meta.json, which holds the launch environment), readable by the user
  // alone.
  for (const auto& file : files_holding(home.path(), kEnvSecret)) {
    EXPECT_EQ(fs::path(file).filename(), "meta.json") << file;
    EXPECT_EQ(fs::path(file).parent_path().parent_path().filename(), "runtime_sessions") << file;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << file;
  }
}

// The app's real start-up, signed in, with the real scanner and a backend
// that can hold its claim: the settings page's stop pressed at random
// moments (right after a start, while the first scan's probe hangs, while
// the claim is held) answers at once each time and leaves no probe of the
// stopped run; a claim answered after the stop reports its task cancelled,
// once. Then the tray's Quit at the same moments: the app is gone at once.
TEST(HeadlessDaemonTest, TheSettingsStopAndTheTraysQuitAnswerAtOnceInEveryState) {
  testing::TempDir home;
  testing::HangingProbe probe(home.path());
  const std::string device = "/api/daemon/devices/" + device_id::device_unique_id();
  HttpServer backend;
  backend.respond("POST", "/api/auth/desktop/exchange",
                  {200, R"({"client_token":")" + std::string(kClientToken) + R"(","workspace_id":"ws-1"})"});
  backend.respond("POST", "/api/daemon/register",
                  {200, R"({"daemon_id":"dev-1","runtimes":[{"id":"rt-c","type":"claude","name":"Claude"}]})"});
  backend.respond("GET", device + "/running-tasks", {200, "[]"});
  testing::HeldClaim claim(backend, device + "/tasks/claim", "rt-c");
  testing::write_file(home.path() / ".korvane" / "config.json",
                      R"({"server_url":")" + backend.url() + R"(","daemon_id":"dev-1","auto_start_daemon":false})");
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("PATH", (probe.bin().string() + ":/usr/bin:/bin").c_str(), 1);
  struct Restore {
    std::string home, path;
    ~Restore() {
      ::setenv("PATH", path.c_str(), 1);
      ::setenv("HOME", home.c_str(), 1);
    }
  } restore{old_home, old_path};
  for (int i = 0; i < 20; ++i) backend.respond("POST", "/api/tasks/stop-" + std::to_string(i) + "/report", {200, "{}"});
  for (int i = 0; i < 3; ++i) backend.respond("POST", "/api/tasks/quit-" + std::to_string(i) + "/report", {200, "{}"});
  auto report_bodies = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& r : backend.requests())
      if (r.target == "/api/tasks/" + id + "/report") out.push_back(r.body);
    return out;
  };

  // One app: started, signed in through a sign-in link.
  struct Running {
    std::unique_ptr<platform::HeadlessApplication> app;
    std::shared_ptr<platform::HeadlessApp> shell;
    std::shared_ptr<AppState> state;
    std::thread loop;
    std::atomic<bool> ended{false};
    ~Running() {  // an app a failed check left running
      if (!loop.joinable()) return;
      shell->simulate_tray_menu("quit");
      loop.join();
    }
  };
  auto launch = [&](Running& r) {
    platform::HeadlessOptions opts;
    opts.handle_signals = false;
    r.app = std::make_unique<platform::HeadlessApplication>(make_builder(default_setup_steps()), build_context(), opts);
    r.shell = r.app->headless();
    r.loop = std::thread([&r] {
      r.app->run(on_run_event);
      r.ended = true;
    });
    r.shell->sync();
    r.state = r.shell->state<AppState>();
    ASSERT_TRUE(r.state);
    r.shell->simulate_second_launch({"/usr/bin/korvane", "korvane://auth/callback?setup_code=ONE-TIME-3"}, "/tmp");
    ASSERT_TRUE(eventually([&] { return r.state->api->token().has_value(); }));
  };
  auto page = [](Running& r, std::string command) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    platform::Invocation inv;
    inv.command = std::move(command);
    inv.args = json::Value::object();
    inv.window = "main";
    inv.origin = platform::embedded_page_url("index.html");
    inv.responder = responder;
    r.shell->simulate_invoke(std::move(inv));
    return responder;
  };
  // Brings a run to the moment of `phase` (0 right after the start, 1 the
  // first scan's probe hangs, 2 the backend holds the claim).
  auto reach = [&](Running& r, int phase, const std::string& task) {
    const std::size_t probes_before = probe.pids().size();
    const int claims_before = claim.claims();
    if (phase == 1) probe.hang(true);
    if (phase == 2) claim.hold(task);
    EXPECT_TRUE(testing::result_of(page(r, "start_daemon")->wait()).is_null());
    if (phase == 1) {
      EXPECT_TRUE(eventually([&] { return probe.pids().size() > probes_before; })) << "the probe hangs";
    }
    if (phase == 2) {
      EXPECT_TRUE(eventually([&] { return claim.claims() > claims_before; })) << "the claim is held";
    }
  };

  std::mt19937 pick(std::random_device{}());
  std::vector<std::string> cancelled;
  std::chrono::steady_clock::duration slowest_stop{};
  {
    Running r;
    launch(r);
    for (int round = 0; round < 20; ++round) {
      const int phase = round < 3 ? round : static_cast<int>(pick() % 3);
      SCOPED_TRACE("stop round " + std::to_string(round) + " phase " + std::to_string(phase));
      const std::string task = "stop-" + std::to_string(round);
      reach(r, phase, task);
      const auto pressed = std::chrono::steady_clock::now();
      auto answer = page(r, "stop_daemon")->wait(10s);
      const auto took = std::chrono::steady_clock::now() - pressed;
      slowest_stop = std::max(slowest_stop, took);
      EXPECT_TRUE(testing::result_of(answer).is_null());
      EXPECT_LT(took, 1s);
      EXPECT_FALSE(r.state->daemon->is_running());
      for (pid_t pid : probe.pids()) {
        EXPECT_TRUE(eventually([&] { return testing::HangingProbe::gone(pid); }, 2s)) << "probe " << pid << " left";
      }
      probe.hang(false);
      if (phase == 2) {
        claim.release();
        cancelled.push_back(task);
        EXPECT_TRUE(eventually([&] { return !report_bodies(task).empty(); })) << task;
      }
      auto ended = boost::asio::co_spawn(r.state->daemon->executor(), Daemon::runs_ended(r.state->daemon),
                                         boost::asio::use_future);
      ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the stopped run ends";
    }
    r.shell->simulate_tray_menu("quit");
    r.loop.join();
  }
  for (const auto& task : cancelled) {
    auto bodies = report_bodies(task);
    ASSERT_EQ(bodies.size(), 1u) << task;
    EXPECT_EQ(bodies[0],
              R"({"status":"cancelled","result_summary":"the device was stopped before the task started","exit_code":null})");
  }

  // The tray's Quit at the same moments: the app is gone at once, and no
  // probe of its run is left.
  std::chrono::steady_clock::duration slowest_quit{};
  for (int phase = 0; phase < 3; ++phase) {
    SCOPED_TRACE("quit phase " + std::to_string(phase));
    Running r;
    launch(r);
    reach(r, phase, "quit-" + std::to_string(phase));
    const auto pressed = std::chrono::steady_clock::now();
    r.shell->simulate_tray_menu("quit");
    EXPECT_TRUE(eventually([&] { return r.ended.load(); }, 10s));
    const auto took = std::chrono::steady_clock::now() - pressed;
    slowest_quit = std::max(slowest_quit, took);
    EXPECT_LT(took, 2s) << "the app is gone within 2 s of Quit";
    r.loop.join();
    EXPECT_FALSE(r.state->daemon->is_running());
    for (pid_t pid : probe.pids()) {
      EXPECT_TRUE(eventually([&] { return testing::HangingProbe::gone(pid); }, 2s)) << "probe " << pid << " left";
    }
    probe.hang(false);
    claim.release();
    if (phase == 2) {
      EXPECT_TRUE(eventually([&] { return report_bodies("quit-2").size() == 1; })) << "reported cancelled";
    }
    auto ended = boost::asio::co_spawn(r.state->daemon->executor(), Daemon::runs_ended(r.state->daemon),
                                       boost::asio::use_future);
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  }
  std::printf("settings stops: 20, the slowest answered in %.1f ms (%zu during a held claim); tray quits: 3, the "
              "slowest ended the app in %.1f ms\n",
              std::chrono::duration<double, std::milli>(slowest_stop).count(), cancelled.size(),
              std::chrono::duration<double, std::milli>(slowest_quit).count());
}

}  // namespace
}  // namespace korvane
