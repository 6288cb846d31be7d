// The control channel: socket URL, backoff, command frames, acknowledgements,
// the id record, the dispatcher, the session actions on a real runtime
// manager, and whole connections against a real WebSocket test server.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/api_client.hpp"
#include "base/fsutil.hpp"
#include "base/ids.hpp"
#include "daemon/daemon_ws.hpp"
#include "runtime/manager.hpp"
#include "support/api_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_server.hpp"
#include "support/eventually.hpp"

namespace korvane::daemon {
namespace {

using namespace std::chrono_literals;
using korvane::testing::WsFrame;
using korvane::testing::WsServer;

using korvane::testing::eventually;

// ---------------------------------------------------------------------------
// URL and backoff.

TEST(DaemonWsUrl, BuildsTheSocketUrlFromTheBase) {
  struct Case {
    std::string base, id, ticket, want;
  } cases[] = {
      {"https://api.example.com/", "d1", "t", "wss://api.example.com/ws/daemons/d1?ticket=t"},
      {"http://127.0.0.1:8080", "d1", "t", "ws://127.0.0.1:8080/ws/daemons/d1?ticket=t"},
      {"https://h///", "d", "t", "wss://h/ws/daemons/d?ticket=t"},
      {"HTTPS://h", "d", "t", "HTTPS://h/ws/daemons/d?ticket=t"},
      {"ws://h", "d", "t", "ws://h/ws/daemons/d?ticket=t"},
      {"h.example", "d", "t", "h.example/ws/daemons/d?ticket=t"},
      {"///", "d", "t", "/ws/daemons/d?ticket=t"},
      {"https://h", "a/b?c#d", "t", "wss://h/ws/daemons/a/b?c#d?ticket=t"},
      {"https://h", "d", "a b+c/d=e", "wss://h/ws/daemons/d?ticket=a+b%2Bc%2Fd%3De"},
      {"https://h", "d", "A-z_0.9*~\xc3\xa9", "wss://h/ws/daemons/d?ticket=A-z_0.9*%7E%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_ws_url(c.base, c.id, c.ticket), c.want) << c.base;
}

// The value is recorded before it is advanced, so the list starts with kBackoffStartMs itself.
// Doubling 16000 would give 32000, which is cut to 30000, and from there the value no longer
// moves.
TEST(DaemonWsUrl, BackoffDoublesUpToTheCeiling) {
  std::vector<std::uint64_t> seen;
  std::uint64_t b = kBackoffStartMs;
  for (int i = 0; i < 9; ++i) {
    seen.push_back(b);
    b = next_backoff(b);
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  // A value that is not on the doubling path is capped too: 20000 would become 40000.
  EXPECT_EQ(next_backoff(20000), 30000u);
  // The largest 64-bit value has no room to double, and the result must still be the ceiling.
  EXPECT_EQ(next_backoff(std::numeric_limits<std::uint64_t>::max()), 30000u);
}

// ---------------------------------------------------------------------------
// Frames and acknowledgements.

TEST(DaemonWsFrame, ReadsObjectsAndTheArrayForm) {
  // The frame mixes set fields, a null and a key the reader does not know. The unknown "extra"
  // object must not make the read fail, and the null before_index must read as unset.
  auto f = DaemonCommandFrame::read(
      R"({"id":"c1","type":"read_thread","thread_id":"t","tail_limit":3,"before_index":null,)"
      R"("input":[{"type":"input_text","text":"hi"}],"env":{"A":"1"},"args":["x"],"extra":{"deep":[1,2]}})");
  ASSERT_TRUE(f) << f.error().chain();
  EXPECT_EQ(f->id, "c1");
  EXPECT_EQ(f->type, "read_thread");
  EXPECT_EQ(f->tail_limit, 3u);
  EXPECT_FALSE(f->before_index);
  ASSERT_TRUE(f->input);
  EXPECT_EQ(f->input->size(), 1u);
  EXPECT_EQ(f->env->at("A"), "1");

  // In the array form the fields go by position, id first and type second. The loop appends 22
  // nulls to the two strings, which gives the 24 elements the reader insists on.
  std::string array = R"(["c2","ping")";
  for (int i = 2; i < 24; ++i) array += ",null";
  array += "]";
  auto a = DaemonCommandFrame::read(array);
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(a->id, "c2");
  EXPECT_EQ(a->type, "ping");
  // A null in a position means the same as an absent key in the object form.
  EXPECT_FALSE(a->session_id);
}

// An empty needle is found in any string, so those rows check just that the read fails and leave
// the wording of the error open. The other rows pin the part of the message that names the cause.
TEST(DaemonWsFrame, RefusesMalformedFrames) {
  struct Case {
    std::string text, needle;
  } cases[] = {
      {R"({"id":"x"})", "missing field `type`"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type`"},
      {R"({"type":"ping","id":5})", "invalid type"},
      {R"({"type":"send_input","text":1})", "invalid type"},
      {R"({"type":"read_thread","tail_limit":"3"})", "invalid type"},
      {R"({"type":"read_thread","tail_limit":-1})", ""},
      {R"({"type":"read_thread","from_offset":1.5})", ""},
      {R"("ping")", "struct DaemonCommandFrame"},
      {R"(["c","ping"])", "struct DaemonCommandFrame with 24 elements"},
      {"plain words", ""},
  };
  for (const auto& c : cases) {
    auto f = DaemonCommandFrame::read(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_NE(f.error().chain().find(c.needle), std::string::npos) << c.text << " -> " << f.error().chain();
  }
}

TEST(DaemonWsFrame, AckJsonKeepsItsKeyOrderAndLeavesOutUnsetKeys) {
  // The top-level keys come in the order id, type, ok, then error or data. A success without data
  // has neither of the last two.
  EXPECT_EQ(*AckFrame::success("c1").to_json(), R"({"id":"c1","type":"ack","ok":true})");
  EXPECT_EQ(*AckFrame::err("", "missing_id").to_json(), R"({"id":"","type":"ack","ok":false,"error":"missing_id"})");
  // The fixed order holds for the frame itself, not for the payload: "z" is given before "a" here,
  // and "y" before "b", yet both levels are written sorted by key.
  auto with_data = AckFrame::success("c2", json::Value{{"z", 1}, {"a", json::Value{{"y", true}, {"b", nullptr}}}});
  EXPECT_EQ(*with_data.to_json(), R"({"id":"c2","type":"ack","ok":true,"data":{"a":{"b":null,"y":true},"z":1}})");
  EXPECT_EQ(pong_text("2026-01-01T00:00:00+00:00"), R"({"type":"pong","at":"2026-01-01T00:00:00+00:00"})");
  EXPECT_EQ(ping_text("T"), R"({"type":"ping","at":"T"})");
}

// ---------------------------------------------------------------------------
// The id record.

TEST(DaemonWsDedup, InFlightCompletedAbortedAndEvicted) {
  // begin() claims an id and tells the caller what to do: run the command when fresh, drop it when
  // in_flight, resend the stored acknowledgement when completed. Each fresh claim is then settled
  // by complete() or abort().
  CommandDedup d;
  using K = CommandDedup::Begin::Kind;
  EXPECT_EQ(d.begin("a").kind, K::fresh);
  EXPECT_EQ(d.begin("a").kind, K::in_flight);
  d.complete("a", AckFrame::success("a"));
  auto again = d.begin("a");
  ASSERT_EQ(again.kind, K::completed);
  EXPECT_EQ(*again.ack, AckFrame::success("a"));

  // abort() forgets the state of the id but leaves its place in the order list. The second
  // begin("b") adds another place, so the list holds a, b, b and its size is 3.
  EXPECT_EQ(d.begin("b").kind, K::fresh);
  d.abort("b");
  EXPECT_EQ(d.begin("b").kind, K::fresh);  // forgotten: runs again, counted again
  EXPECT_EQ(d.order_size(), 3u);

  // 1024 newer ids push "a" out of the record.
  for (int i = 0; i < 1021; ++i) d.begin("n" + std::to_string(i));
  // The three places from above plus 1021 new ids fill the record to exactly 1024, so nothing has
  // been evicted yet.
  EXPECT_EQ(d.order_size(), 1024u);
  EXPECT_EQ(d.begin("a").kind, K::completed);  // still remembered (1024 ids kept)
  // This is the 1025th place. The oldest one, held by "a", is given up, and the size stays at
  // 1024.
  d.begin("one-more");
  EXPECT_EQ(d.order_size(), 1024u);
  EXPECT_FALSE(d.contains("a"));
  // Once evicted, a completed id counts as new, so a repeat that arrives this late would run its
  // command again.
  EXPECT_EQ(d.begin("a").kind, K::fresh);
}

// ---------------------------------------------------------------------------
// The dispatcher, with a runner that records what it is given.

struct Recorder {
  // Every action handed to the runner, in call order. It is filled before the answer is chosen, so
  // actions that go on to fail are recorded too.
  std::vector<SessionAction> actions;
  // When set, this is returned for each action, success or error alike. When unset, the runner
  // answers {"k":"v"}, a value that is easy to recognise in an acknowledgement.
  std::optional<Result<json::Value>> answer;
  SessionActionRunner runner() {
    // The coroutine reaches the Recorder through the captured this, so the Recorder must outlive
    // the run. dispatch() sees to that by driving its io_context until the work is done before it
    // returns.
    return [this](SessionAction a) -> boost::asio::awaitable<Result<json::Value>> {
      actions.push_back(a);
      if (answer) co_return *answer;
      co_return json::Value{{"k", "v"}};
    };
  }
};

// Parses one frame, runs dispatch_command on a private io_context and returns its acknowledgement,
// or nullopt when the command gets none. Messages the dispatcher sends through the sink, such as
// pongs, land in queued if the caller passed a vector and are dropped otherwise.
std::optional<AckFrame> dispatch(Recorder& rec, const std::string& text, std::vector<Outbound>* queued = nullptr) {
  auto frame = DaemonCommandFrame::read(text);
  EXPECT_TRUE(frame) << text;
  boost::asio::io_context io;
  OutboundSink sink = [queued](Outbound o) {
    if (queued) queued->push_back(std::move(o));
  };
  auto fut = boost::asio::co_spawn(io, dispatch_command(*frame, rec.runner(), sink), boost::asio::use_future);
  // This has to come before get(): no other thread drives io, so waiting on the future first would
  // block for good.
  io.run();
  return fut.get();
}

// Several rows lack more than one field, and the expected error shows which check comes first. A
// send_input with nothing but a type reports missing_id, not missing_session_id. The type is
// looked up before the id is checked, so an unknown type without an id gives unknown_command with
// an empty id. Types are case-sensitive, and an empty input array counts as missing just as null
// does.
TEST(DaemonWsDispatch, ChecksIdAndRequiredFieldsInTableOrder) {
  struct Case {
    std::string frame;
    std::string id, error;
  } cases[] = {
      {R"({"type":"send_input"})", "", "missing_id"},
      {R"({"id":"1","type":"send_input"})", "1", "missing_session_id"},
      {R"({"id":"1","type":"send_input","session_id":"s"})", "1", "missing_text"},
      {R"({"id":"1","type":"send_turn","runtime_kind":"k","thread_id":"t","input":[]})", "1", "missing_input"},
      {R"({"id":"1","type":"send_turn","runtime_kind":"k","thread_id":"t","input":null})", "1", "missing_input"},
      {R"({"id":"1","type":"send_turn","runtime_kind":"k"})", "1", "missing_thread_id"},
      {R"({"id":"1","type":"read_thread"})", "1", "missing_runtime_kind"},
      {R"({"id":"1","type":"resolve_approval","session_id":"s","request_id":"r"})", "1", "missing_option_id"},
      {R"({"id":"1","type":"resolve_elicitation","session_id":"s"})", "1", "missing_request_id"},
      {R"({"id":"1","type":"resolve_elicitation","session_id":"s","request_id":"r"})", "1", "missing_value"},
      {R"({"id":"1","type":"start_session_now","runtime_kind":"k","prompt":"p"})", "1", "missing_workspace_path"},
      {R"({"id":"1","type":"start_session_now","runtime_kind":"k","workspace_path":"w"})", "1", "missing_prompt"},
      {R"({"id":"1","type":"forget_runtime"})", "1", "missing_runtime_id"},
      {R"({"id":"1","type":"Send_Input"})", "1", "unknown_command"},
      {R"({"type":"nope"})", "", "unknown_command"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto ack = dispatch(rec, c.frame);
    ASSERT_TRUE(ack) << c.frame;
    EXPECT_EQ(*ack, AckFrame::err(c.id, c.error)) << c.frame;
    // A failed check must end the command before the runner is called, or a half-filled action
    // could reach a session.
    EXPECT_TRUE(rec.actions.empty()) << c.frame << ": nothing runs before the checks pass";
  }
}

TEST(DaemonWsDispatch, BuildsActionsAndAcknowledgesByCommand) {
  Recorder rec;
  // Empty texts count as present; the action decides.
  auto ack = dispatch(rec, R"({"id":"a","type":"send_input","session_id":"","text":""})");
  EXPECT_EQ(*ack, AckFrame::success("a"));  // no data for "ok" commands
  // An empty session_id and an empty text passed the presence check, so the action was built and
  // run.
  ASSERT_EQ(rec.actions.size(), 1u);
  ASSERT_TRUE(rec.actions[0].get_if<SessionAction::SendInput>());

  ack = dispatch(rec, R"({"id":"b","type":"claim_session","session_id":"s"})");
  // The frame carries no reason, so the dispatcher fills in "manual".
  EXPECT_EQ(rec.actions.back().get_if<SessionAction::ClaimSession>()->reason, "manual");

  ack = dispatch(rec, R"({"id":"c","type":"read_thread_delta","runtime_kind":"k","thread_id":"t"})");
  // Commands that return something pass the runner's value on as data, unlike the send_input
  // above.
  EXPECT_EQ(*ack, AckFrame::success("c", json::Value{{"k", "v"}}));
  // Without a from_offset in the frame the delta is read from the start.
  EXPECT_EQ(rec.actions.back().get_if<SessionAction::ReadThreadDelta>()->from_offset, 0u);

  ack = dispatch(rec, R"({"id":"d","type":"forget_runtime","runtime_id":"r"})");
  // The runner answered {"k":"v"} here as well, but the acknowledgement holds an empty object: for
  // this command the dispatcher replaces the result.
  EXPECT_EQ(*ack, AckFrame::success("d", json::Value::object()));

  ack = dispatch(rec, R"({"id":"e","type":"rescan_runtimes"})");
  EXPECT_EQ(*ack, AckFrame::success("e", json::Value{{"k", "v"}}));

  // The error has an inner cause and an outer context. The acknowledgement carries just the
  // outermost text, so "inner cause" is not sent to the other side.
  rec.answer = Result<json::Value>(fail(Error("inner cause").context("send_input for session s")));
  ack = dispatch(rec, R"({"id":"f","type":"send_input","session_id":"s","text":"x"})");
  EXPECT_EQ(*ack, AckFrame::err("f", "send_input for session s"));
}

// Neither command yields an acknowledgement, with or without an id. A ping answers through the
// sink instead, and task_available stays silent even when its action fails.
TEST(DaemonWsDispatch, PingAndTaskAvailableAreNeverAcknowledged) {
  Recorder rec;
  std::vector<Outbound> queued;
  EXPECT_FALSE(dispatch(rec, R"({"type":"ping"})", &queued));
  EXPECT_FALSE(dispatch(rec, R"({"id":"p","type":"ping"})", &queued));
  // One pong for each of the two pings, and no action was run for them.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Outbound::Pong>(queued[0].value));
  EXPECT_TRUE(rec.actions.empty());

  rec.answer = Result<json::Value>(fail("claim failed"));
  EXPECT_FALSE(dispatch(rec, R"({"type":"task_available"})"));
  EXPECT_FALSE(dispatch(rec, R"({"id":"t","type":"task_available"})"));
  // Both frames reached the runner, so a missing id does not stop task_available, though it does
  // stop send_input.
  ASSERT_EQ(rec.actions.size(), 2u);
  EXPECT_TRUE(rec.actions[0].get_if<SessionAction::TaskAvailable>());
}

// ---------------------------------------------------------------------------
// Session and thread actions on a real runtime manager.

class ThreadAdapter final : public agents::RuntimeAdapter {
 public:
  // The same string is the key under which SetUp() registers this adapter, and the kind the tests
  // pass in their actions.
  std::string kind() const override { return "threads"; }
  std::string display_name() const override { return "Threads"; }
  std::vector<std::string> capabilities() const override { return {}; }
  agents::Async<agents::RuntimeDetection> detect() const override { co_return agents::RuntimeDetection{}; }
  // The adapter serves thread reads alone; trying to launch a session with it fails here.
  Result<agents::LaunchCommand> build_command(const agents::SessionContext&) const override {
    return fail("not launchable");
  }
  std::vector<agents::SessionEventPartial> parse_line(agents::OutputStream, std::string_view) const override {
    return {};
  }
  // Returns ten items whose call_id is "m" plus their index, so a test can tell from the first
  // item of a page where that page begins.
  agents::Async<Result<std::vector<events::ThreadItem>>> read_thread(std::string,
                                                                      std::optional<std::string>) const override {
    std::vector<events::ThreadItem> items;
    for (int i = 0; i < 10; ++i) {
      events::thread_item::FunctionCallOutput out;
      out.call_id = "m" + std::to_string(i);
      out.output = "o";
      items.push_back(events::ThreadItem(out));
    }
    co_return items;
  }
  // Echoes its arguments into the result, so a test can see what the action passed down.
  // new_offset is from_offset plus one: offset 4 comes back as 5.
  agents::Async<Result<events::ThreadDelta>> read_thread_delta(std::string thread_id, std::optional<std::string>,
                                                               std::optional<events::ThreadIdentity> last_seen,
                                                               std::uint64_t from_offset) const override {
    events::ThreadDelta d;
    d.thread_id = thread_id;
    // The "none" identity shows up when the caller passed no last_seen, which makes an absent
    // identity visible in the output.
    d.identity = last_seen.value_or(events::ThreadIdentity{"none", 99});
    d.from_offset = from_offset;
    d.new_offset = from_offset + 1;
    co_return d;
  }
};

// Runs session actions against a real RuntimeManager whose HOME is a temporary directory. The
// coroutines run on the pool's threads while the test thread blocks in run(), so each test reads
// as a plain sequence of calls.
class DaemonWsActions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string because the pointer from getenv may become invalid
    // once setenv changes the variable.
    if (const char* h = ::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    std::filesystem::create_directories(home_.path() / ".korvane");
    std::filesystem::create_directories(home_.path() / "ws");
    runtime::RuntimeManager::Options o;
    // The manager works on the same pool that run() uses. With its three threads, background work
    // can go on while the test thread waits on a future.
    o.executor = pool_.get_executor();
    manager_ = run(runtime::RuntimeManager::new_inner(home_.path() / ".korvane", nullptr, std::move(o)));
    manager_->adapters.insert_or_assign("threads", std::make_shared<ThreadAdapter>());
  }
  // Sessions are shut down while the pool still runs, since shutdown_all() is itself a coroutine
  // that needs it. After that the manager is released, before the pool and the temporary directory
  // are destroyed.
  void TearDown() override {
    if (manager_) run(manager_->shutdown_all());
    manager_.reset();
    if (!old_home_.empty()) ::setenv("HOME", old_home_.c_str(), 1);
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    // Blocks the calling thread until the coroutine has finished, and get() rethrows an exception
    // that left it. It is meant for the test thread: a pool thread that called it would be lost to
    // the pool while it waited.
    return boost::asio::co_spawn(pool_, std::move(a), boost::asio::use_future).get();
  }
  Result<json::Value> act(SessionAction::Variant v) {
    // The context is put together anew for each call, so a test may assign api_ or change daemon_
    // between two actions and the next act() sees it.
    ControlContext ctx{nullptr, manager_, api_, daemon_};
    return run(run_session_action(ctx, SessionAction{std::move(v)}));
  }

  // Members are destroyed in reverse order, so the directory object goes last, after everything
  // that works inside it.
  korvane::testing::TempDir home_;
  std::string old_home_;
  boost::asio::thread_pool pool_{3};
  std::shared_ptr<runtime::RuntimeManager> manager_;
  // Null until a test assigns it; the actions that talk to the backend need it set first.
  std::shared_ptr<ApiClient> api_;
  ControlDaemon daemon_;
};

// A page ends at before, capped to the total of 10, and starts tail items earlier but not below 0.
// With tail 3 and before 5 it covers 2 to 4, so start is 2 and count is 3. A before of 20 is cut
// to 10, and a tail of 0 gives an empty page that starts at 10. The total stays 10 whatever the
// page.
TEST_F(DaemonWsActions, ReadThreadPagesLikeTheManagerSays) {
  struct Case {
    std::optional<std::uint64_t> tail, before;
    std::uint64_t start, count;
  } cases[] = {
      {std::nullopt, std::nullopt, 0, 10}, {3, std::nullopt, 7, 3}, {3, 5, 2, 3},
      {std::nullopt, 20, 0, 10},           {0, std::nullopt, 10, 0}, {std::nullopt, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = act(SessionAction::ReadThread{"threads", "t", std::nullopt, c.tail, c.before});
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ((*r)["start_index"], c.start);
    EXPECT_EQ((*r)["total"], 10u);
    ASSERT_EQ((*r)["items"].size(), c.count);
    if (c.count > 0) {
      // The call_id repeats the index, so this proves the right items were cut out, not just the
      // right number of them.
      EXPECT_EQ((*r)["items"][0]["call_id"], "m" + std::to_string(c.start));
    }
  }
  // No adapter is registered for this kind. The outermost message names the call with its kind and
  // thread id.
  auto missing = act(SessionAction::ReadThread{"nope", "t9", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read_thread(nope, t9)");
}

TEST_F(DaemonWsActions, ThreadQueriesAndTheirErrors) {
  auto delta = act(SessionAction::ReadThreadDelta{"threads", "t", std::nullopt, "fp", 4});
  ASSERT_TRUE(delta) << delta.error().chain();
  // The action got just the fingerprint "fp", and the adapter echoes the identity it was handed:
  // the size was filled in as 0.
  EXPECT_EQ(json::dump(*delta),
            R"({"from_offset":4,"identity":{"fingerprint":"fp","size":0},"items":[],"new_offset":5,"reset":false,)"
            R"("thread_id":"t"})");
  // Without a fingerprint the action passes no identity at all, rather than one with an empty
  // fingerprint, so the adapter answers with its "none" marker.
  auto no_identity = act(SessionAction::ReadThreadDelta{"threads", "t", std::nullopt, std::nullopt, 0});
  EXPECT_EQ((*no_identity)["identity"]["fingerprint"], "none");

  // An unknown kind is an answer here, supported false, and not an error as in the thread queries.
  EXPECT_EQ(*act(SessionAction::SupportsAppServer{"no-such-kind"}), (json::Value{{"supported", false}}));
  auto turn = act(SessionAction::SendTurn{"threads", "t1", {events::TurnInputItem{}}, std::nullopt});
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().message(), "send_turn(threads, t1)");
  auto list = act(SessionAction::ListThreads{"threads", std::nullopt});
  ASSERT_TRUE(list);
  // A registered adapter with no threads to list gives an empty array; an unregistered kind, as
  // below, gives an error.
  EXPECT_EQ(*list, (json::Value{{"threads", json::Value::array()}}));
  auto no_list = act(SessionAction::ListThreads{"ghost", std::nullopt});
  EXPECT_EQ(no_list.error().message(), "list_threads(ghost)");
}

// Takes one session through its life: start, input, claim, release, stop. The prompt "cat" is run
// by the shell and keeps reading its input, so the session is still alive for the calls that
// follow.
TEST_F(DaemonWsActions, DrivesALiveSession) {
  auto started = act(SessionAction::StartSessionNow{"shell", (home_.path() / "ws").string(), "cat", std::nullopt,
                                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt});
  ASSERT_TRUE(started) << started.error().chain();
  const std::string id = (*started)["session_id"];
  EXPECT_TRUE(ids::is_uuid(id));
  EXPECT_FALSE((*started)["log_path"].get<std::string>().empty());
  // session_id and log_path are the whole reply; a further key would break this check.
  EXPECT_EQ(started->size(), 2u);

  EXPECT_TRUE(act(SessionAction::SendInput{id, "hello"}));
  EXPECT_TRUE(act(SessionAction::ClaimSession{id, "manual"}));
  // The reason given with the claim is what the manager stores under the session id, and releasing
  // the session removes the entry.
  EXPECT_EQ(manager_->claims.get(id), "manual");
  EXPECT_TRUE(act(SessionAction::ReleaseSession{id}));
  EXPECT_FALSE(manager_->claims.contains(id));

  // message() gives the outermost context alone, while chain() adds the causes, joined by ": ".
  // The id check fails before any session is looked up.
  auto bad = act(SessionAction::ReleaseSession{"not-a-uuid"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "release_session for session not-a-uuid");
  EXPECT_EQ(bad.error().chain(), "release_session for session not-a-uuid: invalid session_id: must be a UUID");

  // The session has no open request "r1", so the action fails, and its message names both the
  // session and the request.
  auto approval = act(SessionAction::ResolveApproval{id, "r1", "yes"});
  ASSERT_FALSE(approval);
  EXPECT_EQ(approval.error().message(), "resolve_approval(session=" + id + ", request=r1)");

  EXPECT_TRUE(act(SessionAction::StopSession{id}));
  // A well-formed UUID that belongs to no session: it passes the format check and fails later,
  // under the same kind of outer message.
  const std::string ghost = "6f1c2a3b-0000-4000-8000-000000000000";
  auto stop_again = act(SessionAction::SendInput{ghost, "x"});
  EXPECT_EQ(stop_again.error().message(), "send_input for session " + ghost);

  auto no_tool = act(SessionAction::StartSessionNow{"ghost-tool", "/tmp", "p", {}, {}, {}, {}, {}, {}});
  ASSERT_FALSE(no_tool);
  EXPECT_EQ(no_tool.error().message(), "start_session_now: manager.start_session failed");

  // What no setting of the Claude CLI can undo is refused, named in the error.
  const std::string ws = (home_.path() / "ws").string();
  // The outer message is the general one for a failed start, so the refusal is looked for in the
  // whole chain.
  auto bare = act(SessionAction::StartSessionNow{"claude", ws, "p", {}, {}, {}, {}, std::vector<std::string>{"--bare"}, {}});
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().chain().find("claude launch refused: --bare"), std::string::npos) << bare.error().chain();
  auto simple = act(SessionAction::StartSessionNow{"claude", ws, "p", {}, {}, {}, {}, {},
                                                   std::map<std::string, std::string>{{"CLAUDE_CODE_SIMPLE", "1"}}});
  ASSERT_FALSE(simple);
  EXPECT_NE(simple.error().chain().find("claude launch refused: CLAUDE_CODE_SIMPLE"), std::string::npos)
      << simple.error().chain();
}

// The shell writes its own environment to a file, so the test sees what the child process really
// received and not just what the manager meant to pass on.
TEST_F(DaemonWsActions, AStartedSessionGetsNoBlockedEnvironmentEntries) {
  const auto out = home_.path() / "env.txt";
  std::map<std::string, std::string> env = {{"PATH", "/evil"},
                                            {"LD_PRELOAD", "/tmp/evil.so"},
                                            {"LD_AUDIT", "/tmp/evil-audit.so"},
                                            {"KORVANE_TASK_ID", "forged"},
                                            {"MY_SETTING", "kept"}};
  auto started = act(SessionAction::StartSessionNow{"shell", (home_.path() / "ws").string(), "env > " + out.string(),
                                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt, env});
  ASSERT_TRUE(started) << started.error().chain();
  // The session ends on its own once the shell has written the file.
  std::string text;
  // The start action returns before the file has to exist, so the file is polled. A read that
  // fails counts as empty text, and the deadline keeps a broken start from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    text = korvane::fsutil::read_file(out).value_or("");
    if (text.find("MY_SETTING=kept") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  // This must hold before the checks below mean anything: in an empty file none of the blocked
  // entries would be found either.
  ASSERT_NE(text.find("MY_SETTING=kept"), std::string::npos) << text;
  // Compared with its value, because the child may well have a PATH of its own; what must not
  // arrive is the one from the request. The task id below is checked in the same way.
  EXPECT_EQ(text.find("PATH=/evil"), std::string::npos);
  EXPECT_EQ(text.find("LD_PRELOAD"), std::string::npos);
  EXPECT_EQ(text.find("LD_AUDIT"), std::string::npos);
  EXPECT_EQ(text.find("KORVANE_TASK_ID=forged"), std::string::npos);
}

TEST_F(DaemonWsActions, DaemonAndBackendActions) {
  std::vector<std::string> triggers;
  // Capturing the local vector by reference works because act() returns after the action has
  // finished, so nothing touches the vector while the test reads it.
  daemon_.trigger_claim_now = [&](std::string t) -> boost::asio::awaitable<void> {
    triggers.push_back(t);
    co_return;
  };
  daemon_.force_rescan = []() -> boost::asio::awaitable<Result<RescanReply>> {
    co_return RescanReply{"dev-1", {{"r1", "Claude", "claude"}, {"r2", "", "codex"}}};
  };
  // The action has no result of its own and yields a null value; its effect is the trigger with
  // the reason "ws_push".
  EXPECT_EQ(*act(SessionAction::TaskAvailable{}), json::Value());
  EXPECT_EQ(triggers, std::vector<std::string>{"ws_push"});
  // Each runtime is written with its keys sorted, and the empty name of r2 is kept as "" rather
  // than left out.
  EXPECT_EQ(json::dump(*act(SessionAction::RescanRuntimes{})),
            R"({"daemon_id":"dev-1","runtimes":[{"id":"r1","name":"Claude","type":"claude"},)"
            R"({"id":"r2","name":"","type":"codex"}]})");
  daemon_.force_rescan = []() -> boost::asio::awaitable<Result<RescanReply>> { co_return fail("register failed"); };
  EXPECT_EQ(act(SessionAction::RescanRuntimes{}).error().message(), "rescan_runtimes: force_rescan failed");

  korvane::testing::HttpServer backend;
  backend.respond("DELETE", "/api/daemon/runtimes/mine/rt-1", {204, ""});
  backend.respond("DELETE", "/api/daemon/runtimes/mine/rt-2", {500, "boom"});
  // The base URL ends in a slash here, and the request must still reach the route registered with
  // a single one.
  api_ = korvane::testing::make_api_client(backend.url() + "/", "tok");
  EXPECT_TRUE(act(SessionAction::ForgetRuntime{"rt-1"}));
  auto failed = act(SessionAction::ForgetRuntime{"rt-2"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "forget_runtime: api_client.forget_runtime(rt-2)");
  // The chain ends with the status and the body of the backend's reply, while the message above
  // stops at the call that failed.
  EXPECT_EQ(failed.error().chain(), "forget_runtime: api_client.forget_runtime(rt-2): 500: boom");
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer tok");

  api_ = korvane::testing::make_api_client(backend.url());  // signed out: nothing is sent
  EXPECT_EQ(act(SessionAction::ForgetRuntime{"rt-1"}).error().chain(),
            "forget_runtime: api_client.forget_runtime(rt-1): not authenticated");
  // Still the two requests from before, which shows that the signed-out call failed before it
  // reached the network.
  EXPECT_EQ(backend.requests().size(), 2u);
}

// ---------------------------------------------------------------------------
// Whole connections against the test server.

class DaemonWsChannel : public ::testing::Test {
 protected:
  // The ticket holds a space, a plus, a slash and an equals sign, so a connection succeeds with
  // the expected target just when the URL encoding is right. The bodies are stored under mu_
  // because the tests read them from their own thread.
  void SetUp() override {
    server_.route("POST", "/api/daemons/ws-ticket", [this](const korvane::testing::HttpRequest& r) {
      std::lock_guard lock(mu_);
      ticket_bodies_.push_back(r.body);
      return korvane::testing::HttpResponse{200, R"({"ticket":"t k+/=","expires_at":"2030-01-01T00:00:00Z"})"};
    });
  }
  // The channel's callbacks point back to this fixture, so it must have ended before the members
  // go away. started_ guards the wait, since without a start nothing would ever set ended_.
  void TearDown() override {
    cancel_.cancel();
    if (started_) {
      EXPECT_TRUE(eventually([&] { return ended_->load(); })) << "the channel ends with its token";
    }
  }
  // Builds a channel that a test can still adjust before start(). Passing nullopt as the token
  // gives a signed-out client whose ticket requests fail.
  DaemonControlChannel channel(std::optional<std::string> token = "tok") {
    DaemonControlChannel c;
    c.daemon_id = "dev-1";
    c.api = korvane::testing::make_api_client(server_.url(), token);
    // The id record belongs to the fixture and is shared with the channel, so it does not depend
    // on any single connection.
    c.daemon.dedup = dedup_;
    c.daemon.trigger_claim_now = [this](std::string t) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mu_);
      triggers_.push_back(t);
      co_return;
    };
    c.cancel = cancel_;
    // Long enough that no idle ping slips in between the replies a test reads; the test for idle
    // pings sets its own period.
    c.timings.ping_period = 60s;
    auto waits = waits_;
    // Stands in for the real wait: it records how long the channel asked to sleep, then sleeps 20
    // ms at most. A wait of 30000 is thus recorded in full but takes 20 ms. It holds its own share
    // of the list, so it does not need the fixture.
    c.sleep = [waits](std::uint64_t ms, const async::CancellationToken& t) -> boost::asio::awaitable<void> {
      {
        // The inner block releases the mutex before the co_await. The coroutine may resume on
        // another pool thread, and a std::mutex has to be unlocked by the thread that locked it.
        std::lock_guard lock(waits->first);
        waits->second.push_back(ms);
      }
      co_await sleep_with_cancel(std::min<std::uint64_t>(ms, 20), t);
    };
    return c;
  }
  void start(DaemonControlChannel c) {
    started_ = true;
    auto ended = ended_;
    // The channel and the flag are parameters and not captures: parameters are moved into the
    // coroutine frame, while captures would live in this lambda object, which is gone as soon as
    // start() returns.
    auto body = [](DaemonControlChannel ch, std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<void> {
      co_await DaemonControlChannel::run(std::move(ch));
      // Set after run() has returned, so a true value means that the channel's loop is over.
      done->store(true);
    };
    // The pool has two threads; the strand keeps the channel's own steps from running at the same
    // time.
    boost::asio::co_spawn(boost::asio::make_strand(pool_), body(std::move(c), ended), boost::asio::detached);
  }
  // Returns a copy made under the lock, so a test can look at it while the channel goes on adding
  // waits.
  std::vector<std::uint64_t> waits() {
    std::lock_guard lock(waits_->first);
    return waits_->second;
  }

  korvane::testing::LogCapture logs_;
  WsServer server_;
  boost::asio::thread_pool pool_{2};
  async::CancellationToken cancel_;
  std::shared_ptr<CommandDedup> dedup_ = std::make_shared<CommandDedup>();
  // The mutex in first guards the list of requested waits in second. Both sit behind one shared
  // pointer because the sleep callback holds on to them too.
  std::shared_ptr<std::pair<std::mutex, std::vector<std::uint64_t>>> waits_ =
      std::make_shared<std::pair<std::mutex, std::vector<std::uint64_t>>>();
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  bool started_ = false;
  std::mutex mu_;
  std::vector<std::string> ticket_bodies_;
  std::vector<std::string> triggers_;
};

TEST_F(DaemonWsChannel, ConnectsWithTheTicketAndAnswersCommands) {
  start(channel());
  auto peer = server_.connection(0);
  ASSERT_TRUE(peer);
  // The ticket "t k+/=" from the fixture, form-encoded: the space becomes a plus sign and the
  // other three characters are percent-escaped.
  EXPECT_EQ(peer->target(), "/ws/daemons/dev-1?ticket=t+k%2B%2F%3D");
  auto headers = peer->headers();
  // The ticket in the URL is what identifies the client; the bearer token used to fetch it must
  // not show up in the upgrade request.
  EXPECT_EQ(headers.count("authorization"), 0u);
  EXPECT_EQ(headers.count("cookie"), 0u);
  EXPECT_EQ(headers.count("user-agent"), 0u);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(ticket_bodies_.size(), 1u);
    EXPECT_EQ(ticket_bodies_[0], R"({"daemon_id":"dev-1"})");
  }
  EXPECT_TRUE(eventually([&] { return logs_.contains("daemon_ws: connected daemon_id=dev-1"); }));

  // Neither of these two messages gets a reply, so the next text the peer reads is the
  // acknowledgement for c1. The connection has to survive both.
  peer->send_text("plain words");
  peer->send_binary("\x01\x02");
  peer->send_text(R"({"id":"c1","type":"supports_app_server"})");
  EXPECT_EQ(peer->next_text(), R"({"id":"c1","type":"ack","ok":false,"error":"missing_runtime_kind"})");
  // One line for the bad text; the binary message is passed over without being parsed.
  EXPECT_EQ(logs_.count("daemon_ws: parse frame failed"), 1u);

  peer->send_text(R"({"type":"task_available"})");
  peer->send_text(R"({"id":"c2","type":"bogus"})");
  // The frame before it has no acknowledgement. Reading the one for c2 shows that task_available
  // has been dealt with, so the trigger can be checked at once without polling.
  EXPECT_EQ(peer->next_text(), R"({"id":"c2","type":"ack","ok":false,"error":"unknown_command"})");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(triggers_, std::vector<std::string>{"ws_push"});
  }

  // A text "ping" command and a WebSocket Ping frame both get a pong text.
  peer->send_text(R"({"type":"ping"})");
  auto pong = peer->next_text();
  ASSERT_TRUE(pong);
  // The time differs from run to run, so just the start of the text and its UTC ending are
  // compared.
  EXPECT_EQ(pong->rfind(R"({"type":"pong","at":")", 0), 0u) << *pong;
  EXPECT_NE(pong->find("+00:00\"}"), std::string::npos) << *pong;
  // A Ping frame is answered twice: by a Pong frame from the WebSocket layer and by a pong text
  // from the channel.
  peer->ping();
  EXPECT_TRUE(peer->next({WsFrame::Kind::pong}));  // the WebSocket layer's own Pong frame
  auto pong2 = peer->next_text();
  ASSERT_TRUE(pong2);
  EXPECT_EQ(pong2->rfind(R"({"type":"pong","at":")", 0), 0u);
}

TEST_F(DaemonWsChannel, RepeatedIdsAreAnsweredFromTheRecordAcrossReconnections) {
  std::atomic<int> rescans{0};
  auto c = channel();
  // The runtime id contains the run count, so a second run would report "r2" and could not be
  // mistaken for the stored answer.
  c.daemon.force_rescan = [&rescans]() -> boost::asio::awaitable<Result<RescanReply>> {
    ++rescans;
    co_return RescanReply{"dev-1", {{"r" + std::to_string(rescans.load()), "n", "claude"}}};
  };
  start(std::move(c));
  auto first = server_.connection(0);
  ASSERT_TRUE(first);
  first->send_text(R"({"id":"r-1","type":"rescan_runtimes"})");
  auto ack = first->next_text();
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, R"({"id":"r-1","type":"ack","ok":true,"data":{"daemon_id":"dev-1","runtimes":[{"id":"r1","name":"n","type":"claude"}]}})");
  // A ping with an id gets no acknowledgement, so its id may be used again.
  first->send_text(R"({"id":"p-1","type":"ping"})");
  ASSERT_TRUE(first->next_text());

  first->close(std::uint16_t{1000});
  auto second = server_.connection(1);
  ASSERT_TRUE(second);
  // Checked without waiting: the second connection exists, so the first one has already been
  // closed and logged.
  EXPECT_TRUE(logs_.contains("daemon_ws: closed daemon_id=dev-1 close_code=1000"));
  second->send_text(R"({"id":"r-1","type":"rescan_runtimes"})");
  // The same id on a new connection finds the completed entry in the shared record, and the stored
  // frame is sent again without running the command.
  EXPECT_EQ(second->next_text(), *ack) << "byte for byte the stored acknowledgement";
  EXPECT_EQ(rescans.load(), 1) << "not run again";
  // If the first ping had left its id in the record, this one would be taken for a repeat and get
  // no pong.
  second->send_text(R"({"id":"p-1","type":"ping"})");
  auto pong = second->next_text();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->rfind(R"({"type":"pong")", 0), 0u);
  // After a reset the waits are 500 ms again, twice.
  auto w = waits();
  ASSERT_GE(w.size(), 1u);
  // An ordinary close after a successful connection starts the backoff from its first step.
  EXPECT_EQ(w[0], 500u);
}

TEST_F(DaemonWsChannel, CloseCodesSetTheNextWait) {
  // 4401, 4403, 4403, no code, a dropped connection, 1001, then stay open.
  std::atomic<int> n{0};
  // The counter picks the ending of each connection by its order, so the cases follow the list
  // above, and the seventh connection is left open.
  server_.on_connect([&n](korvane::testing::WsPeer p) {
    switch (n++) {
      case 0: p.close(std::uint16_t{4401}); break;
      case 1: p.close(std::uint16_t{4403}); break;
      case 2: p.close(std::uint16_t{4403}); break;
      case 3: p.close(std::nullopt); break;
      case 4: p.drop(); break;
      case 5: p.close(std::uint16_t{1001}); break;
      default: break;
    }
  });
  start(channel());
  ASSERT_TRUE(server_.connection(6));
  // Code 4403 has a slow wait of its own, 5000 and then 10000. The others each wait 500, because
  // every connection here was made successfully and the ordinary backoff starts over. The 500
  // after the two slow waits shows that these do not carry over.
  EXPECT_EQ(waits(), (std::vector<std::uint64_t>{500, 5000, 10000, 500, 500, 500}));
  EXPECT_EQ(logs_.count("daemon_ws: ticket expired, refetching daemon_id=dev-1 close_code=4401"), 1u);
  EXPECT_EQ(logs_.count("daemon_ws: forbidden, slow retry daemon_id=dev-1 close_code=4403"), 2u);
  // The one line comes from code 1001; 4401 and 4403 are logged with their own texts.
  EXPECT_EQ(logs_.count("daemon_ws: closed"), 1u) << "no line for a Close frame without a code or a drop";
  EXPECT_EQ(logs_.count("daemon_ws: read error"), 0u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(ticket_bodies_.size(), 7u) << "a fresh ticket for every connection";
}

TEST_F(DaemonWsChannel, FailuresShareOneGrowingBackoff) {
  // Signed out: every ticket request fails before anything is sent.
  start(channel(std::nullopt));
  // The fixture's sleep shortens each wait to 20 ms, so nine of them take about a fifth of a
  // second.
  ASSERT_TRUE(eventually([&] { return waits().size() >= 9; }));
  auto w = waits();
  // The channel keeps retrying while the test looks, so there may be more than nine entries by
  // now. For the same reason the log count below is a lower bound.
  w.resize(9);
  EXPECT_EQ(w, (std::vector<std::uint64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  EXPECT_GE(logs_.count("daemon_ws: ticket fetch failed daemon_id=dev-1 error=\"not authenticated\""), 9u);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DaemonWsChannel, RefusedUpgradesAreConnectFailures) {
  server_.refuse_upgrades(401);
  start(channel());
  ASSERT_TRUE(eventually([&] { return waits().size() >= 3; }));
  auto w = waits();
  // The ticket request succeeds in each round, and still the wait grows: a ticket alone does not
  // reset the backoff, an established connection does.
  EXPECT_EQ(std::vector<std::uint64_t>(w.begin(), w.begin() + 3), (std::vector<std::uint64_t>{500, 1000, 2000}));
  EXPECT_TRUE(logs_.contains("daemon_ws: connect failed daemon_id=dev-1"));
  EXPECT_TRUE(logs_.contains("HTTP 401"));
  EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(DaemonWsChannel, IdlePingsKeepTheirPeriodWhileACommandRuns) {
  auto c = channel();
  c.timings.ping_period = 150ms;
  auto release = std::make_shared<async::CancellationToken>();
  // The command stays suspended until the test fires the token, so the pings read below must have
  // been sent while it was running.
  c.daemon.force_rescan = [release]() -> boost::asio::awaitable<Result<RescanReply>> {
    co_await release->cancelled();  // a slow command
    co_return RescanReply{"dev-1", {}};
  };
  start(std::move(c));
  auto peer = server_.connection(0);
  ASSERT_TRUE(peer);
  peer->send_text(R"({"id":"slow","type":"rescan_runtimes"})");
  for (int i = 0; i < 3; ++i) {
    auto ping = peer->next_text();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->rfind(R"({"type":"ping","at":")", 0), 0u) << *ping;
  }
  release->cancel();
  // Further pings may already be queued ahead of the acknowledgement, so other texts are skipped
  // until it arrives.
  for (;;) {
    auto t = peer->next_text();
    ASSERT_TRUE(t);
    if (t->find("\"ack\"") != std::string::npos) {
      EXPECT_EQ(*t, R"({"id":"slow","type":"ack","ok":true,"data":{"daemon_id":"dev-1","runtimes":[]}})");
      break;
    }
  }
}

TEST_F(DaemonWsChannel, StoppingWhileConnectedEndsTheChannelWithoutAWait) {
  start(channel());
  auto peer = server_.connection(0);
  ASSERT_TRUE(peer);
  cancel_.cancel();
  ASSERT_TRUE(eventually([&] { return ended_->load(); }));
  EXPECT_TRUE(peer->wait_ended());
  // Cancelling ends the loop straight away: no wait is requested and no second connection is
  // tried.
  EXPECT_TRUE(waits().empty());
  EXPECT_EQ(server_.connection_count(), 1u);
}

TEST(DaemonWsConnect, RefusesUnusableUrlsAndPlainTextOffThisMachine) {
  boost::asio::io_context io;
  auto attempt = [&](std::string url) {
    auto fut = boost::asio::co_spawn(io, connect_ws(url, 5s), boost::asio::use_future);
    // run() leaves the io_context stopped once it is out of work. Without restart() the second
    // attempt would not run at all, and get() would then block for good.
    io.restart();
    io.run();
    auto r = fut.get();
    // A success becomes a text that none of the checks look for, so an unexpected connection fails
    // them.
    return r ? std::string("connected") : r.error().chain();
  };
  // build_ws_url leaves an uppercase scheme untouched, and this is where such a URL is turned
  // down. The next case is what a base made of slashes alone leads to.
  EXPECT_NE(attempt("HTTPS://127.0.0.1/ws/daemons/d?ticket=t").find("unsupported websocket scheme"),
            std::string::npos);
  EXPECT_NE(attempt("/ws/daemons/d?ticket=t").find("invalid websocket URL"), std::string::npos);
  EXPECT_NE(attempt("ws://example.com/ws/daemons/d?ticket=t").find("refusing"), std::string::npos);
  EXPECT_NE(attempt("ws://127.0.0.1:" + std::to_string(korvane::testing::closed_port()) + "/x").find("connecting"),
            std::string::npos);
  // A plain server on the other end of a wss URL fails the TLS handshake.
  WsServer plain;
  EXPECT_NE(attempt("wss://127.0.0.1:" + std::to_string(plain.port()) + "/x").find("TLS handshake"),
            std::string::npos);
}

}  // namespace
}  // namespace korvane::daemon

namespace korvane::daemon {
namespace {

TEST_F(DaemonWsChannel, StoppingDuringAWaitCutsTheWaitShort) {
  auto c = channel(std::nullopt);
  auto record = waits_;
  // Replaces the fixture's shortened sleep, which would end by itself after 20 ms and hide whether
  // the token cut the wait short.
  c.sleep = [record](std::uint64_t ms, const async::CancellationToken& t) -> boost::asio::awaitable<void> {
    {
      std::lock_guard lock(record->first);
      record->second.push_back(ms);
    }
    co_await sleep_with_cancel(3600 * 1000, t);  // an hour, unless the token fires
  };
  start(std::move(c));
  // The failed ticket request has led to the first wait, and the entry in the list shows that the
  // channel has got that far.
  ASSERT_TRUE(eventually([&] { return waits().size() == 1; }));
  cancel_.cancel();
  EXPECT_TRUE(eventually([&] { return ended_->load(); }));
  // After the cut-off wait the channel must stop, not try again and ask for another one.
  EXPECT_EQ(waits().size(), 1u);
}

// A TLS server with a self-signed certificate: not trusted by the system's
// roots, so the client must refuse it.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from now for one hour, so the refusal cannot be blamed on an expired certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Using the certificate's own subject as issuer, and its own key to sign, is what makes it
    // self-signed. The name must be filled in before it is copied here.
    X509_set_issuer_name(cert, name);
    // The signature covers the other fields, so it has to come after all of them are set.
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(ctx_.native_handle(), key);
    // The SSL context holds its own references to the certificate and the key, so the local ones
    // can be released.
    X509_free(cert);
    EVP_PKEY_free(key);
    acceptor_.open(boost::asio::ip::tcp::v4());
    // Port 0 lets the system choose a free port, which port() then reads back from the acceptor.
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Accept and handshake both block, so they run on a thread of their own while the test drives
    // the client. It serves one connection and ignores the handshake error, since the client is
    // expected to break off.
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec) return;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls(std::move(sock), ctx_);
      tls.handshake(boost::asio::ssl::stream_base::server, ec);
    });
  }
  ~SelfSignedTlsServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // A std::thread that is still joinable when destroyed terminates the program, and the thread
    // uses io_, ctx_ and acceptor_, so it must be finished before they are.
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

TEST(DaemonWsConnect, ChecksTheServerCertificateAgainstTheSystemRoots) {
  SelfSignedTlsServer server;
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(
      io, connect_ws("wss://127.0.0.1:" + std::to_string(server.port()) + "/ws/daemons/d?ticket=t", 10s),
      boost::asio::use_future);
  io.run();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("TLS handshake"), std::string::npos) << r.error().chain();
  // "TLS handshake" alone would also match a server that is no TLS server, as in the test with the
  // plain server; this text pins the failure to the certificate check.
  EXPECT_NE(r.error().chain().find("certificate verify failed"), std::string::npos) << r.error().chain();
}

}  // namespace
}  // namespace korvane::daemon
