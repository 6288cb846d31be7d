// The hook gate as the tests of hooks/ meet it: a temporary HOME (where the
// policies live), a test backend with a signed-in client, a headless shell
// recording page events, a workbench registry and the hook server on its
// socket with a scripted judge; and the real Claude Code CLI run offline
// against a mock model server in that HOME.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "backend/api_client.hpp"
#include "base/process.hpp"
#include "hooks/hook_policy.hpp"
#include "hooks/hook_server.hpp"
#include "platform/headless.hpp"
#include "support/http_server.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_dir.hpp"
#include "workbench/terminal_workbench.hpp"

namespace korvane::testing::hook_gate {

using hooks::JudgeFn;
using hooks::JudgeOutcome;
using hooks::RunModeData;
using hooks::TrustedRuleSource;

// The secret the fixture's server holds.
extern const std::string kSecret;

// Judge outcomes as the routing makes them.
JudgeOutcome resolved(std::string option, std::string reason, std::string decision = {}, double confidence = 0);
JudgeOutcome escalated(std::string reason, std::string decision = {}, double confidence = 0);

// One POST with the secret on a fresh connection; the answer's body.
std::string post(const std::filesystem::path& socket, const std::string& target, const std::string& body);

// A trusted rule with the reason "reason <id>".
TrustedRuleSource trusted_rule(std::string id, std::string pattern, std::string tool = "Bash");

// What the fake judge saw, and what it answers.
struct JudgeScript {
  std::mutex mu;
  std::vector<std::tuple<RunModeData, std::string, std::string, std::string>> calls;
  Result<JudgeOutcome> answer = resolved("deny", "test judge says no");
  std::chrono::milliseconds delay{0};  // how long the judge thinks

  JudgeFn fn();
  std::size_t count();
};

// The fixture. The server is served on `pool_` with `judge_`, or with the
// judge `judge_override()` returns when it returns one.
class HookGateTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The judge the server asks instead of `judge_`; none: `judge_`.
  virtual JudgeFn judge_override() { return {}; }

  // The real Claude Code CLI from `bin` in the workspace, offline against
  // `mock` (which must already hold the replies), with this HOME.
  Result<process::Output> run_real_claude(const std::filesystem::path& bin, MockModelServer& mock,
                                          std::vector<std::string> args);

  // A pre-tool-use call; its hookSpecificOutput.
  json::Value pre(const json::Value& payload);
  json::Value bash(const std::string& command, const std::string& cwd, const std::string& session = "s1");

  // Waits (bounded, generously) until the backend has seen `n` requests to `path`.
  std::vector<HttpRequest> backend_requests(const std::string& path, std::size_t n);
  std::vector<HttpRequest> requests_to(const std::string& path);
  // The bridge envelopes sent to the pages: topic, action, payload.
  std::vector<std::tuple<std::string, std::string, json::Value>> envelopes();
  void write_global_policy(const std::vector<TrustedRuleSource>& rules);

  TempDir home_;
  std::optional<std::string> old_home_;
  HttpServer backend_;
  SharedConfig config_;
  session::SharedSession session_;
  std::shared_ptr<ApiClient> api_;
  std::unique_ptr<platform::HeadlessApplication> shell_;
  std::thread loop_;
  std::shared_ptr<workbench::WorkbenchRegistry> workbench_;
  JudgeScript judge_;
  boost::asio::thread_pool pool_{4};
  std::filesystem::path port_;  // the server's socket
  std::filesystem::path ws_;
};

}  // namespace korvane::testing::hook_gate
