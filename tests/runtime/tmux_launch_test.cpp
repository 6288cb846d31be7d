// Sessions in tmux end to end through the manager, on a private tmux server:
// output, exit status, stalls, stop, quitting, the typed prompt and launch
// errors.
#include "runtime/tmux_launch.hpp"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <mutex>
#include <thread>

#include "agents/adapters/custom_cli.hpp"
#include "agents/adapters/shell.hpp"
#include "base/cgroup.hpp"
#include "base/ids.hpp"
#include "base/fsutil.hpp"
#include "base/process.hpp"
#include "events/logs.hpp"
#include "events/session.hpp"
#include "runtime/manager.hpp"
#include "runtime/manager_fixture.hpp"
#include "runtime/strays.hpp"
#include "runtime/tmux_backend.hpp"
#include "support/api_fixture.hpp"
#include "support/recording_pages.hpp"
#include "support/tmux_server.hpp"
#include "support/eventually.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using events::Session;
using events::SessionEvent;
using events::SessionState;
using runtime::CreateSessionArgs;
using runtime::TmuxEnd;
using testing::PrivateTmuxServer;
using testing::read_file;

using korvane::testing::eventually;
using korvane::testing::is_final;
using korvane::testing::tags;



std::vector<std::string> stdout_lines(const std::vector<SessionEvent>& events) {
  std::vector<std::string> out;
  for (auto& e : events)
    if (auto* o = e.get_if<events::Stdout>()) out.push_back(o->line);
  return out;
}

class TmuxSink final : public events::SessionEventSink {
 public:
  asio::awaitable<void> handle(const SessionEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    co_return;
  }
  std::vector<SessionEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::optional<SessionEvent> final_event() const {
    std::lock_guard lock(mu_);
    for (auto& e : events_)
      if (is_final(e.type_name())) return e;
    return std::nullopt;
  }
  bool saw_line(const std::string& line) const {
    std::lock_guard lock(mu_);
    for (auto& e : events_)
      if (auto* o = e.get_if<events::Stdout>(); o && o->line == line) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SessionEvent> events_;
};

// How many of this process's open files are `path`.
int open_count(const fs::path& file) {
  int n = 0;
  std::error_code ec;
  const fs::path path = fs::weakly_canonical(file, ec);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    fs::path target = fs::read_symlink(entry.path(), link_ec);
    if (!link_ec && target == path) ++n;
  }
  return n;
}

class TmuxLaunchTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    if (!PrivateTmuxServer::tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    ManagerFixture::SetUp();
    saved_ = runtime::tmux_settings();
    // Fast polls; the thresholds that count them stay generous where a test
    // does not need a stall.
    runtime::tmux_settings().stall_poll = 100ms;
    server_.emplace();
    server_->keep_alive();
  }
  void TearDown() override {
    ManagerFixture::TearDown();
    runtime::tmux_settings() = saved_;
    server_.reset();
  }

  CreateSessionArgs shell(const std::string& command) {
    CreateSessionArgs a;
    a.runtime_kind = "shell";
    a.workspace_path = (home_.path() / "ws").string();
    a.prompt = command;
    a.tmux = true;
    return a;
  }
  std::string tmux_name(const std::string& id) { return "korvane-" + id; }
  // Types a line into the session's pane, as a person at its terminal would.
  bool type_line(const std::string& id, const std::string& text) {
    return server_->tmux({"send-keys", "-t", "=" + tmux_name(id) + ":", "-l", text}) == 0 &&
           server_->tmux({"send-keys", "-t", "=" + tmux_name(id) + ":", "Enter"}) == 0;
  }
  bool tmux_has(const std::string& id) {
    auto names = server_->sessions();
    return std::find(names.begin(), names.end(), tmux_name(id)) != names.end();
  }
  std::vector<SessionEvent> logged(const std::string& id) {
    auto r = events::logs::read_events(base_, id);
    return r ? *r : std::vector<SessionEvent>{};
  }
  std::vector<SessionEvent> wait_logged_final(const std::string& id) {
    std::vector<SessionEvent> events;
    eventually([&] {
      events = logged(id);
      return !events.empty() && is_final(events.back().type_name());
    });
    return events;
  }
  Session meta(const std::string& id) {
    auto s = Session::deserialize(read_file(*events::logs::meta_path(base_, id)));
    EXPECT_TRUE(s) << s.error().chain();
    return s ? *s : Session{};
  }
  std::string start(CreateSessionArgs a, const std::shared_ptr<TmuxSink>& sink) {
    auto started = run(manager_->start_session_with_sink(std::move(a), nullptr, sink));
    EXPECT_TRUE(started) << started.error().chain();
    if (!started) return {};
    EXPECT_EQ(started->state, SessionState::running);
    EXPECT_TRUE(started->started_at);
    return started->id;
  }

  // Runs tmux through a wrapper that notes each command, so a test can wait
  // for the waiter's polls.
  bool note_tmux_calls() {
    const char* path_var = ::getenv("PATH");
    auto real = process::find_executable("tmux", path_var ? path_var : "");
    if (!real) return false;
    runtime::tmux_settings().program = home_.script("tmux-noting", "#!/bin/sh\necho \"$1\" >> '" + calls_.string() +
                                                                       "'\nexec '" + *real + "' \"$@\"\n")
                                           .string();
    return true;
  }
  // How often tmux was run with `command`.
  int tmux_calls(std::string_view command) {
    std::istringstream in(read_file(calls_));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == command;
    return n;
  }

  runtime::TmuxSettings saved_;
  std::optional<PrivateTmuxServer> server_;
  fs::path calls_ = home_.path() / "tmux-calls";
};

TEST_F(TmuxLaunchTest, OutputReachesLogAndSinkInOrderAndTheExitStatusDecides) {
  auto m = make();
  struct Case {
    std::string command;
    std::vector<std::string> lines;
    std::string final_tag;
    std::optional<std::int32_t> code;
    SessionState state;
  };
  const std::vector<Case> cases = {
      {"printf '1\\n2\\n3\\n'; exit 3", {"1", "2", "3"}, "failed", 3, SessionState::failed},
      {"printf 'a\\nb\\nc\\n'", {"a", "b", "c"}, "completed", 0, SessionState::completed},
      // Ends at once, without a final line feed, with the environment's value.
      {"printf '%s' \"$FOO\"", {"v a l"}, "completed", 0, SessionState::completed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto sink = std::make_shared<TmuxSink>();
    auto a = shell(c.command);
    a.env = std::map<std::string, std::string>{{"FOO", "v a l"}};
    std::string id = start(a, sink);
    ASSERT_FALSE(id.empty());
    auto from_log = wait_logged_final(id);
    ASSERT_TRUE(eventually([&] { return sink->final_event().has_value(); }));
    auto from_sink = sink->events();

    // Same events in the same order in events.jsonl and at the sink, the
    // final event last, after every line of the pane.
    EXPECT_EQ(tags(from_sink), tags(from_log));
    std::vector<std::string> want_tags{"session_started"};
    want_tags.insert(want_tags.end(), c.lines.size(), "stdout");
    want_tags.push_back(c.final_tag);
    EXPECT_EQ(tags(from_log), want_tags);
    EXPECT_EQ(stdout_lines(from_log), c.lines);
    auto* started = from_log.front().get_if<events::SessionStarted>();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->adapter, "shell");
    EXPECT_EQ(started->runtime_id, "");
    EXPECT_EQ(started->workspace, a.workspace_path);
    EXPECT_EQ(started->prompt, c.command);
    if (auto* f = from_log.back().get_if<events::Failed>()) {
      EXPECT_EQ(f->message, "exited with code Some(" + std::to_string(*c.code) + ")");
    }
    if (auto* done = from_log.back().get_if<events::Completed>()) {
      EXPECT_EQ(done->exit_code, c.code);
    }

    Session s = meta(id);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.exit_code, c.code);
    EXPECT_TRUE(s.started_at);
    EXPECT_TRUE(s.ended_at);
    EXPECT_TRUE(eventually([&] { return !m->handles.contains(id); }));
    EXPECT_EQ(run(m->get_session(id))->state, c.state);
    EXPECT_FALSE(tmux_has(id));
    // The tailer and the log writer are done: neither file is open any more.
    fs::path dir = base_ / "runtime_sessions" / id;
    EXPECT_TRUE(eventually([&] { return open_count(dir / "events.jsonl") == 0 && open_count(dir / "pane.log") == 0; }));
  }
}

TEST_F(TmuxLaunchTest, ASilentSessionStallsIsKilledAndFails) {
  runtime::tmux_settings().stall_threshold = 3;
  auto m = make();
  auto sink = std::make_shared<TmuxSink>();
  std::string id = start(shell("sleep 600"), sink);
  ASSERT_FALSE(id.empty());
  auto events = wait_logged_final(id);
  ASSERT_FALSE(events.empty());
  auto* f = events.back().get_if<events::Failed>();
  ASSERT_TRUE(f) << ::testing::PrintToString(tags(events));
  EXPECT_EQ(f->message, "exited with code None");
  Session s = meta(id);
  EXPECT_EQ(s.state, SessionState::failed);
  EXPECT_FALSE(s.exit_code);
  EXPECT_FALSE(tmux_has(id));
}

TEST_F(TmuxLaunchTest, StopKillsTheTmuxSessionAndEndsItStopped) {
  auto m = make();
  auto sink = std::make_shared<TmuxSink>();
  auto a = shell("echo ready; sleep 600");
  a.mode_id = "mode-1";
  std::string id = start(a, sink);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return sink->saw_line("ready"); }));
  EXPECT_TRUE(tmux_has(id));
  EXPECT_TRUE(m->session_modes.contains(id));
  // A tmux session has no input writer: its input queue is closed.
  auto handle = m->handles.get(id);
  ASSERT_TRUE(handle);
  EXPECT_EQ((*handle)->stdin_tx.try_send("x\n"), async::TrySend::closed);
  handle.reset();

  auto stopping = run(m->stop_session(id));
  ASSERT_TRUE(stopping) << stopping.error().chain();
  auto events = wait_logged_final(id);
  ASSERT_FALSE(events.empty());
  auto* stopped = events.back().get_if<events::Stopped>();
  ASSERT_TRUE(stopped) << ::testing::PrintToString(tags(events));
  EXPECT_EQ(stopped->reason, "user_request");
  Session s = meta(id);
  EXPECT_EQ(s.state, SessionState::stopped);
  EXPECT_FALSE(s.exit_code);
  EXPECT_TRUE(s.ended_at);
  EXPECT_FALSE(tmux_has(id));
  EXPECT_TRUE(eventually([&] { return !m->handles.contains(id) && !m->session_modes.contains(id); }));
  auto again = run(m->stop_session(id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "session " + id + " is not running");
}

// Processes of a process group that are not zombies, from /proc.
int live_in_group(pid_t pgid) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: it is then no longer there.
    auto read = fsutil::read_file(entry.path() / "stat");
    if (!read) continue;
    const std::string& stat = *read;
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != "Z") ++n;
  }
  return n;
}

// The pane's processes ignore SIGHUP and SIGTERM; the stop still leaves none
// of its group behind.
TEST_F(TmuxLaunchTest, StopEndsThePanesProcessesThatIgnoreHangUpAndTerm) {
  runtime::tmux_settings().term_wait = 300ms;
  auto m = make();
  auto sink = std::make_shared<TmuxSink>();
  std::string id = start(shell("trap '' HUP TERM; cut -d' ' -f5 /proc/$$/stat > group; sleep 600 & sleep 600 & "
                               "echo ready; wait"),
                         sink);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return sink->saw_line("ready"); }));
  const fs::path group_file = home_.path() / "ws" / "group";
  ASSERT_TRUE(eventually([&] { return read_file(group_file).size() > 1; }));
  const pid_t group = static_cast<pid_t>(std::stol(read_file(group_file)));
  ASSERT_GT(group, 1);
  EXPECT_GE(live_in_group(group), 3);

  ASSERT_TRUE(run(m->stop_session(id)));
  auto events = wait_logged_final(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type_name(), "stopped");
  EXPECT_TRUE(eventually([&] { return live_in_group(group) == 0; }));
  EXPECT_FALSE(tmux_has(id));
}

// A pane's command whose children all ignore HUP and TERM and leave its
// tree every way they can (a new session, a double fork, an emptied
// environment): none of them is left after a stop, the command's own exit or
// a stall.
TEST_F(TmuxLaunchTest, NothingOfAnEscapingPaneTreeOutlivesItsSession) {
  runtime::tmux_settings().term_wait = 300ms;
  const fs::path ws = home_.path() / "ws";
  fs::create_directories(ws);
  testing::write_file(ws / "agent.sh", testing::kEscapingAgent);
  enum class End { stop, own_exit, stall };
  struct Case {
    End end;
    const char* tail;
    const char* final_tag;
  };
  const Case cases[] = {
      {End::stop, "exec sleep 600", "stopped"},
      {End::own_exit, "exit 0", "completed"},
      {End::stall, "exec sleep 600", "failed"},
  };
  auto m = make();
  // With a cgroup per session where this machine allows it, and with the
  // marks alone, as where it does not.
  const bool have_cgroups = cgroup::root().has_value();
  for (bool cgroups : {true, false}) {
    if (cgroups && !have_cgroups) continue;
    cgroup::set_usable(cgroups);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.final_tag << ", cgroups " << cgroups);
      runtime::tmux_settings().stall_threshold = c.end == End::stall ? 3 : 100000;
      auto sink = std::make_shared<TmuxSink>();
      std::string id = start(shell(std::string(". ./agent.sh; ") + c.tail), sink);
      ASSERT_FALSE(id.empty());
      ASSERT_TRUE(eventually([&] { return sink->saw_line("ready"); }));
      std::vector<pid_t> tree;
      for (const char* f : {"group.pid", "setsid.pid", "double.pid", "bare.pid"})
        tree.push_back(static_cast<pid_t>(std::stol(read_file(ws / f))));
      if (c.end == End::stop) {
        ASSERT_TRUE(run(m->stop_session(id)));
      }
      auto events = wait_logged_final(id);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().type_name(), c.final_tag);
      // Without a cgroup the bare child (no mark, its own session) is found
      // only through the pane's command while that lives: when the command
      // ends on its own first, nothing names it as the session's any more.
      if (!cgroups && c.end == End::own_exit) {
        ::kill(tree.back(), SIGKILL);
        tree.pop_back();
      }
      for (pid_t pid : tree) {
        EXPECT_TRUE(eventually([&] {
          auto stat = fsutil::read_file("/proc/" + std::to_string(pid) + "/stat");
          return !stat || stat->find(") Z") != std::string::npos;
        })) << pid;
      }
      EXPECT_TRUE(runtime::marked_processes(m->session_tree(id)).empty());
      EXPECT_FALSE(runtime::find_session_cgroup(m->session_tree(id)).has_value());
    }
  }
  cgroup::set_usable(true);
}

// The tmux server a session started is this process's child once its first
// client has gone; when its last session ends the server ends too, and is
// reaped rather than left a zombie until the app quits.
TEST_F(TmuxLaunchTest, TheServerASessionStartedIsReapedWhenItEnds) {
  auto m = make();
  // No server yet: the session's start makes one.
  server_->tmux({"kill-server"});
  ASSERT_TRUE(eventually([&] { return server_->sessions().empty(); }));
  auto sink = std::make_shared<TmuxSink>();
  std::string id = start(shell("echo ready; sleep 600"), sink);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return sink->saw_line("ready"); }));
  process::Command query;
  query.program = "tmux";
  query.args = {"display-message", "-p", "#{pid}"};
  query.err = process::Stdio::Null;
  auto printed = process::run(query, {});
  ASSERT_TRUE(printed && printed->status.success());
  const pid_t server = static_cast<pid_t>(std::stol(printed->out));
  ASSERT_GT(server, 1);
  EXPECT_EQ(runtime::parent_pid(server), ::getpid());

  ASSERT_TRUE(run(m->stop_session(id)));
  ASSERT_FALSE(wait_logged_final(id).empty());
  // Reaped: not even a zombie is left under its id.
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::path("/proc") / std::to_string(server)); }));
}

// A standalone session still running in tmux after the app quit is picked
// up by the next start: running, its pane tailed, and stoppable. One whose
// tmux session is gone is recorded failed.
TEST_F(TmuxLaunchTest, AStandaloneSessionThatOutlivedAQuitIsReattached) {
  auto m = make();
  auto sink = std::make_shared<TmuxSink>();
  std::string id = start(shell("echo ready; while read -r l; do echo \"got:$l\"; done"), sink);
  std::string gone_id = start(shell("echo ready; exec sleep 600"), std::make_shared<TmuxSink>());
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(gone_id.empty());
  ASSERT_TRUE(eventually([&] { return sink->saw_line("ready"); }));
  run(m->shutdown_all());
  ASSERT_TRUE(eventually([&] { return !m->handles.contains(id) && !m->handles.contains(gone_id); }));
  EXPECT_EQ(meta(id).state, SessionState::running);
  // The other one's tmux session ends while the app is away.
  ASSERT_TRUE(eventually([&] { return tmux_has(gone_id); }));
  ASSERT_EQ(server_->tmux({"kill-session", "-t", "=" + tmux_name(gone_id)}), 0);

  manager_.reset();
  m.reset();
  auto later = make();
  auto found = run(later->get_session(id));
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(found->state, SessionState::running);
  EXPECT_TRUE(later->handles.contains(id));
  EXPECT_EQ(meta(gone_id).state, SessionState::failed);
  EXPECT_EQ(run(later->get_session(gone_id))->state, SessionState::failed);
  EXPECT_FALSE(later->handles.contains(gone_id));

  // Tailed: what the pane prints now reaches events.jsonl, once.
  ASSERT_TRUE(type_line(id, "after"));
  ASSERT_TRUE(eventually([&] {
    auto lines = stdout_lines(logged(id));
    return std::find(lines.begin(), lines.end(), "got:after") != lines.end();
  }));
  auto lines = stdout_lines(logged(id));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ready"), 1);

  // Stoppable, and nothing else runs in its workspace.
  ASSERT_TRUE(run(later->stop_session(id)));
  auto events = wait_logged_final(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type_name(), "stopped");
  EXPECT_EQ(meta(id).state, SessionState::stopped);
  EXPECT_FALSE(tmux_has(id));
}

// The mirror of each session a manager starts (or takes up again), by id.
struct Mirrors {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TmuxSink>> by_id;
  std::shared_ptr<TmuxSink> of(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  }
};

std::vector<std::string> page_lines(const std::vector<testing::RecordingPages::Envelope>& sent) {
  std::vector<std::string> out;
  for (const auto& e : sent)
    if (e.action == "stdout") out.push_back(e.payload.value("line", ""));
  return out;
}

// The lines of pane.log as a terminal shows them.
std::vector<std::string> pane_lines(const fs::path& pane_log) {
  std::vector<std::string> out;
  std::istringstream in(read_file(pane_log));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> numbered(const std::string& word, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(word + " " + std::to_string(i));
  return out;
}

// A quit while sessions print, a while with no app, then the next start:
// every line the panes printed is in events.jsonl once (before, during and
// after the gap, a line cut by the quit included); the next run's pages and
// mirror hear what it hands over and the final events, as for a session it
// started; and a session that ended meanwhile ends with its own exit status
// and the lines nobody read while it printed them.
TEST_F(TmuxLaunchTest, AfterAQuitEveryLineIsLoggedOnceAndTheNextRunsPagesAndMirrorHearTheRest) {
  auto api = testing::make_api_client("http://127.0.0.1:9");
  auto start_run = [&](std::shared_ptr<testing::RecordingPages> pages, std::shared_ptr<Mirrors> mirrors) {
    auto options = on_pool();
    options.pages = pages;
    options.cloud_mirror = [mirrors](std::shared_ptr<ApiClient>, const std::string& id)
        -> std::shared_ptr<events::SessionEventSink> {
      auto sink = std::make_shared<TmuxSink>();
      std::lock_guard lock(mirrors->mu);
      mirrors->by_id[id] = sink;
      return sink;
    };
    manager_ = run(runtime::RuntimeManager::new_inner(base_, api, std::move(options)));
    return manager_;
  };
  const fs::path ws = home_.path() / "ws";
  const std::string gates = "while [ ! -e down ]; do sleep 0.01; done; ";
  auto ticker = shell("i=0; while [ $i -lt 20 ]; do echo \"tick $i\"; i=$((i+1)); done; " + gates +
                      "while [ $i -lt 40 ]; do echo \"tick $i\"; i=$((i+1)); done; : > printed-down; "
                      "while [ ! -e up ]; do sleep 0.01; done; "
                      "while [ $i -lt 60 ]; do echo \"tick $i\"; i=$((i+1)); sleep 0.01; done");
  // (It leaves a process behind in a session of its own.)
  auto ender = shell("echo first; " + gates +
                     "setsid sh -c 'echo $$ > left.pid; exec sleep 600' & "
                     "while [ ! -s left.pid ]; do sleep 0.01; done; "
                     "i=0; while [ $i -lt 30 ]; do echo \"late $i\"; i=$((i+1)); done; exit 3");
  auto halfway = shell("printf half; " + gates + "echo ' done'; echo after; while [ ! -e up ]; do sleep 0.01; done");

  auto first_pages = std::make_shared<testing::RecordingPages>();
  auto m = start_run(first_pages, std::make_shared<Mirrors>());
  std::map<std::string, std::string> ids;
  for (auto& [name, request] : std::map<std::string, CreateSessionArgs>{{"ticker", ticker}, {"ender", ender},
                                                                          {"halfway", halfway}}) {
    auto started = run(m->start_session(request, first_pages));
    ASSERT_TRUE(started) << started.error().chain();
    ids[name] = started->id;
  }
  auto logged_lines = [&](const std::string& name) { return stdout_lines(logged(ids[name])); };
  auto last_logged = [&](const std::string& name, const std::string& line) {
    return eventually([&] {
      auto lines = logged_lines(name);
      return !lines.empty() && lines.back() == line;
    });
  };
  ASSERT_TRUE(last_logged("ticker", "tick 19"));
  ASSERT_TRUE(last_logged("ender", "first"));
  ASSERT_TRUE(last_logged("halfway", "half"));

  run(m->shutdown_all());
  ASSERT_TRUE(eventually([&] { return m->handles.size() == 0; }));
  manager_.reset();
  m.reset();
  // Printed while no app runs; one of them ends.
  testing::write_file(ws / "down", "");
  const fs::path ender_dir = base_ / "runtime_sessions" / ids["ender"];
  ASSERT_TRUE(eventually([&] { return fs::exists(ws / "printed-down") && fs::exists(ender_dir / "exit_code.txt"); }));

  const pid_t left_behind = static_cast<pid_t>(std::stol(read_file(ws / "left.pid")));
  ASSERT_EQ(::kill(left_behind, 0), 0);

  auto pages = std::make_shared<testing::RecordingPages>();
  auto mirrors = std::make_shared<Mirrors>();
  m = start_run(pages, mirrors);
  // What the ended session left is gone once the start-up is done.
  EXPECT_TRUE(runtime::marked_processes(m->session_tree(ids["ender"])).empty());
  testing::write_file(ws / "up", "");
  for (const auto& [name, id] : ids) {
    SCOPED_TRACE(name);
    auto events = wait_logged_final(id);
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(eventually([&] { return !m->handles.contains(id); }));
    ASSERT_TRUE(mirrors->of(id)) << "no mirror";
    ASSERT_TRUE(eventually([&] { return mirrors->of(id)->final_event().has_value(); }));
    auto sent = pages->of(id);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().action, events.back().type_name());
    EXPECT_EQ(mirrors->of(id)->final_event()->type_name(), events.back().type_name());
  }

  // The ticker: the log holds what the pane shows, line for line; the new
  // run handed over (to the log, the pages, the mirror) what came after the
  // quit, and nothing before it again.
  EXPECT_EQ(logged_lines("ticker"), numbered("tick", 0, 60));
  EXPECT_EQ(logged_lines("ticker"), pane_lines(base_ / "runtime_sessions" / ids["ticker"] / "pane.log"));
  EXPECT_EQ(page_lines(pages->of(ids["ticker"])), numbered("tick", 20, 60));
  EXPECT_EQ(stdout_lines(mirrors->of(ids["ticker"])->events()), numbered("tick", 20, 60));
  EXPECT_EQ(logged(ids["ticker"]).back().type_name(), "completed");
  EXPECT_EQ(meta(ids["ticker"]).state, SessionState::completed);

  // Ended while no app ran: its own exit status, every line once.
  std::vector<std::string> ender_lines{"first"};
  for (auto& l : numbered("late", 0, 30)) ender_lines.push_back(l);
  EXPECT_EQ(logged_lines("ender"), ender_lines);
  EXPECT_EQ(page_lines(pages->of(ids["ender"])), numbered("late", 0, 30));
  const auto ender_log = logged(ids["ender"]);
  auto* failed = ender_log.back().get_if<events::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "exited with code Some(3)");
  Session ended = meta(ids["ender"]);
  EXPECT_EQ(ended.state, SessionState::failed);
  EXPECT_EQ(ended.exit_code, 3);
  EXPECT_TRUE(ended.ended_at);

  // A line the quit cut goes on as the tail left it.
  EXPECT_EQ(logged_lines("halfway"), (std::vector<std::string>{"half", " done", "after"}));
  EXPECT_EQ(page_lines(pages->of(ids["halfway"])), (std::vector<std::string>{" done", "after"}));
}

// Start-up over many stored sessions left open asks tmux once for all of
// them, not once each: those still in tmux are followed again, the rest
// failed.
TEST_F(TmuxLaunchTest, StartUpAsksTmuxOnceForAllTheSessionsLeftOpen) {
  ASSERT_TRUE(note_tmux_calls());
  // No waiter polls while the test counts.
  runtime::tmux_settings().stall_poll = std::chrono::minutes(10);
  auto m = make();
  std::vector<std::string> live;
  for (int i = 0; i < 2; ++i) {
    auto sink = std::make_shared<TmuxSink>();
    live.push_back(start(shell("echo ready; exec sleep 600"), sink));
    ASSERT_TRUE(eventually([&] { return sink->saw_line("ready"); }));
  }
  run(m->shutdown_all());
  ASSERT_TRUE(eventually([&] { return m->handles.size() == 0; }));
  manager_.reset();
  m.reset();
  std::vector<std::string> orphans;
  for (int i = 0; i < 40; ++i) {
    Session s;
    s.id = ids::new_uuid_v4();
    s.runtime_kind = "shell";
    s.state = SessionState::running;
    s.workspace_path = (home_.path() / "ws").string();
    s.log_path = (base_ / "runtime_sessions" / s.id / "events.jsonl").string();
    write_meta(s.id, s.serialize());
    orphans.push_back(s.id);
  }
  fs::remove(calls_);

  m = make();
  EXPECT_EQ(tmux_calls("list-sessions"), 1);
  EXPECT_EQ(tmux_calls("has-session"), 0);
  for (const auto& id : live) EXPECT_TRUE(m->handles.contains(id));
  for (const auto& id : orphans) EXPECT_EQ(meta(id).state, SessionState::failed);
  for (const auto& id : live) ASSERT_TRUE(run(m->stop_session(id)));
}

// The stall rule spares a session someone is attached to: it may be waiting
// for that person. Once nobody is attached, it stalls.
TEST_F(TmuxLaunchTest, AnAttachedSessionDoesNotStall) {
  runtime::tmux_settings().stall_threshold = 3;
  ASSERT_TRUE(note_tmux_calls());
  auto attached_polls = [&] { return tmux_calls("display-message"); };
  auto m = make();
  auto sink = std::make_shared<TmuxSink>();
  std::string id = start(shell("echo 'Your answer?'; read -r a; echo \"got:$a\""), sink);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return sink->saw_line("Your answer?"); }));
  // A control-mode client counts as an attached terminal while its input
  // stays open.
  process::Command attach;
  attach.program = "tmux";
  attach.args = {"-C", "attach", "-t", "=" + tmux_name(id)};
  attach.in = process::Stdio::Pipe;
  attach.out = process::Stdio::Null;
  attach.err = process::Stdio::Null;
  auto client = process::Child::spawn(attach);
  ASSERT_TRUE(client) << client.error().chain();
  ASSERT_TRUE(eventually([&] {
    return run(runtime::TmuxBackend::attached_clients(tmux_name(id))).value_or(0) > 0;
  }));
  // Many quiet polls pass (the threshold is three) while the person is there.
  const int before = attached_polls();
  ASSERT_TRUE(eventually([&] { return attached_polls() >= before + 6; }));
  EXPECT_FALSE(sink->final_event()) << "stalled while attached";
  ASSERT_TRUE(type_line(id, "yes"));
  ASSERT_TRUE(eventually([&] { return sink->final_event().has_value(); }));
  EXPECT_TRUE(sink->saw_line("got:yes"));
  EXPECT_EQ(sink->final_event()->type_name(), "completed");
  (*client)->close_stdin();
  (void)(*client)->stop(std::chrono::milliseconds(2000));

  // Nobody attached: the same wait is a stall.
  auto quiet = std::make_shared<TmuxSink>();
  std::string lonely = start(shell("echo 'Your answer?'; read -r a"), quiet);
  ASSERT_TRUE(eventually([&] { return quiet->final_event().has_value(); }));
  EXPECT_EQ(quiet->final_event()->type_name(), "failed");
}

// Nor does a session whose approval waits for its answer: someone may be
// about to give it. Once answered (here: withdrawn), the quiet is a stall.
TEST_F(TmuxLaunchTest, ASessionWithARequestWaitingForItsAnswerDoesNotStall) {
  runtime::tmux_settings().stall_threshold = 3;
  ASSERT_TRUE(note_tmux_calls());
  auto m = make();
  auto sink = std::make_shared<TmuxSink>();
  std::string id = start(shell("echo 'Run rm -rf build? [y/n]'; read -r a"), sink);
  ASSERT_FALSE(id.empty());
  runtime::PendingApproval request;
  request.session_id = id;
  request.kind = "shell_y_n";
  request.prompt = "Run rm -rf build?";
  request.created_at = std::chrono::steady_clock::now();
  m->pending_approvals.insert_or_assign("request-1", request);
  ASSERT_TRUE(eventually([&] { return sink->saw_line("Run rm -rf build? [y/n]"); }));
  const int before = tmux_calls("has-session");
  // Many quiet polls pass (the threshold is three); a stall would end them.
  ASSERT_TRUE(eventually([&] { return tmux_calls("has-session") >= before + 6 || sink->final_event(); }));
  ASSERT_FALSE(sink->final_event()) << "stalled while a request waited for its answer";
  EXPECT_TRUE(tmux_has(id));

  ASSERT_TRUE(m->pending_approvals.erase("request-1"));
  ASSERT_TRUE(eventually([&] { return sink->final_event().has_value(); }));
  EXPECT_EQ(sink->final_event()->type_name(), "failed");
  EXPECT_FALSE(tmux_has(id));
}

TEST_F(TmuxLaunchTest, QuittingLeavesTheTmuxSessionRunningAndItsRecordOpen) {
  auto m = make();
  auto sink = std::make_shared<TmuxSink>();
  auto a = shell("echo ready; sleep 600");
  a.task_id = "task-1";
  std::string id = start(a, sink);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return sink->saw_line("ready"); }));
  fs::path dir = base_ / "runtime_sessions" / id;
  // (The log writer opens its file on a thread of its own, maybe only now.)
  EXPECT_TRUE(eventually([&] { return open_count(dir / "events.jsonl") == 1; }));
  EXPECT_EQ(open_count(dir / "pane.log"), 1);

  run(m->shutdown_all());
  // The waiter lets go of the session without recording an end.
  ASSERT_TRUE(eventually([&] { return !m->handles.contains(id); }));
  EXPECT_TRUE(eventually([&] { return open_count(dir / "events.jsonl") == 0 && open_count(dir / "pane.log") == 0; }));
  EXPECT_TRUE(tmux_has(id));
  Session s = meta(id);
  EXPECT_EQ(s.state, SessionState::running);
  EXPECT_FALSE(s.ended_at);
  EXPECT_EQ(tags(logged(id)), (std::vector<std::string>{"session_started", "stdout"}));
  EXPECT_FALSE(sink->final_event());

  // A later start finds the task session still running.
  manager_.reset();
  m.reset();
  auto later = make();
  auto found = run(later->get_session(id));
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(found->state, SessionState::running);
  EXPECT_TRUE(tmux_has(id));
}

TEST_F(TmuxLaunchTest, ThePromptIsTypedOnlyForToolsThatReadItFromStdin) {
  auto m = make();
  // A tool that reads its prompt from stdin gets it typed into the pane.
  agents::CustomCliConfig reader;
  reader.kind = "custom:reader";
  reader.name = "Reader";
  reader.command = "/bin/sh";
  reader.args = {"-c", "read -r line; echo \"got:$line\""};
  reader.input_mode = agents::CustomInputMode::stdin_;
  ASSERT_TRUE(run(m->save_custom(reader)));
  {
    auto sink = std::make_shared<TmuxSink>();
    CreateSessionArgs a = shell("hello there");
    a.runtime_kind = "custom:reader";
    std::string id = start(a, sink);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(eventually([&] { return sink->final_event().has_value(); }));
    EXPECT_TRUE(sink->saw_line("got:hello there")) << ::testing::PrintToString(stdout_lines(sink->events()));
    EXPECT_EQ(sink->final_event()->type_name(), "completed");
  }
  // The shell tool runs its prompt as the command: nothing is typed, so the
  // first line it reads is the one the test types.
  {
    auto sink = std::make_shared<TmuxSink>();
    std::string id = start(shell("echo ready; read -r line; echo \"typed:$line\""), sink);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(eventually([&] { return sink->saw_line("ready"); }));
    ASSERT_TRUE(type_line(id, "marker"));
    ASSERT_TRUE(eventually([&] { return sink->final_event().has_value(); }));
    EXPECT_TRUE(sink->saw_line("typed:marker")) << ::testing::PrintToString(stdout_lines(sink->events()));
  }
}

TEST(TmuxPromptTest, TypedOnlyWhenReadFromStdinAndNotCarried) {
  agents::CustomCliConfig stdin_tool;
  stdin_tool.kind = "custom:s";
  stdin_tool.name = "S";
  stdin_tool.command = "tool";
  auto reads_stdin = agents::adapters::CustomCliAdapter::make(stdin_tool);
  agents::adapters::ShellAdapter shell;
  auto command = [](std::vector<std::string> args) {
    agents::LaunchCommand c;
    c.program = "tool";
    c.args = std::move(args);
    return c;
  };
  const agents::LaunchCommand plain = command({"--flag"});
  const agents::LaunchCommand carried = command({"-p", "--", "fix it"});
  const agents::LaunchCommand carried_opt = command({"--prompt=fix it"});
  const agents::LaunchCommand longer = command({"fix it now", "xfix it"});
  EXPECT_TRUE(runtime::tmux_types_prompt(*reads_stdin, plain, "fix it"));
  EXPECT_TRUE(runtime::tmux_types_prompt(*reads_stdin, longer, "fix it"));
  EXPECT_FALSE(runtime::tmux_types_prompt(*reads_stdin, plain, ""));
  EXPECT_FALSE(runtime::tmux_types_prompt(*reads_stdin, carried, "fix it"));
  EXPECT_FALSE(runtime::tmux_types_prompt(*reads_stdin, carried_opt, "fix it"));
  EXPECT_FALSE(runtime::tmux_types_prompt(shell, plain, "fix it"));
}

TEST(TmuxOutcomeTest, StallStopAndExitStatusDecide) {
  struct Case {
    TmuxEnd end;
    std::optional<std::int32_t> code;
    SessionState state;
    std::string tag;
    std::string text;  // failed: message; stopped: reason
  } cases[] = {
      {TmuxEnd::gone, 0, SessionState::completed, "completed", ""},
      {TmuxEnd::gone, 2, SessionState::failed, "failed", "exited with code Some(2)"},
      {TmuxEnd::gone, std::nullopt, SessionState::completed, "completed", ""},
      {TmuxEnd::stalled, std::nullopt, SessionState::failed, "failed", "exited with code None"},
      {TmuxEnd::stalled, 0, SessionState::failed, "failed", "exited with code Some(0)"},
      {TmuxEnd::stopped, std::nullopt, SessionState::stopped, "stopped", "user_request"},
      // The command had finished before the stop reached it.
      {TmuxEnd::stopped, 0, SessionState::completed, "completed", ""},
      {TmuxEnd::stopped, 1, SessionState::failed, "failed", "exited with code Some(1)"},
  };
  for (const auto& c : cases) {
    auto o = runtime::tmux_outcome("id", c.end, c.code, "t");
    SCOPED_TRACE(c.tag + " " + c.text);
    EXPECT_EQ(o.state, c.state);
    EXPECT_EQ(o.exit_code, c.code);
    EXPECT_EQ(o.event.type_name(), c.tag);
    if (auto* f = o.event.get_if<events::Failed>()) {
      EXPECT_EQ(f->message, c.text);
    }
    if (auto* s = o.event.get_if<events::Stopped>()) {
      EXPECT_EQ(s->reason, c.text);
    }
    if (auto* d = o.event.get_if<events::Completed>()) {
      EXPECT_EQ(d->exit_code, c.code);
    }
  }
}

TEST_F(TmuxLaunchTest, LaunchErrorsEndTheSessionFailedBeforeItStarts) {
  auto m = make();
  // tmux that answers "-V" and fails everything else.
  fs::path fake = home_.script("fake-tmux", "#!/bin/sh\n[ \"$1\" = -V ] && exit 0\nexit 1\n");
  fs::path empty = home_.path() / "empty-bin";
  fs::create_directories(empty);
  struct Case {
    std::string program;
    std::string path;  // PATH while the launch runs
    std::string chain;
  };
  const char* old_path = ::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  const std::vector<Case> cases = {
      {"tmux", empty.string(),
       "spawning tmux runtime shell: tmux is required for show_terminal mode but was not found on PATH"},
      {fake.string(), saved_path, "spawning tmux runtime shell: tmux new-session failed: exit Some(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    runtime::tmux_settings().program = c.program;
    ::setenv("PATH", c.path.c_str(), 1);
    auto sink = std::make_shared<TmuxSink>();
    auto a = shell("echo hi");
    const std::string id = ids::new_uuid_v4();
    a.session_id_override = id;
    auto r = run(m->start_session_with_sink(a, nullptr, sink));
    ::setenv("PATH", saved_path.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.chain);
    // The registered record ends failed (it would hold its kind's limit
    // otherwise); nothing is live, and only the failure is published.
    auto s = run(m->get_session(id));
    ASSERT_TRUE(s) << s.error().chain();
    EXPECT_EQ(s->state, SessionState::failed);
    EXPECT_FALSE(s->started_at);
    EXPECT_FALSE(m->handles.contains(id));
    EXPECT_EQ(tags(wait_logged_final(id)), std::vector<std::string>{"failed"});
    EXPECT_EQ(tags(sink->events()), std::vector<std::string>{"failed"});
    EXPECT_EQ(meta(id).state, SessionState::failed);
    EXPECT_FALSE(tmux_has(id));
  }
  runtime::tmux_settings().program = "tmux";
}

}  // namespace
}  // namespace korvane
