// Steering sessions: input to a live child, claim and release, retry and
// resume, and a sandboxed session end to end, with fake agent tools written
// by the tests.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "agents/adapter.hpp"
#include "backend/api_client.hpp"
#include "base/cgroup.hpp"
#include "base/fsutil.hpp"
#include "base/async.hpp"
#include "core/config.hpp"
#include "core/session.hpp"
#include "base/process.hpp"
#include "events/logs.hpp"
#include "events/session.hpp"
#include "runtime/manager.hpp"
#include "runtime/manager_fixture.hpp"
#include "runtime/session_hooks.hpp"
#include "runtime/strays.hpp"
#include "support/log_capture.hpp"
#include "support/real_cli.hpp"
#include "support/eventually.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using events::Session;
using events::SessionEvent;
using events::SessionState;
using runtime::CreateSessionArgs;
using testing::LogCapture;
using testing::read_file;

using korvane::testing::eventually;
using korvane::testing::is_final;
using korvane::testing::tags;

// A process that has ended, or is a zombie nobody reaps (no init in a
// container), read from /proc.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto read = fsutil::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return true;  // it ended while it was read
  const std::string& stat = *read;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}


template <class R>
std::string message(const R& r) {
  return r ? std::string("ok") : r.error().chain();
}

class ControlSink final : public events::SessionEventSink {
 public:
  boost::asio::awaitable<void> handle(const SessionEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    co_return;
  }
  std::vector<SessionEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> stdout_lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& e : events_)
      if (auto* o = e.get_if<events::Stdout>()) out.push_back(o->line);
    return out;
  }
  bool finished() const {
    std::lock_guard lock(mu_);
    for (auto& e : events_)
      if (is_final(e.type_name())) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SessionEvent> events_;
};

// Page messages as sent: (action, payload) of every bridge envelope.
class ControlPages final : public PageEmitter {
 public:
  Result<void> emit(std::string_view, const json::Value& payload) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(payload.value("action", ""), payload.value("payload", json::Value()));
    return {};
  }
  std::vector<json::Value> with_action(const std::string& action) {
    std::lock_guard lock(mu_);
    std::vector<json::Value> out;
    for (auto& [a, p] : sent_)
      if (a == action) out.push_back(p);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, json::Value>> sent_;
};


class SessionControlTest : public testing::ManagerFixture {
 protected:
  std::vector<SessionEvent> logged(const std::string& id) {
    auto r = events::logs::read_events(base_, id);
    return r ? *r : std::vector<SessionEvent>{};
  }
  // Waits until the session is out of the handle registry (its waiter is
  // done, so its final event is everywhere).
  bool wait_ended(const std::string& id) {
    return eventually([&] { return !manager_->handles.contains(id); });
  }
  Session meta(const std::string& id) {
    auto s = Session::deserialize(read_file(*events::logs::meta_path(base_, id)));
    EXPECT_TRUE(s) << s.error().chain();
    return s ? *s : Session{};
  }
  // A handle registered by hand for a record in `state`, as the launch
  // leaves it between registration and the running mark.
  events::BuiltHandle fake_handle(const std::string& id, SessionState state, const std::string& kind = "shell") {
    Session s;
    s.id = id;
    s.runtime_kind = kind;
    s.state = state;
    auto shared = std::make_shared<async::Locked<Session>>(std::move(s));
    auto built = events::make_session_handle(async::blocking_pool().get_executor(),
                                             base_ / "fake" / (id + ".jsonl"), shared, nullptr, nullptr);
    manager_->handles.insert_or_assign(id, built.handle);
    manager_->sessions.insert_or_assign(id, shared);
    return built;
  }
};

TEST_F(SessionControlTest, InputReachesACatChildAndComesBackAsOutput) {
  auto m = make();
  auto sink = std::make_shared<ControlSink>();
  auto started = run(m->start_session_with_sink(shell("cat"), nullptr, sink));
  ASSERT_TRUE(started) << started.error().chain();
  const std::string id = started->id;

  ASSERT_TRUE(run(m->send_input(id, "hello"))) << "first input";
  // Text that already ends with a line feed gets no second one.
  ASSERT_TRUE(run(m->send_input(id, "second\n")));
  ASSERT_TRUE(run(m->send_input(id, "third")));
  ASSERT_TRUE(eventually([&] { return sink->stdout_lines().size() >= 3; }));
  EXPECT_EQ(sink->stdout_lines(), (std::vector<std::string>{"hello", "second", "third"}));
  // Input is not an event of its own.
  for (auto& tag : tags(sink->events())) EXPECT_TRUE(tag == "session_started" || tag == "stdout") << tag;

  ASSERT_TRUE(run(m->stop_session(id)));
  ASSERT_TRUE(wait_ended(id));
  EXPECT_EQ(message(run(m->send_input(id, "late"))), "session " + id + " is not running");
  // Only what was typed reached the child: no blank line in the output.
  EXPECT_EQ(sink->stdout_lines(), (std::vector<std::string>{"hello", "second", "third"}));
}

TEST_F(SessionControlTest, InputAfterTheStdinWasClosedIsRefused) {
  auto m = make();
  auto request = shell("while :; do sleep 0.05; done");
  request.close_stdin_after_prompt = true;
  auto started = run(m->start_session(request, nullptr));
  ASSERT_TRUE(started) << started.error().chain();
  const std::string id = started->id;
  const std::string closed = "stdin channel closed for session " + id;
  // The stdin writer closes the queue as soon as it starts.
  std::string last;
  EXPECT_TRUE(eventually([&] {
    last = message(run(m->send_input(id, "x")));
    return last != "ok";
  }));
  EXPECT_EQ(last, closed);
  EXPECT_EQ(message(run(m->send_input(id, "again"))), closed);
  ASSERT_TRUE(run(m->stop_session(id)));
  ASSERT_TRUE(wait_ended(id));
}

// A tool that takes its prompt on standard input reads it to the end of
// input: started with no stdin choice, then retried and resumed, each of
// those sessions gets its end of input and ends. An explicit "keep open"
// still keeps it open for later input.
TEST_F(SessionControlTest, ToolsThatReadThePromptFromStdinGetTheEndOfInput) {
  auto m = make();
  const fs::path tool = home_.script("reads-to-eof", "#!/bin/sh\nwhile IFS= read -r l; do echo \"got $l\"; done\necho eof\n");
  std::vector<std::string> kinds;
  for (auto& a : agents::builtin_adapters())
    if (a->feeds_prompt_via_stdin()) kinds.push_back(a->kind());
  ASSERT_EQ(kinds.size(), 9u);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind);
    CreateSessionArgs request;
    request.runtime_kind = kind;
    request.workspace_path = (home_.path() / "ws").string();
    request.prompt = "hello";
    request.max_retries = 1;
    request.env = std::map<std::string, std::string>{{"KORVANE_RUNTIME_BIN", tool.string()}};
    auto first = run(m->start_session(request, nullptr));
    ASSERT_TRUE(first) << first.error().chain();
    ASSERT_TRUE(wait_ended(first->id));
    auto retried = run(m->retry_session(nullptr, first->id));
    ASSERT_TRUE(retried) << retried.error().chain();
    ASSERT_TRUE(wait_ended(retried->id));
    auto resumed = run(m->resume_session(nullptr, retried->id, std::string("again")));
    ASSERT_TRUE(resumed) << resumed.error().chain();
    ASSERT_TRUE(wait_ended(resumed->id));
    for (const auto& [id, prompt] : {std::pair{first->id, "hello"}, {retried->id, "hello"}, {resumed->id, "again"}}) {
      EXPECT_EQ(meta(id).state, SessionState::completed) << id;
      std::vector<std::string> lines;
      for (auto& e : logged(id))
        if (auto* o = e.get_if<events::Stdout>()) lines.push_back(o->line);
      EXPECT_EQ(lines, (std::vector<std::string>{std::string("got ") + prompt, "eof"})) << id;
    }
  }

  CreateSessionArgs open;
  open.runtime_kind = "claude";
  open.workspace_path = (home_.path() / "ws").string();
  open.prompt = "first";
  open.close_stdin_after_prompt = false;
  open.env = std::map<std::string, std::string>{{"KORVANE_RUNTIME_BIN", tool.string()}};
  auto sink = std::make_shared<ControlSink>();
  auto kept = run(m->start_session_with_sink(open, nullptr, sink));
  ASSERT_TRUE(kept) << kept.error().chain();
  ASSERT_TRUE(run(m->send_input(kept->id, "later")));
  ASSERT_TRUE(eventually([&] { return sink->stdout_lines().size() >= 2; }));
  EXPECT_EQ(sink->stdout_lines(), (std::vector<std::string>{"got first", "got later"}));
  ASSERT_TRUE(run(m->stop_session(kept->id)));
  ASSERT_TRUE(wait_ended(kept->id));
}

// A child that never reads: once its pipe and queue are full, input is
// refused after the bounded wait instead of hanging the caller.
TEST_F(SessionControlTest, InputToAChildThatNeverReadsIsRefusedAfterTheWait) {
  auto options = on_pool();
  options.timings.send_input_limit = 200ms;
  auto m = make(options);
  auto started = run(m->start_session(shell("exec sleep 600"), nullptr));
  ASSERT_TRUE(started) << started.error().chain();
  const std::string id = started->id;
  auto handle = *m->handles.get(id);
  const std::string big(256 * 1024, 'x');
  int queued = 0;
  while (handle->stdin_tx.try_send(big) == async::TrySend::ok && queued < 10000) ++queued;
  ASSERT_LT(queued, 10000);
  EXPECT_EQ(message(run(m->send_input(id, "more"))),
            "stdin of session " + id + " is not being read: input not queued after 200 ms");
  ASSERT_TRUE(run(m->stop_session(id)));
  ASSERT_TRUE(wait_ended(id));
}

// A grandchild that started a session of its own (out of the child's
// group, holding the output pipe) ends with the session, whether the
// session completes or is stopped.
TEST_F(SessionControlTest, ProcessesThatLeftTheGroupEndWithTheSession) {
  auto m = make();
  const std::string stray =
      "setsid sh -c 'trap \"\" HUP TERM; echo $$ > stray.pid; exec sleep 600' & "
      "while [ ! -s stray.pid ]; do sleep 0.01; done; echo started";
  const fs::path ws = home_.path() / "ws";
  struct Case {
    std::string tail;  // what the child does after starting the stray
    bool stop;
    SessionState state;
  };
  const Case cases[] = {
      {"", false, SessionState::completed},
      {"; exec sleep 600", true, SessionState::stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    fs::remove(ws / "stray.pid");
    auto sink = std::make_shared<ControlSink>();
    auto started = run(m->start_session_with_sink(shell(stray + c.tail), nullptr, sink));
    ASSERT_TRUE(started) << started.error().chain();
    ASSERT_TRUE(eventually([&] { return !sink->stdout_lines().empty(); }));
    const pid_t pid = static_cast<pid_t>(std::stol(read_file(ws / "stray.pid")));
    if (c.stop) {
      // (A session that completes may already have ended it.)
      EXPECT_FALSE(gone(pid));
      ASSERT_TRUE(run(m->stop_session(started->id)));
    }
    ASSERT_TRUE(wait_ended(started->id));
    EXPECT_EQ(meta(started->id).state, c.state);
    EXPECT_TRUE(eventually([&] { return gone(pid); }));
  }
}


// This process's children that are zombies.
std::size_t own_zombies() {
  std::size_t n = 0;
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = fsutil::read_file(entry.path() / "stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    if ((*stat)[close + 2] == 'Z' && std::stol(stat->substr(close + 4)) == self) ++n;
  }
  return n;
}

TEST_F(SessionControlTest, NothingOfAnEscapingTreeOutlivesItsSession) {
  auto m = make();
  const fs::path ws = home_.path() / "ws";
  fs::create_directories(ws);
  testing::write_file(ws / "agent.sh", testing::kEscapingAgent);
  enum class End { own_exit, stop, retry, quit };
  struct Case {
    End end;
    const char* tail;  // what the agent does once its children run
  };
  const Case cases[] = {
      {End::own_exit, ""},
      {End::stop, "exec sleep 600"},
      {End::retry, "exit 3"},
      {End::quit, "exec sleep 600"},
  };
  auto pids = [&] {
    std::vector<pid_t> out;
    for (const char* f : {"group.pid", "setsid.pid", "double.pid", "bare.pid"})
      out.push_back(static_cast<pid_t>(std::stol(read_file(ws / f))));
    return out;
  };
  // With a cgroup per session where this machine allows it, and with the
  // marks alone, as where it does not.
  const bool have_cgroups = cgroup::root().has_value();
  for (bool cgroups : {true, false}) {
    if (cgroups && !have_cgroups) continue;
    cgroup::set_usable(cgroups);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "end " << static_cast<int>(c.end) << ", cgroups " << cgroups);
      // Without a cgroup the bare child (no mark, its own session) is found
      // only through its parent: when the agent ends on its own first,
      // nothing is left that names it as the session's, and it goes by hand.
      const bool bare_findable = cgroups || c.end == End::stop || c.end == End::quit;
      auto check_gone = [&](std::vector<pid_t> tree) {
        if (!bare_findable) {
          ::kill(tree.back(), SIGKILL);
          tree.pop_back();
        }
        for (pid_t pid : tree) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
      };
      for (const char* f : {"group.pid", "setsid.pid", "double.pid", "bare.pid"}) fs::remove(ws / f);
      auto sink = std::make_shared<ControlSink>();
      auto request = shell(std::string(". ./agent.sh; ") + c.tail);
      request.max_retries = 1;
      auto started = run(m->start_session_with_sink(request, nullptr, sink));
      ASSERT_TRUE(started) << started.error().chain();
      std::string id = started->id;
      ASSERT_TRUE(eventually([&] { return !sink->stdout_lines().empty(); }));
      std::vector<pid_t> tree = pids();
      if (c.end == End::stop) {
        ASSERT_TRUE(run(m->stop_session(id)));
      }
      if (c.end == End::quit) run(m->shutdown_all());
      ASSERT_TRUE(wait_ended(id));
      if (c.end == End::retry) {
        check_gone(tree);
        for (const char* f : {"group.pid", "setsid.pid", "double.pid", "bare.pid"}) fs::remove(ws / f);
        auto retried = run(m->retry_session(nullptr, id));
        ASSERT_TRUE(retried) << retried.error().chain();
        id = retried->id;
        ASSERT_TRUE(eventually([&] {
          return fs::exists(ws / "group.pid") && fs::exists(ws / "setsid.pid") && fs::exists(ws / "double.pid") &&
                 fs::exists(ws / "bare.pid");
        }));
        ASSERT_TRUE(wait_ended(id));
        tree = pids();
      }
      check_gone(tree);
      EXPECT_TRUE(runtime::marked_processes(m->session_tree(id)).empty());
      EXPECT_FALSE(runtime::find_session_cgroup(m->session_tree(id)).has_value());
      EXPECT_TRUE(eventually([] { return own_zombies() == 0; })) << own_zombies();
    }
  }
  cgroup::set_usable(true);
}

// Two instances of the program (two base folders) run a session of the
// same id, as two runs given the same backend task do: stopping the one ends
// its whole tree and leaves every process of the other's running.
TEST_F(SessionControlTest, StoppingASessionLeavesAnotherInstancesSessionOfTheSameIdAlone) {
  auto mine = make();
  const fs::path other_base = home_.path() / "other-instance";
  fs::create_directories(other_base);
  auto theirs = run(runtime::RuntimeManager::new_inner(other_base, nullptr, on_pool()));
  ASSERT_NE(mine->session_tree("x"), theirs->session_tree("x"));
  struct Run {
    std::shared_ptr<runtime::RuntimeManager> manager;
    fs::path ws;
    std::shared_ptr<ControlSink> sink = std::make_shared<ControlSink>();
    std::vector<pid_t> tree{};
  };
  // With a cgroup per session where this machine allows it, and with the
  // marks alone, as where it does not.
  const bool have_cgroups = cgroup::root().has_value();
  for (bool cgroups : {true, false}) {
    if (cgroups && !have_cgroups) continue;
    SCOPED_TRACE(::testing::Message() << "cgroups " << cgroups);
    cgroup::set_usable(cgroups);
    const std::string id =
        cgroups ? "0a0a0a0a-0a0a-4a0a-8a0a-0a0a0a0a0a0a" : "0b0b0b0b-0b0b-4b0b-8b0b-0b0b0b0b0b0b";
    Run runs[] = {{mine, home_.path() / "ws-mine"}, {theirs, home_.path() / "ws-theirs"}};
    for (auto& r : runs) {
      fs::create_directories(r.ws);
      testing::write_file(r.ws / "agent.sh", testing::kEscapingAgent);
      auto request = shell(". ./agent.sh; exec sleep 600");
      request.workspace_path = r.ws.string();
      request.session_id_override = id;
      auto started = run(r.manager->start_session_with_sink(request, nullptr, r.sink));
      ASSERT_TRUE(started) << started.error().chain();
      ASSERT_EQ(started->id, id);
      ASSERT_TRUE(eventually([&] { return !r.sink->stdout_lines().empty(); }));
      for (const char* f : {"group.pid", "setsid.pid", "double.pid", "bare.pid"})
        r.tree.push_back(static_cast<pid_t>(std::stol(read_file(r.ws / f))));
    }
    ASSERT_TRUE(run(mine->stop_session(id)));
    ASSERT_TRUE(wait_ended(id));
    for (pid_t pid : runs[0].tree) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
    for (pid_t pid : runs[1].tree) EXPECT_FALSE(gone(pid)) << pid;
    // The agent itself and all its children but the bare one carry the mark.
    EXPECT_EQ(runtime::marked_processes(theirs->session_tree(id)).size(), 4u);
    EXPECT_TRUE(theirs->handles.contains(id));

    ASSERT_TRUE(run(theirs->stop_session(id)));
    EXPECT_TRUE(eventually([&] { return !theirs->handles.contains(id); }));
    for (pid_t pid : runs[1].tree) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
    EXPECT_TRUE(runtime::marked_processes(theirs->session_tree(id)).empty());
  }
  cgroup::set_usable(true);
  run(theirs->shutdown_all());
}

// Memory hooks that break their promise never to fail.
class ThrowingHooks final : public runtime::MemoryHooks {
 public:
  boost::asio::awaitable<runtime::StartHookResult> on_session_start(std::string, agents::SessionContext) override {
    co_return runtime::StartHookResult{};
  }
  boost::asio::awaitable<std::vector<SessionEvent>> on_session_end(fs::path, std::string, std::string, std::string,
                                                                   fs::path) override {
    throw std::runtime_error("end hook broke");
    co_return std::vector<SessionEvent>{};
  }
  boost::asio::awaitable<void> record_last_action(fs::path, std::string, fs::path) override {
    throw std::runtime_error("last action broke");
    co_return;
  }
};

// A waiter that ends by an exception still lets its session go: the record
// keeps the end it had reached, the log says what broke, and nothing is left
// waiting for the session.
TEST_F(SessionControlTest, AWaiterEndedByAFaultLetsItsSessionGo) {
  auto options = on_pool();
  options.memory_hooks = [](const fs::path&) { return std::make_shared<ThrowingHooks>(); };
  auto m = make(std::move(options));
  struct Case {
    std::string command;
    SessionState state;
    std::string final_tag, error;
  } cases[] = {
      {"echo done", SessionState::completed, "completed", "end hook broke"},
      {"exit 3", SessionState::failed, "failed", "last action broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    LogCapture logs;
    auto started = run(m->start_session_with_sink(shell(c.command), nullptr, nullptr));
    ASSERT_TRUE(started) << started.error().chain();
    ASSERT_TRUE(wait_ended(started->id));
    EXPECT_EQ(meta(started->id).state, c.state);
    EXPECT_TRUE(logs.contains("runtime: session waiter failed"));
    EXPECT_TRUE(logs.contains(c.error));
    auto finals = tags(logged(started->id));
    EXPECT_EQ(std::count(finals.begin(), finals.end(), c.final_tag), 1);
    EXPECT_EQ(std::count(finals.begin(), finals.end(), "failed") + std::count(finals.begin(), finals.end(), "completed"),
              1);
    auto stop = run(m->stop_session(started->id));
    ASSERT_FALSE(stop);
    EXPECT_NE(stop.error().chain().find("is not running"), std::string::npos);
  }
}

// A session whose waiter broke while it was live is failed with the error.
TEST_F(SessionControlTest, AFaultFailsASessionStillLive) {
  make();
  const std::string kLive = "5b9e2a8c-3f41-4d2e-8a6b-1c2d3e4f5a6b";
  auto built = fake_handle(kLive, SessionState::running);
  ASSERT_TRUE(events::logs::ensure_session_dir(base_, kLive));
  auto session = *manager_->sessions.get(kLive);
  run(manager_->end_after_fault(kLive, session, nullptr, built.handle->log_tx, built.handle->events_tx,
                                nullptr, "boom"));
  EXPECT_FALSE(manager_->handles.contains(kLive));
  EXPECT_EQ(meta(kLive).state, SessionState::failed);
  const fs::path log = base_ / "fake" / (kLive + ".jsonl");
  built.handle.reset();
  EXPECT_TRUE(eventually([&] { return read_file(log).find("internal error: boom") != std::string::npos; }));
}

TEST_F(SessionControlTest, InputErrorsNameTheStateAndTheMissingParts) {
  auto m = make();
  const std::string pending = "0b9e2a8c-3f41-4d2e-8a6b-1c2d3e4f5a6b";
  const std::string stopping = "1b9e2a8c-3f41-4d2e-8a6b-1c2d3e4f5a6b";
  const std::string ghost = "2b9e2a8c-3f41-4d2e-8a6b-1c2d3e4f5a6b";
  const std::string dead = "3b9e2a8c-3f41-4d2e-8a6b-1c2d3e4f5a6b";
  const std::string unknown = "4b9e2a8c-3f41-4d2e-8a6b-1c2d3e4f5a6b";
  auto h1 = fake_handle(pending, SessionState::pending);
  auto h2 = fake_handle(stopping, SessionState::stopping);
  auto h3 = fake_handle(ghost, SessionState::running, "ghost-tool");
  {
    // Nobody reads this session's input any more.
    auto h4 = fake_handle(dead, SessionState::running);
    h4.stdin_rx.close();
  }
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"not-a-uuid", "invalid session_id: must be a UUID"},
      {"", "invalid session_id: must be a UUID"},
      {unknown, "session " + unknown + " is not running"},
      {pending, "session " + pending + " is not accepting input (state=Pending)"},
      {stopping, "session " + stopping + " is not accepting input (state=Stopping)"},
      {ghost, "adapter ghost-tool not registered"},
      {dead, "stdin channel closed for session " + dead},
      // The registry is searched with the text as received.
      {"0B9E2A8C-3F41-4D2E-8A6B-1C2D3E4F5A6B", "session 0B9E2A8C-3F41-4D2E-8A6B-1C2D3E4F5A6B is not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(message(run(m->send_input(c.id, "text"))), c.error);
  }
  // The pending session's queue got nothing.
  EXPECT_FALSE(h1.stdin_rx.try_recv().has_value());
}

TEST_F(SessionControlTest, ClaimClaimReleasePublishTheDriverEverywhere) {
  auto m = make();
  auto sink = std::make_shared<ControlSink>();
  auto pages = std::make_shared<ControlPages>();
  auto started = run(m->start_session_with_sink(shell("cat"), pages, sink));
  ASSERT_TRUE(started) << started.error().chain();
  const std::string id = started->id;
  auto handle = m->handles.get(id);
  ASSERT_TRUE(handle);
  auto live = (*handle)->events_tx.subscribe();

  ASSERT_TRUE(run(m->claim_session(id, "taking over")));
  EXPECT_EQ(m->claims.get(id), "taking over");
  ASSERT_TRUE(run(m->claim_session(id, "still me")));
  EXPECT_EQ(m->claims.get(id), "still me");
  ASSERT_TRUE(run(m->release_session(id)));
  EXPECT_FALSE(m->claims.contains(id));
  // Releasing an unclaimed session still announces the agent.
  ASSERT_TRUE(run(m->release_session(id)));
  EXPECT_FALSE(m->claims.contains(id));

  using Driver = std::pair<std::string, std::string>;
  const std::vector<Driver> wanted = {
      {"human", "taking over"}, {"human", "still me"}, {"agent", "manual"}, {"agent", "manual"}};
  auto drivers = [&](const std::vector<SessionEvent>& events) {
    std::vector<Driver> out;
    for (auto& e : events) {
      if (auto* d = e.get_if<events::DriverChanged>()) {
        EXPECT_EQ(d->session_id, id);
        EXPECT_FALSE(d->at.empty());
        out.emplace_back(d->driver, d->reason);
      }
    }
    return out;
  };
  // The sink has handled each before the call returned.
  EXPECT_EQ(drivers(sink->events()), wanted);
  std::vector<SessionEvent> broadcast;
  while (auto r = live.try_recv())
    if (*r) broadcast.push_back(**r);
  EXPECT_EQ(drivers(broadcast), wanted);
  std::vector<Driver> paged;
  for (auto& p : pages->with_action("driver_changed")) {
    EXPECT_EQ(p["session_id"], id);
    paged.emplace_back(p["driver"].get<std::string>(), p["reason"].get<std::string>());
  }
  EXPECT_EQ(paged, wanted);

  ASSERT_TRUE(run(m->stop_session(id)));
  ASSERT_TRUE(wait_ended(id));
  EXPECT_EQ(drivers(logged(id)), wanted);
  // Claims and releases change nothing of the session's state.
  EXPECT_EQ(meta(id).state, SessionState::stopped);

  // A finished session, a foreign spelling of a live id and a bad id.
  EXPECT_EQ(message(run(m->claim_session(id, "late"))), "session " + id + " is not running");
  EXPECT_EQ(message(run(m->release_session(id))), "session " + id + " is not running");
  const std::string lower = "5b9e2a8c-3f41-4d2e-8a6b-1c2d3e4f5a6b";
  auto fake = fake_handle(lower, SessionState::running);
  const std::string upper = "5B9E2A8C-3F41-4D2E-8A6B-1C2D3E4F5A6B";
  EXPECT_EQ(message(run(m->claim_session(upper, "r"))), "session " + upper + " is not running");
  EXPECT_FALSE(m->claims.contains(upper));
  EXPECT_EQ(message(run(m->claim_session("xyz", "r"))), "invalid session_id: must be a UUID");
  EXPECT_EQ(message(run(m->release_session("xyz"))), "invalid session_id: must be a UUID");
}

// A tool that waits for one line of input, reports who it continues and
// fails: each retry stays live until the test lets it go.
const char* const kWaitThenFail = "read line; echo \"prior=${KORVANE_PRIOR_SESSION_ID:-none}\"; exit 1";

TEST_F(SessionControlTest, RetryChainRunsOutItsBudgetAndResumeStartsAnew) {
  auto m = make();
  auto pages = std::make_shared<ControlPages>();
  auto finish = [&](const std::string& id) {
    EXPECT_TRUE(run(m->send_input(id, "go")));
    EXPECT_TRUE(wait_ended(id));
  };

  auto request = shell(kWaitThenFail);
  request.max_retries = 2;
  request.env = std::map<std::string, std::string>{{"KEEP", "1"}};
  request.args = std::vector<std::string>{"extra"};
  request.project_id = "proj";
  auto first = run(m->start_session(request, pages));
  ASSERT_TRUE(first) << first.error().chain();
  const std::string s0 = first->id;

  // A running session can be neither retried nor resumed.
  EXPECT_EQ(message(run(m->retry_session(pages, s0))), "cannot retry session " + s0 + " while in state Running");
  EXPECT_EQ(message(run(m->resume_session(pages, s0, std::nullopt))),
            "cannot resume session " + s0 + " while in state Running");
  finish(s0);
  EXPECT_EQ(meta(s0).state, SessionState::failed);

  std::vector<std::string> chain = {s0};
  for (std::uint32_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    auto next = run(m->retry_session(pages, chain.back()));
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_EQ(next->retry_count, n);
    EXPECT_EQ(next->max_retries, 2u);
    EXPECT_EQ(next->parent_session_id, chain.back());
    EXPECT_EQ(next->prompt, kWaitThenFail);
    EXPECT_EQ(next->project_id, "proj");
    // Announced to the pages with the new id, while the session is live.
    auto scheduled = pages->with_action("retry_scheduled");
    ASSERT_EQ(scheduled.size(), n);
    EXPECT_EQ(scheduled.back()["session_id"], next->id);
    EXPECT_EQ(scheduled.back()["retry_count"], n);
    finish(next->id);
    Session rec = meta(next->id);
    EXPECT_EQ(rec.env, (std::map<std::string, std::string>{{"KEEP", "1"}, {"KORVANE_PRIOR_SESSION_ID", chain.back()}}));
    EXPECT_EQ(rec.args, (std::vector<std::string>{"extra"}));
    EXPECT_EQ(rec.parent_session_id, chain.back());
    chain.push_back(next->id);
  }
  EXPECT_EQ(message(run(m->retry_session(pages, chain.back()))),
            "retry_exhausted: session " + chain.back() + " has 2/2 retries");

  // Resume: a fresh budget, the immediate predecessor's id, the old prompt.
  auto resumed = run(m->resume_session(pages, chain.back(), std::nullopt));
  ASSERT_TRUE(resumed) << resumed.error().chain();
  EXPECT_EQ(resumed->retry_count, 0u);
  EXPECT_EQ(resumed->max_retries, 2u);
  EXPECT_EQ(resumed->parent_session_id, chain.back());
  EXPECT_EQ(resumed->prompt, kWaitThenFail);
  auto announced = pages->with_action("session_resumed");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["session_id"], resumed->id);
  EXPECT_EQ(announced[0]["parent_session_id"], chain.back());
  finish(resumed->id);
  EXPECT_EQ(meta(resumed->id).env.at("KORVANE_PRIOR_SESSION_ID"), chain.back());

  // Each child saw the session it continues; the announcements are in no log.
  chain.push_back(resumed->id);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    SCOPED_TRACE(chain[i]);
    auto events = logged(chain[i]);
    std::vector<std::string> lines;
    for (auto& e : events) {
      if (auto* o = e.get_if<events::Stdout>()) lines.push_back(o->line);
      EXPECT_NE(e.type_name(), "retry_scheduled");
      EXPECT_NE(e.type_name(), "session_resumed");
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"prior=" + (i == 0 ? std::string("none") : chain[i - 1])}));
  }

  // With a prompt of its own; the earlier session keeps its record.
  auto override = run(m->resume_session(pages, resumed->id, std::string("echo fresh; read line")));
  ASSERT_TRUE(override) << override.error().chain();
  EXPECT_EQ(override->prompt, "echo fresh; read line");
  EXPECT_EQ(override->retry_count, 0u);
  ASSERT_TRUE(run(m->send_input(override->id, "done")));
  ASSERT_TRUE(wait_ended(override->id));
  EXPECT_EQ(meta(override->id).state, SessionState::completed);
  EXPECT_EQ(meta(resumed->id).prompt, kWaitThenFail);
  EXPECT_EQ(meta(resumed->id).state, SessionState::failed);
}

TEST_F(SessionControlTest, BudgetsErrorsAndFailedLaunches) {
  auto m = make();
  auto pages = std::make_shared<ControlPages>();

  // max_retries 0: never retried, but resumed; a completed session retries too.
  auto zero = run(m->start_session(shell("true"), pages));
  ASSERT_TRUE(zero) << zero.error().chain();
  ASSERT_TRUE(wait_ended(zero->id));
  EXPECT_EQ(message(run(m->retry_session(pages, zero->id))),
            "retry_exhausted: session " + zero->id + " has 0/0 retries");
  auto resumed = run(m->resume_session(pages, zero->id, std::nullopt));
  ASSERT_TRUE(resumed) << resumed.error().chain();
  ASSERT_TRUE(wait_ended(resumed->id));

  auto once = shell("true");
  once.max_retries = 1;
  auto done = run(m->start_session(once, pages));
  ASSERT_TRUE(done);
  ASSERT_TRUE(wait_ended(done->id));
  EXPECT_EQ(meta(done->id).state, SessionState::completed);
  auto again = run(m->retry_session(pages, done->id));
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->retry_count, 1u);
  ASSERT_TRUE(wait_ended(again->id));

  const std::string unknown = "6b9e2a8c-3f41-4d2e-8a6b-1c2d3e4f5a6b";
  EXPECT_EQ(message(run(m->retry_session(pages, unknown))), "session " + unknown + " not found");
  EXPECT_EQ(message(run(m->resume_session(pages, unknown, std::nullopt))), "session " + unknown + " not found");
  EXPECT_EQ(message(run(m->retry_session(pages, "nope"))), "invalid session_id: must be a UUID");
  EXPECT_EQ(message(run(m->resume_session(pages, "nope", std::nullopt))), "invalid session_id: must be a UUID");
  // Pending and stopping records are refused with their state's name.
  const std::string stopping = "7b9e2a8c-3f41-4d2e-8a6b-1c2d3e4f5a6b";
  const std::string pending = "8b9e2a8c-3f41-4d2e-8a6b-1c2d3e4f5a6b";
  // (Of another kind, so they hold no shell slot below.)
  auto h1 = fake_handle(stopping, SessionState::stopping, "codex");
  auto h2 = fake_handle(pending, SessionState::pending, "codex");
  EXPECT_EQ(message(run(m->retry_session(pages, stopping))),
            "cannot retry session " + stopping + " while in state Stopping");
  EXPECT_EQ(message(run(m->resume_session(pages, pending, std::nullopt))),
            "cannot resume session " + pending + " while in state Pending");

  // The launch's own error comes back unchanged, and nothing is announced.
  ASSERT_TRUE(run(m->set_concurrency("shell", 1)));
  auto busy = run(m->start_session(shell("while :; do sleep 0.05; done"), pages));
  ASSERT_TRUE(busy) << busy.error().chain();
  const auto before = pages->with_action("retry_scheduled").size() + pages->with_action("session_resumed").size();
  // (The earlier session may be retried again: the budget is its own.)
  EXPECT_EQ(message(run(m->retry_session(pages, done->id))), "concurrency_limit_reached: kind=shell limit=1");
  EXPECT_EQ(message(run(m->resume_session(pages, zero->id, std::nullopt))),
            "concurrency_limit_reached: kind=shell limit=1");
  EXPECT_EQ(pages->with_action("retry_scheduled").size() + pages->with_action("session_resumed").size(), before);
  ASSERT_TRUE(run(m->stop_session(busy->id)));
  ASSERT_TRUE(wait_ended(busy->id));
}

// The cloud mirror of a session: records what it is handed and, from the
// session's start on, what the session's live subscribers see.
class MirrorSink final : public events::SessionEventSink {
 public:
  explicit MirrorSink(std::function<std::shared_ptr<events::SessionHandle>(const std::string&)> find)
      : find_(std::move(find)) {}
  boost::asio::awaitable<void> handle(const SessionEvent& event) override {
    std::lock_guard lock(mu_);
    handed_.push_back(event);
    if (event.type_name() == "session_started") {
      if (auto h = find_(event.session_id())) live_.emplace(h->events_tx.subscribe());
    }
    co_return;
  }
  std::vector<std::string> handed() {
    std::lock_guard lock(mu_);
    return tags(handed_);
  }
  // What the session's broadcast carried since its start.
  std::vector<SessionEvent> live() {
    std::lock_guard lock(mu_);
    std::vector<SessionEvent> out;
    if (!live_) return out;
    while (auto r = live_->try_recv())
      if (*r) out.push_back(**r);
    return out;
  }

 private:
  std::function<std::shared_ptr<events::SessionHandle>(const std::string&)> find_;
  std::mutex mu_;
  std::vector<SessionEvent> handed_;
  std::optional<async::BroadcastReceiver<SessionEvent>> live_;
};

TEST_F(SessionControlTest, AnnouncementsGoToLiveSubscribersAndPagesOnly) {
  auto config = std::make_shared<ConfigLock>(AppConfig{});
  auto api = ApiClient::create(config, session::new_shared_session());
  ASSERT_TRUE(api) << api.error().chain();
  std::mutex mu;
  std::map<std::string, std::shared_ptr<MirrorSink>> mirrors;
  auto options = on_pool();
  options.cloud_mirror = [&](std::shared_ptr<ApiClient>, const std::string& id) {
    auto sink = std::make_shared<MirrorSink>([this](const std::string& sid) {
      auto h = manager_->handles.get(sid);
      return h ? *h : nullptr;
    });
    std::lock_guard lock(mu);
    mirrors[id] = sink;
    return sink;
  };
  manager_ = run(runtime::RuntimeManager::new_inner(base_, *api, std::move(options)));
  auto m = manager_;
  auto mirror = [&](const std::string& id) {
    std::lock_guard lock(mu);
    return mirrors.at(id);
  };
  auto pages = std::make_shared<ControlPages>();

  auto request = shell(kWaitThenFail);
  request.max_retries = 1;
  auto first = run(m->start_session(request, pages));
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(run(m->send_input(first->id, "go")));
  ASSERT_TRUE(wait_ended(first->id));

  auto retried = run(m->retry_session(pages, first->id));
  ASSERT_TRUE(retried) << retried.error().chain();
  auto live = mirror(retried->id)->live();
  ASSERT_EQ(live.size(), 1u) << ::testing::PrintToString(tags(live));
  auto* scheduled = live[0].get_if<events::RetryScheduled>();
  ASSERT_NE(scheduled, nullptr);
  EXPECT_EQ(scheduled->session_id, retried->id);
  EXPECT_EQ(scheduled->retry_count, 1u);
  EXPECT_EQ(pages->with_action("retry_scheduled").size(), 1u);
  ASSERT_TRUE(run(m->send_input(retried->id, "go")));
  ASSERT_TRUE(wait_ended(retried->id));

  auto resumed = run(m->resume_session(pages, retried->id, std::nullopt));
  ASSERT_TRUE(resumed) << resumed.error().chain();
  live = mirror(resumed->id)->live();
  ASSERT_EQ(live.size(), 1u) << ::testing::PrintToString(tags(live));
  auto* announced = live[0].get_if<events::SessionResumed>();
  ASSERT_NE(announced, nullptr);
  EXPECT_EQ(announced->session_id, resumed->id);
  EXPECT_EQ(announced->parent_session_id, retried->id);
  ASSERT_TRUE(run(m->send_input(resumed->id, "go")));
  ASSERT_TRUE(wait_ended(resumed->id));

  // No sink and no log got either announcement.
  for (const auto& id : {first->id, retried->id, resumed->id}) {
    SCOPED_TRACE(id);
    auto handed = mirror(id)->handed();
    EXPECT_EQ(handed.front(), "session_started");
    EXPECT_EQ(handed.back(), "failed");
    for (auto& tag : handed) EXPECT_TRUE(tag != "retry_scheduled" && tag != "session_resumed") << tag;
    EXPECT_EQ(tags(logged(id)), handed);
  }
}

// The program's own sandbox, through a whole session: the tool may write in
// its workspace, its private /tmp and ~/.cache, nowhere else, and can read and
// run everything. A retry or resume of it is sandboxed too.
TEST_F(SessionControlTest, SandboxedSessionWritesOnlyWhereAllowed) {
  auto bwrap = process::find_executable("bwrap", ::getenv("PATH") ? ::getenv("PATH") : "");
  if (!bwrap) GTEST_SKIP() << "bubblewrap (bwrap) is not installed";
  {
    process::Command probe;
    probe.program = *bwrap;
    probe.args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--", "true"};
    auto out = process::run(probe);
    if (!out || !out->status.success()) {
      GTEST_SKIP() << "the kernel refuses bubblewrap's namespaces here: "
                   << (out ? out->err_tail : out.error().chain());
    }
  }
  // A home outside /tmp, so the sandbox's private /tmp does not hide it.
  testing::real_cli::TempHome temp("control");
  ASSERT_FALSE(temp.path().empty());
  const fs::path home = temp.path();
  const fs::path ws = home / "ws";
  ::setenv("HOME", home.c_str(), 1);
  auto m = make();
  const std::string tag = "kv-control-" + std::to_string(::getpid());
  const std::string script =
      "check() { if ( eval \"$2\" ) 2>/dev/null; then echo \"$1 ok\"; else echo \"$1 denied\"; fi; }\n"
      "check workspace 'echo w > in-ws'\n"
      "check tmp 'echo t > /tmp/" + tag + "'\n"
      "check cache 'echo c > \"$HOME/.cache/" + tag + "\"'\n"
      "check home 'echo h > \"$HOME/" + tag + "\"'\n"
      "check var-tmp 'echo v > /var/tmp/" + tag + "'\n"
      "check etc 'echo e > /etc/" + tag + "'\n"
      "check read 'test -s /etc/passwd'\n"
      "check run 'ls / >/dev/null'\n";
  auto request = shell(script);
  request.workspace_path = ws.string();
  request.sandbox = true;
  auto sink = std::make_shared<ControlSink>();
  auto started = run(m->start_session_with_sink(request, nullptr, sink));
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(started->sandbox_profile, "linux-bwrap");
  ASSERT_TRUE(wait_ended(started->id));
  EXPECT_EQ(sink->stdout_lines(),
            (std::vector<std::string>{"workspace ok", "tmp ok", "cache ok", "home denied", "var-tmp denied", "etc denied",
                                      "read ok", "run ok"}));
  Session rec = meta(started->id);
  EXPECT_EQ(rec.state, SessionState::completed);
  EXPECT_EQ(rec.sandbox_profile, "linux-bwrap");
  EXPECT_TRUE(fs::exists(ws / "in-ws"));
  EXPECT_TRUE(fs::exists(home / ".cache" / tag));
  EXPECT_FALSE(fs::exists(fs::path("/tmp") / tag));
  EXPECT_FALSE(fs::exists(home / tag));
  EXPECT_FALSE(fs::exists(fs::path("/var/tmp") / tag));

  // A retry and a resume run in the sandbox the session ran in.
  auto home_only = shell("if echo h > \"$HOME/" + tag + "\"; then echo home ok; else echo home denied; exit 1; fi");
  home_only.workspace_path = ws.string();
  home_only.sandbox = true;
  home_only.max_retries = 1;
  auto confined = run(m->start_session(home_only, nullptr));
  ASSERT_TRUE(confined) << confined.error().chain();
  ASSERT_TRUE(wait_ended(confined->id));
  auto retried = run(m->retry_session(nullptr, confined->id));
  ASSERT_TRUE(retried) << retried.error().chain();
  EXPECT_EQ(retried->sandbox_profile, "linux-bwrap");
  ASSERT_TRUE(wait_ended(retried->id));
  auto resumed = run(m->resume_session(nullptr, retried->id, std::nullopt));
  ASSERT_TRUE(resumed) << resumed.error().chain();
  EXPECT_EQ(resumed->sandbox_profile, "linux-bwrap");
  ASSERT_TRUE(wait_ended(resumed->id));
  auto lines = [&](const std::string& id) {
    std::vector<std::string> out;
    for (auto& e : logged(id))
      if (auto* o = e.get_if<events::Stdout>()) out.push_back(o->line);
    return out;
  };
  for (const auto& id : {confined->id, retried->id, resumed->id}) {
    EXPECT_EQ(lines(id), (std::vector<std::string>{"home denied"})) << id;
    EXPECT_EQ(meta(id).state, SessionState::failed) << id;
    EXPECT_EQ(meta(id).sandbox_profile, "linux-bwrap") << id;
  }
  EXPECT_FALSE(fs::exists(home / tag));
}

// A stopped sandboxed session takes the tool inside the sandbox with it.
TEST_F(SessionControlTest, StoppingASandboxedSessionLeavesNoProcess) {
  auto bwrap = process::find_executable("bwrap", ::getenv("PATH") ? ::getenv("PATH") : "");
  if (!bwrap) GTEST_SKIP() << "bubblewrap (bwrap) is not installed";
  {
    process::Command probe;
    probe.program = *bwrap;
    probe.args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--", "true"};
    auto out = process::run(probe);
    if (!out || !out->status.success()) GTEST_SKIP() << "the kernel refuses bubblewrap's namespaces here";
  }
  auto m = make();
  auto request = shell("echo up; while :; do sleep 0.05; done");
  request.sandbox = true;
  auto sink = std::make_shared<ControlSink>();
  auto started = run(m->start_session_with_sink(request, nullptr, sink));
  ASSERT_TRUE(started) << started.error().chain();
  ASSERT_TRUE(eventually([&] { return !sink->stdout_lines().empty(); }));
  // The tool's pid inside the sandbox is of its own namespace: the host's
  // view of the session's processes is what carries the session's mark.
  const std::vector<pid_t> tree = runtime::session_strays(m->session_tree(started->id));
  EXPECT_GE(tree.size(), 2u);  // bubblewrap and the tool at least
  ASSERT_TRUE(run(m->stop_session(started->id)));
  ASSERT_TRUE(wait_ended(started->id));
  EXPECT_EQ(meta(started->id).state, SessionState::stopped);
  // Gone, or a zombie nobody reaps (no init in a container).
  for (pid_t pid : tree) {
    EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
  }
}

TEST_F(SessionControlTest, SandboxRefusalsFailTheSession) {
  auto m = make();
  struct Case {
    std::optional<std::string> profile;
    std::string path;
    std::string error;
  };
  testing::TempDir empty;
  const Case cases[] = {
      {std::string("AUTO"), "", "sandbox: unknown profile \"AUTO\""},
      {std::string("MacOS"), "", "sandbox: unknown profile \"MacOS\""},
      {std::nullopt, empty.path().string(), "sandbox_unavailable: bwrap binary not found on PATH (profile=linux-bwrap)"},
  };
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto request = shell("echo never");
    request.sandbox = true;
    request.sandbox_profile = c.profile;
    auto sink = std::make_shared<ControlSink>();
    if (!c.path.empty()) ::setenv("PATH", c.path.c_str(), 1);
    auto r = run(m->start_session_with_sink(request, nullptr, sink));
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(message(r), c.error);
    ASSERT_TRUE(eventually([&] { return sink->finished(); }));
    auto events = sink->events();
    ASSERT_FALSE(events.empty());
    ASSERT_NE(events.back().get_if<events::Failed>(), nullptr);
    EXPECT_EQ(events.back().get_if<events::Failed>()->message, c.error);
    EXPECT_TRUE(sink->stdout_lines().empty());
    auto listed = run(m->list_sessions(std::nullopt));
    bool failed_record = false;
    for (auto& s : listed)
      if (s.id == events.back().session_id()) failed_record = s.state == SessionState::failed && !s.sandbox_profile;
    EXPECT_TRUE(failed_record);
  }
}

}  // namespace
}  // namespace korvane
