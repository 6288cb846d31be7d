// The runtime registry commands that reach the daemon and the backend:
// a forced rescan and forgetting a registered runtime.
#include "commands/runtime_commands.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "backend/api_client.hpp"
#include "base/rwlock.hpp"
#include "commands/command_fixture.hpp"
#include "core/startup_state.hpp"
#include "daemon/daemon.hpp"
#include "support/http_server.hpp"

namespace korvane::commands {
namespace {

using korvane::testing::CommandShell;
using korvane::testing::error_text;
using korvane::testing::result_of;

// Connects a real API client and daemon to a local HTTP server that plays the backend. The
// configuration, the session and the daemon reach the commands through AppState and are shared
// with the fixture, so a change the test makes to the session is seen by the next command.
class RuntimeRegistryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    AppConfig cfg;
    cfg.server_url = backend_.url();
    cfg.daemon_id = "dev-1";
    config_ = std::make_shared<ConfigLock>(cfg);
    session_ = session::new_shared_session();
    // Signs the session in before the client and the daemon are created; both get the same shared
    // session.
    startup::write_now(*session_, [](session::SessionInfo& s) { s.set_token("tok-1", std::string("ws-1")); });
    api_ = *ApiClient::create(config_, session_);
    Daemon::Options o;
    o.executor = pool_.get_executor();
    // Replaces the scan of the machine with one fixed runtime, so the registration body does not
    // depend on which tools are installed.
    o.scan = []() -> boost::asio::awaitable<std::vector<agents::DetectedRuntime>> {
      agents::DetectedRuntime r;
      r.name = "Claude Code";
      r.provider = "claude";
      r.bin = "claude";
      r.status = agents::RuntimeStatus::online;
      r.path = "/usr/bin/claude";
      r.version = "1.0.0";
      co_return std::vector<agents::DetectedRuntime>{r};
    };
    // Does nothing, so the daemon opens no control channel during these tests.
    o.start_control_channel = [](std::shared_ptr<Daemon>, std::string, async::CancellationToken) {};
    daemon_ = Daemon::create(api_, config_, session_, nullptr, nullptr, std::move(o));
    shell_.app()->manage(std::make_shared<AppState>(AppState{config_, api_, daemon_, session_}));
  }
  void TearDown() override {
    // stop() drops work that has not started and join() waits for the pool's threads. Both happen
    // before the members are destroyed, so no pool thread is still using the daemon by then.
    pool_.stop();
    pool_.join();
  }
  void sign_out() {
    startup::write_now(*session_, [](session::SessionInfo& s) { s.clear(); });
  }

  korvane::testing::HttpServer backend_;
  boost::asio::thread_pool pool_{2};
  SharedConfig config_;
  session::SharedSession session_;
  std::shared_ptr<ApiClient> api_;
  std::shared_ptr<Daemon> daemon_;
  CommandShell shell_;
};

TEST_F(RuntimeRegistryCommands, ARescanAnswersTheBackendsRegistration) {
  // The reply differs from the command's answer in two ways that are checked below: "type" becomes
  // "kind", and the runtime without a name gets an empty one.
  backend_.respond("POST", "/api/daemon/register",
                   {200, R"({"daemon_id":"dev-1","runtimes":[{"id":"rt-a","type":"claude","name":"A"},)"
                         R"({"id":"rt-b","type":"codex"}]})"});
  EXPECT_EQ(result_of(shell_.invoke("rescan_runtimes", json::Value::object())),
            json::Value::parse(R"({"daemon_id":"dev-1","runtimes":[{"id":"rt-a","kind":"claude","name":"A"},)"
                               R"({"id":"rt-b","kind":"codex","name":""}]})"));
  auto sent = backend_.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The path comes from the fake scan, so finding it in the body shows that the scanned runtime
  // was sent.
  EXPECT_NE(sent[0].body.find("\"/usr/bin/claude\""), std::string::npos) << sent[0].body;

  sign_out();
  EXPECT_EQ(error_text(shell_.invoke("rescan_runtimes", json::Value::object())),
            "force-rescan register call: not authenticated");
  // Still one request: once signed out, the rescan fails before anything reaches the backend.
  EXPECT_EQ(backend_.requests().size(), 1u);
}

TEST_F(RuntimeRegistryCommands, ForgettingARuntimeNeedsAUuidAndASession) {
  // Capital letters pass the UUID check, and the id goes into the path as written, since the reply
  // is set up under that exact text.
  const std::string id = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  backend_.respond("DELETE", "/api/daemon/runtimes/mine/" + id, {204, ""});
  EXPECT_EQ(result_of(shell_.invoke("forget_runtime", {{"args", {{"runtime_id", id}}}})), json::Value(nullptr));
  // The array form and the checks before anything is sent.
  EXPECT_EQ(error_text(shell_.invoke("forget_runtime", {{"args", json::Value::parse(R"(["rt-a"])")}})),
            "runtime_id must be a UUID");
  EXPECT_EQ(error_text(shell_.invoke("forget_runtime", {{"args", json::Value::parse(R"(["../x"])")}})),
            "runtime_id must be a UUID");
  EXPECT_EQ(error_text(shell_.invoke("forget_runtime", json::Value::object())),
            "invalid args `args` for command `forget_runtime`: command forget_runtime missing required key args");
  auto sent = backend_.requests();
  // Of the four calls so far only the first was sent; the three refused ones left no request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer tok-1");

  sign_out();
  EXPECT_EQ(error_text(shell_.invoke("forget_runtime", {{"args", {{"runtime_id", id}}}})), "not authenticated");
  EXPECT_EQ(backend_.requests().size(), 1u);
}

}  // namespace
}  // namespace korvane::commands
