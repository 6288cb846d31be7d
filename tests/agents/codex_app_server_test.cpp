// The Codex app-server client against a fake server of the tests (slow,
// wrong, dead or chatty) and against the real `codex app-server`.
#include "agents/codex_app_server.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/fake_codex.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace cas = korvane::agents::codex_app_server;
namespace fake = korvane::testing::fake_codex;
namespace fs = std::filesystem;
using korvane::json::Value;
using korvane::events::TurnInputItem;
using namespace std::chrono_literals;

namespace {

// Gives each test an installed fake server, a log of its own and the program's default limits. The
// test and the fake talk past the client through the environment and the log: the mode says how
// the fake behaves, the log shows which processes started and what they received.
class FakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // limits() hands out a reference to settings shared by the whole process. The copy is taken
    // before a test can change them.
    saved_ = cas::limits();
    program_ = fake::install(dir_.path() / "bin");
    log_ = dir_.path() / "fake.log";
    // The path reaches the fake through the environment, so it must be set before a test starts a
    // server.
    setenv("KV_FAKE_CODEX_LOG", log_.c_str(), 1);
    // TearDown leaves the mode variable alone, so the value of an earlier test is cleared here.
    mode("");
  }
  // Needed because some tests cut rpc_timeout to 300 ms and may leave early on a failed ASSERT;
  // later tests would otherwise run with that limit.
  void TearDown() override { cas::limits() = saved_; }

  // Takes directives separated by commas, some with a value, as in
  // "error=thread/resume,flood=200". Call it before the server it is meant for is started.
  void mode(const std::string& m) { setenv("KV_FAKE_CODEX_MODE", m.c_str(), 1); }
  // Names the fake by its full path, so PATH plays no part in which program is started.
  cas::SpawnOptions options() const {
    cas::SpawnOptions o;
    o.program = program_.string();
    return o;
  }
  // The slot starts out without a client; the first get_or_spawn() or send_user_turn() starts the
  // server.
  std::shared_ptr<cas::ClientSlot> slot() const { return std::make_shared<cas::ClientSlot>(options()); }
  // The lines the fake says it received, in log order. The prefix "recv " is five characters long,
  // hence substr(5).
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (auto& l : fake::log_lines_with(log_, "recv ")) out.push_back(l.substr(5));
    return out;
  }
  // Waits (bounded) until every fake server started so far is gone.
  bool all_servers_gone() const {
    // 1500 rounds of 20 ms give about 30 seconds, so a slow machine has time while a server that
    // never ends still fails the test.
    for (int i = 0; i < 1500; ++i) {
      bool any = false;
      // Goes through every pid in the log and not just the newest, so a server left over from an
      // earlier start in the same test counts too.
      for (int pid : fake::started_pids(log_)) any = any || fake::process_exists(pid);
      if (!any) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Declared first because the paths below lie inside it; members are destroyed in reverse order,
  // so the directory outlives them.
  korvane::testing::TempDir dir_;
  fs::path program_;
  fs::path log_;
  cas::Limits saved_;
};

}  // namespace

// Fixes how a line is sorted by its method and id. A string method with a non-negative integer id
// is a request, even if a result is present; with any other id, or none, it is a notification.
// Without a method the line must have such an id to be a response, otherwise it is malformed.
TEST(CodexClassifyLine, Table) {
  using CL = cas::ClassifiedLine;
  // A response without a result counts as a success with null: {"id":4} equals ok(4, Value()).
  auto ok = [](std::uint64_t id, Value v) { return CL{CL::Response{id, cas::RpcOutcome{cas::RpcOutcome::Success{std::move(v)}}}}; };
  // An error key makes the response a failure even when it is null. The text is the error's
  // message if it has one, otherwise the error value dumped as JSON, such as {"code":12}.
  auto err = [](std::uint64_t id, std::string m) { return CL{CL::Response{id, cas::RpcOutcome{cas::RpcOutcome::Failure{std::move(m)}}}}; };
  struct Case {
    std::string line;
    CL expected;
  } cases[] = {
      {R"({"id":3,"result":{"a":1}})", ok(3, Value{{"a", 1}})},
      {R"(  {"id":0,"result":null}  )", ok(0, Value())},
      {R"({"id":4})", ok(4, Value())},
      {R"({"id":5,"error":{"code":-1,"message":"boom"}})", err(5, "boom")},
      {R"({"id":6,"error":null})", err(6, "null")},
      {R"({"id":7,"error":{"code":12}})", err(7, R"({"code":12})")},
      {R"({"id":8,"method":"ask","params":[1],"result":{}})", CL{CL::Request{8, "ask", Value::array({1})}}},
      {R"({"id":9,"method":"ask"})", CL{CL::Request{9, "ask", Value()}}},
      {R"({"method":"note","params":{"x":true}})", CL{CL::Notification{"note", Value{{"x", true}}}}},
      {R"({"id":"s","method":"ask"})", CL{CL::Notification{"ask", Value()}}},
      {R"({"id":-1,"method":"ask"})", CL{CL::Notification{"ask", Value()}}},
      {R"({"id":1.5,"result":{}})", CL{CL::Malformed{}}},
      {R"({"id":"s","result":{}})", CL{CL::Malformed{}}},
      {R"({"id":null,"result":{}})", CL{CL::Malformed{}}},
      {R"({"method":5})", CL{CL::Malformed{}}},
      {R"([1,2])", CL{CL::Malformed{}}},
      {"not json", CL{CL::Malformed{}}},
      {R"({"id":1} trailing)", CL{CL::Malformed{}}},
      {"", CL{CL::Malformed{}}},
      {"   \t", CL{CL::Malformed{}}},
  };
  // The line itself is printed on failure, as the rows have no other name.
  for (const auto& c : cases) EXPECT_EQ(cas::classify_line(c.line), c.expected) << c.line;
}

// Compares complete strings, so key order and spacing are part of the expectation; other tests
// match received lines the same way.
TEST(CodexWireFormat, CompactSortedLinesAndDurations) {
  EXPECT_EQ(cas::request_line(1, "initialize", cas::initialize_params()),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"korvane","version":"0.1.5"}}})");
  EXPECT_EQ(cas::error_answer_line(77, -32000, "no inbound consumer"),
            R"({"error":{"code":-32000,"message":"no inbound consumer"},"id":77,"jsonrpc":"2.0"})");
  // Without a working directory the cwd key is left out, not sent as null.
  EXPECT_EQ(korvane::json::dump(cas::thread_resume_params("t1", std::nullopt)),
            R"({"persistExtendedHistory":true,"threadId":"t1"})");
  // The byte ff cannot occur in UTF-8. A path may contain it but JSON text may not, so it is
  // replaced by U+FFFD and the dump does not fail.
  EXPECT_EQ(korvane::json::dump(cas::thread_resume_params("t1", fs::path("/w/\xff"))),
            "{\"cwd\":\"/w/\xef\xbf\xbd\",\"persistExtendedHistory\":true,\"threadId\":\"t1\"}");
  // An empty input still sends the key with an empty array.
  EXPECT_EQ(korvane::json::dump(cas::turn_start_params("t1", {})), R"({"input":[],"threadId":"t1"})");
  EXPECT_EQ(cas::format_duration(20s), "20s");
  EXPECT_EQ(cas::format_duration(300ms), "300ms");
  // 1500 ms splits into 1 s and 500 ms. A part that is zero is left out, as in "20s" and "300ms"
  // above; these texts end up in the timeout messages.
  EXPECT_EQ(cas::format_duration(1500ms), "1s 500ms");
}

TEST_F(FakeServer, TurnSendsIdsOneTwoThreeAndRefusesServerRequests) {
  mode("noise");
  korvane::testing::LogCapture logs;
  auto s = slot();
  std::vector<korvane::events::TurnInputItem> input = {korvane::events::TurnInputItem::InputText{"hi"}, korvane::events::TurnInputItem::InputImage{"data:x"}};
  // One call on an empty slot does everything: it starts the server, shakes hands with id 1,
  // resumes the thread with id 2 and starts the turn with id 3.
  auto r = cas::send_user_turn(*s, "thr-1", fs::path("/work/app"), input);
  ASSERT_TRUE(r) << r.error().chain();

  // The last refusal may still be on its way to the fake when the answer arrives.
  auto lines = received();
  // Six lines are expected, three requests and three refusals. The wait is bounded at about 30
  // seconds, and if lines are still missing the size checks below report it.
  for (int i = 0; i < 1500 && lines.size() < 6; ++i) {
    std::this_thread::sleep_for(20ms);
    lines = received();
  }
  std::vector<std::string> requests;
  std::vector<std::string> answers;
  // Requests carry a "method" key and refusals do not, which is enough to part them while keeping
  // the order within each group.
  for (auto& l : lines) (l.find("\"method\"") != std::string::npos ? requests : answers).push_back(l);
  // Must stop the test on a mismatch, since the next checks index requests up to 2. The same holds
  // for answers.
  ASSERT_EQ(requests.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(requests[0], cas::request_line(1, "initialize", cas::initialize_params()));
  EXPECT_EQ(requests[1],
            R"({"id":2,"jsonrpc":"2.0","method":"thread/resume","params":{"cwd":"/work/app","persistExtendedHistory":true,"threadId":"thr-1"}})");
  EXPECT_EQ(requests[2],
            R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"input":[{"text":"hi","type":"text"},{"type":"image","url":"data:x"}],"threadId":"thr-1"}})");
  // Each of the three answers was preceded by one server request; each got the refusal.
  ASSERT_EQ(answers.size(), 3u) << ::testing::PrintToString(lines);
  // The refusal repeats the server's own id, 77. That number is separate from the ids 1 to 3 the
  // client gives its requests.
  for (auto& a : answers) EXPECT_EQ(a, R"({"error":{"code":-32000,"message":"no inbound consumer"},"id":77,"jsonrpc":"2.0"})");

  // Neither unreadable lines nor requests from the server end the connection.
  EXPECT_TRUE(s->current()->is_alive());
  auto malformed = logs.matching("codex: malformed / unclassified line");
  ASSERT_FALSE(malformed.empty());
  // The long warning line is cut to 200 bytes plus the ellipsis; the string-id answer is logged too.
  EXPECT_NE(malformed[0].find("warning: " + std::string(191, 'x') + "\xe2\x80\xa6"), std::string::npos) << malformed[0];
  EXPECT_EQ(malformed[0].find(std::string(192, 'x')), std::string::npos);
  // A response with a string id cannot be matched to a call, so it is logged as malformed; the
  // quotes appear escaped inside the line field.
  EXPECT_TRUE(logs.contains(R"(line="{\"id\":\"s1\",\"result\":{}}")")) << ::testing::PrintToString(malformed);
  EXPECT_TRUE(logs.contains("codex inbound request had no subscribers — auto-replying with error"));
  EXPECT_TRUE(logs.contains("method=item/commandExecution/requestApproval id=77"));
}

TEST_F(FakeServer, ErrorAnswersAndAChattyServer) {
  // Only thread/resume is answered with an error, while the flood adds traffic around the answers
  // the client has to pick out.
  mode("error=thread/resume,flood=200");
  auto s = slot();
  auto client = s->get_or_spawn();
  ASSERT_TRUE(client) << client.error().chain();
  auto resume = (*client)->call("thread/resume", cas::thread_resume_params("t", std::nullopt));
  ASSERT_FALSE(resume);
  // The message is built from the method and the server's own text, here "nope".
  EXPECT_EQ(resume.error().message(), "codex rpc thread/resume error: nope");
  auto other = (*client)->call("thread/list", Value::object());
  ASSERT_TRUE(other) << other.error().chain();
  // The fake answers an ordinary call with the name of its method, which shows that the answer
  // belongs to this request and not to the one before.
  EXPECT_EQ(*other, (Value{{"ok", "thread/list"}}));

  // A failed resume does not stop the turn.
  auto turn = cas::send_user_turn(*s, "t", std::nullopt, {});
  ASSERT_TRUE(turn) << turn.error().chain();
  // The log shows that the turn reached the server; a successful return alone would not prove it.
  EXPECT_EQ(fake::log_lines_with(log_, "turn ").size(), 1u);
  // An error answer is no reason to replace the server: all calls of this test ran on one process.
  EXPECT_EQ(fake::started_pids(log_).size(), 1u);
}

TEST_F(FakeServer, DeadStreamFailsPendingCallsAndTheNextCallStartsANewChild) {
  // Two ways to lose the stream in the middle of a call: output that is not UTF-8, and a process
  // that exits. Callers must see the same result for both.
  for (std::string how : {"badutf8=turn/start", "exit=turn/start"}) {
    SCOPED_TRACE(how);
    // The pid count below is per round, so the starts logged in the first round must not be
    // carried into the second.
    std::filesystem::remove(log_);
    mode(how);
    auto s = slot();
    auto r = cas::send_user_turn(*s, "t", std::nullopt, {korvane::events::TurnInputItem::InputText{"x"}});
    ASSERT_FALSE(r);
    // This text is for a call that was already waiting when the stream ended. A call made
    // afterwards gets "not running" instead, as checked further down.
    EXPECT_EQ(r.error().message(), "codex rpc turn/start error: codex app-server exited");
    // The slot keeps the dead client until the next request for one, so it can still be inspected
    // here.
    auto dead = s->current();
    EXPECT_FALSE(dead->is_alive());
    // A client never restarts its server by itself; only going through the slot does that.
    auto again = dead->call("thread/list", Value::object());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "codex app-server not running");

    // The replacement has to start with the mode cleared, otherwise it would fail on turn/start in
    // the same way.
    mode("");
    auto next = cas::send_user_turn(*s, "t", std::nullopt, {korvane::events::TurnInputItem::InputText{"x"}});
    ASSERT_TRUE(next) << next.error().chain();
    auto pids = fake::started_pids(log_);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(pids[0], pids[1]);
    EXPECT_NE(s->current(), dead);
    // Checked once without waiting: by the time the replacement has served a turn, the first
    // process must be gone.
    EXPECT_FALSE(fake::process_exists(pids[0]));
  }
}

TEST_F(FakeServer, UnansweredRequestTimesOutAndTheServerIsReplaced) {
  mode("silent=thread/list");
  auto s = slot();
  // The handshake keeps the program's limit (a loaded machine may start the
  // fake slowly); only the request that is never answered gets a short one.
  auto client = s->get_or_spawn();
  ASSERT_TRUE(client) << client.error().chain();
  // The limit takes effect for the next call of a client that is already running, so it can be
  // lowered after the handshake.
  cas::limits().rpc_timeout = 300ms;
  auto r = (*client)->call("thread/list", Value::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "codex rpc thread/list timed out after 300ms");
  // A timeout costs the whole connection and not only the one request; the server is ended and the
  // client stays dead.
  EXPECT_FALSE((*client)->is_alive());
  EXPECT_TRUE(all_servers_gone());
  // Put back before the next start because the handshake is bound by the same limit.
  cas::limits().rpc_timeout = saved_.rpc_timeout;
  auto fresh = s->get_or_spawn();
  ASSERT_TRUE(fresh) << fresh.error().chain();
  EXPECT_NE(*fresh, *client);
  EXPECT_EQ(fake::started_pids(log_).size(), 2u);
}

// Three ways a start can fail: no such program, a refused handshake and an unanswered one. After
// the first two the slot is checked to be empty, and after the last two no process may be left
// behind.
TEST_F(FakeServer, StartFailures) {
  {
    auto o = options();
    o.program = "codex-that-is-not-installed";
    // The name has no slash, so it is looked up through PATH, which is pointed at a folder that
    // was never created.
    o.env = korvane::process::Env::current().set("PATH", (dir_.path() / "empty").string());
    cas::ClientSlot s(o);
    auto r = s.get_or_spawn();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to spawn `codex app-server`");
    EXPECT_EQ(s.current(), nullptr);
  }
  {
    mode("error=initialize");
    cas::ClientSlot s(options());
    auto r = s.get_or_spawn();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "codex app-server initialize handshake failed");
    // message() gives the outer step only, while chain() adds the cause after a colon.
    EXPECT_EQ(r.error().chain(), "codex app-server initialize handshake failed: codex rpc initialize error: nope");
    EXPECT_EQ(s.current(), nullptr);
    EXPECT_TRUE(all_servers_gone());
  }
  {
    // Here the handshake itself has to time out, so the limit is lowered before the start;
    // TearDown restores it.
    cas::limits().rpc_timeout = 300ms;
    mode("silent=initialize");
    cas::ClientSlot s(options());
    auto r = s.get_or_spawn();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              "codex app-server initialize handshake failed: codex rpc initialize timed out after 300ms");
    EXPECT_TRUE(all_servers_gone());
  }
}

TEST_F(FakeServer, AbandonedStartUpKillsTheChild) {
  mode("silent=initialize");
  cas::ClientSlot s(options());
  std::stop_source stop;
  // The stop comes from another thread because get_or_spawn blocks this one; the 200 ms let it get
  // into the wait first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = s.get_or_spawn(stop.get_token());
  // Joined before the ASSERT, which may return from the test: destroying a std::thread that is
  // still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  // Well before the handshake's own limit (20 s): the stop ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  // "abandoned" tells a stop by the caller from a timeout, though both end the handshake and the
  // child.
  EXPECT_EQ(r.error().chain(), "codex app-server initialize handshake failed: codex rpc initialize abandoned");
  EXPECT_EQ(s.current(), nullptr);
  EXPECT_TRUE(all_servers_gone());
}

TEST_F(FakeServer, ConcurrentColdCallsStartOneChild) {
  // The delayed start leaves time for the second thread to arrive while the first is still
  // starting the server.
  mode("startdelay=300");
  auto s = slot();
  std::shared_ptr<cas::Client> a, b;
  // Each thread writes only its own pointer, and both are read after the joins, so no lock is
  // needed.
  std::thread t1([&] { a = s->get_or_spawn().value_or(nullptr); });
  std::thread t2([&] { b = s->get_or_spawn().value_or(nullptr); });
  t1.join();
  t2.join();
  // Without this check two failed starts would pass the comparison below, as both pointers would
  // be null.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(fake::started_pids(log_).size(), 1u);
  // Concurrent requests on one client get distinct ids and their own answers.
  std::vector<std::thread> callers;
  // Sized up front so that each thread writes its own element and the vector never moves its
  // storage.
  std::vector<Value> results(8);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value; by reference the threads would read the loop's counter while it
    // changes.
    callers.emplace_back([&, i] { results[i] = a->call("m" + std::to_string(i), Value::object()).value_or(Value()); });
  }
  for (auto& t : callers) t.join();
  // The method name in the answer ties it to its caller: results[3] must be {"ok":"m3"}, whatever
  // order the answers came in.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], (Value{{"ok", "m" + std::to_string(i)}}));
}

TEST_F(FakeServer, TerminateKillsAndReapsTheChild) {
  // Kept outside the block so the process can still be looked up after the client has been
  // released.
  int pid = 0;
  {
    // Starts a client without a slot, so nothing else holds on to it or replaces it.
    auto client = cas::Client::spawn(options());
    ASSERT_TRUE(client) << client.error().chain();
    pid = (*client)->pid();
    EXPECT_TRUE(fake::process_exists(pid));
    (*client)->terminate();
  }
  // There is no waiting loop here, so the process must be gone as soon as the block ends.
  EXPECT_FALSE(fake::process_exists(pid));
}

// ---------------------------------------------------------------------------
// The real peer.

namespace {


}  // namespace

// Checks what a fake cannot: that the real server accepts the handshake and the request lines, and
// that its own output is read without errors.
TEST(CodexAppServerReal, HandshakeListingAndTheServersOwnLines) {
  auto bin = korvane::testing::fake_codex::real_agent_cli_dir();
  if (!bin) GTEST_SKIP() << "npm could not install @openai/codex (scripts/agent-clis); real app-server check skipped";
  // A writable array because mkdtemp replaces the X characters in place.
  char tmpl[] = "/var/tmp/kv-codex-app-server-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  // Removes the temporary home on every way out, including a failed ASSERT. It is declared before
  // the slot and so destroyed after it, when the client is no longer held there.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      // With an error_code, remove_all reports failures through it and not as a filesystem_error,
      // which must not leave a destructor.
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{home};

  cas::SpawnOptions o;
  o.program = (*bin / "codex").string();
  // HOME is changed only in the environment given to the child, so the test process keeps its own.
  o.env = korvane::process::Env::current().set("HOME", home.string());
  o.cwd = home;
  cas::ClientSlot s(o);
  korvane::testing::LogCapture logs;
  auto client = s.get_or_spawn();
  ASSERT_TRUE(client) << client.error().chain();

  auto list = (*client)->call("thread/list", Value::object());
  ASSERT_TRUE(list) << list.error().chain();
  // The type and the key are asserted before data is read, so an unexpected answer is printed
  // instead of being indexed.
  ASSERT_TRUE(list->is_object()) << list->dump();
  ASSERT_TRUE(list->contains("data")) << list->dump();
  EXPECT_TRUE((*list)["data"].is_array());

  // An error answer of the real server reaches the caller; the client goes on.
  auto resume = (*client)->call("thread/resume", cas::thread_resume_params("00000000-0000-4000-8000-000000000000", home));
  ASSERT_FALSE(resume);
  // rfind with position 0 tests for a prefix. Only the client's part of the message is fixed; what
  // follows is the server's wording.
  EXPECT_EQ(resume.error().message().rfind("codex rpc thread/resume error: ", 0), 0u) << resume.error().message();
  EXPECT_TRUE((*client)->is_alive());
  auto again = (*client)->call("thread/list", Value::object());
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_TRUE(logs.matching("codex app-server read error").empty());

  // Read before terminate(), while the client still has its child.
  int pid = (*client)->pid();
  (*client)->terminate();
  EXPECT_FALSE(fake::process_exists(pid));
}
