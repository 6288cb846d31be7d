/*
 * Drives session events through a handle and checks what reaches the log file, the pages, the sink
 * and a subscriber, and in which order. Emitting awaits room in the bounded log queue, then goes
 * to the pages, then awaits the sink; a separate log writer coroutine drains the queue into the
 * file. Destroying the queue's sender lets that writer finish, so tests that read the file first
 * give up the handle or sender. Recording doubles write into one shared trace, which makes the
 * order across pages and sink visible. The remaining cases cover a stalled, slow or failed writer
 * and the packing of line runs.
 */
#include "events/session_handle.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <tuple>

#include <boost/asio/thread_pool.hpp>

#include "base/fsutil.hpp"
#include "support/log_capture.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include "support/sample_session.hpp"
#include "events/sample_lines.hpp"

using namespace korvane;
using namespace korvane::events;
namespace fs = std::filesystem;
using boost::asio::awaitable;
using korvane::testing::run_co;

namespace {

using korvane::testing::kSid;
using korvane::testing::out_line;


using korvane::testing::TempDir;


// Shared record of what the pages and the sink saw, in order.
struct Trace {
  // Guards steps while events are being recorded. The tests read steps without it, once the
  // recording coroutines have stopped running.
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard l(mu);
    steps.push_back(std::move(s));
  }
};

// The step is traced before the failure check, so a failing emitter still shows that it was
// called, while envelopes holds only the successful calls. The trace is borrowed and must outlive
// the emitter.
struct RecordingEmitter : PageEmitter {
  Trace* trace;
  std::vector<json::Value> envelopes;
  bool fail = false;
  explicit RecordingEmitter(Trace* t) : trace(t) {}
  Result<void> emit(std::string_view event, const json::Value& payload) override {
    trace->add("page:" + std::string(payload["action"].get<std::string>()));
    if (fail) return korvane::fail("no window");
    EXPECT_EQ(event, "korvane://bridge");
    envelopes.push_back(payload);
    return {};
  }
};

// Keeps a copy of each event besides its trace step, so a test can compare both content and order.
// It never suspends.
struct RecordingSink : SessionEventSink {
  Trace* trace;
  std::vector<SessionEvent> got;
  explicit RecordingSink(Trace* t) : trace(t) {}
  awaitable<void> handle(const SessionEvent& e) override {
    trace->add("sink:" + std::string(e.type_name()));
    got.push_back(e);
    co_return;
  }
};

// Splits at line feeds and drops them: "a\nb\n" gives "a" and "b" and leaves start at 4, the size
// of the text. Anything after the last line feed fails the check, which catches a half-written
// record. An unreadable file gives an empty list, just as an empty one does.
std::vector<std::string> file_lines(const fs::path& p) {
  auto text = fsutil::read_file(p);
  std::vector<std::string> out;
  if (!text) return out;
  std::size_t start = 0;
  for (std::size_t i; (i = text->find('\n', start)) != std::string::npos; start = i + 1) out.push_back(text->substr(start, i - start));
  EXPECT_EQ(start, text->size()) << "file does not end in a line feed";
  return out;
}

}  // namespace

TEST(SessionHandleTest, ThreeEventsReachLogPagesAndSinkInOrder) {
  TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  Trace trace;
  auto app = std::make_shared<RecordingEmitter>(&trace);
  auto sink = std::make_shared<RecordingSink>(&trace);
  boost::asio::io_context ioc;
  auto built = make_session_handle(ioc.get_executor(), path, std::make_shared<async::Locked<Session>>(), app, sink);
  // Subscribed before the first emit so that all three events are there to be taken at the end.
  auto sub = built.handle->events_tx.subscribe();
  std::vector<SessionEvent> evs = {out_line("a"), events::Stderr{kSid, "b", "2026-12-15T00:00:01+00:00"},
                                   events::Completed{kSid, 0, "2026-12-15T00:00:02+00:00"}};
  // The coroutine lambda captures nothing and takes its state as parameters, because parameters
  // are kept in the coroutine frame while captures would die with the temporary lambda. Moving the
  // handle in makes its release part of the coroutine's end.
  run_co(ioc, [](std::shared_ptr<SessionHandle> h, std::vector<SessionEvent> evs) -> awaitable<void> {
    for (auto& e : evs) co_await h->emit_full(e);
  }(std::move(built.handle), evs));
  // The handle is gone, so the log writer has drained and ended.
  std::vector<std::string> want_lines;
  for (const auto& e : evs) want_lines.push_back(e.to_text());
  EXPECT_EQ(file_lines(path), want_lines);
  ASSERT_EQ(app->envelopes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& env = app->envelopes[i];
    EXPECT_EQ(env["topic"], "runtime_session");
    EXPECT_EQ(env["action"], evs[i].type_name());
    EXPECT_EQ(env["payload"], evs[i].to_value());
    // Compares the dumped text too, since equality of the values alone would not show the order of
    // the keys.
    EXPECT_EQ(json::dump(env["payload"]), json::dump(evs[i].to_value()));  // sorted keys
  }
  EXPECT_EQ(sink->got, evs);
  // Each event passes the page and the sink before the next one starts; the two streams are not
  // batched separately.
  EXPECT_EQ(trace.steps, (std::vector<std::string>{"page:stdout", "sink:stdout", "page:stderr", "sink:stderr",
                                                   "page:completed", "sink:completed"}));
  // The subscriber saw them too.
  for (const auto& e : evs) EXPECT_EQ(sub.try_recv()->value(), e);
}

TEST(SessionHandleTest, FullLogQueueHoldsTheEmitterUntilOneIsTaken) {
  boost::asio::io_context ioc;
  auto [log_tx, log_rx] = async::bounded<logs::LogEntry>(kLogQueueCapacity);  // nobody drains: a stalled writer
  auto h = std::make_shared<SessionHandle>();
  h->log_tx = std::move(log_tx);
  int emitted = 0;
  boost::asio::co_spawn(ioc, [](std::shared_ptr<SessionHandle> h, int& n) -> awaitable<void> {
    // Runs one step past the capacity, so the last emit finds the queue full and has to suspend.
    for (std::size_t i = 0; i <= kLogQueueCapacity; ++i) {
      co_await h->emit_full(out_line(std::to_string(i)));
      ++n;
    }
  }(h, emitted), boost::asio::detached);
  // poll runs what is ready and returns instead of waiting, so the test regains control while the
  // last emit is still suspended. A run here would not show that state.
  ioc.poll();
  EXPECT_EQ(emitted, static_cast<int>(kLogQueueCapacity));
  EXPECT_EQ(log_rx.size(), kLogQueueCapacity);
  auto first = log_rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event()->get_if<events::Stdout>()->line, "0");
  // Taking entry "0" freed one place; this poll resumes the waiting emit, which brings the count
  // to capacity plus one.
  ioc.poll();
  EXPECT_EQ(emitted, static_cast<int>(kLogQueueCapacity) + 1);
  // The late entry is found last, behind those that were already queued, so waiting did not change
  // the order.
  for (std::size_t i = 1; i <= kLogQueueCapacity; ++i) {
    EXPECT_EQ(log_rx.try_recv()->event()->get_if<events::Stdout>()->line, std::to_string(i));
  }
}

TEST(SessionHandleTest, TenThousandEventsThroughASlowWriterArriveInOrder) {
  TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  // Passes everything to the system file layer, but its files pause during writes so that the
  // queue can fill up behind the writer.
  struct SlowLayer : logs::FileLayer {
    struct File : logs::LogFile {
      std::unique_ptr<logs::LogFile> real;
      int n = 0;
      WriteResult write(std::string_view d) override {
        // Blocks the thread for a millisecond on every fiftieth write, which is why the writer is
        // given a pool of its own.
        if (++n % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return real->write(d);
      }
      Result<void> sync() override { return real->sync(); }
    };
    Result<void> create_dirs(const fs::path& d) override { return logs::system_file_layer().create_dirs(d); }
    Result<std::unique_ptr<logs::LogFile>> open_append(const fs::path& p) override {
      auto f = std::make_unique<File>();
      f->real = std::move(*logs::system_file_layer().open_append(p));
      return std::unique_ptr<logs::LogFile>(std::move(f));
    }
  } slow;
  // Keeps the blocking writes off the thread that runs the emitting coroutine. The pool is
  // declared after slow, so it is destroyed first and its thread cannot outlast the layer.
  boost::asio::thread_pool writer_pool(1);
  boost::asio::io_context ioc;
  auto built = make_session_handle(writer_pool.get_executor(), path, nullptr, nullptr, nullptr, slow);
  run_co(ioc, [](std::shared_ptr<SessionHandle> h) -> awaitable<void> {
    for (int i = 0; i < 10000; ++i) co_await h->emit_full(out_line(std::to_string(i)));
  }(std::move(built.handle)));
  // Waits until the writer has put the last lines in the file; reading before this would race with
  // it. The join can return because the handle went away with the coroutine, which ends the
  // writer.
  writer_pool.join();
  auto lines = file_lines(path);
  ASSERT_EQ(lines.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(lines[static_cast<std::size_t>(i)], out_line(std::to_string(i)).to_text());
}

TEST(SessionHandleTest, ClosedLogQueueWarnsPerEmitAndPagesAndSinkStillGetEverything) {
  TempDir t;
  Trace trace;
  auto app = std::make_shared<RecordingEmitter>(&trace);
  app->fail = true;  // a failing page step does not skip the sink either
  auto sink = std::make_shared<RecordingSink>(&trace);
  // The writer cannot make its folder and ends, closing the queue.
  {
    // A regular file takes the name of the folder the log needs, so creating that folder must
    // fail.
    std::ofstream(t.path() / "runtime_sessions") << "x";
  }
  boost::asio::io_context ioc;
  korvane::testing::LogCapture logs;
  auto built = make_session_handle(ioc.get_executor(), *logs::events_path(t.path(), kSid), nullptr, app, sink);
  // Lets the writer run and fail before anything is emitted, so that all three later emits meet a
  // queue that is already closed.
  ioc.poll();
  EXPECT_EQ(logs.count("log: mkdir failed"), 1u);
  // The pages are told that the log is not kept, as a line of the stream.
  ASSERT_EQ(trace.steps.size(), 1u);
  EXPECT_EQ(trace.steps[0], "page:stderr");
  run_co(ioc, [](std::shared_ptr<SessionHandle> h) -> awaitable<void> {
    for (int i = 0; i < 3; ++i) co_await h->emit_full(out_line(std::to_string(i)));
  }(built.handle));
  EXPECT_EQ(logs.count("runtime: log channel send failed error=\"channel closed\""), 3u);
  // The failing emitter is called once for the notice about the log and once for each of the three
  // events.
  EXPECT_EQ(logs.count("bridge emit failed"), 1u + 3u);
  EXPECT_EQ(sink->got.size(), 3u);
  // One page step for the notice, then a page and a sink step for each of three events: 1 + 6. The
  // notice does not go to the sink, which therefore holds just three events.
  EXPECT_EQ(trace.steps.size(), 1u + 6u);
}

TEST(SessionHandleTest, SlowSinkIsAwaitedAfterLogAndPages) {
  boost::asio::io_context ioc;
  Trace trace;
  // Looks at the log queue from inside the sink. Nobody drains that queue here, so a size of 1
  // proves the event was queued before the sink was called.
  struct SlowSink : SessionEventSink {
    Trace* trace;
    logs::LogReceiver* log_rx;
    awaitable<void> handle(const SessionEvent&) override {
      trace->add(log_rx->size() == 1 ? "sink:after-log" : "sink:before-log");
      // The pause gives an emit that did not wait for the sink time to return, which would put
      // "returned" ahead of "sink:done" in the trace.
      co_await korvane::testing::sleep_for(std::chrono::milliseconds(30));
      trace->add("sink:done");
    }
  };
  auto [log_tx, log_rx] = async::bounded<logs::LogEntry>(kLogQueueCapacity);
  auto sink = std::make_shared<SlowSink>();
  sink->trace = &trace;
  sink->log_rx = &log_rx;
  auto h = std::make_shared<SessionHandle>();
  h->log_tx = std::move(log_tx);
  h->app = std::make_shared<RecordingEmitter>(&trace);
  h->sink = sink;
  run_co(ioc, [](std::shared_ptr<SessionHandle> h, Trace& tr) -> awaitable<void> {
    // Named first: GCC 12 destroys some temporaries of a co_await operand twice.
    SessionEvent done = events::Completed{kSid, 0, "2026-12-15T00:00:02+00:00"};
    co_await h->emit_full(std::move(done));
    tr.add("returned");
  }(h, trace));
  EXPECT_EQ(trace.steps, (std::vector<std::string>{"page:completed", "sink:after-log", "sink:done", "returned"}));
}

TEST(SessionHandleTest, ABurstsRunsOfLinesGoToTheLogPackedAndComeBackAsTheirEvents) {
  const std::string at = "2026-12-15T00:00:00+00:00";
  const std::string later = "2026-12-15T00:00:01+00:00";
  auto err_line = [&](std::string line) -> SessionEvent { return events::Stderr{kSid, std::move(line), at}; };
  // Each neighbour differs in something that must end a run: the stream, another kind of event in
  // between, the time stamp or the session. The empty line must still count as a line of its run.
  std::vector<SessionEvent> burst = {
      out_line("one"),
      out_line("two \"quoted\"\ttab \xE2\x80\xA6 \x01"),  // a line with something to escape
      out_line(""),
      err_line("three"),
      err_line("four"),
      events::ToolCall{kSid, "Bash", json::Value{{"command", "ls"}}, at},
      out_line("alone"),
      events::ToolCall{kSid, "Edit", json::Value{{"path", "a"}}, at},
      events::Stdout{kSid, "five", later},  // another stamp: a run of its own
      events::Stdout{kSid, "six", later},
      events::Stdout{"1c7e5d3f-9e2b-4d7c-8b68-4f3e2e1d0cab", "seven", later},  // another session
      events::Completed{kSid, 0, later},
  };
  // Copied first because publish_events gets a mutable span over burst; the later comparisons need
  // the events as they were.
  const std::vector<SessionEvent> published = burst;
  boost::asio::io_context ioc;
  auto [log_tx, log_rx] = async::bounded<logs::LogEntry>(kLogQueueCapacity);
  Trace trace;
  auto sink = std::make_shared<RecordingSink>(&trace);
  run_co(ioc, [](logs::LogSender& tx, std::shared_ptr<RecordingSink> s, std::vector<SessionEvent>& b) -> awaitable<void> {
    co_await publish_events(nullptr, &tx, nullptr, s.get(), std::span(b));
  }(log_tx, sink, burst));
  // The sink saw every event as it was.
  EXPECT_EQ(sink->got, published);

  // Runs of two or more lines of one stream, session and stamp are packed;
  // the rest go one by one.
  std::vector<logs::LogEntry> entries;
  while (auto e = log_rx.try_recv()) entries.push_back(std::move(*e));
  // Turns each entry into a short label: a run gives its stream and line count, a single event its
  // type name.
  std::vector<std::string> shape;
  for (const auto& e : entries) {
    shape.push_back(e.run() ? (e.run()->is_stderr ? "err x" : "out x") + std::to_string(e.run()->size())
                            : std::string(e.event()->type_name()));
  }
  // "alone" stands between two tool calls and stays a plain stdout event. "five" and "six" form a
  // run, but "seven", with the same stamp, belongs to another session and stays single.
  EXPECT_EQ(shape, (std::vector<std::string>{"out x3", "err x2", "tool_call", "stdout", "tool_call", "out x2",
                                             "stdout", "completed"}));
  // Packed lines weigh far less than line events: the three short lines one.
  EXPECT_EQ(async::detail::weight_of(entries[0]), 1u);
  // A single event, here the first tool call, also weighs 1, so the packed run of three lines
  // takes no more room than it does.
  EXPECT_EQ(async::detail::weight_of(entries[2]), 1u);
  // Eight packed lines to one, and one more for each 256 bytes of their text.
  for (const auto& [lines, bytes, weight] : std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>{
           {0, 0, 0}, {1, 5, 1}, {8, 64, 1}, {9, 72, 2}, {16, 255, 2}, {16, 256, 3}, {1, 600, 3}}) {
    // The line count is rounded up to eighths and the bytes are rounded down: 9 lines with 72
    // bytes give 2 + 0, 16 with 256 give 2 + 1, and 1 with 600 gives 1 + 2. An empty run weighs
    // nothing.
    EXPECT_EQ(logs::run_weight(lines, bytes), weight) << lines << " lines, " << bytes << " bytes";
  }

  // Through the log writer, the file holds each event's own record, in order.
  TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  auto [tx, rx] = async::bounded<logs::LogEntry>(kLogQueueCapacity);
  // try_send does not wait, so all eight entries must fit at once; no writer is running yet to
  // make room.
  for (auto& e : entries) ASSERT_EQ(tx.try_send(std::move(e)), async::TrySend::ok);
  { auto drop = std::move(tx); }
  // The sender was destroyed just above, so the writer drains what is queued and returns. With a
  // live sender it would go on waiting for entries and this call would not end.
  run_co(ioc, logs::log_writer(path, std::move(rx), logs::system_file_layer()));
  std::string expected;
  for (const auto& e : published) {
    e.serialize_text(expected);
    expected.push_back('\n');
  }
  // Compared byte for byte with the events serialized one at a time, so packing may leave no mark
  // in the file.
  EXPECT_EQ(*fsutil::read_file(path), expected);
  auto back = logs::read_events_file(path, std::nullopt, std::nullopt);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, published);
}
