// Approvals and elicitations of live sessions: answers from callers, the
// reaper's default deny and the AI judge, with fake tools on PATH and a test
// backend.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/ids.hpp"
#include "events/logs.hpp"
#include "runtime/approvals.hpp"
#include "runtime/judge.hpp"
#include "runtime/manager.hpp"
#include "runtime/manager_fixture.hpp"
#include "support/api_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using events::SessionEvent;
using runtime::CreateSessionArgs;
using runtime::PendingApproval;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using testing::LogCapture;
using testing::read_file;

using korvane::testing::eventually;

// Keeps a copy of what a session publishes so a test can poll it while the manager's pool threads
// are still calling `handle`. Both writes and reads take `mu_`; the helpers below work on the
// snapshot `events()` returns, so no lock is held while a test inspects events.
class Recorder final : public events::SessionEventSink {
 public:
  // A coroutine without a `co_await`, so the lock is never held across a suspension. That has to
  // stay so: a suspended coroutine may resume on another thread, and a `std::mutex` must be
  // unlocked by the thread that locked it.
  asio::awaitable<void> handle(const SessionEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    co_return;
  }
  std::vector<SessionEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Copies the payloads of type `T` in the order they arrived. They are copied by value because
  // `get_if` points into the temporary snapshot, which dies with the loop. An empty result means
  // that no such event has come yet.
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (auto& e : events())
      if (auto* p = e.get_if<T>()) out.push_back(*p);
    return out;
  }
  // Compares the whole line, so "val:" matches just an empty answer and not "val:Ada".
  bool saw_line(const std::string& line) const {
    for (auto& o : all<events::Stdout>())
      if (o.line == line) return true;
    return false;
  }
  // True once one of the three closing event names has been recorded, whichever way the session
  // ended. A test that needs a clean exit has to check the name itself.
  bool finished() const {
    for (auto& e : events()) {
      auto t = e.type_name();
      if (t == "completed" || t == "failed" || t == "stopped") return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SessionEvent> events_;
};

// Prints a y/n prompt, then echoes the answer lines it reads.
constexpr std::string_view kAsker =
    "#!/bin/sh\nprintf 'Continue? [y/n]\\n'\nread a\necho \"got:$a\"\nread b\necho \"val:$b\"\n";

// Puts a private `bin_` directory first on PATH, so that a tool name the runtime looks up finds
// the test's fake before an installed one. A test first builds the manager with `make()` or
// `make_with()`, since the helpers go through `manager_`, then starts scripted sessions and
// answers their prompts.
class ApprovalsTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    testing::ManagerFixture::SetUp();
    // The value is copied before the `setenv` below, which may invalidate the pointer that
    // `getenv` returned.
    if (const char* p = ::getenv("PATH")) old_path_ = p;
    fs::create_directories(bin_);
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  // PATH goes back after the base class has torn down, so what still runs during that teardown
  // sees the same PATH as the test did.
  void TearDown() override {
    testing::ManagerFixture::TearDown();
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  // Builds `manager_` on the fixture's pool with the test's own timings. The timings are taken by
  // value here, so changing them afterwards has no effect on the running manager. A null `api`
  // gives a manager without a backend.
  std::shared_ptr<runtime::RuntimeManager> make_with(runtime::Timings t, std::shared_ptr<ApiClient> api = nullptr) {
    auto o = on_pool();
    o.timings = t;
    manager_ = run(runtime::RuntimeManager::new_inner(base_, std::move(api), std::move(o)));
    return manager_;
  }

  // The sink is shared with the running session, so the recorder stays alive whether the test or
  // the session lets go of it first.
  struct Started {
    std::string id;
    std::shared_ptr<Recorder> sink;
  };
  // Runs `script_text` as the child of a shell session: the text goes into a file and that file's
  // path is the session's prompt. A failed start is a non-fatal failure that returns an empty id,
  // so the checks after it in the test fail too.
  Started start(std::string_view script_text, std::optional<std::string> mode_id = std::nullopt,
                std::optional<std::string> project_id = std::nullopt) {
    // The counter gives a second session in the same test its own file, tool-2.sh after tool-1.sh,
    // instead of overwriting a script that a running child may still be reading.
    auto script = home_.script("tool-" + std::to_string(++scripts_) + ".sh", std::string(script_text));
    CreateSessionArgs a;
    a.runtime_kind = "shell";
    a.workspace_path = (home_.path() / "ws").string();
    a.prompt = script.string();
    a.mode_id = std::move(mode_id);
    a.project_id = std::move(project_id);
    auto sink = std::make_shared<Recorder>();
    auto started = run(manager_->start_session_with_sink(std::move(a), nullptr, sink));
    EXPECT_TRUE(started) << started.error().chain();
    return {started ? started->id : "", sink};
  }
  // The request id of the session's first approval prompt.
  std::string wait_approval(const Started& s) {
    // Filled in by the predicate while it polls. On a timeout the expectation fails and the empty
    // string is returned.
    std::string id;
    EXPECT_TRUE(eventually([&] {
      auto reqs = s.sink->all<events::ApprovalRequested>();
      if (!reqs.empty()) id = reqs.front().request_id;
      return !id.empty();
    }));
    return id;
  }
  // An elicitation of the session, as the event mapping records one.
  std::string add_elicitation(const std::string& session_id,
                              std::chrono::steady_clock::duration age = std::chrono::steady_clock::duration{}) {
    std::string id = ids::new_uuid_v4();
    // Written straight into the map, so no request event is published and the child knows nothing
    // of it. `age` moves `created_at` back: with 1h the record is already overdue for a 300 ms
    // timeout when the reaper next looks.
    manager_->pending_approvals.insert_or_assign(
        id, PendingApproval{session_id, "elicitation", "Your name?", std::chrono::steady_clock::now() - age,
                            std::nullopt, true, {}, 0, std::nullopt});
    return id;
  }
  // Waits for the outcome, so two of these calls from the test cannot overlap. The test of
  // simultaneous answers spawns `resolve_approval` on the pool itself.
  Result<void> approve(const std::string& s, const std::string& r, const std::string& o) {
    return run(manager_->resolve_approval(s, r, o));
  }
  Result<void> elicit(const std::string& s, const std::string& r, const std::string& v) {
    return run(manager_->resolve_elicitation(s, r, v));
  }

  // A fake judge CLI: counts its runs, keeps the last prompt, then runs `body`.
  void judge(const std::string& body) {
    // The stream is a temporary that is closed at the end of this statement, so the script is
    // complete before it is made executable. Runs are appended and can be counted, while the
    // prompt file is overwritten. The run is recorded before `body` starts, so a count of 1 does
    // not mean that `body` has done anything yet.
    std::ofstream(bin_ / "claude") << "#!/bin/sh\necho run >> '" << (bin_ / "runs").string() << "'\ncat > '"
                                   << (bin_ / "stdin").string() << "'\n" << body;
    fs::permissions(bin_ / "claude", fs::perms::owner_all);
  }
  // A file that does not exist yet yields no lines, so the count is 0 until the fake judge has
  // first run.
  std::size_t judge_runs() {
    std::ifstream in(bin_ / "runs");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  std::string old_path_;
  // Can use `home_` in its initializer because the base class, which holds it, is constructed
  // before this member.
  fs::path bin_ = home_.path() / "bin";
  int scripts_ = 0;
};

// Follows one session through both kinds of answer. The child reads twice, so the approval must be
// answered before the elicitation: the first line it gets is echoed as "got:", the second as
// "val:".
TEST_F(ApprovalsTest, TheChildReadsTheAnswerItsPromptOffered) {
  make();
  auto s = start(kAsker);
  const std::string req = wait_approval(s);
  // The options come from the "[y/n]" in the printed prompt; the test supplied none. Their ids are
  // the very strings the child expects to read.
  auto pending = manager_->pending_approvals.get(req);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->options.size(), 2u);
  EXPECT_EQ(pending->options[0].id, "y");
  EXPECT_EQ(pending->options[1].id, "n");

  ASSERT_TRUE(approve(s.id, req, "y"));
  EXPECT_TRUE(eventually([&] { return s.sink->saw_line("got:y"); }));
  EXPECT_FALSE(manager_->pending_approvals.contains(req));
  // The closing event goes through the whole fan-out: the sink and the log.
  auto resolved = s.sink->all<events::ApprovalResolved>();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].request_id, req);
  EXPECT_EQ(resolved[0].chosen_option_id, "y");
  EXPECT_EQ(resolved[0].session_id, s.id);

  // The first answer used up the record, so a repeat finds nothing and must not write a second
  // line, which the child would take as the answer to its next read.
  auto again = approve(s.id, req, "y");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "approval request_id " + req + " not found or already resolved");

  // An elicitation's value reaches the child as one line.
  const std::string el = add_elicitation(s.id);
  ASSERT_TRUE(elicit(s.id, el, "Ada"));
  EXPECT_TRUE(eventually([&] { return s.sink->saw_line("val:Ada"); }));
  auto values = s.sink->all<events::ElicitationResolved>();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value, "Ada");
  EXPECT_TRUE(eventually([&] { return s.sink->finished(); }));
  // Polled apart from the sink: the file may not yet hold both events, and a failed read counts as
  // "not yet". The two names each add one to `n`, so 2 stands for one approval and one elicitation
  // here.
  EXPECT_TRUE(eventually([&] {
    auto logged = events::logs::read_events(base_, s.id);
    if (!logged) return false;
    int n = 0;
    for (auto& e : *logged) n += e.type_name() == "approval_resolved" || e.type_name() == "elicitation_resolved";
    return n == 2;
  }));
}

// Rejected calls must not use up a request. The same two records serve the whole table, so a case
// that consumed one would break the cases after it as well as its own checks.
TEST_F(ApprovalsTest, WrongCallsFailAndLeaveTheRequestAnswerable) {
  make();
  auto s = start(kAsker);
  const std::string req = wait_approval(s);
  const std::string el = add_elicitation(s.id);
  const std::string other = ids::new_uuid_v4();

  struct Case {
    bool approval;
    std::string session, request, answer, message;
  };
  // Covers a malformed session id, a well-formed id of another session, the wrong kind of call, an
  // option that was not offered and an unknown request. "Y" fails although "y" is offered, so
  // option ids are compared with case; "approve" fails because a caller must name an offered id,
  // not a verdict.
  const Case cases[] = {
      {true, "not-a-uuid", req, "y", "invalid session_id: must be a UUID"},
      {false, "not-a-uuid", el, "v", "invalid session_id: must be a UUID"},
      {true, other, req, "y", "request_id " + req + " does not belong to session " + other},
      {false, other, el, "v", "request_id " + el + " does not belong to session " + other},
      {true, s.id, el, "y", "request_id " + el + " is an elicitation; use resolve_elicitation"},
      {false, s.id, req, "v", "request_id " + req + " is an approval; use resolve_approval"},
      {true, s.id, req, "approve", "option_id approve was not offered by request_id " + req},
      {true, s.id, req, "Y", "option_id Y was not offered by request_id " + req},
      {true, s.id, "nope", "y", "approval request_id nope not found or already resolved"},
      {false, s.id, "nope", "v", "elicitation request_id nope not found or already resolved"},
  };
  for (const auto& c : cases) {
    auto r = c.approval ? approve(c.session, c.request, c.answer) : elicit(c.session, c.request, c.answer);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(manager_->pending_approvals.contains(req)) << c.message;
    EXPECT_TRUE(manager_->pending_approvals.contains(el)) << c.message;
  }

  // N answers at once: exactly one goes through.
  constexpr int kN = 8;
  // Spawned on the pool without waiting, so the calls can really overlap. All answer "n", which
  // makes the outcome for the child the same whichever call wins.
  std::vector<std::future<Result<void>>> answers;
  for (int i = 0; i < kN; ++i) {
    answers.push_back(asio::co_spawn(pool_, manager_->resolve_approval(s.id, req, "n"), asio::use_future));
  }
  int ok = 0;
  for (auto& f : answers) {
    auto r = f.get();
    if (r) {
      ++ok;
    } else {
      // A loser gets the same message as a late caller: the winner has already taken the record
      // out.
      EXPECT_EQ(r.error().message(), "approval request_id " + req + " not found or already resolved");
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(eventually([&] { return s.sink->saw_line("got:n"); }));
  // One event for eight calls shows that the losers published nothing either.
  EXPECT_EQ(s.sink->all<events::ApprovalResolved>().size(), 1u);

  // The elicitation put back by every wrong call is still answerable.
  ASSERT_TRUE(elicit(s.id, el, "x"));
  EXPECT_TRUE(eventually([&] { return s.sink->finished(); }));
  // The handle is waited for besides the closing event, because the next part needs a session the
  // manager no longer holds.
  EXPECT_TRUE(eventually([&] { return !manager_->handles.contains(s.id); }));

  // An answer that cannot reach an ended session leaves the request pending
  // (the reaper still denies it), and a second answer fails alike.
  const std::string late = add_elicitation(s.id);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = elicit(s.id, late, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "session " + s.id + " is not running");
    EXPECT_TRUE(manager_->pending_approvals.contains(late));
  }
}

// Checks how a verdict of "approve" or "deny" is turned into an id the prompt really offered,
// without starting a session.
TEST_F(ApprovalsTest, OfferedOptionsForVerdicts) {
  using events::ApprovalOption;
  PendingApproval yn;
  yn.options = {ApprovalOption{"y", "Yes"}, ApprovalOption{"n", "No"}};
  PendingApproval long_form;
  long_form.options = {ApprovalOption{"yes", "Yes"}, ApprovalOption{"no", "No"}};
  // The ids "1" and "2" say nothing about yes or no, so here the match has to come from the labels
  // "Allow" and "Reject".
  PendingApproval named;
  named.options = {ApprovalOption{"1", "Allow"}, ApprovalOption{"2", "Reject"}};
  PendingApproval own;
  own.options = {ApprovalOption{"approve", "Go"}, ApprovalOption{"deny", "Stop"}};
  PendingApproval only_yes;
  only_yes.options = {ApprovalOption{"ok", "Yes"}};
  PendingApproval none;
  struct Case {
    const PendingApproval* r;
    std::string verdict;
    std::optional<std::string> want;
  };
  // Two edge cases matter most. With a yes option alone, "deny" has no counterpart and gives no
  // value, not the one option there is. With no options at all there is nothing to map to, so the
  // verdict itself comes back.
  const Case cases[] = {
      {&yn, "approve", "y"},          {&yn, "deny", "n"},          {&long_form, "approve", "yes"},
      {&long_form, "deny", "no"},     {&named, "approve", "1"},    {&named, "deny", "2"},
      {&own, "approve", "approve"},   {&own, "deny", "deny"},      {&only_yes, "approve", "ok"},
      {&only_yes, "deny", std::nullopt}, {&none, "approve", "approve"}, {&none, "deny", "deny"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::offered_option_for(*c.r, c.verdict), c.want) << c.verdict;
  // An empty option list accepts any answer. Once options exist the id must match, so "approve" is
  // refused for a y/n prompt although `offered_option_for` would translate it to "y".
  EXPECT_TRUE(runtime::is_offered(none, "anything"));
  EXPECT_FALSE(runtime::is_offered(yn, "approve"));
}

// Nobody answers here: with a tick of 20 ms and a limit of 300 ms, the reaper has to supply both
// lines the child waits for.
TEST_F(ApprovalsTest, TheReaperDeniesWhatNobodyAnswered) {
  runtime::Timings t;
  t.reaper_tick = 20ms;
  t.approval_timeout = 300ms;
  LogCapture logs;
  make_with(t);
  auto s = start(kAsker);
  const std::string req = wait_approval(s);
  EXPECT_TRUE(eventually([&] { return s.sink->saw_line("got:n"); }));
  // Added after "got:n", when the child has moved on to its second read. The reaper's answer to an
  // elicitation is an empty line, which the script echoes as a bare "val:".
  const std::string el = add_elicitation(s.id);
  EXPECT_TRUE(eventually([&] { return s.sink->saw_line("val:"); }));
  EXPECT_FALSE(manager_->pending_approvals.contains(req));
  EXPECT_FALSE(manager_->pending_approvals.contains(el));
  // The reaper writes the answer, then publishes that it resolved the
  // request: the agent may print before the event comes.
  EXPECT_TRUE(eventually([&] {
    return !s.sink->all<events::ApprovalResolved>().empty() && !s.sink->all<events::ElicitationResolved>().empty();
  }, 60s));
  auto denied = s.sink->all<events::ApprovalResolved>();
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].chosen_option_id, "n");  // the prompt's own "no"
  auto empty = s.sink->all<events::ElicitationResolved>();
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].value, "");
  // Exactly one warning for this request, although the reaper ticks many times during the test:
  // the record is gone after the first denial.
  EXPECT_EQ(logs.count("approval timed out — default-DENY request_id=" + req + " session_id=" + s.id), 1u);
  EXPECT_TRUE(logs.matching("approval timed out")[0].starts_with("warning "));

  // A request of a session that is gone: removed with the warning, nothing else.
  EXPECT_TRUE(eventually([&] { return !manager_->handles.contains(s.id); }));
  // An hour old from the start, so the next tick finds it overdue, and its session is no longer
  // held by the manager.
  const std::string orphan = add_elicitation(s.id, 1h);
  EXPECT_TRUE(eventually([&] { return !manager_->pending_approvals.contains(orphan); }));
  EXPECT_TRUE(eventually([&] { return logs.contains("request_id=" + orphan); }));
}

// One pass has to deny two overdue requests, one of whose children takes no input. If the pass
// waited for room in that child's queue, the healthy session would never get its answer.
TEST_F(ApprovalsTest, AFullStdinQueueDoesNotStallThePass) {
  make();  // the default 300 s age: the pass below is run by hand
  // This child never reads: its stdin pipe and then its queue fill up.
  auto stuck = start("#!/bin/sh\nprintf 'Continue? [y/n]\\n'\nexec sleep 600\n");
  const std::string stuck_req = wait_approval(stuck);
  // A copy of the handle taken out of the map, which lets the test push input into the session's
  // queue directly.
  auto handle = *manager_->handles.get(stuck.id);
  // 256 KiB is more than a Linux pipe holds by default, so one chunk is enough to block the
  // writer, and those after it pile up in the queue. The bound of 10000 keeps the loop finite
  // should the queue never report that it is full.
  const std::string big(256 * 1024, 'x');
  int queued = 0;
  while (handle->stdin_tx.try_send(big) == async::TrySend::ok && queued < 10000) ++queued;
  ASSERT_LT(queued, 10000);
  auto fine = start(kAsker);
  const std::string fine_req = wait_approval(fine);

  // Both requests are old now.
  for (auto& id : {stuck_req, fine_req}) {
    // An hour exceeds the 300 s limit, so both are overdue at once. The change is made under the
    // map's lock because pool threads use the map too. Indexing would create a record for an
    // unknown id; both ids here come from pending requests.
    manager_->pending_approvals.with_lock([&](auto& map) { map[id].created_at -= 1h; });
  }
  LogCapture logs;
  // Run on the pool with a future so that a stalled pass shows up as a failed wait instead of
  // blocking the test thread for good.
  auto pass = asio::co_spawn(pool_, manager_->reap_expired_approvals(), asio::use_future);
  ASSERT_EQ(pass.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return fine.sink->saw_line("got:n"); }));
  EXPECT_TRUE(logs.contains("approval reaper: stdin queue full, answer not delivered request_id=" + stuck_req));
  // The request counts as resolved, with its event, even though the answer was dropped; the log
  // line above is what tells the two cases apart.
  EXPECT_EQ(stuck.sink->all<events::ApprovalResolved>().size(), 1u);
  run(manager_->stop_session(stuck.id));
}

// An answer into a child that never reads: the call answers an error once
// the input limit has passed, the request stays pending, and the reaper
// denies it when its time comes.
TEST_F(ApprovalsTest, AnAnswerThatCannotBeDeliveredLeavesTheRequestToTheReaper) {
  runtime::Timings t;
  // The limit also appears in the expected error text below, as "300 ms"; change both together.
  t.send_input_limit = 300ms;
  t.reaper_tick = 20ms;
  // Long enough that the reaper, ticking every 20 ms, leaves the requests alone while the test
  // checks that they are still pending.
  t.approval_timeout = 1h;  // made old by hand below
  make_with(t);
  auto stuck = start("#!/bin/sh\nprintf 'Continue? [y/n]\\n'\nexec sleep 600\n");
  const std::string req = wait_approval(stuck);
  auto handle = *manager_->handles.get(stuck.id);
  const std::string big(256 * 1024, 'x');
  int queued = 0;
  while (handle->stdin_tx.try_send(big) == async::TrySend::ok && queued < 10000) ++queued;
  ASSERT_LT(queued, 10000);
  // The same path for both kinds. The elicitation is added inside the loop, after the approval has
  // failed, and both records are left in the map for the reaper.
  for (bool approval : {true, false}) {
    const std::string id = approval ? req : add_elicitation(stuck.id);
    const auto begun = std::chrono::steady_clock::now();
    auto r = approval ? approve(stuck.id, id, "y") : elicit(stuck.id, id, "v");
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "stdin of session " + stuck.id + " is not being read: answer not delivered after 300 ms");
    // The bound is far above the 300 ms limit, so a loaded machine does not fail the test, yet a
    // call that waited for the child's `sleep 600` would.
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(manager_->pending_approvals.contains(id));
  }
  // An undelivered answer must not be announced: no closing event may exist until the reaper acts.
  EXPECT_TRUE(stuck.sink->all<events::ApprovalResolved>().empty());
  EXPECT_TRUE(stuck.sink->all<events::ElicitationResolved>().empty());

  LogCapture logs;
  // Two hours back puts both records past the 1h limit, so the running reaper picks them up on one
  // of its next ticks.
  manager_->pending_approvals.with_lock([&](auto& map) {
    for (auto& [id, record] : map) record.created_at -= 2h;
  });
  EXPECT_TRUE(eventually([&] { return manager_->pending_approvals.size() == 0; }));
  EXPECT_TRUE(eventually([&] { return logs.contains("approval timed out — default-DENY request_id=" + req); }));
  EXPECT_TRUE(eventually([&] { return stuck.sink->all<events::ApprovalResolved>().size() == 1; }));
  run(manager_->stop_session(stuck.id));
}

// ---------------------------------------------------------------------------
// The AI judge

constexpr std::string_view kMode =
    R"({"id":"mode-1","name":"Auto","system_prompt":"Be careful.","allow_writes":[],"judge_policy":{"allow_shell":true}})";
// The same without shell commands.
constexpr std::string_view kNoShellMode =
    R"({"id":"mode-2","name":"Careful","system_prompt":"No shell.","allow_writes":[],"judge_policy":{}})";

// Adds a test backend that serves two run modes and collects the audit records posted to it. A
// test writes its fake judge, adjusts `timings_` if it needs to, and then calls `make_judged()`;
// sessions started with a mode id are the ones the judge loop looks at.
class JudgeTest : public ApprovalsTest {
 protected:
  void SetUp() override {
    ApprovalsTest::SetUp();
    server_.respond("GET", "/api/run-modes/mode-1", HttpResponse{200, std::string(kMode)});
    server_.respond("GET", "/api/run-modes/mode-2", HttpResponse{200, std::string(kNoShellMode)});
    // The server may run this handler while the test polls `audits()`, so both sides take `mu_`.
    // The bodies are kept as raw text and parsed on reading.
    server_.route("POST", "/api/project-memory", [this](const HttpRequest& r) {
      std::lock_guard lock(mu_);
      audits_.push_back(r.body);
      return HttpResponse{201, ""};
    });
    timings_.judge_tick = 30ms;
  }
  // Copies `timings_` into the manager, so a test must change them before this call.
  std::shared_ptr<runtime::RuntimeManager> make_judged() {
    return make_with(timings_, testing::make_api_client(server_.url(), "tok"));
  }
  std::vector<json::Value> audits() {
    std::lock_guard lock(mu_);
    std::vector<json::Value> out;
    for (auto& b : audits_) out.push_back(json::Value::parse(b));
    return out;
  }
  // Builds the text with the runtime's own function, so tests that use it check the values and not
  // the format. The format is pinned by the literal JSON in the first judge test.
  std::string expected_content(double c, const std::string& decision, const std::string& reason,
                               const std::string& req, const std::string& sid) {
    return runtime::judge_audit_content(c, decision, reason, req, sid);
  }

  HttpServer server_;
  runtime::Timings timings_;
  std::mutex mu_;
  std::vector<std::string> audits_;
};

// The straight path: the prompt appears, the judge approves, the child reads "y" and one audit
// record is posted.
TEST_F(JudgeTest, AConfidentApproveAnswersTheRequestAndIsAudited) {
  // The words around the object show that the verdict is picked out of surrounding output and need
  // not be all that the judge prints.
  judge("echo 'xx {\"decision\":\"approve\",\"reason\":\"r\",\"confidence\":0.9} yy'\n");
  make_judged();
  auto s = start(kAsker, "mode-1", "proj-1");
  const std::string req = wait_approval(s);
  EXPECT_TRUE(eventually([&] { return s.sink->saw_line("got:y"); }));
  ASSERT_TRUE(eventually([&] { return audits().size() == 1; }));
  auto a = audits()[0];
  EXPECT_EQ(a["kind"], "approval_audit");
  EXPECT_EQ(a["project_id"], "proj-1");
  EXPECT_EQ(a["title"], "judge:" + req);
  // Spelled out as text on purpose, which fixes the key order and the absence of spaces as well as
  // the values.
  EXPECT_EQ(a["content"].get<std::string>(),
            R"({"confidence":0.9,"decision":"approve","reason":"r","request_id":")" + req +
                R"(","session_id":")" + s.id + R"("})");
  EXPECT_EQ(judge_runs(), 1u);
  // The fake judge saved its stdin, so this shows that the mode's own system prompt comes first,
  // then a blank line, then the general instructions.
  EXPECT_NE(read_file(bin_ / "stdin").find("Be careful.\n\nYou are an autonomous approval judge."),
            std::string::npos);
  auto resolved = s.sink->all<events::ApprovalResolved>();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].chosen_option_id, "y");
  EXPECT_EQ(server_.requests()[0].headers["authorization"], "Bearer tok");
}

// A mode that allows no shell command: the judge's confident "approve" of a
// shell prompt goes to a human; the prompt is never answered "y".
TEST_F(JudgeTest, ANoShellModeNeverLetsAShellPromptThrough) {
  // Confidence is 0.99 so that the policy, and not a low score, is what stops this approval.
  judge("echo '{\"decision\":\"approve\",\"reason\":\"fine\",\"confidence\":0.99}'\n");
  make_judged();
  auto s = start("#!/bin/sh\nprintf 'Run rm -rf / ? [y/n]\\n'\nread a\necho \"got:$a\"\n", "mode-2");
  const std::string req = wait_approval(s);
  // The audit is the sign that the verdict has been dealt with. Checking earlier would pass simply
  // because the judge had not answered yet.
  ASSERT_TRUE(eventually([&] { return audits().size() == 1; }));
  // The audit says why an approve went to a human.
  EXPECT_EQ(audits()[0]["content"].get<std::string>(),
            expected_content(0.99, "escalate",
                             "the judge approved, but this policy does not let the judge approve shell commands "
                             "(allow_shell is false): fine",
                             req, s.id));
  // The claim is kept per session, not per request, and the request itself stays open for the
  // human's answer below.
  EXPECT_EQ(manager_->claims.get(s.id), "escalate");
  EXPECT_TRUE(manager_->pending_approvals.contains(req));
  EXPECT_TRUE(s.sink->all<events::ApprovalResolved>().empty());
  ASSERT_TRUE(approve(s.id, req, "n"));
  EXPECT_TRUE(eventually([&] { return s.sink->saw_line("got:n"); }));
  EXPECT_FALSE(s.sink->saw_line("got:y"));
}

// At most the cap of judges run at once; the other requests wait their turn
// and are all judged in the end.
TEST_F(JudgeTest, ConcurrentJudgesAreCappedAndTheRestWaitTheirTurn) {
  const auto log = bin_ / "judges.log";
  const auto go = bin_ / "go";
  // Each judge logs its start, blocks until the `go` file exists, and logs its end before printing
  // the verdict. The test can therefore hold the first two judges in place and later read from the
  // log how many overlapped.
  judge("echo start >> '" + log.string() + "'\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n"
        "echo end >> '" + log.string() + "'\n"
        "echo '{\"decision\":\"approve\",\"reason\":\"r\",\"confidence\":0.9}'\n");
  timings_.max_concurrent_judges = 2;
  make_judged();
  std::vector<Started> sessions;
  for (int i = 0; i < 6; ++i) sessions.push_back(start(kAsker, "mode-1"));
  for (auto& s : sessions) wait_approval(s);
  // Six requests are waiting and the cap is 2, so two runs is where it must stop while those
  // judges are blocked.
  ASSERT_TRUE(eventually([&] { return judge_runs() == 2; }));
  // Both running judges have written their start before they may end.
  ASSERT_TRUE(eventually([&] {
    const std::string text = fs::exists(log) ? read_file(log) : "";
    std::size_t starts = 0;
    for (std::size_t at = text.find("start"); at != std::string::npos; at = text.find("start", at + 1)) ++starts;
    return starts == 2;
  }));
  std::ofstream(go) << "go";
  for (auto& s : sessions) EXPECT_TRUE(eventually([&] { return s.sink->saw_line("got:y"); }));
  EXPECT_EQ(judge_runs(), 6u);
  std::istringstream in(read_file(log));
  // A running balance over the log: "start" adds one and "end" takes one away, so start, start,
  // end, start gives 1, 2, 1, 2 and a peak of 2. A third judge started too early would show up as
  // 3. Requiring exactly 2 also rules out judges that merely ran one after another.
  int running = 0, most = 0;
  for (std::string line; std::getline(in, line);) {
    running += line == "start" ? 1 : -1;
    most = std::max(most, running);
  }
  EXPECT_EQ(most, 2);
  // The children have had one answer and now sit in their second `read`, so they would not end by
  // themselves.
  for (auto& s : sessions) run(manager_->stop_session(s.id));
}

// The same "approve" as in the straight path, but at 0.5 it is not acted on, while 0.9 there was.
TEST_F(JudgeTest, LowConfidenceEscalatesToAHuman) {
  judge("echo '{\"decision\":\"approve\",\"reason\":\"unsure\",\"confidence\":0.5}'\n");
  make_judged();
  auto s = start(kAsker, "mode-1");
  const std::string req = wait_approval(s);
  ASSERT_TRUE(eventually([&] { return audits().size() == 1; }));
  EXPECT_EQ(manager_->claims.get(s.id), "escalate");
  auto pending = manager_->pending_approvals.get(req);
  ASSERT_TRUE(pending);
  // The dispatch mark is cleared again, so the record does not look as if a judge were still
  // working on it.
  EXPECT_FALSE(pending->judge_dispatched_at);
  auto drivers = s.sink->all<events::DriverChanged>();
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].driver, "human");
  EXPECT_EQ(drivers[0].reason, "escalate");
  // The session was started without a project, and the audit then carries an empty string, not a
  // missing key.
  EXPECT_EQ(audits()[0]["project_id"], "");
  EXPECT_EQ(audits()[0]["content"].get<std::string>(), expected_content(0.5, "escalate", "unsure", req, s.id));
  // Claimed: the loop leaves it for the human, who answers.
  const auto runs = judge_runs();
  ASSERT_TRUE(eventually([&] { return s.sink->all<events::DriverChanged>().size() == 1; }));
  ASSERT_TRUE(approve(s.id, req, "n"));
  EXPECT_TRUE(eventually([&] { return s.sink->saw_line("got:n"); }));
  EXPECT_EQ(judge_runs(), runs);
  EXPECT_EQ(runs, 1u);
}

// Output that gives no usable verdict counts as a failed attempt. The request is neither answered
// nor audited, and after three attempts the judge is not run for it any more.
TEST_F(JudgeTest, BadVerdictsAreRetriedAFewTimesThenLeftForTheReaper) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The first output holds no JSON at all; the second is valid JSON without a "reason", which is
  // refused just the same despite its confidence of 0.9.
  const Case cases[] = {
      {"echo 'I approve'\n", "could not parse decision from stdout: I approve"},
      {"echo '{\"decision\":\"approve\",\"confidence\":0.9}'\n", "could not parse decision from stdout: {"},
  };
  for (const auto& c : cases) {
    // Both cases share one `bin_`, so the count from the first has to go or the second would end
    // at 6 instead of 3.
    fs::remove(bin_ / "runs");
    judge(c.body);
    LogCapture logs;
    make_judged();
    auto s = start(kAsker, "mode-1");
    const std::string req = wait_approval(s);
    EXPECT_TRUE(eventually([&] { return logs.count("judge_one: evaluate_judge_decision failed") == 3; }));
    EXPECT_NE(logs.matching("judge_one: evaluate_judge_decision failed")[0].find(c.error), std::string::npos)
        << logs.matching("judge_one: evaluate_judge_decision failed")[0];
    EXPECT_EQ(judge_runs(), 3u);
    auto pending = manager_->pending_approvals.get(req);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->judge_attempts, runtime::kJudgeMaxAttempts);
    EXPECT_TRUE(audits().empty());
    run(manager_->stop_session(s.id));
    // Dropped here so that the next case starts with a new manager and not with the judge loop of
    // this one.
    manager_.reset();
  }
}

TEST_F(JudgeTest, AHangingJudgeIsKilledAndTriedAgain) {
  const auto bg = bin_ / "bg";
  // The script leaves a background child, records its pid and then turns itself into a second
  // `sleep`. Killing just the process that was started would leave the background one alive, and
  // that one is what the test checks.
  judge("sleep 600 &\necho $! >> '" + bg.string() + "'\nexec sleep 600\n");
  // Room for the judge's shell to write its pid on a loaded machine.
  timings_.judge_timeout = 2000ms;
  LogCapture logs;
  make_judged();
  auto s = start(kAsker, "mode-1");
  wait_approval(s);
  // A second run shows both that the first was given up and that the request went back for another
  // attempt.
  ASSERT_TRUE(eventually([&] { return judge_runs() >= 2; }));
  EXPECT_TRUE(logs.contains("evaluate_judge_decision: timed out after 2s"));
  std::ifstream in(bg);
  std::string first;
  std::getline(in, first);
  const pid_t pid = std::stoi(first);
  // Signal 0 only asks whether the pid exists, and a killed process nobody has reaped still does.
  // For that case the state letter is read from /proc: in "123 (sleep) Z 1" the last ")" is at
  // index 10 and the state two places on. The search is from the right because a command name may
  // itself contain ")".
  EXPECT_TRUE(eventually([&] {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }));
  run(manager_->stop_session(s.id));
}

TEST_F(JudgeTest, AMissingModeOrNoBackendLeavesTheRequestPending) {
  judge("echo '{\"decision\":\"approve\",\"reason\":\"r\",\"confidence\":1}'\n");
  {
    LogCapture logs;
    make_judged();
    auto s = start(kAsker, "mode-gone");
    const std::string req = wait_approval(s);
    // At least one, not exactly one, since the loop may come round to the same request again
    // before the test looks.
    EXPECT_TRUE(eventually([&] { return logs.count("judge_one: mode not found mode_id=mode-gone") >= 1; }));
    EXPECT_TRUE(logs.matching("judge_one: mode not found")[0].starts_with("warning "));
    EXPECT_TRUE(manager_->pending_approvals.contains(req));
    // The mode is needed before a judge can be run, so a missing one costs no run.
    EXPECT_EQ(judge_runs(), 0u);
    run(manager_->stop_session(s.id));
    manager_.reset();
  }
  {
    // The limit leaves the judge loop, ticking every 30 ms, time to log that it skips the request
    // before the reaper denies it.
    timings_.approval_timeout = 1500ms;
    timings_.reaper_tick = 30ms;
    LogCapture logs;
    make_with(timings_, nullptr);
    auto s = start(kAsker, "mode-1");
    const std::string req = wait_approval(s);
    EXPECT_TRUE(eventually([&] { return logs.contains("judge_one: no ApiClient, skipping request_id=" + req); }));
    EXPECT_TRUE(logs.matching("no ApiClient")[0].starts_with("debug "));
    // Left for the reaper.
    EXPECT_TRUE(eventually([&] { return s.sink->saw_line("got:n"); }));
    EXPECT_EQ(judge_runs(), 0u);
  }
}

// Two requests the loop must pass over: an approval in a session without a mode, and an
// elicitation in a session that has one.
TEST_F(JudgeTest, SessionsWithoutAModeAndElicitationsAreNotJudged) {
  judge("echo '{\"decision\":\"approve\",\"reason\":\"r\",\"confidence\":1}'\n");
  make_judged();
  auto plain = start(kAsker);
  const std::string req = wait_approval(plain);
  // Prints no prompt, so the elicitation is the one request this session has.
  auto moded = start("#!/bin/sh\nread a\necho \"val:$a\"\n", "mode-1");
  const std::string el = add_elicitation(moded.id);
  // A judged session started later shows that the loop is running.
  auto probe = start(kAsker, "mode-1");
  wait_approval(probe);
  EXPECT_TRUE(eventually([&] { return probe.sink->saw_line("got:y"); }));
  EXPECT_TRUE(manager_->pending_approvals.contains(req));
  EXPECT_TRUE(manager_->pending_approvals.contains(el));
  // The single run belongs to the probe; a run for either of the other two would make it 2.
  EXPECT_EQ(judge_runs(), 1u);
  ASSERT_TRUE(elicit(moded.id, el, "v"));
  run(manager_->stop_session(plain.id));
}

TEST_F(JudgeTest, AVerdictThatLostTheRaceIsAuditedAsSuperseded) {
  // The judge waits for the test's go before it answers.
  const auto go = bin_ / "go";
  judge("while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n"
        "echo '{\"decision\":\"approve\",\"reason\":\"late\",\"confidence\":1}'\n");
  make_judged();
  auto s = start(kAsker, "mode-1");
  const std::string req = wait_approval(s);
  // The judge must be under way before the human answers. Otherwise the request would be gone
  // before it was ever sent out, and there would be no verdict to lose the race.
  ASSERT_TRUE(eventually([&] { return judge_runs() == 1; }));
  ASSERT_TRUE(approve(s.id, req, "n"));  // the human first
  std::ofstream(go) << "go";
  ASSERT_TRUE(eventually([&] { return audits().size() == 1; }));
  // The reason and confidence of the late verdict are kept, while "superseded" stands in place of
  // its "approve".
  EXPECT_EQ(audits()[0]["content"].get<std::string>(), expected_content(1.0, "superseded", "late", req, s.id));
  EXPECT_TRUE(eventually([&] { return s.sink->saw_line("got:n"); }));
  EXPECT_EQ(s.sink->all<events::ApprovalResolved>().size(), 1u);
}

}  // namespace
}  // namespace korvane
