// Direct sessions end to end: launch, output, events, completion and stop,
// with fake agent tools written by the tests.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/fsutil.hpp"
#include "base/ids.hpp"
#include "events/logs.hpp"
#include "events/session.hpp"
#include "runtime/manager.hpp"
#include "runtime/manager_fixture.hpp"
#include "support/log_capture.hpp"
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
using testing::LogCapture;
using testing::read_file;
using testing::write_file;

// Polls `cond` until it holds or `limit` passes (generous: CI may be loaded).
using korvane::testing::eventually;
using korvane::testing::is_final;
using korvane::testing::tags;


// Records every event it is handed; on the final event it also notes the
// state meta.json holds at that moment, and how many output lines
// events.jsonl holds.
class LaunchSink final : public events::SessionEventSink {
 public:
  // `base` has to be the directory the manager writes its sessions to, because the meta.json and
  // events.jsonl read at the final event are looked up below it.
  explicit LaunchSink(fs::path base) : base_(std::move(base)) {}
  // Finishes without suspending, so the files have been read and the event stored by the time
  // whoever awaits it goes on.
  asio::awaitable<void> handle(const SessionEvent& event) override {
    record(event);
    co_return;
  }
  // The files are read before the lock is taken, so polling tests are not held up by disk reads.
  // The event and what was read are then stored under one lock: a test that sees final_event()
  // also sees the matching meta_at_final() and line count.
  void record(const SessionEvent& event) {
    std::optional<Session> meta;
    std::size_t logged_lines = 0;
    if (is_final(event.type_name())) {
      auto path = events::logs::meta_path(base_, event.session_id());
      // A file that cannot be opened gives empty text. If the text does not parse, `meta` stays
      // unset and a test finds meta_at_final() empty.
      std::ifstream in(*path);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto s = Session::deserialize(text)) meta = *s;
      // What the log holds now, read after.
      const std::string held =
          fsutil::read_file(*events::logs::events_path(base_, event.session_id())).value_or(std::string());
      // `at` stands at the start of a line on each pass, and the 16 characters compared are
      // exactly the length of the prefix. That makes the count depend on "type" being the first
      // key in a logged line, and stderr lines are not counted.
      for (std::size_t at = 0; at < held.size();) {
        logged_lines += held.compare(at, 16, R"({"type":"stdout")") == 0;
        const std::size_t nl = held.find('\n', at);
        // Without this break a last line with no line feed would loop for good: npos + 1 wraps to
        // 0 and the scan would start again at the top.
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
    }
    std::lock_guard lock(mu_);
    events_.push_back(event);
    if (meta) meta_at_final_ = meta;
    if (is_final(event.type_name())) logged_lines_at_final_ = logged_lines;
  }
  std::vector<SessionEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Gives back a copy of the first final event, so the caller may keep it after the lock is
  // released. Empty means no final event has come yet, which is what the tests poll on.
  std::optional<SessionEvent> final_event() const {
    std::lock_guard lock(mu_);
    for (auto& e : events_)
      if (is_final(e.type_name())) return e;
    return std::nullopt;
  }
  // Matches a whole stdout line exactly; stderr is not searched. The tests use it to learn that a
  // script has reached its `echo ready`.
  bool saw_line(const std::string& line) const {
    std::lock_guard lock(mu_);
    for (auto& e : events_)
      if (auto* o = e.get_if<events::Stdout>(); o && o->line == line) return true;
    return false;
  }
  std::optional<Session> meta_at_final() const {
    std::lock_guard lock(mu_);
    return meta_at_final_;
  }
  // Stays 0 until a final event was recorded, so read it only after final_event() has a value.
  std::size_t logged_lines_at_final() const {
    std::lock_guard lock(mu_);
    return logged_lines_at_final_;
  }

 private:
  fs::path base_;
  // Tests poll from their own thread while the session delivers events, so each access to the
  // fields below goes through this lock. It is mutable because the readers are const.
  mutable std::mutex mu_;
  std::vector<SessionEvent> events_;
  std::optional<Session> meta_at_final_;
  std::size_t logged_lines_at_final_ = 0;
};

// Page events as received.
class LaunchPages final : public PageEmitter {
 public:
  // Reports success each time, so a launch under test never sees a failing page.
  Result<void> emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mu_);
    sent.emplace_back(std::string(event), payload);
    return {};
  }
  // Returns a copy, so a test can walk the events while more of them arrive.
  std::vector<std::pair<std::string, json::Value>> all() {
    std::lock_guard lock(mu_);
    return sent;
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, json::Value>> sent;
};


// Signal 0 delivers nothing and only asks whether the pid can be signalled. A process that has
// died but was not reaped still answers, which is why its state is read from /proc as well.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie nobody reaps (no init in a container) counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // If the process vanishes between the kill and this read, the text is empty and the function
  // returns false. Callers poll, so the next call gets the answer from kill.
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name in parentheses may itself hold spaces or ')', so the last ')' is the one that
  // ends it. In "42 (sh) Z 1" it is at index 6, and the state letter is two further, at 8.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class SessionLaunchTest : public testing::ManagerFixture {
 protected:
  // A log that cannot be read looks the same as an empty one. This lets pollers call it before
  // events.jsonl exists.
  std::vector<SessionEvent> logged(const std::string& id) {
    auto r = events::logs::read_events(base_, id);
    return r ? *r : std::vector<SessionEvent>{};
  }
  // Waits until events.jsonl ends with the session's final event.
  std::vector<SessionEvent> wait_logged_final(const std::string& id) {
    // Filled anew on each poll and returned even when the wait runs out, so a missing final event
    // shows up as a failed comparison in the caller. The final event is looked for anywhere in the
    // log, since events of a memory end hook may come after it.
    std::vector<SessionEvent> events;
    eventually([&] {
      events = logged(id);
      for (auto& e : events)
        if (is_final(e.type_name())) return true;
      return false;
    });
    return events;
  }
  // Reads the record from disk, not from the manager, so it shows what was really saved. On a
  // parse failure the test is marked failed and a default Session is returned, which lets the
  // caller run on.
  Session meta(const std::string& id) {
    auto s = Session::deserialize(read_file(*events::logs::meta_path(base_, id)));
    EXPECT_TRUE(s) << s.error().chain();
    return s ? *s : Session{};
  }
  // Runs `a` and waits until its final event reached the sink.
  std::string start_and_finish(CreateSessionArgs a, const std::shared_ptr<LaunchSink>& sink) {
    // A failed launch returns an empty id, which callers can assert on. EXPECT is used because
    // ASSERT needs a function that returns void.
    auto started = run(manager_->start_session_with_sink(std::move(a), nullptr, sink));
    EXPECT_TRUE(started) << started.error().chain();
    if (!started) return {};
    EXPECT_TRUE(eventually([&] { return sink->final_event().has_value(); }));
    return started->id;
  }
};

// The script covers three ways a line can end: "a" with a carriage return that must be dropped,
// "b" with its line feed in the next write, and the question with no line feed at all, which has
// to be delivered when the output closes.
TEST_F(SessionLaunchTest, ScriptSessionEventsArriveInOrderEverywhere) {
  auto m = make();
  auto sink = std::make_shared<LaunchSink>(base_);
  auto script = home_.script("tool.sh", "#!/bin/sh\nprintf 'a\\r\\n'\nprintf 'b'\nprintf '\\nContinue? [y/n]'\nexit 2\n");
  std::string id = start_and_finish(shell(script.string()), sink);
  ASSERT_FALSE(id.empty());

  // The sink already holds the final event here, while the log is polled, so the two lists are
  // compared only once both are complete.
  auto from_sink = sink->events();
  auto from_log = wait_logged_final(id);
  // The parser's own result decides the events after the prompt line; the
  // frame around it is fixed.
  ASSERT_GE(from_sink.size(), 5u) << ::testing::PrintToString(tags(from_sink));
  // Sink and log must agree on the kinds of events and their order. The minimum of five above is
  // session_started, three lines and failed, which keeps the fixed indexes below in range.
  EXPECT_EQ(tags(from_sink), tags(from_log));
  EXPECT_EQ(from_sink.front().type_name(), "session_started");
  EXPECT_EQ(from_sink.back().type_name(), "failed");
  EXPECT_EQ(from_sink[1].get_if<events::Stdout>()->line, "a");
  EXPECT_EQ(from_sink[2].get_if<events::Stdout>()->line, "b");
  EXPECT_EQ(from_sink[3].get_if<events::Stdout>()->line, "Continue? [y/n]");
  EXPECT_EQ(from_sink.back().get_if<events::Failed>()->message, "exited with code Some(2)");
  auto approval = std::find_if(from_sink.begin(), from_sink.end(),
                               [](auto& e) { return e.type_name() == "approval_requested"; });
  ASSERT_NE(approval, from_sink.end()) << ::testing::PrintToString(tags(from_sink));
  const auto* req = approval->get_if<events::ApprovalRequested>();
  EXPECT_TRUE(ids::is_uuid(req->request_id));
  // Looked up after the session has failed: the request is still expected to be there, so the end
  // of a session does not drop its pending approvals by this point.
  auto pending = m->pending_approvals.get(req->request_id);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->session_id, id);
  EXPECT_EQ(pending->kind, "shell_y_n");
  EXPECT_FALSE(pending->is_elicitation);

  auto started = from_sink.front().get_if<events::SessionStarted>();
  EXPECT_EQ(started->runtime_id, "");
  EXPECT_EQ(started->adapter, "shell");
  // For the shell adapter the prompt is the command itself, here the path of the script.
  EXPECT_EQ(started->prompt, script.string());

  // meta.json held the final state before the final event was published.
  auto at_final = sink->meta_at_final();
  ASSERT_TRUE(at_final);
  EXPECT_EQ(at_final->state, SessionState::failed);
  EXPECT_EQ(at_final->exit_code, 2);
  EXPECT_TRUE(at_final->ended_at);
  EXPECT_TRUE(at_final->started_at);

  // The session stays listed with its final state; the live handle is gone.
  EXPECT_TRUE(eventually([&] { return !m->handles.contains(id); }));
  // An ended session can still be read but no longer stopped. The wait for the handle comes first
  // because a stop while it is live returns a record instead of this error.
  auto s = run(m->get_session(id));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, SessionState::failed);
  auto stop = run(m->stop_session(id));
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "session " + id + " is not running");
}

// A prompt that one read of the output cuts and the next one finishes is
// still found: the start of the line kept from the first read counts.
TEST_F(SessionLaunchTest, APromptSplitBetweenTwoReadsIsStillFound) {
  // The first read holds "one", "two" and the unfinished "Overwrite it (y/n)"; a second later a
  // line feed and "three" follow.
  auto m = make();
  auto sink = std::make_shared<LaunchSink>(base_);
  // The pause holds the rest of the line back until the first part is read.
  auto script = home_.script("split.sh", "#!/bin/sh\nprintf 'one\\ntwo\\nOverwrite it (y/n)'\nsleep 1\nprintf '\\nthree\\n'\n");
  const std::string id = start_and_finish(shell(script.string()), sink);
  ASSERT_FALSE(id.empty());
  const auto got = tags(sink->events());
  // The whole sequence is compared, so a prompt found twice, once in the unfinished piece and
  // again in the full line, would fail here. The approval follows the line it belongs to and comes
  // before "three".
  EXPECT_EQ(got, (std::vector<std::string>{"session_started", "stdout", "stdout", "stdout", "approval_requested",
                                           "waiting_for_input", "stdout", "completed"}))
      << ::testing::PrintToString(got);
  EXPECT_EQ(tags(wait_logged_final(id)), got);
}

// A marker the program writes in two pieces (as a question printed in two
// writes, or a busy pipe whose read ends inside it) is found in the line
// the pieces make: where the kept start and the next read meet counts.
TEST_F(SessionLaunchTest, AMarkerCutBetweenTwoWritesIsStillFound) {
  // Three markers are cut: "(y/" + "N)" after other text, "(y/" + "n)" at the start of a line, and
  // "Press" + " enter". No piece is enough alone.
  auto m = make();
  auto sink = std::make_shared<LaunchSink>(base_);
  // Each pause holds the rest of the line back until its start is read.
  auto script = home_.script("cut.sh",
                             "#!/bin/sh\n"
                             "printf 'Overwrite file.txt (y/'\nsleep 1\nprintf 'N)\\n'\n"
                             "printf '(y/'\nsleep 1\nprintf 'n) ok\\n'\n"
                             "printf 'Press'\nsleep 1\nprintf ' enter to go\\n'\n");
  // The three pauses make this run take at least three seconds, so the limit of eventually() has
  // to stay well above that.
  const std::string id = start_and_finish(shell(script.string()), sink);
  ASSERT_FALSE(id.empty());
  const auto events = sink->events();
  const auto got = tags(events);
  // The two y/n questions give an approval and a wait for input each. The "Press enter" line gives
  // only the wait, as there is nothing to approve.
  EXPECT_EQ(got, (std::vector<std::string>{"session_started", "stdout", "approval_requested", "waiting_for_input",
                                           "stdout", "approval_requested", "waiting_for_input", "stdout",
                                           "waiting_for_input", "completed"}))
      << ::testing::PrintToString(got);
  std::vector<std::string> prompts;
  for (const auto& e : events) {
    if (const auto* a = e.get_if<events::ApprovalRequested>()) prompts.push_back(a->prompt);
  }
  // The prompt text is the joined line with both pieces in it, including what follows the marker,
  // and the capital N is kept.
  EXPECT_EQ(prompts, (std::vector<std::string>{"Overwrite file.txt (y/N)", "(y/n) ok"}));
}

TEST_F(SessionLaunchTest, ExitStatusDecidesTheFinalEvent) {
  auto m = make();
  struct Case {
    std::string script;
    SessionState state;
    // Empty when the process was ended by a signal, since there is no exit code then.
    std::optional<std::int32_t> code;
    std::string tag;
    std::string text;
  };
  // In the last case the shell kills itself, so its status is a signal: the session fails, the
  // record holds no code and the message says None.
  const std::vector<Case> cases = {
      {"exit 0", SessionState::completed, 0, "completed", ""},
      {"exit 1", SessionState::failed, 1, "failed", "exited with code Some(1)"},
      {"kill -KILL $$", SessionState::failed, std::nullopt, "failed", "exited with code None"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<LaunchSink>(base_);
    start_and_finish(shell(c.script), sink);
    auto final_event = sink->final_event();
    // Needed before the dereferences below, because start_and_finish only marks the test failed
    // when the wait runs out and then returns as usual.
    ASSERT_TRUE(final_event) << c.script;
    EXPECT_EQ(final_event->type_name(), c.tag) << c.script;
    if (auto* f = final_event->get_if<events::Failed>()) {
      EXPECT_EQ(f->message, c.text);
    }
    if (auto* done = final_event->get_if<events::Completed>()) {
      EXPECT_EQ(done->exit_code, 0);
    }
    auto record = sink->meta_at_final();
    ASSERT_TRUE(record) << c.script;
    EXPECT_EQ(record->state, c.state) << c.script;
    EXPECT_EQ(record->exit_code, c.code) << c.script;
  }
}

TEST_F(SessionLaunchTest, StopEscalatesFromGraceToTermToKill) {
  auto m = make();
  // Ignores SIGTERM: ends stopped after the grace and the term wait.
  auto sink = std::make_shared<LaunchSink>(base_);
  auto started = run(m->start_session_with_sink(shell("trap '' TERM; echo ready; while :; do sleep 0.05; done"),
                                                nullptr, sink));
  ASSERT_TRUE(started) << started.error().chain();
  ASSERT_TRUE(eventually([&] { return sink->saw_line("ready"); }));
  // Taken before the stop is asked for, so the measured time covers both waits in full.
  auto t0 = std::chrono::steady_clock::now();
  auto stopping = run(m->stop_session(started->id));
  ASSERT_TRUE(stopping) << stopping.error().chain();
  EXPECT_EQ(stopping->state, SessionState::stopping);
  // A second stop before the end returns the record again.
  EXPECT_TRUE(run(m->stop_session(started->id)));
  ASSERT_TRUE(eventually([&] { return sink->final_event().has_value(); }));
  auto elapsed = std::chrono::steady_clock::now() - t0;
  // Only a lower limit is checked. Ending sooner would mean that one of the two waits was skipped;
  // ending later is normal on a loaded machine.
  EXPECT_GE(elapsed, m->timings().stop_grace + m->timings().term_wait);
  // Kept in a variable because final_event() returns a temporary and `stopped` below points into
  // the event.
  SessionEvent fin = *sink->final_event();
  auto* stopped = fin.get_if<events::Stopped>();
  ASSERT_TRUE(stopped) << fin.type_name();
  EXPECT_EQ(stopped->reason, "user_request");
  EXPECT_EQ(sink->meta_at_final()->state, SessionState::stopped);
  // SIGKILL ended the process, so there is no exit code to record.
  EXPECT_FALSE(sink->meta_at_final()->exit_code);

  // Exits 0 by itself within the grace: completed.
  auto flag = home_.path() / "go";
  auto sink2 = std::make_shared<LaunchSink>(base_);
  // This script does not trap SIGTERM, so a signal sent right at the stop would end it without an
  // exit code. Ending as completed with 0 shows that it was left to run during the grace.
  auto second = run(m->start_session_with_sink(
      shell("echo ready; while [ ! -e '" + flag.string() + "' ]; do sleep 0.02; done; exit 0"), nullptr, sink2));
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually([&] { return sink2->saw_line("ready"); }));
  ASSERT_TRUE(run(m->stop_session(second->id)));
  // Written only after the stop was accepted, so the exit falls inside the grace. The script
  // merely tests that the file exists, so it may be empty.
  write_file(flag, "");
  ASSERT_TRUE(eventually([&] { return sink2->final_event().has_value(); }));
  EXPECT_EQ(sink2->final_event()->type_name(), "completed");
  EXPECT_EQ(sink2->meta_at_final()->exit_code, 0);

  // A malformed id is refused with its own message, unlike a well-formed id of a session that has
  // ended, which gets "is not running".
  auto bad = run(m->stop_session("nope"));
  EXPECT_EQ(bad.error().message(), "invalid session_id: must be a UUID");
}

TEST_F(SessionLaunchTest, NoProcessOutlivesItsSession) {
  runtime::RuntimeManager::Options options;
  options.timings.stop_grace = 200ms;
  options.timings.term_wait = 500ms;
  auto m = make(options);
  // The shell creates the file before it writes the number, so an empty file is possible and the
  // read is tried again. On a timeout the result is 0, for which process_gone() returns false:
  // signal 0 to pid 0 reaches the test's own process group, and there is no /proc/0/stat.
  auto pid_of = [&](const fs::path& file) -> pid_t {
    pid_t pid = 0;
    eventually([&] {
      std::ifstream in(file);
      return static_cast<bool>(in >> pid);
    });
    return pid;
  };
  // The sleep far outlasts the test, so if it is gone, something killed it. It also inherits the
  // script's stdout and would keep that pipe open. Its pid is written before "ready", so a test
  // that saw the line can read the file.
  auto with_grandchild = [&](const std::string& name, const std::string& tail) {
    auto file = home_.path() / (name + ".pid");
    return std::make_pair(file, "sleep 1000 & echo $! > '" + file.string() + "'; echo ready; " + tail);
  };

  // 1. It exits by itself and leaves a background grandchild.
  {
    auto [file, cmd] = with_grandchild("self", "exit 0");
    auto sink = std::make_shared<LaunchSink>(base_);
    // The shell exits at once, but the sleep still holds the output open. The session must reach
    // its final event all the same, without waiting out the 1000 seconds.
    start_and_finish(shell(cmd), sink);
    pid_t grandchild = pid_of(file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
    EXPECT_EQ(sink->final_event()->type_name(), "completed");
  }
  // 2. Stopped.
  {
    auto [file, cmd] = with_grandchild("stop", "while :; do sleep 0.05; done");
    auto sink = std::make_shared<LaunchSink>(base_);
    auto s = run(m->start_session_with_sink(shell(cmd), nullptr, sink));
    ASSERT_TRUE(s);
    ASSERT_TRUE(eventually([&] { return sink->saw_line("ready"); }));
    pid_t grandchild = pid_of(file);
    // The stop names only the session; the check below shows that the sleep it left in the
    // background is ended too.
    ASSERT_TRUE(run(m->stop_session(s->id)));
    ASSERT_TRUE(eventually([&] { return sink->final_event().has_value(); }));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  }
  // 3. The app quits: the children get SIGTERM at once, SIGKILL after the wait.
  {
    // The trap comes after the sleep was started, so the recorded sleep does not inherit it. The
    // shell itself ignores SIGTERM and has to be killed.
    auto [file, cmd] = with_grandchild("quit", "trap '' TERM; while :; do sleep 0.05; done");
    // Without a trap this one ends on SIGTERM, so a single shutdown covers both ways out.
    auto [file2, cmd2] = with_grandchild("quit2", "while :; do sleep 0.05; done");
    auto sink = std::make_shared<LaunchSink>(base_);
    auto sink2 = std::make_shared<LaunchSink>(base_);
    auto a = run(m->start_session_with_sink(shell(cmd), nullptr, sink));
    auto b = run(m->start_session_with_sink(shell(cmd2), nullptr, sink2));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(eventually([&] { return sink->saw_line("ready") && sink2->saw_line("ready"); }));
    pid_t g1 = pid_of(file), g2 = pid_of(file2);
    // Has to exist before the shutdown starts in order to catch its log line. The count of 2 there
    // also shows that the sessions of the first two blocks are no longer live.
    LogCapture logs;
    run(m->shutdown_all());
    EXPECT_TRUE(logs.contains("runtime: shutting down live sessions count=2"));
    EXPECT_TRUE(eventually([&] { return process_gone(g1) && process_gone(g2); }));
    EXPECT_TRUE(eventually([&] { return sink->final_event() && sink2->final_event(); }));
    EXPECT_EQ(meta(b->id).state, SessionState::stopped);
  }
}

class StdinRecorder {
 public:
  // `cat` returns only at the end of its input, so a launch of this script has to close stdin
  // after the prompt or it never finishes. OUT_FILE comes from the session's own environment,
  // which therefore must reach the child.
  explicit StdinRecorder(const testing::TempDir& dir) : out_(dir.path() / "stdin.bin") {
    script_ = dir.script("recorder.sh", "#!/bin/sh\ncat > \"$OUT_FILE\"\necho done\n");
  }
  // The kind must match the runtime_kind of the launch, and the config has to be saved with
  // save_custom() first.
  agents::CustomCliConfig config() const {
    agents::CustomCliConfig c;
    c.kind = "custom:recorder";
    c.name = "Recorder";
    c.command = script_.string();
    return c;
  }
  const fs::path& out() const { return out_; }

 private:
  fs::path out_, script_;
};

TEST_F(SessionLaunchTest, LongPromptReachesTheChildWholeAndIsCutInTheEvent) {
  auto m = make();
  StdinRecorder rec(home_);
  ASSERT_TRUE(run(m->save_custom(rec.config())));
  std::string prompt(4998, 'p');
  prompt += "\xC3\xA9";  // 5000 bytes; byte 4000 is plain
  CreateSessionArgs a;
  a.runtime_kind = "custom:recorder";
  a.workspace_path = (home_.path() / "ws").string();
  a.prompt = prompt;
  a.env = std::map<std::string, std::string>{{"OUT_FILE", rec.out().string()}};
  // Gives the recorder's `cat` its end of input; without it the final event would not come.
  a.close_stdin_after_prompt = true;
  auto sink = std::make_shared<LaunchSink>(base_);
  std::string id = start_and_finish(a, sink);
  // One line feed is added after the prompt. The file is complete by now, because the script exits
  // only after `cat` has written everything.
  EXPECT_EQ(read_file(rec.out()), prompt + "\n");
  auto all = sink->events();
  auto* started = all.front().get_if<events::SessionStarted>();
  ASSERT_TRUE(started);
  // The first 4000 bytes are kept and the marker is added on top, so the event's text is longer
  // than 4000 bytes.
  EXPECT_EQ(started->prompt, std::string(4000, 'p') + "\xE2\x80\xA6[truncated]");
  // The cut is for the event only: the saved record keeps all 5000 bytes, without the line feed
  // sent to the child.
  EXPECT_EQ(meta(id).prompt, prompt);
  EXPECT_EQ(sink->final_event()->type_name(), "completed");
}

TEST(TruncatePromptTest, CutsAtACharacterBoundary) {
  // Exactly 4000 bytes is still whole; one more byte brings the cut and the marker.
  EXPECT_EQ(runtime::truncate_prompt_for_broadcast(std::string(4000, 'x')), std::string(4000, 'x'));
  EXPECT_EQ(runtime::truncate_prompt_for_broadcast(std::string(4001, 'x')),
            std::string(4000, 'x') + "\xE2\x80\xA6[truncated]");
  std::string multi = std::string(3999, 'x') + "\xE2\x82\xAC" + "yy";  // the euro sign spans bytes 3999-4001
  // The text is 4004 bytes. A cut at 4000 would keep one byte of the three-byte sign, so it moves
  // back to 3999 and the sign is dropped whole.
  EXPECT_EQ(runtime::truncate_prompt_for_broadcast(multi), std::string(3999, 'x') + "\xE2\x80\xA6[truncated]");
}

// Stands in for the memory hooks: it answers after a set delay and counts its calls. The counters
// are atomic because a test reads them while sessions are still running.
class FakeMemory final : public runtime::MemoryHooks {
 public:
  FakeMemory(std::chrono::milliseconds delay, std::string injection) : delay_(delay), injection_(std::move(injection)) {}
  asio::awaitable<runtime::StartHookResult> on_session_start(std::string, agents::SessionContext ctx) override {
    // Counted before the delay, so a start that the launch gives up on is counted too.
    ++starts;
    // Waiting on a timer suspends only this coroutine and blocks no thread, so the launch can run
    // its own time limit next to it.
    asio::steady_timer t(co_await asio::this_coro::executor, delay_);
    co_await t.async_wait(asio::use_awaitable);
    runtime::StartHookResult r;
    r.injection = injection_;
    std::string at = events::now_rfc3339();
    r.events.push_back(events::MemoryLoaded{ctx.session_id, true, false, at});
    // An empty injection still reports that memory was loaded, but not that anything was injected.
    if (!injection_.empty()) r.events.push_back(events::MemoryInjected{ctx.session_id, "1 note", at});
    r.project_memory_slug = "proj";
    co_return r;
  }
  asio::awaitable<std::vector<SessionEvent>> on_session_end(fs::path, std::string id, std::string, std::string,
                                                            fs::path events_file) override {
    ++ends;
    auto back = events::logs::read_events_file(events_file, std::nullopt, std::nullopt);
    // Set before the events below are returned, so once skill_extracted is in the log this number
    // is final. It stays 0 if the file could not be read.
    read_back = back ? back->size() : 0;
    co_return std::vector<SessionEvent>{events::SkillExtracted{id, "skill-1", 80, events::now_rfc3339()}};
  }
  asio::awaitable<void> record_last_action(fs::path, std::string, fs::path) override {
    ++last_actions;
    co_return;
  }
  std::atomic<int> starts{0}, ends{0}, last_actions{0};
  std::atomic<std::size_t> read_back{0};

 private:
  std::chrono::milliseconds delay_;
  std::string injection_;
};

TEST_F(SessionLaunchTest, MemoryStartHookInjectsOrTimesOut) {
  StdinRecorder rec(home_);
  auto fast = std::make_shared<FakeMemory>(0ms, "MEMORY BLOCK");
  runtime::RuntimeManager::Options options;
  // Hands out the same object on each call, so its counters add up over both sessions of this
  // test.
  options.memory_hooks = [&](const fs::path&) { return fast; };
  auto m = make(options);
  ASSERT_TRUE(run(m->save_custom(rec.config())));
  CreateSessionArgs a;
  a.runtime_kind = "custom:recorder";
  a.workspace_path = (home_.path() / "ws").string();
  a.prompt = "task";
  a.env = std::map<std::string, std::string>{{"OUT_FILE", rec.out().string()}};
  a.close_stdin_after_prompt = true;
  auto sink = std::make_shared<LaunchSink>(base_);
  std::string id = start_and_finish(a, sink);
  // The block goes first on a line of its own, then the prompt with its line feed.
  EXPECT_EQ(read_file(rec.out()), "MEMORY BLOCK\ntask\n");
  auto logged_events = wait_logged_final(id);
  ASSERT_GE(logged_events.size(), 3u);
  auto logged_tags = tags(logged_events);
  // The hook's events are logged right after session_started and ahead of the child's output.
  EXPECT_EQ((std::vector<std::string>{logged_tags.begin(), logged_tags.begin() + 3}),
            (std::vector<std::string>{"session_started", "memory_loaded", "memory_injected"}));
  EXPECT_TRUE(meta(id).memory_loaded);
  EXPECT_EQ(meta(id).project_memory_slug, "proj");
  // The record keeps the prompt as the user gave it, without the injected block.
  EXPECT_EQ(meta(id).prompt, "task");
  // The end hook saw the final event in the file it read, and its events follow.
  EXPECT_TRUE(eventually([&] { return fast->ends == 1; }));
  EXPECT_TRUE(eventually([&] {
    auto t = tags(logged(id));
    return !t.empty() && t.back() == "skill_extracted";
  }));
  // The log now ends with the hook's own event. The hook read everything before it, hence one less
  // than the full size.
  EXPECT_EQ(fast->read_back.load(), logged(id).size() - 1);

  // The shell adapter runs its prompt as a script: the hook still runs (its
  // record and memory_loaded), but no block goes in front and no
  // memory_injected is told.
  auto sink2 = std::make_shared<LaunchSink>(base_);
  std::string shell_id = start_and_finish(shell("echo hi; exit 3"), sink2);
  EXPECT_EQ(fast->starts.load(), 2);
  EXPECT_TRUE(eventually([&] { return fast->last_actions == 1; }));
  auto shell_events = wait_logged_final(shell_id);
  auto shell_tags = tags(shell_events);
  EXPECT_EQ(std::count(shell_tags.begin(), shell_tags.end(), "memory_loaded"), 1);
  EXPECT_EQ(std::count(shell_tags.begin(), shell_tags.end(), "memory_injected"), 0);
  std::vector<std::string> lines;
  for (const auto& e : shell_events) {
    if (const auto* o = e.get_if<events::Stdout>()) lines.push_back(o->line);
    // Stderr is collected as well because a block put before the script would be run as a command,
    // and the shell's complaint about "MEMORY" would show up there.
    if (const auto* o = e.get_if<events::Stderr>()) lines.push_back(o->line);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"hi"});
}

TEST_F(SessionLaunchTest, SlowMemoryStartHookIsAbandoned) {
  StdinRecorder rec(home_);
  // Far past the 500 ms limit, so the limit wins on a loaded machine too.
  auto slow = std::make_shared<FakeMemory>(3000ms, "LATE");
  runtime::RuntimeManager::Options options;
  options.memory_hooks = [&](const fs::path&) { return slow; };
  auto m = make(options);
  ASSERT_TRUE(run(m->save_custom(rec.config())));
  CreateSessionArgs a;
  a.runtime_kind = "custom:recorder";
  a.workspace_path = (home_.path() / "ws").string();
  a.prompt = "task";
  a.env = std::map<std::string, std::string>{{"OUT_FILE", rec.out().string()}};
  a.close_stdin_after_prompt = true;
  // Set up before the launch, since the timeout is logged while the session is starting.
  LogCapture logs;
  auto sink = std::make_shared<LaunchSink>(base_);
  std::string id = start_and_finish(a, sink);
  EXPECT_TRUE(logs.contains("memory: on_session_start timed out after 500ms; starting with empty injection session_id=" + id));
  // Only the prompt was sent: the child started without the block and nothing of it was added
  // later.
  EXPECT_EQ(read_file(rec.out()), "task\n");
  // The result of the abandoned hook is dropped whole, its events as well as its text.
  for (auto& t : tags(wait_logged_final(id))) EXPECT_TRUE(t != "memory_loaded" && t != "memory_injected") << t;
  EXPECT_FALSE(meta(id).memory_loaded);
}

TEST_F(SessionLaunchTest, ConcurrencyLimitHoldsAndRejectsWithAFreshId) {
  auto m = make();
  ASSERT_TRUE(run(m->set_concurrency("shell", 1)));
  auto pages = std::make_shared<LaunchPages>();

  // Two launches at once: exactly one passes a limit of 1.
  auto f1 = asio::co_spawn(pool_, m->start_session(shell("echo one; while :; do sleep 0.05; done"), pages),
                           asio::use_future);
  // Both launches are spawned on the pool before either is waited for, so they can compete for the
  // one slot. Run one after the other, they would not test the race.
  auto f2 = asio::co_spawn(pool_, m->start_session(shell("echo two; while :; do sleep 0.05; done"), pages),
                           asio::use_future);
  // Both scripts loop until stopped, so the winner still holds the slot during the checks that
  // follow.
  auto r1 = f1.get(), r2 = f2.get();
  ASSERT_NE(static_cast<bool>(r1), static_cast<bool>(r2));
  auto& winner = r1 ? r1 : r2;
  auto& loser = r1 ? r2 : r1;
  EXPECT_EQ(loser.error().message(), "concurrency_limit_reached: kind=shell limit=1");

  const std::string wanted = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  auto with_id = shell("true");
  with_id.session_id_override = "not-even-a-uuid";  // the limit is checked first
  // The error names the limit and not the id, although the id is malformed too.
  auto third = run(m->start_session(with_id, pages));
  EXPECT_EQ(third.error().message(), "concurrency_limit_reached: kind=shell limit=1");
  int rejected = 0;
  for (auto& [name, payload] : pages->all()) {
    if (payload.value("action", "") != "concurrency_rejected") continue;
    ++rejected;
    const auto& p = payload["payload"];
    EXPECT_TRUE(ids::is_uuid(p["session_id"].get<std::string>()));
    // A rejected launch is told under an id of its own, so a page cannot take the rejection for
    // news about the running session.
    EXPECT_NE(p["session_id"], winner->id);
    EXPECT_NE(p["session_id"], wanted);
    EXPECT_EQ(p["kind"], "shell");
    EXPECT_EQ(p["limit"], 1);
  }
  // One for the loser of the pair and one for the third launch.
  EXPECT_EQ(rejected, 2);
  ASSERT_TRUE(run(m->stop_session(winner->id)));
  // The stop returns while the session is still ending, so the next launch waits until the handle
  // is gone and the slot is free.
  EXPECT_TRUE(eventually([&] { return !m->handles.contains(winner->id); }));
  auto after = shell("true");
  after.session_id_override = wanted;
  auto ok = run(m->start_session(after, pages));
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(ok->id, wanted);
}

TEST_F(SessionLaunchTest, BadLaunchesFailWithTheirErrors) {
  auto m = make();
  // A launch that succeeds gives "ok", so an unexpected success shows up as a plain text mismatch.
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().chain(); };

  auto unknown = shell("true");
  unknown.runtime_kind = "nope";
  EXPECT_EQ(msg(run(m->start_session(unknown, nullptr))), "runtime kind nope not registered");
  auto bad_id = shell("true");
  bad_id.session_id_override = "xyz";
  EXPECT_EQ(msg(run(m->start_session(bad_id, nullptr))), "invalid session_id: must be a UUID");
  // Both launches were refused before anything was written or listed. This has to come before the
  // launches below, which do create session directories.
  EXPECT_FALSE(fs::exists(base_ / "runtime_sessions"));
  EXPECT_TRUE(run(m->list_sessions(std::nullopt)).empty());

  // A workspace below a regular file cannot be created.
  write_file(home_.path() / "plain-file", "x");
  auto no_ws = shell("true");
  no_ws.workspace_path = (home_.path() / "plain-file" / "ws").string();
  // The path runs through a regular file, so creating the directory fails whatever the permissions
  // are.
  auto r = run(m->start_session(no_ws, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "creating workspace dir");
  // An upper-case override is kept as given.
  auto upper = shell("exit 0");
  upper.session_id_override = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  auto up = run(m->start_session(upper, nullptr));
  ASSERT_TRUE(up) << up.error().chain();
  // The id also names the session's directory, so changing its case would move the files away from
  // where the caller looks.
  EXPECT_EQ(up->id, "67E55044-10B1-426F-9247-BB680E5FE0C8");
  EXPECT_TRUE(fs::exists(base_ / "runtime_sessions" / "67E55044-10B1-426F-9247-BB680E5FE0C8" / "meta.json"));

  // A program that does not exist: the registered session ends failed and
  // frees its slot.
  agents::CustomCliConfig missing;
  missing.kind = "custom:missing";
  missing.name = "Missing";
  missing.command = (home_.path() / "no-such-program").string();
  ASSERT_TRUE(run(m->save_custom(missing)));
  ASSERT_TRUE(run(m->set_concurrency("custom:missing", 1)));
  CreateSessionArgs a;
  a.runtime_kind = "custom:missing";
  a.workspace_path = (home_.path() / "ws").string();
  a.prompt = "x";
  // With a limit of 1, the second round fails with the same spawn error only if the first gave its
  // slot back. Otherwise it would report concurrency_limit_reached.
  for (int i = 0; i < 2; ++i) {
    auto failed = run(m->start_session(a, nullptr));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "spawning runtime custom:missing") << failed.error().chain();
  }
  // The caller got an error both times, yet both sessions were registered before the spawn and
  // stay listed.
  auto listed = run(m->list_sessions("custom:missing"));
  ASSERT_EQ(listed.size(), 2u);
  for (auto& s : listed) {
    EXPECT_EQ(s.state, SessionState::failed);
    EXPECT_TRUE(s.ended_at);
    EXPECT_EQ(meta(s.id).state, SessionState::failed);
    auto events = wait_logged_final(s.id);
    // The child never ran, so there is no session_started: the failure is the only event.
    ASSERT_EQ(tags(events), std::vector<std::string>{"failed"});
    // Searched for as a part of the message, since the cause from the system may follow it.
    EXPECT_NE(events[0].get_if<events::Failed>()->message.find("spawning runtime custom:missing"), std::string::npos);
  }
}

TEST_F(SessionLaunchTest, OutputLinesAreValidTextAndBounded) {
  auto m = make();
  auto big = home_.path() / "big.txt";
  {
    // The block closes the file, so all of it is on disk before `cat` reads it.
    std::ofstream out(big, std::ios::binary);
    // Two bytes that are not UTF-8, then a line of 3 MiB, then a short line to show that reading
    // goes on after the long one.
    out << "\xff\xfe" << "ok\n" << std::string(3 * 1024 * 1024, 'z') << "\nafter\n";
  }
  auto sink = std::make_shared<LaunchSink>(base_);
  start_and_finish(shell("cat '" + big.string() + "'"), sink);
  std::vector<std::string> lines;
  for (auto& e : sink->events())
    if (auto* o = e.get_if<events::Stdout>()) lines.push_back(o->line);
  // The rest of the long line is thrown away up to its line feed. If it came back in pieces, there
  // would be more than three lines.
  ASSERT_EQ(lines.size(), 3u);
  // Each bad byte is replaced on its own, so two of them give two replacement characters.
  EXPECT_EQ(lines[0], "\xEF\xBF\xBD\xEF\xBF\xBDok");
  EXPECT_EQ(lines[1], std::string(1024 * 1024, 'z') + "\xE2\x80\xA6[line truncated]");
  EXPECT_EQ(lines[2], "after");
  EXPECT_EQ(sink->final_event()->type_name(), "completed");
}

// Lines of every length, some ending in "\r", some with characters beyond
// ASCII or bytes that are not UTF-8 anywhere in them, many bursts of them,
// the last without a line feed: each arrives whole and alone, in order, at
// the sink and in the log, with only the bad bytes replaced, whatever line a
// reused place held before.
TEST_F(SessionLaunchTest, EveryLineOfAFloodArrivesAsWritten) {
  auto m = make();
  auto file = home_.path() / "flood.txt";
  std::vector<std::string> expected;
  {
    std::ofstream out(file, std::ios::binary);
    // A fixed start value gives the same lengths on each run, so a failure can be repeated. The
    // multiplication below wraps, which is well defined for unsigned.
    unsigned seed = 7;
    for (int i = 0; i < 6000; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Taken from the high bits, because the low bits of such a generator repeat after a few
      // steps. Lengths run from 0 to 119, and up to 2999 for each fiftieth line.
      const std::size_t length = (seed >> 16) % (i % 50 == 0 ? 3000 : 120);
      std::string line = std::to_string(i) + ":" + std::string(length, static_cast<char>('a' + i % 26));
      // A quote, a backslash and a tab have to be escaped in the JSON log and come back unchanged.
      if (i % 7 == 0) line += "\"q\\\t";
      if (i % 11 == 0) line.insert(std::min(line.size(), std::size_t(i % 17)), "\xC3\xA9");  // é
      std::string written = line;
      if (i % 5 == 0) {
        const std::size_t at = std::min(line.size(), std::size_t(i % 19));
        // A byte of the form 10xxxxxx is the inside of a character, and a bad byte put before it
        // would split the é into more bad bytes. For i = 165 the é goes in at 12 and `at` is 13,
        // its second byte, so a long enough line is left alone.
        if (at == line.size() || (static_cast<unsigned char>(line[at]) & 0xC0) != 0x80) {
          // The file gets the one bad byte, and the expected text gets the three-byte replacement
          // character at the same place.
          written.insert(at, "\xFF");
          line.insert(at, "\xEF\xBF\xBD");
        }
      }
      expected.push_back(line);
      // Each third line ends in "\r\n". The expected line has no "\r", since it belongs to the
      // line ending.
      out << written << (i % 3 == 0 ? "\r\n" : "\n");
    }
    out << "last";
    expected.push_back("last");
  }
  auto sink = std::make_shared<LaunchSink>(base_);
  const std::string id = start_and_finish(shell("cat '" + file.string() + "'"), sink);
  auto lines_of = [](const std::vector<SessionEvent>& events) {
    std::vector<std::string> lines;
    for (const auto& e : events)
      if (auto* o = e.get_if<events::Stdout>()) lines.push_back(o->line);
    return lines;
  };
  // Whole lists are compared, so a lost, doubled, joined or swapped line fails as well as a
  // changed one.
  EXPECT_EQ(lines_of(sink->events()), expected);
  EXPECT_EQ(lines_of(wait_logged_final(id)), expected);
}

// When the final event of a session that flooded its log comes, every line
// it printed is in events.jsonl already: one told of lines it was not shown
// can read them there at once. (The sink takes the lines as a page that
// drops them does: at no cost, so the reader runs ahead of the log writer.)
TEST_F(SessionLaunchTest, TheFinalEventComesOnceEveryLineIsLogged) {
  // Passes single events on to the LaunchSink but ignores runs of lines. The reference does not
  // keep `record` alive, so that object has to last until the session's last event is handled.
  class AtTheEnd final : public events::SessionEventSink {
   public:
    explicit AtTheEnd(LaunchSink& record) : record_(record) {}
    asio::awaitable<void> handle(const SessionEvent& event) override {
      record_.record(event);
      co_return;
    }
    // Returns at once, so the sink does not slow the reader down and the log writer is the one
    // that falls behind.
    asio::awaitable<void> handle_lines(const events::LineRun&) override { co_return; }

   private:
    LaunchSink& record_;
  };
  auto m = make();
  LaunchSink record(base_);
  auto sink = std::make_shared<AtTheEnd>(record);
  constexpr std::size_t kLines = 400000;
  // `seq` prints one number per line, so the number of lines is exactly kLines.
  auto started = run(m->start_session_with_sink(shell("seq 1 " + std::to_string(kLines)), nullptr, sink));
  ASSERT_TRUE(started) << started.error().chain();
  ASSERT_TRUE(eventually([&] { return record.final_event().has_value(); }));
  EXPECT_EQ(record.final_event()->type_name(), "completed");
  // The count was taken inside the handling of the final event, not here. Lines that reached the
  // file only afterwards would be missing from it, however long the test had waited.
  EXPECT_EQ(record.logged_lines_at_final(), kLines);
}

}  // namespace
}  // namespace korvane
