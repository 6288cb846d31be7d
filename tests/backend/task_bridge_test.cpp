// The task bridge driven by real session events: through a session handle's
// fan-out and through a real session of the runtime manager, against a local
// test backend.
#include "backend/task_bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "events/session_handle.hpp"
#include "runtime/manager_fixture.hpp"
#include "support/api_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"
#include "support/sample_session.hpp"

namespace korvane::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using events::SessionEvent;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using testing::make_api_client;
using testing::run_co;

using korvane::testing::kSid;
using korvane::testing::kAt;
// A line that must bind as it stands: type system, subtype init and a string session_id. The id
// "abc" in it is what the binding requests are expected to carry.
const std::string kInit = R"({"type":"system","subtype":"init","session_id":"abc"})";

using korvane::testing::eventually;

// Every bridge envelope as text, as the pages get it.
class RecordingPages final : public PageEmitter {
 public:
  // Any call here fails the test at once. It still returns success, so the bridge carries on and
  // the other checks of the test get to run.
  Result<void> emit(std::string_view, const json::Value&) override {
    ADD_FAILURE() << "bridge envelopes go out as text";
    return {};
  }
  // Takes the lock because the bridge may emit from a thread running its executor while the test
  // body reads the list through sent().
  Result<void> emit_text(std::string_view event, std::string_view text) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(event, "korvane://bridge");
    texts_.emplace_back(text);
    return {};
  }
  // (topic, action, payload text) of each envelope.
  struct Sent {
    std::string topic, action, payload;
  };
  // Parses each recorded text and also checks its raw form, so a payload with the right members in
  // another order is caught here and not in the test that called it.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const auto& t : texts_) {
      auto v = json::Value::parse(t);
      out.push_back({v["topic"], v["action"], json::dump(v["payload"])});
      // The payload is written with its keys in order: its text is the sorted dump.
      auto at = t.find("\"payload\":");
      // Skips the 10 characters of "payload": and leaves out the envelope's closing brace, which
      // works only while payload is the last member. For {"payload":{}} the size is 14 and at is
      // 1, so substr(11, 2) gives {}.
      EXPECT_EQ(t.substr(at + 10, t.size() - at - 11), out.back().payload);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// Joins target and body into one string per request, in the server's order, so that a single
// vector comparison checks which calls were made, what they carried and how they were ordered.
std::vector<std::string> described(const std::vector<HttpRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.target + " " + r.body);
  return out;
}

// Holds a test backend for task t-1 and the executor the bridge works on. The usual path is
// bridge(), then emit_all() to push events through it until its queue is empty, then sent_to() or
// the server's request list to see what went out.
class TaskBridgeTest : public ::testing::Test {
 protected:
  // Default answers that let each call succeed. A test that needs a failure or a delay sets the
  // same path again before it sends events.
  void SetUp() override {
    for (const auto* leaf : {"messages", "report"}) server_.respond("POST", "/api/tasks/t-1/" + std::string(leaf), {200, "{}"});
    for (const auto* leaf : {"heartbeat", "session"}) server_.respond("POST", "/api/tasks/t-1/" + std::string(leaf), {204, ""});
  }
  // The waits are cut to milliseconds so that retries and heartbeats happen within a test, and the
  // timing checks below rely on these exact values. The bridge and its outbox share one sink, so
  // both post to the same server.
  std::shared_ptr<TaskHttpBridge> bridge(std::shared_ptr<PageEmitter> app, std::string runtime_id = "rt-1",
                                         std::string provider = "claude") {
    TaskBridgeLimits limits;
    limits.heartbeat_period = 20ms;
    limits.first_retry_wait = 10ms;
    limits.second_retry_wait = 40ms;
    auto sink = task_sink(make_api_client(server_.url(), "tok"));
    return TaskHttpBridge::create(ioc_.get_executor(), std::move(app), "t-1", std::move(runtime_id),
                                  std::move(provider), sink, limits, outbox(sink));
  }
  // A report outbox of the bridge's own whose later attempts (the outbox's
  // tests cover them) never come during a test: a kept report holds nothing
  // on the bridge's executor.
  std::shared_ptr<ReportOutbox> outbox(std::shared_ptr<TaskHttpSink> sink) {
    // Both waits are an hour and sit on a context that is never run, so a refused report stays
    // countable through kept(). Each call replaces last_outbox_, which therefore belongs to the
    // bridge made last.
    last_outbox_ = ReportOutbox::create(later_.get_executor(), std::move(sink), std::nullopt, {}, {1h, 1h});
    return last_outbox_;
  }
  // Hands the events to the bridge through a session handle's fan-out.
  void emit_all(const std::shared_ptr<TaskHttpBridge>& b, std::vector<SessionEvent> evs) {
    // The bridge is passed in as the handle's sink, so events reach it by way of the handle and no
    // test code calls the bridge directly here. The event log goes to the temporary directory.
    auto built = events::make_session_handle(ioc_.get_executor(), dir_.path() / "events.jsonl",
                                             std::make_shared<async::Locked<events::Session>>(), nullptr, b);
    // The calls go out from the bridge's queue: wait until it is through.
    run_co(ioc_, [](std::shared_ptr<events::SessionHandle> h, std::shared_ptr<TaskHttpBridge> b,
                    std::vector<SessionEvent> evs) -> boost::asio::awaitable<void> {
      // Handle, bridge and events are by-value parameters and not captures, so they live in the
      // coroutine frame for as long as it runs. Each event is awaited before the next one, which
      // fixes the order the bridge sees.
      for (auto& e : evs) co_await h->emit_full(std::move(e));
      co_await b->drained();
    }(std::move(built.handle), b, std::move(evs)));
  }
  // Bodies of the requests to one endpoint of t-1, in the server's order. The list covers the
  // whole test, across several bridges, so later checks compare against an earlier count or look
  // at back().
  std::vector<std::string> sent_to(const std::string& leaf) {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      if (r.target == "/api/tasks/t-1/" + leaf) out.push_back(r.body);
    return out;
  }

  HttpServer server_;
  boost::asio::io_context ioc_;
  boost::asio::io_context later_;  // never run
  // Declared after later_, so this reference is released before the context whose executor the
  // outbox was created with.
  std::shared_ptr<ReportOutbox> last_outbox_;
  testing::TempDir dir_;
};

SessionEvent out(std::string line) { return events::Stdout{kSid, std::move(line), kAt}; }

// Ten events give eight requests. The first init line gives two, the binding and then its message,
// while the same text on stderr or a second time on stdout gives only a message. The session
// start, the approval request and the driver change give none, and the completion gives a report
// but no message.
TEST_F(TaskBridgeTest, EventsBecomeMessagesBindingAndReportInEventOrder) {
  auto b = bridge(nullptr);
  emit_all(b, {
                  events::SessionStarted{kSid, "rt", "claude", "/ws", "do it", kAt},
                  out(kInit),
                  events::Stderr{kSid, kInit, kAt},
                  events::WaitingForInput{kSid, "continue?", kAt},
                  events::ToolCall{kSid, "Bash", json::Value::parse(R"({"command":"ls"})"), kAt},
                  events::CommandFinished{kSid, "make", std::nullopt, kAt},
                  events::ApprovalRequested{kSid, "r1", "tool", "ok?", {}, kAt},
                  out(kInit),
                  events::DriverChanged{kSid, "human", "manual", kAt},
                  events::Completed{kSid, 0, kAt},
              });
  // Compares the whole list, so an extra or misplaced request fails too. A waiting event becomes
  // plain text, while the tool call and the finished command become JSON text inside the content
  // string, with an absent exit code written as null.
  EXPECT_EQ(described(server_.requests()),
            (std::vector<std::string>{
                R"(/api/tasks/t-1/session {"cli_session_id":"abc"})",
                R"(/api/tasks/t-1/messages {"stream":"stdout","content":)" + json::dump(kInit) + "}",
                R"(/api/tasks/t-1/messages {"stream":"stderr","content":)" + json::dump(kInit) + "}",
                R"(/api/tasks/t-1/messages {"stream":"note","content":"waiting_for_input: continue?"})",
                R"(/api/tasks/t-1/messages {"stream":"note","content":"{\"args\":{\"command\":\"ls\"},\"kind\":\"tool_call\",\"tool\":\"Bash\"}"})",
                R"(/api/tasks/t-1/messages {"stream":"note","content":"{\"command\":\"make\",\"exit_code\":null,\"kind\":\"command_finished\"}"})",
                R"(/api/tasks/t-1/messages {"stream":"stdout","content":)" + json::dump(kInit) + "}",
                R"(/api/tasks/t-1/report {"status":"completed","result_summary":"ok","exit_code":0})",
            }));
  EXPECT_TRUE(b->cli_session_bound());
}

// The status follows the type of the event and not the exit code: a completion with -2 is still
// reported as completed, with the -2 kept. A failure or a stop puts its message or reason in the
// summary and null as the code.
TEST_F(TaskBridgeTest, FinalEventsReportWithoutAMessageOnceEach) {
  const std::vector<std::pair<SessionEvent, std::string>> cases = {
      {events::Completed{kSid, std::nullopt, kAt}, R"({"status":"completed","result_summary":"ok","exit_code":null})"},
      {events::Failed{kSid, "spawn failed", kAt}, R"({"status":"failed","result_summary":"spawn failed","exit_code":null})"},
      {events::Stopped{kSid, "user", kAt}, R"({"status":"cancelled","result_summary":"user","exit_code":null})"},
      {events::Completed{kSid, -2, kAt}, R"({"status":"completed","result_summary":"ok","exit_code":-2})"},
  };
  std::vector<std::string> want;
  for (const auto& [event, body] : cases) {
    // Each case needs a new bridge, because a bridge reports its task only once and would refuse
    // the second final event.
    emit_all(bridge(nullptr), {event});
    want.push_back(body);
  }
  EXPECT_EQ(sent_to("report"), want);
  EXPECT_TRUE(sent_to("messages").empty());

  // A task is reported once: a later final event of the same task posts
  // nothing.
  testing::LogCapture logs;
  auto b = bridge(nullptr);
  emit_all(b, {events::Completed{kSid, 0, kAt}, events::Failed{kSid, "late", kAt}});
  // The server still holds the four reports from the loop, so the expected total is 4 + 1 = 5: the
  // completion is posted and the late failure is not.
  EXPECT_EQ(sent_to("report").size(), cases.size() + 1);
  EXPECT_EQ(logs.count("task_bridge: report(failed) not sent: the task was reported already"), 1u);
}

// Checks each text twice, first from note_text() itself and then as the body the bridge posts.
// Keys come in sorted order and an absent number is written as null, not left out.
TEST_F(TaskBridgeTest, NoteTextsOfEveryNotableEvent) {
  const std::vector<std::pair<SessionEvent, std::string>> cases = {
      {events::FileChanged{kSid, "a.txt", "modified", kAt}, R"({"change_kind":"modified","kind":"file_changed","path":"a.txt"})"},
      {events::CommandRunning{kSid, "ls", kAt}, R"({"command":"ls","kind":"command_running"})"},
      {events::CommandFinished{kSid, "ls", 3, kAt}, R"({"command":"ls","exit_code":3,"kind":"command_finished"})"},
      {events::TestResult{kSid, true, "make test", 12, "ok", kAt},
       R"({"command":"make test","duration_ms":12,"kind":"test_result","passed":true,"tail":"ok"})"},
      {events::TestFailed{kSid, "make test", "exit 2", kAt}, R"({"command":"make test","error":"exit 2","kind":"test_failed"})"},
      {events::CommitCreated{kSid, "abc123", "fix", kAt}, R"({"kind":"commit_created","message":"fix","sha":"abc123"})"},
      {events::CommitFailed{kSid, "nothing", kAt}, R"({"error":"nothing","kind":"commit_failed"})"},
      {events::PrCreated{kSid, "https://x/1", 7, kAt}, R"({"kind":"pr_created","number":7,"url":"https://x/1"})"},
      {events::PrCreated{kSid, "https://x/1", std::nullopt, kAt}, R"({"kind":"pr_created","number":null,"url":"https://x/1"})"},
      {events::PrFailed{kSid, "denied", kAt}, R"({"error":"denied","kind":"pr_failed"})"},
      {events::SessionResumed{kSid, "parent", kAt}, R"({"kind":"session_resumed","parent_session_id":"parent"})"},
      {events::RetryScheduled{kSid, 2, kAt}, R"({"kind":"retry_scheduled","retry_count":2})"},
      {events::ConcurrencyRejected{kSid, "codex", 4, kAt}, R"({"kind":"concurrency_rejected","limit":4,"runtime_kind":"codex"})"},
  };
  std::vector<SessionEvent> evs;
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(note_text(e), text) << e.type_name();
    evs.push_back(e);
  }
  // These events must give no note at all. The output line and the completion are among them
  // because they leave by other ways, as a stdout message and as a report.
  for (auto e : {SessionEvent(events::MemoryLoaded{kSid, true, false, kAt}), SessionEvent(events::SkillInjected{kSid, "s", kAt}),
                 SessionEvent(events::ElicitationResolved{kSid, "r", "v", kAt}), SessionEvent(out("x")),
                 SessionEvent(events::Completed{kSid, 0, kAt})}) {
    EXPECT_FALSE(note_text(e)) << e.type_name();
  }
  auto b = bridge(nullptr);
  emit_all(b, evs);
  auto sent = sent_to("messages");
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    json::Value want = json::Value::object();
    want["stream"] = "note";
    want["content"] = cases[i].second;
    // The note is JSON carried as a string, so dumping it as a string value escapes its quotes.
    // The body is compared as text, with stream ahead of content.
    EXPECT_EQ(sent[i], R"({"stream":"note","content":)" + json::dump(json::Value(cases[i].second)) + "}");
  }
}

TEST_F(TaskBridgeTest, OnlyAWellFormedInitLineOnStdoutBindsAndAFailedBindingIsRetried) {
  // Every line holds both the text init and the text session_id, so a plain search for them would
  // accept all six. Each one fails in its own way: wrong type, wrong subtype, a number as id, text
  // after the object, an array, and a key that only starts like session_id.
  const std::vector<std::string> not_init = {
      R"({"type":"user","subtype":"init","session_id":"abc"})",
      R"({"type":"system","subtype":"other","session_id":"abc","x":"init"})",
      R"({"type":"system","subtype":"init","session_id":7})",
      R"({"type":"system","subtype":"init"} "session_id")",
      R"(["session_id","init"])",
      R"({"type":"system","subtype":"init","session_ids":"abc"})",
  };
  auto b = bridge(nullptr);
  // One bridge sees all the lines in turn, so a single line wrongly taken for an init line would
  // show up as a session request or as a bound bridge.
  std::vector<SessionEvent> evs;
  for (const auto& l : not_init) evs.push_back(out(l));
  emit_all(b, evs);
  EXPECT_TRUE(sent_to("session").empty());
  EXPECT_EQ(sent_to("messages").size(), not_init.size());  // posted unchanged
  EXPECT_FALSE(b->cli_session_bound());

  // A refused binding is logged, and the next init line tries again.
  testing::LogCapture logs;
  // The refusal leaves the bridge unbound, which is what allows the next init line to try again.
  // The binding is posted once for this line, with no retries like those a message gets.
  server_.respond("POST", "/api/tasks/t-1/session", {500, "busy"});
  emit_all(b, {out(R"({"type":"system","subtype":"init","session_id":""})")});
  EXPECT_FALSE(b->cli_session_bound());
  EXPECT_TRUE(logs.contains("task_bridge: bind_session failed; resume on next dispatch may not work"));
  EXPECT_TRUE(logs.contains("error=\"500: busy\""));
  // A 404 answer to the binding still counts as bound. The init line with the id "later" is
  // therefore not posted, and the session endpoint has seen two requests in total: the refused one
  // and the one for "abc".
  server_.respond("POST", "/api/tasks/t-1/session", {404, ""});
  emit_all(b, {out(kInit), out(R"({"type":"system","subtype":"init","session_id":"later"})")});
  EXPECT_EQ(sent_to("session"), (std::vector<std::string>{R"({"cli_session_id":""})", R"({"cli_session_id":"abc"})"}));
  EXPECT_TRUE(b->cli_session_bound());
  EXPECT_TRUE(logs.contains("task_bridge: cli_session_id bound for next-dispatch resume"));
}

TEST_F(TaskBridgeTest, AFailingMessageIsTriedThreeTimesThenDroppedAndTheNextEventGoesOn) {
  testing::LogCapture logs;
  // Atomic because the server's handler and the test body need not run on the same thread.
  std::atomic<int> attempts{0};
  server_.route("POST", "/api/tasks/t-1/messages", [&](const HttpRequest& r) {
    // Only the first line is refused, so the second shows that giving up on one message does not
    // hold back the events after it.
    if (r.body.find("first") != std::string::npos) {
      ++attempts;
      return HttpResponse{503, "down"};
    }
    return HttpResponse{200, "{}"};
  });
  server_.respond("POST", "/api/tasks/t-1/report", {500, "nope"});
  auto b = bridge(nullptr);
  const auto start = std::chrono::steady_clock::now();
  emit_all(b, {out("first"), out("second"), events::Stopped{kSid, "user", kAt}});
  // Only a lower bound, since a loaded machine may take longer. Three attempts have two waits
  // between them, 10 + 40 = 50 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);  // 10 ms and 40 ms between the attempts
  EXPECT_EQ(attempts.load(), 3);
  auto sent = sent_to("messages");
  // Three attempts for "first" and one for "second". That "second" is at the end shows it waited
  // until the failing message had used up its attempts.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.back(), R"({"stream":"stdout","content":"second"})");
  // The retry line is logged after attempts 1 and 2. The third failure logs the drop instead, so
  // there is no attempt=3 line of this kind.
  EXPECT_EQ(logs.count("task_bridge: send_task_message failed, retrying"), 2u);
  EXPECT_TRUE(logs.contains("attempt=1"));
  EXPECT_TRUE(logs.contains("attempt=2"));
  EXPECT_EQ(logs.count("task_bridge: send_task_message failed after retries, dropping"), 1u);
  EXPECT_TRUE(logs.contains("error=\"503: down\""));
  // A 500 is worth repeating: the report is kept for the outbox's later
  // attempts, and the failure logged once.
  EXPECT_EQ(sent_to("report").size(), 1u);
  EXPECT_EQ(logs.count("task_bridge: report(cancelled) failed"), 1u);
  EXPECT_EQ(last_outbox_->kept(), 1u);
}

// Each event carries a secret in another form: an assignment, a bearer header, a command-line
// option, a value nested in tool arguments and a token in a failure message. Together they cover
// messages from both streams, notes and the report summary.
TEST_F(TaskBridgeTest, OutputNotesAndSummariesLeaveRedacted) {
  auto b = bridge(nullptr);
  emit_all(b, {
                  out("export API_KEY=sk-live-1"),
                  events::Stderr{kSid, "curl -H 'Authorization: Bearer tok-2'", kAt},
                  events::CommandRunning{kSid, "deploy --password=hunter3", kAt},
                  events::ToolCall{kSid, "Bash", json::Value::parse(R"({"command":"echo SECRET=abc4"})"), kAt},
                  events::Failed{kSid, "died: token=tok-5", kAt},
              });
  // Joins the bodies of all requests, whatever their endpoint, so a secret that escapes by any of
  // the calls is found.
  std::string all;
  for (const auto& r : server_.requests()) all += r.body + "\n";
  for (const char* secret : {"sk-live-1", "tok-2", "hunter3", "abc4", "tok-5"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  }
  EXPECT_EQ(sent_to("messages").size(), 4u);
  // Only the value is replaced. The variable name stays, so the output can still be read.
  EXPECT_EQ(sent_to("messages")[0], R"({"stream":"stdout","content":"export API_KEY=<redacted>"})");
  EXPECT_EQ(sent_to("report").size(), 1u);
}

// What the task held is given back when its session ends, before the report
// goes out: a backend that answers the report by offering the next task
// finds the slot free. A report the backend does not take is kept.
TEST_F(TaskBridgeTest, TheTaskIsFinishedBeforeItsReportGoesOutAndAFailedReportIsKept) {
  // One status the backend takes the report with and one it refuses it with. The finished callback
  // must come first in both cases.
  for (int status : {204, 502}) {
    SCOPED_TRACE(status);
    std::atomic<bool> finished{false};
    // Three states: -1 means no report arrived, 0 means it came before the callback, 1 means it
    // came after. A plain flag could not tell a missing report from an early one.
    std::atomic<int> finished_before_report{-1};
    // The handler refers to locals of this loop pass, so no report may arrive once the pass is
    // over. That holds because emit_all() waits for the bridge's queue and the outbox never gets
    // to a later attempt.
    server_.route("POST", "/api/tasks/t-1/report", [&, status](const HttpRequest&) {
      finished_before_report = finished.load() ? 1 : 0;
      return HttpResponse{status, ""};
    });
    auto b = bridge(nullptr);
    // Must be set before the events are handed over, as the final event is what triggers it.
    b->set_on_finished([&] { finished = true; });
    emit_all(b, {out("line"), events::Completed{kSid, 0, kAt}});
    EXPECT_TRUE(finished);
    EXPECT_EQ(finished_before_report.load(), 1);
    EXPECT_EQ(last_outbox_->kept(), status == 204 ? 0u : 1u);
  }
}

TEST_F(TaskBridgeTest, AFinalEventThatOvertakesOutputStillReportsAfterIt) {
  // The final event is handed over while earlier lines are still on their
  // way out (a slow backend): the report goes after all of them.
  server_.route("POST", "/api/tasks/t-1/messages", [](const HttpRequest&) {
    std::this_thread::sleep_for(20ms);  // a slow backend
    return HttpResponse{204, ""};
  });
  auto b = bridge(nullptr);
  // One coroutine hands the lines over, another the final event as soon as
  // the first line is handed over (as an output reader and the waiter do).
  run_co(ioc_, [](std::shared_ptr<TaskHttpBridge> b) -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Used as a one-time signal and not to cancel work: cancelling it wakes the coroutine waiting
    // in async_wait().
    async::CancellationToken first_handed;
    auto lines = [](std::shared_ptr<TaskHttpBridge> b, async::CancellationToken first) -> boost::asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        const SessionEvent line = out("line " + std::to_string(i));
        // The event is a named local, so it outlives the awaited call even if handle() takes it by
        // reference.
        co_await b->handle(line);
        first.cancel();
      }
    };
    auto final = [](std::shared_ptr<TaskHttpBridge> b, async::CancellationToken first) -> boost::asio::awaitable<void> {
      co_await first.async_wait();
      const SessionEvent done = events::Completed{kSid, 0, kAt};
      co_await b->handle(done);
    };
    auto l = lines(b, first_handed);
    auto f = final(b, first_handed);
    // Nothing runs before this point, because an awaitable starts only when awaited. The && runs
    // both side by side and waits for both, and the moves are needed because awaitables cannot be
    // copied.
    co_await (std::move(l) && std::move(f));
  }(b));
  auto targets = described(server_.requests());
  // Five messages and one report. The report must be last, and each line is looked for at its own
  // index, so lines that changed places fail as well.
  ASSERT_EQ(targets.size(), 6u);
  EXPECT_EQ(targets.back().rfind("/api/tasks/t-1/report ", 0), 0u) << targets.back();
  for (int i = 0; i < 5; ++i) EXPECT_NE(targets[i].find("line " + std::to_string(i)), std::string::npos);
}

// Runs the bridge's executor on a thread; `finish` waits until it has no work
// left, which is when every heartbeat has ended.
class Runner {
 public:
  // Create this only after the executor has been given work, for example by spawn_heartbeat():
  // run() returns as soon as there is none. The restart is needed because a context that ran dry
  // earlier stays stopped and would make run() return at once.
  explicit Runner(boost::asio::io_context& ioc) : ioc_(ioc) {
    ioc_.restart();
    done_ = std::async(std::launch::async, [this] { ioc_.run(); });
  }
  // True only if the context ran out of work by itself. After the limit it is stopped by force,
  // since otherwise the wait for the thread might never return, and the answer stays false.
  bool finished_within(std::chrono::seconds limit) {
    bool ok = done_.wait_for(limit) == std::future_status::ready;
    if (!ok) ioc_.stop();
    done_.wait();
    return ok;
  }

 private:
  boost::asio::io_context& ioc_;
  std::future<void> done_;
};

TEST_F(TaskBridgeTest, HeartbeatsFollowThePeriodKeepGoingOnFailureAndStopWithTheTask) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> beats;
  server_.route("POST", "/api/tasks/t-1/heartbeat", [&](const HttpRequest& r) {
    EXPECT_EQ(r.body, "{}");
    std::lock_guard lock(mu);
    beats.push_back(std::chrono::steady_clock::now());
    // The beat is added first, so the odd ones fail: 1 and 3 get a 500, 2 and 4 a 204. Waiting for
    // four beats thus proves that the heartbeat goes on after two failures.
    if (beats.size() % 2) return HttpResponse{500, "fail"};  // every other one fails
    return HttpResponse{204, ""};
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return beats.size();
  };
  auto b = bridge(nullptr);
  // Taken before the heartbeat is spawned, so the gap to the first beat cannot come out shorter
  // than the 20 ms period that bridge() sets.
  const auto start = std::chrono::steady_clock::now();
  b->spawn_heartbeat();
  b->spawn_heartbeat();  // replaces the first
  EXPECT_TRUE(b->heartbeat_running());
  Runner runner(ioc_);
  ASSERT_TRUE(eventually([&] { return count() >= 4; }));
  {
    std::lock_guard lock(mu);
    EXPECT_GE(beats.front() - start, 20ms);  // the first one waits a period
  }
  // The final event stops it: with no heartbeat left the executor runs dry.
  auto finished = std::async(std::launch::async, [&] {
    const SessionEvent completed = events::Completed{kSid, 0, kAt};
    auto f = boost::asio::co_spawn(ioc_, b->handle(completed), boost::asio::use_future);
    f.get();
  });
  finished.get();
  EXPECT_FALSE(b->heartbeat_running());
  // The test still holds the bridge here, so it is the final event that ended the heartbeat and
  // not the bridge's destruction.
  EXPECT_TRUE(runner.finished_within(30s)) << "a heartbeat is still running";
  EXPECT_EQ(sent_to("report").size(), 1u);
}

// Here no final event comes. Waiting for one beat first makes sure the heartbeat is really going
// when the bridge is let go.
TEST_F(TaskBridgeTest, DroppingTheBridgeStopsItsHeartbeat) {
  auto b = bridge(nullptr);
  b->spawn_heartbeat();
  Runner runner(ioc_);
  ASSERT_TRUE(eventually([&] { return !sent_to("heartbeat").empty(); }));
  // Gives up the test's reference. If the heartbeat kept the bridge alive for itself, neither
  // would end, and the executor would still have work when the limit passes.
  b.reset();
  EXPECT_TRUE(runner.finished_within(30s)) << "a heartbeat is still running";
}

// Covers a launch that never gave a session, so no event ever ends the task: report_failed() has
// to post the report, stop the heartbeat and tell the pages on its own.
TEST_F(TaskBridgeTest, ReportFailedReportsStopsTheHeartbeatAndTellsThePages) {
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    testing::LogCapture logs;
    server_.respond("POST", "/api/tasks/t-1/report", {status, "{}"});
    auto pages = std::make_shared<RecordingPages>();
    auto b = bridge(pages);
    // Started before the runner, both to give the executor work and to have a heartbeat that
    // report_failed() must stop for the runner to finish.
    b->spawn_heartbeat();
    Runner runner(ioc_);
    auto f = boost::asio::co_spawn(ioc_, b->report_failed("spawn: no such file"), boost::asio::use_future);
    f.get();
    EXPECT_TRUE(runner.finished_within(30s));
    EXPECT_EQ(sent_to("report").back(), R"({"status":"failed","result_summary":"spawn: no such file","exit_code":null})");
    // A refused report adds a log line, but the pages get the same failed envelope for either
    // status.
    EXPECT_EQ(logs.count("task_bridge: report_failed failed"), status == 500 ? 1u : 0u);
    auto sent = pages->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, "task");
    EXPECT_EQ(sent[0].action, "failed");
    EXPECT_EQ(sent[0].payload,
              R"({"message":"spawn: no such file","provider":"claude","reason":"start_failed","runtime_id":"rt-1","task_id":"t-1"})");
  }
  // A task whose session already ended it (a launch that failed after the
  // session was registered) is not reported a second time.
  server_.respond("POST", "/api/tasks/t-1/report", {200, "{}"});
  auto b = bridge(nullptr);
  // The loop above has already left reports on the server, so the check is on growth by one: the
  // Failed event posts its report, and the report_failed() call after it adds nothing.
  const std::size_t before = sent_to("report").size();
  emit_all(b, {events::Failed{kSid, "launch refused", kAt}});
  run_co(ioc_, b->report_failed("launch refused", 1));
  EXPECT_EQ(sent_to("report").size(), before + 1);
}

// The runtime shown is the bridge's own rt-1 and not the rt-x of the start event, and the prompt
// does not reach the pages. The three final events go through one bridge and are all shown,
// although a task is reported to the backend only once.
TEST_F(TaskBridgeTest, PageEventsOfEveryEventType) {
  // Works as a shared piece because provider and runtime_id are neighbours in sorted order. Where
  // a key such as reason or retry_count falls between them, the expected text is written out in
  // full.
  const std::string id = R"("provider":"claude","runtime_id":"rt-1")";
  const std::vector<std::tuple<SessionEvent, std::string, std::string>> cases = {
      {events::SessionStarted{kSid, "rt-x", "claude", "/ws", "secret prompt", kAt}, "started",
       R"({"adapter":"claude",)" + id + R"(,"task_id":"t-1","workspace":"/ws"})"},
      {out("hello"), "log", R"({"line":"hello",)" + id + R"(,"stream":"stdout","task_id":"t-1"})"},
      {events::Stderr{kSid, "oops", kAt}, "log", R"({"line":"oops",)" + id + R"(,"stream":"stderr","task_id":"t-1"})"},
      {events::WaitingForInput{kSid, "go?", kAt}, "waiting-input", R"({"hint":"go?",)" + id + R"(,"task_id":"t-1"})"},
      {events::ToolCall{kSid, "Bash", json::Value::parse(R"({"command":"ls"})"), kAt}, "tool-call",
       R"({"args":{"command":"ls"},)" + id + R"(,"task_id":"t-1","tool":"Bash"})"},
      {events::FileChanged{kSid, "a", "added", kAt}, "file-changed",
       R"({"change_kind":"added","path":"a",)" + id + R"(,"task_id":"t-1"})"},
      {events::CommandRunning{kSid, "ls", kAt}, "command-running", R"({"command":"ls",)" + id + R"(,"task_id":"t-1"})"},
      {events::CommandFinished{kSid, "ls", 0, kAt}, "command-finished",
       R"({"command":"ls","exit_code":0,)" + id + R"(,"task_id":"t-1"})"},
      {events::TestResult{kSid, false, "t", 5, "tail", kAt}, "test-result",
       R"({"command":"t","duration_ms":5,"passed":false,)" + id + R"(,"tail":"tail","task_id":"t-1"})"},
      {events::TestFailed{kSid, "t", "e", kAt}, "test-failed", R"({"command":"t","error":"e",)" + id + R"(,"task_id":"t-1"})"},
      {events::CommitCreated{kSid, "s", "m", kAt}, "commit-created", R"({"message":"m",)" + id + R"(,"sha":"s","task_id":"t-1"})"},
      {events::CommitFailed{kSid, "e", kAt}, "commit-failed", R"({"error":"e",)" + id + R"(,"task_id":"t-1"})"},
      {events::PrCreated{kSid, "u", std::nullopt, kAt}, "pr-created", R"({"number":null,)" + id + R"(,"task_id":"t-1","url":"u"})"},
      {events::PrFailed{kSid, "e", kAt}, "pr-failed", R"({"error":"e",)" + id + R"(,"task_id":"t-1"})"},
      {events::SessionResumed{kSid, "p", kAt}, "session-resumed", R"({"parent_session_id":"p",)" + id + R"(,"task_id":"t-1"})"},
      {events::RetryScheduled{kSid, 1, kAt}, "retry-scheduled", R"({"provider":"claude","retry_count":1,"runtime_id":"rt-1","task_id":"t-1"})"},
      {events::ConcurrencyRejected{kSid, "codex", 2, kAt}, "concurrency-rejected",
       R"({"limit":2,)" + id + R"(,"runtime_kind":"codex","task_id":"t-1"})"},
      {events::Completed{kSid, std::nullopt, kAt}, "completed", R"({"exit_code":null,)" + id + R"(,"task_id":"t-1"})"},
      {events::Failed{kSid, "m", kAt}, "failed", R"({"message":"m",)" + id + R"(,"task_id":"t-1"})"},
      {events::Stopped{kSid, "user", kAt}, "cancelled", R"({"provider":"claude","reason":"user","runtime_id":"rt-1","task_id":"t-1"})"},
  };
  std::vector<SessionEvent> evs;
  for (const auto& c : cases) evs.push_back(std::get<0>(c));
  // The events that show nothing, between the others.
  evs.insert(evs.begin() + 3, events::ApprovalRequested{kSid, "r", "k", "p", {}, kAt});
  // Each position counts the events inserted before it. The silent events end up at 3, 5 and 7,
  // with one visible event between each two of them.
  evs.insert(evs.begin() + 5, events::DriverChanged{kSid, "human", "x", kAt});
  evs.insert(evs.begin() + 7, events::MemoryInjected{kSid, "s", kAt});
  auto pages = std::make_shared<RecordingPages>();
  emit_all(bridge(pages), evs);
  auto sent = pages->sent();
  // Equal sizes prove that the three inserted events sent no envelope. Without this check, the
  // comparison by index below could run past the end.
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sent[i].topic, "task");
    EXPECT_EQ(sent[i].action, std::get<1>(cases[i]));
    EXPECT_EQ(sent[i].payload, std::get<2>(cases[i]));
  }

  // A bridge without pages does the same backend work and shows nothing; a
  // re-attached task shows empty runtime and provider.
  auto reattached = std::make_shared<RecordingPages>();
  emit_all(bridge(reattached, "", ""), {out("x")});
  ASSERT_EQ(reattached->sent().size(), 1u);
  EXPECT_EQ(reattached->sent()[0].payload, R"({"line":"x","provider":"","runtime_id":"","stream":"stdout","task_id":"t-1"})");
  // The server has kept the requests of the runs above, so only growth shows that the bridge
  // without pages still does its backend calls.
  auto before = server_.requests().size();
  emit_all(bridge(nullptr), evs);
  EXPECT_GT(server_.requests().size(), before);
}

// Members of the payload are laid over the task's identity: a task_id of "other" wins over t-1 and
// z is added. A payload that is not an object adds nothing, which leaves the identity alone. The
// executor is never run here, so the envelopes must go out during the call itself.
TEST_F(TaskBridgeTest, PayloadMembersReplaceTheTaskIdentity) {
  auto pages = std::make_shared<RecordingPages>();
  auto b = bridge(pages);
  b->emit_task_bridge("custom", json::Value::parse(R"({"task_id":"other","z":1})"));
  b->emit_task_bridge("plain", json::Value("not an object"));
  auto sent = pages->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, R"({"provider":"claude","runtime_id":"rt-1","task_id":"other","z":1})");
  EXPECT_EQ(sent[1].payload, R"({"provider":"claude","runtime_id":"rt-1","task_id":"t-1"})");
}

// A real session of the runtime manager with the bridge as its only sink.
class TaskBridgeSessionTest : public testing::ManagerFixture {};

TEST_F(TaskBridgeSessionTest, ARealSessionBindsPostsAndReports) {
  HttpServer server;
  for (const auto* leaf : {"messages", "report"}) server.respond("POST", "/api/tasks/t-9/" + std::string(leaf), {200, "{}"});
  server.respond("POST", "/api/tasks/t-9/session", {200, "{}"});
  auto m = make();
  auto pages = std::make_shared<RecordingPages>();
  // Created without limits or an outbox, unlike in the fixture above, so the defaults apply. It
  // works on the manager fixture's pool and not on a context the test runs itself.
  auto b = TaskHttpBridge::create(pool_.get_executor(), pages, "t-9", "rt-1", "shell",
                                  task_sink(make_api_client(server.url(), "tok")));
  runtime::CreateSessionArgs a;
  a.runtime_kind = "shell";
  a.workspace_path = (home_.path() / "ws").string();
  a.task_id = "t-9";
  // The prompt is the shell script to run: the init line and "done" on standard output, "warn" on
  // standard error, then exit code 3. Single quotes keep the double quotes of the init line away
  // from the shell.
  a.prompt = "printf '%s\\n' '" + kInit + "'; echo done; echo warn >&2; exit 3";
  auto started = run(m->start_session_with_sink(a, pages, b));
  ASSERT_TRUE(started) << started.error().chain();
  // The session and the bridge go on after the start call returns, so the test polls for the
  // report, the last request a task makes.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : server.requests())
      if (r.target == "/api/tasks/t-9/report") return true;
    return false;
  }));
  std::vector<std::string> got;
  for (const auto& r : server.requests()) got.push_back(r.target + " " + r.body);
  // Standard error is read apart from standard output, so only the order of
  // each stream holds: the binding, then the init line, then "done".
  std::vector<std::string> out_side;
  // Dropping the stderr message leaves four requests whose order is fixed: binding, init line,
  // "done" and the report.
  for (const auto& g : got)
    if (g.find("stderr") == std::string::npos) out_side.push_back(g);
  ASSERT_EQ(out_side.size(), 4u);
  EXPECT_EQ(out_side[0], R"(/api/tasks/t-9/session {"cli_session_id":"abc"})");
  EXPECT_EQ(out_side[1], R"(/api/tasks/t-9/messages {"stream":"stdout","content":)" + json::dump(kInit) + "}");
  EXPECT_EQ(out_side[2], R"(/api/tasks/t-9/messages {"stream":"stdout","content":"done"})");
  EXPECT_NE(std::find(got.begin(), got.end(), R"(/api/tasks/t-9/messages {"stream":"stdout","content":"done"})"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), R"(/api/tasks/t-9/messages {"stream":"stderr","content":"warn"})"), got.end());
  // A non-zero exit ends the session as failed, so the code is found only in the summary and
  // exit_code is null. The x in the raw string's delimiter is needed because the text itself
  // contains a bracket followed by a quote.
  EXPECT_EQ(got.back(), R"x(/api/tasks/t-9/report {"status":"failed","result_summary":"exited with code Some(3)","exit_code":null})x");
  // The pages saw the task's own events.
  std::vector<std::string> actions;
  // The session was given the same pages, so envelopes of other topics may be among them. Only
  // those of the task topic are checked.
  for (const auto& s : pages->sent())
    if (s.topic == "task") actions.push_back(s.action);
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front(), "started");
  EXPECT_EQ(actions.back(), "failed");
}

TEST_F(TaskBridgeSessionTest, WithASlowBackendTheReportStillComesAfterTheLastLine) {
  HttpServer server;
  server.route("POST", "/api/tasks/t-8/messages", [](const HttpRequest&) {
    std::this_thread::sleep_for(25ms);  // a slow backend: 60 lines take longer than the output readers may lag
    return HttpResponse{204, ""};
  });
  // No session endpoint is set up, because none of the printed lines is an init line and so no
  // binding is expected.
  server.respond("POST", "/api/tasks/t-8/report", {204, ""});
  auto m = make();
  auto b = TaskHttpBridge::create(pool_.get_executor(), nullptr, "t-8", "rt-1", "shell",
                                  task_sink(make_api_client(server.url(), "tok")));
  runtime::CreateSessionArgs a;
  a.runtime_kind = "shell";
  a.workspace_path = (home_.path() / "ws").string();
  a.task_id = "t-8";
  a.prompt = "i=0; while [ $i -lt 60 ]; do echo line-$i; i=$((i+1)); done";
  auto started = run(m->start_session_with_sink(a, nullptr, b));
  ASSERT_TRUE(started) << started.error().chain();
  // Has a longer limit than the other waits: sent one after another, 60 messages at 25 ms each
  // need at least 1.5 seconds, and a busy machine needs more.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : server.requests())
      if (r.target == "/api/tasks/t-8/report") return true;
    return false;
  }, 120s));
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/api/tasks/t-8/report");
  // Counting the bodies shows that no line was lost or sent twice. Together with line-59 standing
  // just before the report, it shows that the report waited for the whole output.
  std::size_t lines = 0;
  for (const auto& r : requests)
    if (r.body.find("line-") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 60u);
  EXPECT_NE(requests[requests.size() - 2].body.find("line-59"), std::string::npos);
}

}  // namespace
}  // namespace korvane::backend
