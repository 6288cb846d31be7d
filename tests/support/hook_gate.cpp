/*
 * Runs a complete hook server inside the test process and lets tests talk to it over its socket.
 * `SetUp` builds from the bottom up: HOME, backend, API client, shell loop, and the server last,
 * since it uses the others. Verdicts come from a scripted judge whose state is shared with the
 * test under a mutex. Effects are read back from the backend's recorded requests and the shell's
 * recorded events. `TearDown` first drains the outstanding posts, then stops the server's threads,
 * then the shell loop.
 */
#include "support/hook_gate.hpp"

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/startup_state.hpp"
#include "hooks/claude_hooks.hpp"
#include "hooks/hook_decision.hpp"
#include "support/unix_http.hpp"

namespace korvane::testing::hook_gate {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace hs = hooks::hook_server;
using json::Value;
using namespace std::chrono_literals;

const std::string kSecret(64, 'a');

JudgeOutcome resolved(std::string option, std::string reason, std::string decision, double confidence) {
  return JudgeOutcome{JudgeOutcome::Kind::Resolve, std::move(option), std::move(reason), std::move(decision), confidence};
}

// The option stays empty, as an escalation picks none.
JudgeOutcome escalated(std::string reason, std::string decision, double confidence) {
  return JudgeOutcome{JudgeOutcome::Kind::Escalate, {}, std::move(reason), std::move(decision), confidence};
}

// A status other than 200 marks the test as failed but does not stop it; the caller still gets the
// body.
std::string post(const fs::path& socket, const std::string& target, const std::string& body) {
  auto res = unix_http(socket, "POST", target, {{"X-Korvane-Hook-Secret", kSecret}, {"Content-Type", "application/json"}},
                       body);
  EXPECT_EQ(res.status, 200u) << target << " " << body << " -> " << res.body;
  return res.body;
}

// `id` is copied, not moved, because the reason is built from it later in the same initializer:
// "r1" gives "reason r1".
TrustedRuleSource trusted_rule(std::string id, std::string pattern, std::string tool) {
  return TrustedRuleSource{id, "d", std::move(tool), std::move(pattern), {}, "reason " + id};
}

// The function refers to this script, and the coroutine reaches it through the stored lambda. Both
// must stay alive until every call has finished.
JudgeFn JudgeScript::fn() {
  return [this](RunModeData mode, std::string type, std::string prompt,
                std::string cwd) -> asio::awaitable<Result<JudgeOutcome>> {
    std::chrono::milliseconds wait{0};
    {
      // The call is recorded before the wait, so a test can see the count rise while the judge is
      // still thinking. The lock ends with this block: a coroutine may resume on another pool
      // thread, and a mutex must be released by the thread that took it.
      std::lock_guard lock(mu);
      calls.emplace_back(std::move(mode), std::move(type), std::move(prompt), std::move(cwd));
      wait = delay;
    }
    if (wait.count() > 0) {
      // The timer suspends the coroutine and leaves the pool thread free for other requests.
      asio::steady_timer thinking(co_await asio::this_coro::executor, wait);
      co_await thinking.async_wait(asio::use_awaitable);
    }
    // The answer is read after the wait, so one that the test sets in the meantime still counts.
    Result<JudgeOutcome> out = [&] {
      std::lock_guard lock(mu);
      return answer;
    }();
    co_return out;
  };
}

std::size_t JudgeScript::count() {
  std::lock_guard lock(mu);
  return calls.size();
}

void HookGateTest::SetUp() {
  if (const char* h = getenv("HOME")) old_home_ = h;
  // Set before the hook folders and the socket path are prepared, so that code reading HOME from
  // here on finds the temporary folder.
  setenv("HOME", home_.path().c_str(), 1);
  backend_.respond("POST", "/api/project-memory", HttpResponse{201, "{}"});
  backend_.respond("POST", "/api/me/terminal-interventions", HttpResponse{200, R"({"ok":true})"});
  AppConfig c = AppConfig::defaults();
  c.server_url = backend_.url();
  config_ = std::make_shared<ConfigLock>(std::move(c));
  session_ = session::new_shared_session();
  startup::write_now(*session_, [](session::SessionInfo& s) { s.set_token("test-token"); });
  api_ = *ApiClient::create(config_, session_);

  platform::HeadlessOptions opts;
  opts.handle_signals = false;
  shell_ = std::make_unique<platform::HeadlessApplication>(platform::ShellBuilder{}, platform::ShellContext{}, opts);
  loop_ = std::thread([this] { shell_->run(nullptr); });
  shell_->headless()->sync();

  workbench_ = workbench::WorkbenchRegistry::create();
  JudgeFn judge = judge_override();
  hooks::HookServerState state{api_, kSecret, workbench_, shell_->handle(), judge ? judge : judge_.fn()};
  auto dir = hooks::claude_hooks::prepare_hooks_dir();
  // A failed ASSERT leaves `SetUp` at once. GoogleTest then skips the test body but still calls
  // `TearDown`, which can join `loop_` because its thread is already running.
  ASSERT_TRUE(dir);
  ASSERT_TRUE(hooks::claude_hooks::prepare_socket_dir());
  port_ = *hooks::claude_hooks::managed_socket_path();
  auto listener = hs::bind_listener(pool_.get_executor(), port_);
  ASSERT_TRUE(listener) << listener.error().chain();
  // `serve` runs detached on the pool, so no result is collected; stopping the pool in `TearDown`
  // ends it.
  asio::co_spawn(pool_, hs::serve(std::move(*listener), hs::router(std::move(state))), asio::detached);
  ws_ = home_.path() / "ws";
  fs::create_directories(ws_);
}

void HookGateTest::TearDown() {
  // The audits of this test reach its backend before it goes away.
  EXPECT_TRUE(hs::drain_backend_posts(std::chrono::seconds(60)));
  pool_.stop();
  // After this join no handler runs on the pool, so none can still be using the shell when its
  // loop is ended.
  pool_.join();
  shell_->headless()->request_exit(0);
  loop_.join();
  if (old_home_) setenv("HOME", old_home_->c_str(), 1);
}

Result<process::Output> HookGateTest::run_real_claude(const fs::path& bin, MockModelServer& mock,
                                                      std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = (bin / "claude").string();
  cmd.args = std::move(args);
  cmd.cwd = ws_;
  // `bin` comes first so that its programs win over others of the same name.
  cmd.env.set("PATH", bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
  cmd.env.set("HOME", home_.path().string());
  cmd.env.set("ANTHROPIC_BASE_URL", mock.base_url());
  cmd.env.set("ANTHROPIC_API_KEY", "test-key");
  cmd.env.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  // Claude Code sets this variable for the commands it starts; removing it keeps a test launched
  // from such a session from looking nested.
  cmd.env.unset("CLAUDECODE");
  cmd.env.unset(std::string(hooks::claude_hooks::kJudgeMarkerEnv));
  process::RunOptions options;
  // 240,000 ms is four minutes.
  options.timeout = std::chrono::milliseconds(240'000);
  return process::run(cmd, options);
}

Value HookGateTest::pre(const Value& payload) {
  auto body = post(port_, "/hook/pre-tool-use", payload.dump());
  return Value::parse(body)["hookSpecificOutput"];
}

// Only command, folder and session vary; the permission mode is always "default" here.
Value HookGateTest::bash(const std::string& command, const std::string& cwd, const std::string& session) {
  return pre(Value{{"session_id", session},
                   {"cwd", cwd},
                   {"hook_event_name", "PreToolUse"},
                   {"permission_mode", "default"},
                   {"transcript_path", "/t.jsonl"},
                   {"tool_name", "Bash"},
                   {"tool_input", {{"command", command}}}});
}

// Polls up to 2000 times with 10 ms pauses, about 20 seconds. After that it returns whatever has
// arrived, possibly fewer than `n`, so callers must check the size.
std::vector<HttpRequest> HookGateTest::backend_requests(const std::string& path, std::size_t n) {
  for (int i = 0; i < 2000; ++i) {
    auto got = requests_to(path);
    if (got.size() >= n) return got;
    std::this_thread::sleep_for(10ms);
  }
  return requests_to(path);
}

// Compares the whole target, query included: "/a?x=1" does not match "/a", although the server's
// routing would drop the query.
std::vector<HttpRequest> HookGateTest::requests_to(const std::string& path) {
  std::vector<HttpRequest> out;
  for (auto& r : backend_.requests())
    if (r.target == path) out.push_back(r);
  return out;
}

std::vector<std::tuple<std::string, std::string, Value>> HookGateTest::envelopes() {
  std::vector<std::tuple<std::string, std::string, Value>> out;
  // Events under other names are skipped; the rest keep the order in which they were recorded.
  for (auto& e : shell_->headless()->record().emitted)
    if (e.event == "korvane://bridge") out.emplace_back(e.payload["topic"], e.payload["action"], e.payload["payload"]);
  return out;
}

// Builds the policy from the defaults on every call, so rules passed to an earlier call are not
// merged in.
void HookGateTest::write_global_policy(const std::vector<TrustedRuleSource>& rules) {
  hooks::HookPolicyConfig policy = hooks::HookPolicyConfig::defaults();
  policy.trusted_rules = hooks::TrustedRuleConfig{1, rules};
  ASSERT_TRUE(hooks::hook_policy::save(policy));
}

}  // namespace korvane::testing::hook_gate
