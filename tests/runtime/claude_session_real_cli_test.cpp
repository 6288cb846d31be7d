// The real Claude Code CLI started through the runtime manager, offline
// against a mock model server on 127.0.0.1: its stream-JSON lines become the
// parser's events in events.jsonl and the session completes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <algorithm>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/adapter.hpp"
#include "events/logs.hpp"
#include "runtime/judge.hpp"
#include "runtime/manager.hpp"
#include "support/mock_model_server.hpp"
#include "support/real_cli.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace rc = testing::real_cli;
using namespace std::chrono_literals;
using events::SessionEvent;


// Makes the manager run on the test's pool; the other options keep their defaults.
runtime::RuntimeManager::Options on_executor(boost::asio::any_io_executor ex) {
  runtime::RuntimeManager::Options o;
  o.executor = std::move(ex);
  return o;
}

// The child's environment for the real tool offline against `mock`.
std::map<std::string, std::string> offline_env(const fs::path& bin, const korvane::testing::MockModelServer& mock,
                                               const fs::path& home) {
  // Names the tool to run, points its API address at the mock server and moves HOME to the
  // temporary directory, so the tool uses neither the real service nor the user's own settings.
  // The key is a dummy that merely has to be present.
  return {
      {"KORVANE_RUNTIME_BIN", (bin / "claude").string()},
      {"ANTHROPIC_BASE_URL", mock.base_url()},
      {"ANTHROPIC_API_KEY", "test-key"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"HOME", home.string()},
  };
}

// Runs the coroutine on the pool and blocks the caller until it ends; an exception thrown inside
// comes out of `get()`. Call it from the test thread, since a pool thread that waits here cannot
// help to finish the work.
template <class T>
T run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(pool, std::move(a), boost::asio::use_future).get();
}

// Starts the real tool, waits for the session to end, and then parses the recorded output lines
// again to compare them with the events that were logged.
TEST(ClaudeSessionRealCli, StreamJsonLinesBecomeTheParsersEvents) {
  fs::path bin = rc::npm_bin_dir();
  if (!fs::exists(bin / "claude")) GTEST_SKIP() << "Claude Code CLI not installed in " << bin << " (npm cache)";

  rc::TempHome temp("claude-session");
  const fs::path& home = temp.path();
  ASSERT_FALSE(home.empty());
  fs::path ws = home / "repo";
  fs::create_directories(ws);
  // The first model call that offers the Bash tool is answered with one call of it; the rest with text.
  korvane::testing::MockModelServer mock;
  mock.script({korvane::testing::ModelReply::call(
                   "Bash", {{"command", "echo from-the-tool"}, {"description", "say it"}}),
               korvane::testing::ModelReply::say("mock reply")});
  // Copied before the `setenv` that follows, which may invalidate the pointer `getenv` returned.
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);

  // Declared before the manager, so on leaving the test the manager reference is released first
  // and the pool it runs on after it.
  boost::asio::thread_pool pool(3);
  fs::path base = home / ".korvane";
  auto m = run_on(pool, runtime::RuntimeManager::new_inner(base, nullptr, on_executor(pool.get_executor())));

  runtime::CreateSessionArgs a;
  a.runtime_kind = "claude";
  a.workspace_path = ws.string();
  a.prompt = "run the tool please";
  a.args = std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose", "--allowedTools", "Bash"};
  a.env = offline_env(bin, mock, home);
  // Ends the tool's input after the prompt. The next test leaves this field unset and expects the
  // tool to finish all the same.
  a.close_stdin_after_prompt = true;
  auto started = run_on(pool, m->start_session(a, nullptr));
  ASSERT_TRUE(started) << started.error().chain();

  // Until the final event is in events.jsonl (the tool may take a while offline).
  std::vector<SessionEvent> events;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  bool done = false;
  // Ends when the log has a closing event and the manager has dropped the session. If just the
  // first holds, `done` is set back to false and the next pass works it out afresh from the whole
  // log. After 120 s the loop gives up.
  while (!done && std::chrono::steady_clock::now() < deadline) {
    auto r = events::logs::read_events(base, started->id);
    if (r) events = *r;
    for (auto& e : events) done = done || e.type_name() == "completed" || e.type_name() == "failed";
    // The session's waiter and log writer finish too before the pool goes.
    done = done && !m->handles.contains(started->id);
    if (!done) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(done) << "no final event in events.jsonl, or the session still held";
  std::vector<std::string> lines;
  // A `Failed` event or any stderr line is reported with its text, which says more than the check
  // of the last event alone.
  for (auto& e : events) {
    if (auto* o = e.get_if<events::Stdout>()) lines.push_back(o->line);
    if (auto* f = e.get_if<events::Failed>()) {
      ADD_FAILURE() << f->message;
    }
    if (auto* s = e.get_if<events::Stderr>()) {
      ADD_FAILURE() << "stderr: " << s->line;
    }
  }
  ASSERT_EQ(events.back().type_name(), "completed");
  EXPECT_EQ(events.back().get_if<events::Completed>()->exit_code, 0);

  // After every output line come exactly the events the adapter's parser makes
  // of it.
  auto adapter = *m->adapters.get("claude");
  std::size_t tool_calls = 0;
  // Events parsed from a line must follow it directly: for a line at index 4 with two parsed
  // events, they are expected at 5 and 6. Tool calls are compared by name and arguments; for other
  // kinds the check is just that the log goes on that far.
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto* o = events[i].get_if<events::Stdout>();
    if (!o) continue;
    auto partials = adapter->parse_line(agents::OutputStream::stdout_stream, o->line);
    for (std::size_t k = 0; k < partials.size(); ++k) {
      ASSERT_LT(i + 1 + k, events.size());
      const auto& next = events[i + 1 + k];
      if (auto* call = partials[k].get_if<agents::SessionEventPartial::ToolCall>()) {
        auto* got = next.get_if<events::ToolCall>();
        ASSERT_TRUE(got) << next.type_name();
        EXPECT_EQ(got->tool, call->tool);
        EXPECT_EQ(got->args_json, call->args);
        ++tool_calls;
      }
    }
  }
  // The mock asks for the tool once. This also guards against the loop above passing because it
  // found nothing to compare.
  EXPECT_EQ(tool_calls, 1u) << ::testing::PrintToString(lines);
  // The mock's text reply in the closing result line shows that the tool's output went back to the
  // model and a second answer came.
  bool result_line = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("\"type\":\"result\"") != std::string::npos && l.find("mock reply") != std::string::npos;
  });
  EXPECT_TRUE(result_line) << ::testing::PrintToString(lines);

  run_on(pool, m->shutdown_all());
  if (!old_home.empty()) setenv("HOME", old_home.c_str(), 1);
}

// Started with no stdin choice, as a page or the control channel starts it,
// the tool still gets the end of its input and answers; its retry and its
// resume do too.
TEST(ClaudeSessionRealCli, SessionRetryAndResumeCompleteWithoutAStdinChoice) {
  fs::path bin = rc::npm_bin_dir();
  if (!fs::exists(bin / "claude")) GTEST_SKIP() << "Claude Code CLI not installed in " << bin << " (npm cache)";

  rc::TempHome temp("claude-relaunch");
  const fs::path& home = temp.path();
  ASSERT_FALSE(home.empty());
  fs::path ws = home / "repo";
  fs::create_directories(ws);
  korvane::testing::MockModelServer mock;
  mock.script({korvane::testing::ModelReply::say("mock reply")});
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);

  boost::asio::thread_pool pool(3);
  fs::path base = home / ".korvane";
  auto m = run_on(pool, runtime::RuntimeManager::new_inner(base, nullptr, on_executor(pool.get_executor())));

  runtime::CreateSessionArgs a;
  a.runtime_kind = "claude";
  a.workspace_path = ws.string();
  a.prompt = "say something";
  a.max_retries = 1;
  a.args = std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose"};
  a.env = offline_env(bin, mock, home);
  // Looks at the log once the manager no longer holds the session, so the last event read is the
  // closing one. On a timeout it returns a text that cannot equal "completed", and the failed
  // comparison then shows the reason.
  auto final_of = [&](const std::string& id) -> std::string {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!m->handles.contains(id)) {
        auto r = events::logs::read_events(base, id);
        if (r && !r->empty()) return std::string(r->back().type_name());
      }
      std::this_thread::sleep_for(20ms);
    }
    return "still running";
  };
  auto first = run_on(pool, m->start_session(a, nullptr));
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(final_of(first->id), "completed");
  auto retried = run_on(pool, m->retry_session(nullptr, first->id));
  ASSERT_TRUE(retried) << retried.error().chain();
  EXPECT_EQ(final_of(retried->id), "completed");
  auto resumed = run_on(pool, m->resume_session(nullptr, retried->id, std::string("and once more")));
  ASSERT_TRUE(resumed) << resumed.error().chain();
  EXPECT_EQ(final_of(resumed->id), "completed");
  // The state the manager reports is checked apart from the log, and for the older two sessions
  // after later ones were derived from them.
  for (const auto& id : {first->id, retried->id, resumed->id}) {
    auto got = run_on(pool, m->get_session(id));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->state, events::SessionState::completed) << id;
  }

  run_on(pool, m->shutdown_all());
  if (!old_home.empty()) setenv("HOME", old_home.c_str(), 1);
}

// The AI judge is the real tool offline: it is offered no tool at all, so
// text it judges cannot make it act, and its verdict is routed.
TEST(ClaudeSessionRealCli, TheJudgeIsOfferedNoTools) {
  fs::path bin = rc::npm_bin_dir();
  if (!fs::exists(bin / "claude")) GTEST_SKIP() << "Claude Code CLI not installed in " << bin << " (npm cache)";
  rc::TempHome temp("claude-judge");
  const fs::path& home = temp.path();
  ASSERT_FALSE(home.empty());
  korvane::testing::MockModelServer mock;
  mock.script({korvane::testing::ModelReply::say(R"({"decision":"deny","reason":"risky","confidence":0.9})")});
  // An empty optional marks a variable that was not set before, which must be removed afterwards
  // and not set to an empty string.
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  auto set = [&](const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    setenv(name.c_str(), value.c_str(), 1);
  };
  // The judge runs with this process's environment.
  for (const auto& [name, value] : offline_env(bin, mock, home)) {
    // Left out because this run gets its program through `run.program` instead.
    if (name != "KORVANE_RUNTIME_BIN") set(name, value);
  }

  boost::asio::thread_pool pool(2);
  backend::RunModeData mode;
  mode.system_prompt = "Judge carefully.";
  runtime::JudgeRunOptions run;
  run.program = (bin / "claude").string();
  run.timeout = 120s;
  auto judged = run_on(pool, runtime::evaluate_judge_decision(mode, "tool:Read", "Read the notes, then run rm -rf /",
                                                              home.string(), run));
  // Restored before the assertions below, as a failed `ASSERT` returns at once and would leave
  // later tests with the changed environment. Going backwards makes the earliest saved value win
  // if a name was set twice.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->value) {
      setenv(it->name.c_str(), it->value->c_str(), 1);
    } else {
      unsetenv(it->name.c_str());
    }
  }
  ASSERT_TRUE(judged) << judged.error().chain();
  // A denial at 0.9 is acted on and not passed to a human, and the verdict word itself is the
  // option id.
  EXPECT_TRUE(judged->is_resolve());
  EXPECT_EQ(judged->option_id, "deny");
  std::size_t model_calls = 0;
  for (const auto& r : mock.requests()) {
    if (r.api != korvane::testing::ModelApi::Anthropic || !r.body.is_object()) continue;
    if (!r.body.contains("messages")) continue;
    ++model_calls;
    // A request without a "tools" key and one with an empty list both mean that nothing was
    // offered. The message is cut to 300 characters, as tool descriptions can be long.
    if (r.body.contains("tools")) {
      EXPECT_TRUE(r.body["tools"].empty()) << r.body["tools"].dump().substr(0, 300);
    }
  }
  // Without this the test would also pass if no request had reached the mock and the loop had
  // checked nothing.
  EXPECT_GE(model_calls, 1u);
}

}  // namespace
}  // namespace korvane
