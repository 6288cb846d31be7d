// The cloud mirror: redaction and the size cap on event values, batching and
// the flusher on a hand-driven executor with a recording endpoint, and the
// whole road of a real session's events to a local test backend.
#include "backend/cloud_mirror.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <thread>

#include "base/redact.hpp"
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

using namespace std::chrono_literals;
using events::SessionEvent;
using testing::HttpResponse;
using testing::HttpServer;
using testing::run_co;

using korvane::testing::kSid;
using korvane::testing::kAt;

using korvane::testing::eventually;

std::size_t size_of(const json::Value& v) { return json::dump(v).size(); }

// A stdout event whose value is exactly `bytes` long.
json::Value stdout_of_size(std::size_t bytes) {
  json::Value v = SessionEvent(events::Stdout{kSid, "", kAt}).to_value();
  v["line"] = std::string(bytes - size_of(v), 'x');
  EXPECT_EQ(size_of(v), bytes);
  return v;
}

TEST(MirrorCapTest, EventsAtTheCapStayAndLargerOnesAreCutLongestFirst) {
  auto at_cap = stdout_of_size(kMirrorEventCap);
  EXPECT_EQ(cap_event_size(at_cap, kSid), at_cap);

  auto over = stdout_of_size(kMirrorEventCap + 1);
  auto cut = cap_event_size(over, kSid);
  EXPECT_EQ(cut["line"], std::string(8192, 'x') + "...[truncated]");
  cut["line"] = over["line"];
  EXPECT_EQ(cut, over);  // nothing else changed

  json::Value big = SessionEvent(events::Stdout{kSid, std::string(200000, 'y'), kAt}).to_value();
  auto got = cap_event_size(big, kSid);
  EXPECT_EQ(got["line"].get<std::string>().size(), 8206u);
  EXPECT_EQ(got["session_id"], kSid);
  EXPECT_EQ(got["at"], kAt);
}

TEST(MirrorCapTest, CutsEndAtACharacterBoundary) {
  for (std::size_t pad : {0u, 1u, 2u, 3u}) {
    // "é" is 2 bytes, "€" 3, "😀" 4: put one across byte 8192.
    for (std::string ch : {"é", "€", "😀"}) {
      std::string text(8192 - pad, 'a');
      while (text.size() < 140000) text += ch;
      json::Value v = SessionEvent(events::Stdout{kSid, text, kAt}).to_value();
      auto line = cap_event_size(v, kSid)["line"].get<std::string>();
      ASSERT_TRUE(line.ends_with("...[truncated]"));
      auto kept = line.substr(0, line.size() - 14);
      EXPECT_TRUE(json::is_valid_utf8(kept)) << pad << ch;
      EXPECT_LE(kept.size(), 8192u);
      EXPECT_GE(kept.size(), 8192u - ch.size() + 1) << pad << ch;
      EXPECT_EQ(kept, text.substr(0, kept.size()));
    }
  }
}

TEST(MirrorCapTest, TiesGoToTheFirstKeyOrIndexAndHopelessEventsBecomeElisions) {
  const std::string big(70000, 'q');
  json::Value tie = json::Value::parse(R"({"type":"tool_call","args_json":{"b":"","a":""},"list":["",""]})");
  tie["args_json"]["b"] = big;
  tie["args_json"]["a"] = big;
  auto got = find_longest_string(tie);
  EXPECT_EQ(got.first, big.size());
  EXPECT_EQ(got.second, (JsonPath{std::string("args_json"), std::string("a")}));
  json::Value arr = json::Value::array({"", big, big});
  EXPECT_EQ(find_longest_string(arr).second, (JsonPath{std::size_t{1}}));
  // Cutting "a" brings it under the cap; "b" stays whole.
  auto capped = cap_event_size(tie, kSid);
  EXPECT_EQ(capped["args_json"]["a"].get<std::string>().size(), 8206u);
  EXPECT_EQ(capped["args_json"]["b"], big);

  // Many texts of at most 8192 bytes: nothing to cut, the elision record.
  testing::LogCapture logs;
  json::Value many = SessionEvent(events::ToolCall{kSid, "Bash", json::Value::array(), kAt}).to_value();
  for (int i = 0; i < 20; ++i) many["args_json"].push_back(std::string(8000, 'm'));
  const auto many_size = size_of(many);
  auto elided = cap_event_size(many, kSid);
  EXPECT_EQ(json::dump(elided),
            R"({"at":")" + kAt + R"(","elided":true,"elided_bytes":)" + std::to_string(many_size) +
                R"(,"elided_reason":"event exceeded mirror size cap","session_id":")" + kSid + R"(","type":"tool_call"})");
  EXPECT_EQ(logs.count("cloud_mirror: event over cap after truncation; mirrored as elision marker"), 1u);
  EXPECT_TRUE(logs.contains("cap=131072"));

  // Every text over 8192 bytes, each cut once, still over: elided with the
  // size after cutting.
  json::Value wide = SessionEvent(events::ToolCall{kSid, "Bash", json::Value::array(), kAt}).to_value();
  for (int i = 0; i < 20; ++i) wide["args_json"].push_back(std::string(9000 + i, 'w'));
  auto wide_elided = cap_event_size(wide, kSid);
  ASSERT_TRUE(wide_elided.contains("elided"));
  for (auto& t : wide["args_json"]) t = std::string(8192, 'w') + "...[truncated]";
  EXPECT_EQ(wide_elided["elided_bytes"], size_of(wide));
  // A value with no type, session or time keeps none.
  json::Value bare = json::Value::array();
  for (int i = 0; i < 20; ++i) bare.push_back(std::string(8000, 'b'));
  EXPECT_EQ(json::dump(cap_event_size(bare, kSid)),
            R"({"elided":true,"elided_bytes":)" + std::to_string(size_of(bare)) +
                R"(,"elided_reason":"event exceeded mirror size cap"})");
}

TEST(MirrorRedactTest, EveryTextAtAnyDepthIsRedactedAndKeysStay) {
  const std::string key = "AKIAABCDEFGHIJKLMNOP";
  const std::string bearer = "Authorization: Bearer sk-live-123";
  json::Value v = json::Value::parse(R"({"type":"tool_call","n":5,"ok":true,"z":null})");
  v[key] = json::Value::array({1, json::Value::object({{"deep", "id " + key}}), bearer});
  auto r = redact_value(v);
  EXPECT_TRUE(r.contains(key));  // keys are not changed
  EXPECT_EQ(r[key][1]["deep"], redact::redact_secrets("id " + key));
  EXPECT_EQ(r[key][2], redact::redact_secrets(bearer));
  const std::string text = json::dump(r);
  EXPECT_EQ(text.find(key), text.rfind(key));  // only the key keeps it
  EXPECT_EQ(json::dump(r).find("sk-live"), std::string::npos);
  EXPECT_EQ(r["n"], 5);
  EXPECT_EQ(r["ok"], true);
  EXPECT_TRUE(r["z"].is_null());
}

// An endpoint that records each batch; it can fail or hold a post.
class RecordingEndpoint final : public MirrorHttpSink {
 public:
  boost::asio::awaitable<Result<void>> post_events(std::string sid, std::vector<json::Value> events) override {
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(sid, kSid);
      attempts_.push_back(events);
    }
    if (hold_) {
      auto gate = *std::exchange(hold_, std::nullopt);
      held_.cancel();
      co_await gate.async_wait();
    }
    if (fail_left_ > 0) {
      --fail_left_;
      co_return fail("503: down");
    }
    if (signed_out_) co_return fail("not authenticated");
    co_return Result<void>{};
  }
  bool holds_login() const override { return holds_login_; }
  std::atomic<bool> signed_out_{false};
  std::atomic<bool> holds_login_{true};
  std::vector<std::vector<json::Value>> attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  std::atomic<int> fail_left_{0};
  std::optional<async::CancellationToken> hold_;  // the next post waits for it
  async::CancellationToken held_;                  // cancelled when a post is held

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<json::Value>> attempts_;
};

class MirrorFlushTest : public ::testing::Test {
 protected:
  std::shared_ptr<CloudMirrorClient> mirror(MirrorLimits limits) {
    return CloudMirrorClient::with_limits(ioc_.get_executor(), endpoint_, kSid, limits);
  }
  // Runs ready handlers until none is left (the flusher is waiting again).
  void settle() {
    ioc_.restart();
    while (ioc_.poll() > 0) {
    }
  }
  void push(const std::shared_ptr<CloudMirrorClient>& m, SessionEvent e) {
    bool done = false;
    boost::asio::co_spawn(ioc_, m->handle(e), [&](std::exception_ptr) { done = true; });
    settle();
    ASSERT_TRUE(done);
  }
  static MirrorLimits idle() {
    MirrorLimits l;
    l.period = std::chrono::hours(1);
    return l;
  }
  boost::asio::io_context ioc_;
  std::shared_ptr<RecordingEndpoint> endpoint_ = std::make_shared<RecordingEndpoint>();
};

SessionEvent line(int i) { return events::Stdout{kSid, std::to_string(i), kAt}; }

TEST_F(MirrorFlushTest, TheFiftiethEventPostsAtOnceAndLocalIdsCountFromCreationTime) {
  const auto t0 = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  auto m = mirror(idle());
  const auto t1 = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 49; ++i) push(m, line(i));
  EXPECT_TRUE(endpoint_->attempts().empty()) << "49 events wait for the tick";
  push(m, line(49));
  auto batches = endpoint_->attempts();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 50u);
  const std::uint64_t first = batches[0][0]["local_id"];
  EXPECT_GE(first, static_cast<std::uint64_t>(t0));
  EXPECT_LE(first, static_cast<std::uint64_t>(t1));
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(batches[0][i]["local_id"], first + i);
    EXPECT_EQ(batches[0][i]["line"], std::to_string(i));
  }
  // The final event is in the final post, one above the event before it.
  push(m, line(50));
  push(m, events::Completed{kSid, 0, kAt});
  batches = endpoint_->attempts();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[1].size(), 2u);
  EXPECT_EQ(batches[1][1]["type"], "completed");
  EXPECT_EQ(batches[1][1]["local_id"], first + 51);
  EXPECT_EQ(json::dump(batches[1][1]),
            R"({"at":")" + kAt + R"(","exit_code":0,"local_id":)" + std::to_string(first + 51) +
                R"(,"session_id":")" + kSid + R"(","type":"completed"})");
  // The flusher has ended: nothing is left on the executor.
  ioc_.restart();
  EXPECT_EQ(ioc_.run(), 0u);
}

// A flood of output while a post is under way: the runs of lines wait as
// they were read, up to the bound; the lines past it are left out of the
// mirror and counted, the final event is kept, and what is posted is
// redacted and numbered in order.
TEST_F(MirrorFlushTest, RunsOfLinesWaitWithinTheBoundAndTheRestAreLeftOutAndCounted) {
  testing::LogCapture logs;
  auto m = mirror(idle());
  auto run_of = [](int from, int count) {
    events::LineRun run;
    run.session_id = kSid;
    run.at = kAt;
    for (int i = from; i < from + count; ++i) run.add(i == 7 ? "TOKEN=hunter2" : std::to_string(i));
    return run;
  };
  auto give = [&](const events::LineRun& run) {
    bool done = false;
    boost::asio::co_spawn(ioc_, m->handle_lines(run), [&](std::exception_ptr) { done = true; });
    settle();
    ASSERT_TRUE(done);
  };
  // The first run wakes the flusher, whose post is held.
  async::CancellationToken gate;
  endpoint_->hold_ = gate;
  give(run_of(0, 60));
  ASSERT_TRUE(endpoint_->held_.is_cancelled());
  // Meanwhile far more than the bound comes.
  const int flood = static_cast<int>(kMirrorMaxPendingLines) + 5000;
  give(run_of(60, flood / 2));
  give(run_of(60 + flood / 2, flood - flood / 2));
  // The final event is posted at once; its handling ends with the flusher,
  // once the held post goes through.
  bool ended = false;
  const SessionEvent completed = events::Completed{kSid, 0, kAt};
  boost::asio::co_spawn(ioc_, m->handle(completed), [&](std::exception_ptr) { ended = true; });
  settle();
  gate.cancel();
  settle();
  EXPECT_TRUE(ended);
  auto batches = endpoint_->attempts();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].size(), 60u);
  EXPECT_EQ(batches[0][7]["line"], "TOKEN=<redacted>");
  ASSERT_EQ(batches[1].size(), kMirrorMaxPendingLines + 1);
  const std::uint64_t first = batches[0][0]["local_id"];
  for (std::size_t i = 0; i < kMirrorMaxPendingLines; ++i) {
    ASSERT_EQ(batches[1][i]["line"], std::to_string(60 + i));
    ASSERT_EQ(batches[1][i]["local_id"], first + 60 + i);
  }
  EXPECT_EQ(batches[1].back()["type"], "completed");
  EXPECT_EQ(batches[1].back()["local_id"], first + 60 + kMirrorMaxPendingLines);
  const auto told = logs.matching("output lines left out while the posts fell behind");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("5000"), std::string::npos) << told[0];
}

// No one signed in: a post is tried once, output lines are no longer kept
// (one warning says so), state events are still tried, and once a post goes
// through the lines are mirrored again.
TEST_F(MirrorFlushTest, SignedOutTheMirrorTriesOnceAndKeepsNoLinesUntilAPostGoesThrough) {
  testing::LogCapture logs;
  endpoint_->signed_out_ = true;
  auto m = mirror(idle());
  for (int i = 0; i < 50; ++i) push(m, line(i));
  ASSERT_EQ(endpoint_->attempts().size(), 1u) << "no retry";
  for (int i = 50; i < 200; ++i) push(m, line(i));
  events::LineRun run;
  run.session_id = kSid;
  run.at = kAt;
  for (int i = 0; i < 100; ++i) run.add("more");
  bool done = false;
  boost::asio::co_spawn(ioc_, m->handle_lines(run), [&](std::exception_ptr) { done = true; });
  settle();
  ASSERT_TRUE(done);
  EXPECT_EQ(endpoint_->attempts().size(), 1u) << "lines are not kept while signed out";
  for (int i = 0; i < 50; ++i) push(m, events::ToolCall{kSid, "Read", json::Value::object(), kAt});
  ASSERT_EQ(endpoint_->attempts().size(), 2u);
  EXPECT_EQ(endpoint_->attempts()[1].size(), 50u);
  EXPECT_EQ(endpoint_->attempts()[1][0]["type"], "tool_call");
  EXPECT_EQ(logs.count("not signed in; output lines are not mirrored"), 1u);
  // Signed in again: the next state event's post goes through, lines follow.
  endpoint_->signed_out_ = false;
  for (int i = 0; i < 50; ++i) push(m, events::ToolCall{kSid, "Read", json::Value::object(), kAt});
  for (int i = 0; i < 50; ++i) push(m, line(1000 + i));
  auto batches = endpoint_->attempts();
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[3].size(), 50u);
  EXPECT_EQ(batches[3][0]["line"], "1000");
}

// Output lines are kept only while a post of them may go through: with no
// login held none is kept, and those kept before the backend refused a post
// for want of one are not posted after it. Either way the state events are
// posted, and what is posted is the final event alone.
TEST_F(MirrorFlushTest, LinesThatCouldOnlyBeRefusedAreNeitherKeptNorPosted) {
  auto run_of = [](int count) {
    events::LineRun run;
    run.session_id = kSid;
    run.at = kAt;
    for (int i = 0; i < count; ++i) run.add(std::to_string(i));
    return run;
  };
  auto give = [&](const std::shared_ptr<CloudMirrorClient>& m, const events::LineRun& run) {
    bool done = false;
    boost::asio::co_spawn(ioc_, m->handle_lines(run), [&](std::exception_ptr) { done = true; });
    settle();
    ASSERT_TRUE(done);
  };
  for (const bool login_held : {false, true}) {
    SCOPED_TRACE(login_held ? "refused by the backend" : "no login held");
    endpoint_ = std::make_shared<RecordingEndpoint>();
    endpoint_->holds_login_ = login_held;
    endpoint_->signed_out_ = true;
    auto m = mirror(idle());
    async::CancellationToken gate;
    if (login_held) {
      // The first run wakes the flusher; while its post is held, more lines
      // are kept. The post is then refused.
      endpoint_->hold_ = gate;
      give(m, run_of(60));
      ASSERT_TRUE(endpoint_->held_.is_cancelled());
      give(m, run_of(5000));
      gate.cancel();
      settle();
      ASSERT_EQ(endpoint_->attempts().size(), 1u);
    } else {
      give(m, run_of(5000));
      EXPECT_TRUE(endpoint_->attempts().empty()) << "no line kept, nothing to post";
    }
    const std::size_t before = endpoint_->attempts().size();
    push(m, events::Completed{kSid, 0, kAt});
    auto batches = endpoint_->attempts();
    ASSERT_EQ(batches.size(), before + 1);
    ASSERT_EQ(batches.back().size(), 1u);
    EXPECT_EQ(batches.back()[0]["type"], "completed");
  }
}

TEST_F(MirrorFlushTest, AFailingBatchIsTriedThreeTimesThenDroppedAndTheNextStartsAfresh) {
  testing::LogCapture logs;
  MirrorLimits limits = idle();
  limits.first_retry_wait = 20ms;
  limits.second_retry_wait = 60ms;
  auto m = mirror(limits);
  endpoint_->fail_left_ = 3;
  push(m, line(1));
  const auto start = std::chrono::steady_clock::now();
  const SessionEvent failed = events::Failed{kSid, "boom", kAt};
  std::future<void> f = boost::asio::co_spawn(ioc_, m->handle(failed), boost::asio::use_future);
  ioc_.restart();
  ioc_.run();
  f.get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
  auto tries = endpoint_->attempts();
  ASSERT_EQ(tries.size(), 3u);
  for (const auto& t : tries) EXPECT_EQ(t, tries[0]);
  EXPECT_EQ(tries[0].size(), 2u);
  EXPECT_EQ(logs.count("cloud_mirror: POST failed, retrying"), 2u);
  EXPECT_TRUE(logs.contains("attempt=1"));
  EXPECT_TRUE(logs.contains("attempt=2"));
  EXPECT_EQ(logs.count("cloud_mirror: giving up on batch after retries"), 1u);
  EXPECT_TRUE(logs.contains("count=2"));
  // Events after the end are still numbered and buffered; a later final
  // event posts them through its own final post, with fresh attempts.
  endpoint_->fail_left_ = 1;
  push(m, line(2));
  EXPECT_EQ(endpoint_->attempts().size(), 3u);
  const SessionEvent stopped = events::Stopped{kSid, "user", kAt};
  f = boost::asio::co_spawn(ioc_, m->handle(stopped), boost::asio::use_future);
  ioc_.restart();
  ioc_.run();
  f.get();
  tries = endpoint_->attempts();
  ASSERT_EQ(tries.size(), 5u);
  EXPECT_EQ(tries[4].size(), 2u);
  EXPECT_EQ(tries[4][0]["local_id"], tries[0][1]["local_id"].get<std::uint64_t>() + 1);
}

TEST_F(MirrorFlushTest, TheTickPostsWhatWaitsAndAnIdleMirrorSendsNothing) {
  MirrorLimits limits;
  limits.period = 30ms;
  auto m = mirror(limits);
  // Both lines are handed over in one turn of the executor, before its
  // first tick can run, however slow the machine is between the two.
  bool first = false, second = false;
  const SessionEvent one = line(1), two = line(2);  // handle() keeps a reference
  boost::asio::co_spawn(ioc_, m->handle(one), [&](std::exception_ptr) { first = true; });
  boost::asio::co_spawn(ioc_, m->handle(two), [&](std::exception_ptr) { second = true; });
  settle();
  ASSERT_TRUE(first && second);
  std::thread runner([&] {
    ioc_.restart();
    ioc_.run_for(60s);
  });
  EXPECT_TRUE(eventually([&] { return endpoint_->attempts().size() == 1; }));
  auto batch = endpoint_->attempts().at(0);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["line"], "1");
  EXPECT_EQ(batch[1]["line"], "2");
  // Idle ticks post nothing: ten more periods pass with no post.
  std::this_thread::sleep_for(10 * limits.period);
  ioc_.stop();
  runner.join();
  EXPECT_EQ(endpoint_->attempts().size(), 1u);
}

TEST_F(MirrorFlushTest, AFlusherStuckInAPostIsAbortedAfterTheFinalWait) {
  testing::LogCapture logs;
  MirrorLimits limits;
  limits.period = 5ms;
  limits.final_wait = 50ms;
  auto m = mirror(limits);
  async::CancellationToken gate;
  endpoint_->hold_ = gate;
  push(m, line(1));
  // The tick's post of line 1 is held.
  ioc_.restart();
  while (!endpoint_->held_.is_cancelled()) ioc_.run_one();
  const SessionEvent completed = events::Completed{kSid, 0, kAt};
  std::future<void> f = boost::asio::co_spawn(ioc_, m->handle(completed), boost::asio::use_future);
  while (f.wait_for(0s) != std::future_status::ready) ioc_.run_one();
  f.get();
  EXPECT_EQ(logs.count("cloud_mirror: flusher did not exit within 2s; aborting"), 1u);
  auto tries = endpoint_->attempts();
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(tries[1].size(), 1u);
  EXPECT_EQ(tries[1][0]["type"], "completed");
  // Once its post returns, the aborted flusher ends.
  gate.cancel();
  ioc_.restart();
  ioc_.run();
  EXPECT_EQ(endpoint_->attempts().size(), 2u);
}

TEST_F(MirrorFlushTest, DroppingTheMirrorAbortsTheFlusherAndLosesTheBuffer) {
  auto m = mirror(idle());
  push(m, line(1));
  m.reset();
  ioc_.restart();
  ioc_.run();  // returns: the flusher has ended
  EXPECT_TRUE(endpoint_->attempts().empty());
}

// The whole road: a real session of the runtime manager, its events
// mirrored to a local backend.
class MirrorSessionTest : public testing::ManagerFixture {};

TEST_F(MirrorSessionTest, ARealSessionIsMirroredRedactedAndNumbered) {
  HttpServer server;
  server.respond("POST", std::string(kMirrorEventsPath), HttpResponse{200, "{}"});
  auto api = testing::make_api_client(server.url(), "tok");
  auto options = on_pool();
  options.cloud_mirror = [this](std::shared_ptr<ApiClient> client, const std::string& sid) {
    return CloudMirrorClient::create(pool_.get_executor(), mirror_sink(std::move(client)), sid);
  };
  manager_ = run(runtime::RuntimeManager::new_inner(base_, api, std::move(options)));
  runtime::CreateSessionArgs a;
  a.runtime_kind = "shell";
  a.workspace_path = (home_.path() / "ws").string();
  a.prompt = "echo key AKIAABCDEFGHIJKLMNOP; echo done";
  auto started = run(manager_->start_session(a, nullptr));
  ASSERT_TRUE(started) << started.error().chain();
  std::vector<json::Value> mirrored;
  auto collect = [&] {
    mirrored.clear();
    for (const auto& r : server.requests()) {
      auto body = json::Value::parse(r.body);
      EXPECT_EQ(body["client_session_id"], started->id);
      EXPECT_EQ(r.headers.at("authorization"), "Bearer tok");
      for (auto& e : body["events"]) mirrored.push_back(e);
    }
    return !mirrored.empty() && mirrored.back()["type"] == "completed";
  };
  ASSERT_TRUE(eventually(collect));
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < mirrored.size(); ++i) {
    if (i) {
      EXPECT_EQ(mirrored[i]["local_id"], mirrored[i - 1]["local_id"].get<std::uint64_t>() + 1);
    }
    EXPECT_EQ(mirrored[i]["session_id"], started->id);
    if (mirrored[i]["type"] == "stdout") lines.push_back(mirrored[i]["line"]);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{redact::redact_secrets("key AKIAABCDEFGHIJKLMNOP"), "done"}));
  EXPECT_NE(lines[0], "key AKIAABCDEFGHIJKLMNOP");

  // A session of a backend task has no mirror.
  const auto before = server.requests().size();
  a.task_id = "t-1";
  a.prompt = "echo task";
  auto task_started = run(manager_->start_session(a, nullptr));
  ASSERT_TRUE(task_started) << task_started.error().chain();
  ASSERT_TRUE(eventually([&] { return !manager_->handles.contains(task_started->id); }));
  EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace korvane::backend
