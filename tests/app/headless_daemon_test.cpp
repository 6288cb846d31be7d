// The real executable, headless, against the test backend: it signs in from
// its sign-in link, its daemon registers a custom agent tool and claims a
// reply of three tasks, one of them malformed. The two good ones run and are
// reported after their last output line, the malformed one is reported
// failed, and no secret of the exchange, the control channel or an agent's
// environment is left in HOME or in the logs.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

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

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 120s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::string task_json(const std::string& id, const std::string& project_root) {
  return R"({"id":")" + id + R"(","agent_id":"ag-)" + id + R"(","runtime_id":"rt-f","daemon_id":"dev-1",)"
         R"("prompt":"go","prior_work_dir":")" + project_root + R"(",)"
         R"("agent":{"custom_env":{"MY_API_KEY":")" + std::string(kEnvSecret) + R"("}}})";
}

TEST(HeadlessDaemonTest, TheRealBinarySignsInRunsGoodTasksReportsTheMalformedOneAndKeepsSecrets) {
  testing::TempDir home;
  const fs::path bin = home.path() / "bin";
  const fs::path project = home.path() / "project";
  fs::create_directories(project);
  // The agent tool: a few output lines, then it ends well.
  testing::write_file(bin / "fake-agent", "#!/bin/sh\ncat >/dev/null\nfor i in 1 2 3 4 5; do echo out-$i; done\n");
  fs::permissions(bin / "fake-agent", fs::perms::owner_all);

  HttpServer backend;
  backend.respond("POST", "/api/auth/desktop/exchange",
                  {200, R"({"client_token":")" + std::string(kClientToken) + R"(","workspace_id":"ws-1"})"});
  backend.respond("POST", "/api/daemon/register",
                  {200, R"({"daemon_id":"dev-1","runtimes":[{"id":"rt-f","type":"custom:fake","name":"Fake"}]})"});
  backend.respond("GET", "/api/daemon/devices/dev-1/running-tasks", {200, "[]"});
  backend.respond("POST", "/api/daemons/ws-ticket",
                  {200, R"({"ticket":")" + std::string(kTicket) + R"(","expires_at":"2030-01-01T00:00:00+00:00"})"});
  std::atomic<int> claims{0};
  const std::string reply = R"({"tasks":[)" + task_json("good-a", project.string()) +
                            R"(,{"id":"bad-b","agent_id":42,"runtime_id":"rt-f","daemon_id":"dev-1"},)" +
                            task_json("good-c", project.string()) + "]}";
  backend.route("POST", "/api/daemon/devices/dev-1/tasks/claim", [&](const HttpRequest&) {
    return ++claims == 1 ? HttpResponse{200, reply} : HttpResponse{204, ""};
  });
  for (std::string id : {"good-a", "bad-b", "good-c"}) {
    for (std::string leaf : {"messages", "report", "heartbeat", "session"})
      backend.respond("POST", "/api/tasks/" + id + "/" + leaf, {204, ""});
  }

  testing::write_file(home.path() / ".korvane" / "config.json",
                      R"({"server_url":")" + backend.url() + R"(","daemon_id":"dev-1","auto_start_daemon":true})");
  testing::write_file(home.path() / ".korvane" / "runtime_custom.json",
                      R"({"adapters":[{"kind":"custom:fake","name":"Fake","description":null,"command":"fake-agent",)"
                      R"("working_dir":null}]})");

  process::Command cmd;
  cmd.program = KORVANE_BINARY_DIR "/korvane";
  cmd.args = {"korvane://auth/callback?setup_code=ONE-TIME-1"};
  cmd.env = process::Env::current();
  cmd.env.set("HOME", home.path().string())
      .set("XDG_RUNTIME_DIR", home.path().string())
      .set("KORVANE_SHELL", "headless")
      .set("SHELL", "/bin/sh")
      .set("PATH", bin.string() + ":/usr/bin:/bin")
      .set("SPDLOG_LEVEL", "debug");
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
  auto reports_of = [&](const std::string& id) {
    std::vector<HttpRequest> out;
    for (auto& r : backend.requests())
      if (r.target == "/api/tasks/" + id + "/report") out.push_back(r);
    return out;
  };
  const bool all_reported = eventually(
      [&] { return !reports_of("good-a").empty() && !reports_of("good-c").empty() && !reports_of("bad-b").empty(); });
  (*child)->signal_group(SIGTERM);
  auto st = (*child)->wait_for(30s);
  reader.join();
  ASSERT_TRUE(all_reported) << ::testing::PrintToString(lines);
  ASSERT_TRUE(st);

  // Signed in without an old token; registered as a Linux device.
  auto requests = backend.requests();
  auto exchange = std::find_if(requests.begin(), requests.end(),
                               [](const HttpRequest& r) { return r.target == "/api/auth/desktop/exchange"; });
  ASSERT_NE(exchange, requests.end());
  EXPECT_EQ(exchange->headers.count("authorization"), 0u);
  auto reg = std::find_if(requests.begin(), requests.end(),
                          [](const HttpRequest& r) { return r.target == "/api/daemon/register"; });
  ASSERT_NE(reg, requests.end());
  EXPECT_EQ(json::Value::parse(reg->body)["platform"], "linux");
  EXPECT_EQ(reg->headers.at("authorization"), "Bearer " + std::string(kClientToken));

  // The good tasks ran; each one's report came after its last output line.
  for (std::string id : {"good-a", "good-c"}) {
    SCOPED_TRACE(id);
    auto reports = reports_of(id);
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
  auto bad = json::Value::parse(reports_of("bad-b")[0].body);
  EXPECT_EQ(bad["status"], "failed");
  EXPECT_EQ(bad["result_summary"].get<std::string>().rfind("malformed task in the claim reply", 0), 0u);

  // No secret in the logs, or anywhere in HOME.
  std::string all_logs;
  for (const auto& l : lines) all_logs += l + "\n";
  for (auto secret : {kClientToken, kTicket, kEnvSecret}) {
    EXPECT_EQ(all_logs.find(secret), std::string::npos) << secret;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(slurp(entry.path()).find(secret), std::string::npos) << secret << " in " << entry.path();
    }
  }
}

}  // namespace
}  // namespace korvane
