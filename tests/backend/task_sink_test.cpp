// The task and mirror endpoints of the backend client against a local test
// server: requests, bodies, and the two reply rules.
#include "backend/task_sink.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/api_fixture.hpp"
#include "support/http_server.hpp"
#include "support/run_co.hpp"

namespace korvane::backend {
namespace {

using testing::HttpResponse;
using testing::HttpServer;
using testing::make_api_client;
using testing::run_co;

// A table of five client calls, each with the path it posts to and a flag for the reply rule it
// follows, drives the first three tests, so a new entry is run through all of them. The fixture
// builds a new client and both sinks for each call and runs the coroutine to its end, while the
// server and its request log last for the whole test. The other tests build their own client for
// what the table does not reach: a refused connection, task ids in the path and the JSON of
// mirrored events.
struct Call {
  std::string name;
  std::string path;  // the path the call posts to
  std::function<boost::asio::awaitable<Result<void>>(TaskHttpSink&, MirrorHttpSink&)> run;
  // Picks the expected column in the reply test. With true, a 404 counts as success and a 201 with
  // the body "made" is an error; with false it is the other way round.
  bool status_only;
};

// Each lambda takes both sinks and ignores the one it does not need, so that all calls share one
// signature. The fixed ids "t-1" and "sid-1" come back in the expected paths and bodies.
std::vector<Call> all_calls() {
  return {
      {"send_message", "/api/tasks/t-1/messages",
       [](TaskHttpSink& t, MirrorHttpSink&) { return t.send_message("t-1", TaskMessage{"stdout", "hello"}); }, false},
      {"report", "/api/tasks/t-1/report",
       [](TaskHttpSink& t, MirrorHttpSink&) { return t.report("t-1", TaskReport{"completed", "ok", 0}); }, false},
      {"heartbeat", "/api/tasks/t-1/heartbeat", [](TaskHttpSink& t, MirrorHttpSink&) { return t.heartbeat("t-1"); },
       true},
      {"bind_session", "/api/tasks/t-1/session",
       [](TaskHttpSink& t, MirrorHttpSink&) { return t.bind_session("t-1", "abc"); }, true},
      {"post_events", "/api/runtime-sessions/mirror/events",
       [](TaskHttpSink&, MirrorHttpSink& m) { return m.post_events("sid-1", {}); }, false},
  };
}

class TaskSinkTest : public ::testing::Test {
 protected:
  // The client and sinks are locals, which works because run_co returns only when the coroutine
  // has finished with them. Passing nullopt builds a client without a token.
  Result<void> call(const Call& c, const std::optional<std::string>& token = "tok") {
    auto api = make_api_client(server_.url(), token);
    auto task = task_sink(api);
    auto mirror = mirror_sink(api);
    return run_co(ioc_, c.run(*task, *mirror));
  }
  HttpServer server_;
  boost::asio::io_context ioc_;
};

TEST_F(TaskSinkTest, EachCallPostsItsBodyWithTheBearerToken) {
  // Keyed by Call::name: at() throws for a call that has no entry here. The bodies are compared as
  // text, so the order of the fields counts too.
  const std::map<std::string, std::string> bodies = {
      {"send_message", R"({"stream":"stdout","content":"hello"})"},
      {"report", R"({"status":"completed","result_summary":"ok","exit_code":0})"},
      {"heartbeat", "{}"},
      {"bind_session", R"({"cli_session_id":"abc"})"},
      {"post_events", R"({"client_session_id":"sid-1","events":[]})"},
  };
  for (const auto& c : all_calls()) {
    server_.respond("POST", c.path, HttpResponse{200, "{}"});
    // The log still holds the requests of earlier rounds, so the check is for exactly one more,
    // which also rules out a repeated post.
    auto before = server_.requests().size();
    auto r = call(c);
    EXPECT_TRUE(r) << c.name << ": " << r.error().chain();
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    const auto& req = reqs.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.path);
    EXPECT_EQ(req.body, bodies.at(c.name)) << c.name;
    EXPECT_EQ(req.headers.at("authorization"), "Bearer tok");
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
  }
}

TEST_F(TaskSinkTest, WithoutATokenNothingIsSent) {
  for (const auto& c : all_calls()) {
    // With a 200 ready for every path, a failure can only come from the missing token.
    server_.respond("POST", c.path, HttpResponse{200, "{}"});
    auto r = call(c, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain(), "not authenticated") << c.name;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TaskSinkTest, RepliesFollowTheDiscardedOrTheStatusOnlyRule) {
  // The replies of these calls are never read: any 2xx is success, whatever
  // its body (a 204 on a message is no failure to retry).
  struct Case {
    int status;
    std::string body;
    std::string discarded_rule;  // "" = success
    std::string status_rule;     // "" = success
  };
  // Longer than the 200 characters that the error text keeps: 500 go in, 200 and an ellipsis are
  // expected.
  const std::string long_body(500, 'x');
  const std::vector<Case> cases = {
      {200, "{}", "", ""},
      {200, "[1]", "", ""},
      {200, "", "", ""},
      {204, "", "", ""},
      {404, "missing", "404: missing", ""},
      {201, "made", "", "201: made"},
      {201, "{\"id\":1}", "", "201: {\"id\":1}"},
      {302, "moved", "302: moved", "302: moved"},
      {200, "not json", "", ""},
      {401, "{\"ok\":true}", "not authenticated", "not authenticated"},
      {403, "", "not authenticated", "not authenticated"},
      {500, "boom", "500: boom", "500: boom"},
      // A refusal's body is redacted and cut in the error text.
      {500, "api_key=sk-live-123", "500: api_key=<redacted>", "500: api_key=<redacted>"},
      {502, long_body, "502: " + std::string(200, 'x') + "\u2026", "502: " + std::string(200, 'x') + "\u2026"},
  };
  for (const auto& k : cases) {
    for (const auto& c : all_calls()) {
      // Each round sets the reply for the same path again and relies on the newest one being
      // served.
      server_.respond("POST", c.path, HttpResponse{k.status, k.body});
      auto r = call(c);
      const std::string& want = c.status_only ? k.status_rule : k.discarded_rule;
      SCOPED_TRACE(c.name + " " + std::to_string(k.status) + " " + k.body);
      if (want.empty()) {
        EXPECT_TRUE(r) << r.error().chain();
      } else {
        // Must stop the test here, since error() below may only be read on a failed result.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), want);
      }
    }
  }
}

TEST_F(TaskSinkTest, AnUnreachableBackendFailsUnderThePostContext) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  auto api = make_api_client(url, "tok");
  auto task = task_sink(api);
  auto r = run_co(ioc_, task->heartbeat("t-1"));
  ASSERT_FALSE(r);
  // Compares only the outer message, so the wording of the connection error beneath it is left
  // open.
  EXPECT_EQ(r.error().message(), "POST " + url + "/api/tasks/t-1/heartbeat");
}

TEST_F(TaskSinkTest, TaskIdsAreCheckedAndEscapedBeforeTheyReachThePath) {
  EXPECT_EQ(*task_path("abc-1_2.3", "report"), "/api/tasks/abc-1_2.3/report");
  // Unescaped, the "?" would start a query and the "#" a fragment, cutting the path short.
  EXPECT_EQ(*task_path("a b?c#d%", "messages"), "/api/tasks/a%20b%3Fc%23d%25/messages");
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end after "a".
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "-x", "a/b", "..", "a..b", std::string("a\0b", 3), "a\nb"}) {
    EXPECT_FALSE(task_path(bad, "report")) << bad;
  }
  auto api = make_api_client(server_.url(), "tok");
  // Percent-encoding leaves dots as they are, so these two ids would remain dot segments that can
  // be resolved away from the path. They have to be refused, not escaped.
  for (std::string dot : {".", ".."}) {
    auto r = run_co(ioc_, task_sink(api)->report(dot, TaskReport{"failed", std::nullopt, std::nullopt}));
    EXPECT_FALSE(r) << dot;
  }
  EXPECT_TRUE(server_.requests().empty());
  // A report goes out for any other id, as one percent-encoded segment.
  server_.respond("POST", "/api/tasks/..%2F..%2Fadmin/report", HttpResponse{204, ""});
  auto r = run_co(ioc_, task_sink(api)->report("../../admin", TaskReport{"failed", std::nullopt, std::nullopt}));
  EXPECT_TRUE(r) << r.error().chain();
  // A count of one also confirms that the refused ids above sent nothing, and guards the index
  // below.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/api/tasks/..%2F..%2Fadmin/report");
}

TEST_F(TaskSinkTest, MirroredEventsGoOutUnchangedInOrder) {
  server_.respond("POST", std::string(kMirrorEventsPath), HttpResponse{200, "{\"accepted\":2}"});
  json::Value a = json::Value::parse(R"({"type":"stdout","line":"x","local_id":5})");
  json::Value b = json::Value::parse(R"({"b":[1,{"z":null,"a":"é"}],"a":true})");
  auto api = make_api_client(server_.url(), "tok");
  auto r = run_co(ioc_, mirror_sink(api)->post_events("sid", {a, b}));
  ASSERT_TRUE(r) << r.error().chain();
  // Events and array elements keep their order, but object keys come out sorted at every depth:
  // type, line, local_id becomes line, local_id, type.
  EXPECT_EQ(server_.requests().back().body,
            R"({"client_session_id":"sid","events":[{"line":"x","local_id":5,"type":"stdout"},)"
            R"({"a":true,"b":[1,{"a":"é","z":null}]}]})");
}

}  // namespace
}  // namespace korvane::backend
