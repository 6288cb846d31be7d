// The device, runtime and task calls against a test backend on 127.0.0.1.
#include "backend/device_endpoints.hpp"

#include <gtest/gtest.h>

#include "backend/api_client.hpp"
#include "support/api_fixture.hpp"
#include "support/http_server.hpp"

namespace korvane {
namespace {

using backend::ApiError;
using testing::ApiHarness;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

// The ApiError of a failed result (an empty optional when none is attached).
template <class T>
std::optional<ApiError> api_error(const Result<T>& r) {
  // A success gives an empty optional too, so comparing the outcome with `std::nullopt` does not
  // by itself show that a call failed. The early return also keeps `error()` from being asked of a
  // result that holds a value.
  if (r) return std::nullopt;
  return backend::find_api_error(r.error());
}

// The whole text is compared, so a changed key order or a key that comes or goes fails the test.
// The two runtimes show both ways of writing an absent value: a missing `version` is written as
// null, while a missing `account` leaves its key out.
TEST(DeviceEndpoints, RecordsAreWrittenWithEveryKeyInOrder) {
  backend::RegisterRequest request{"dev-1", std::nullopt, "host", "linux",
                                   {{"claude", "claude", std::nullopt, "ready", "/bin/claude", std::nullopt},
                                    {"codex", "codex", "1.2", "needs_auth", "/bin/codex", "me@x"}}};
  EXPECT_EQ(json::to_text(request),
            R"({"daemon_id":"dev-1","workspace_id":null,"device_name":"host","platform":"linux","runtimes":[)"
            R"({"name":"claude","type":"claude","version":null,"status":"ready","path":"/bin/claude"},)"
            R"({"name":"codex","type":"codex","version":"1.2","status":"needs_auth","path":"/bin/codex","account":"me@x"}]})");
  // Both optional fields of a report stay in the text as null, unlike a runtime's `account`.
  EXPECT_EQ(json::to_text(backend::TaskReport{"failed", std::nullopt, std::nullopt}),
            R"({"status":"failed","result_summary":null,"exit_code":null})");
  EXPECT_EQ(json::to_text(backend::TaskReport{"completed", "done", -1}),
            R"({"status":"completed","result_summary":"done","exit_code":-1})");
}

TEST(DeviceEndpoints, ReplyRecordsRead) {
  using backend::RegisterResponse;
  using backend::RegisterResponseRuntime;
  struct Case {
    std::string text;
    std::optional<RegisterResponse> want;
    std::string error;  // the innermost message when `want` is none
  };
  // A record reads from an object or from an array of its fields in order: `["r2","codex"]` fills
  // id and type and leaves the name empty. Unknown keys such as `x` and `y` are skipped, but a key
  // given twice is an error. A runtime must have an id and a type, while `{}` is a valid reply
  // with everything empty. A null `runtimes` is an error, so null does not count as a missing key
  // here.
  const Case cases[] = {
      {"{}", RegisterResponse{}, ""},
      {R"({"daemon_id":"d","runtimes":[{"id":"r1","type":"claude","name":"Claude","x":1},["r2","codex"]],"y":2})",
       RegisterResponse{"d", {{"r1", "claude", "Claude"}, {"r2", "codex", ""}}}, ""},
      {R"(["d"])", RegisterResponse{"d", {}}, ""},
      {R"({"runtimes":[{"type":"claude"}]})", std::nullopt, "missing field `id`"},
      {R"({"runtimes":[{"id":"r"}]})", std::nullopt, "missing field `type`"},
      {R"({"daemon_id":"a","daemon_id":"b"})", std::nullopt, "duplicate field `daemon_id`"},
      {R"({"runtimes":null})", std::nullopt, ""},
      {R"("d")", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = json::from_text<RegisterResponse>(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().chain();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // An empty `error` means that the case asks for a failure but leaves its wording open.
      if (!c.error.empty()) {
      // `root()` is compared rather than the whole chain, so context added around the cause does
      // not matter here.
      EXPECT_EQ(got.error().root(), c.error);
    }
    }
  }
  auto wrong = json::from_text<backend::WsTicket>("1");
  ASSERT_FALSE(wrong);
  // A value of the wrong shape is reported with the name of the record that was expected.
  EXPECT_NE(wrong.error().chain().find("struct WsTicket"), std::string::npos) << wrong.error().chain();
  EXPECT_EQ(*json::from_text<backend::RunningTaskRef>(R"(["t1"])"), (backend::RunningTaskRef{"t1", "", ""}));
}

TEST(DeviceEndpoints, Register) {
  HttpServer server;
  server.respond("POST", "/api/daemon/register",
                 HttpResponse{200, R"({"daemon_id":"dev-1","runtimes":[{"id":"rt-1","type":"claude"}]})"});
  // The server URL ends in a slash on purpose: the request must still arrive at
  // `/api/daemon/register`, without a doubled slash.
  ApiHarness h(server.url() + "/", "tok");
  backend::RegisterRequest request{"dev-1", "ws-1", "host", "linux", {}};
  auto got = h.api->register_runtimes(request);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(got->daemon_id, "dev-1");
  ASSERT_EQ(got->runtimes.size(), 1u);
  EXPECT_EQ(got->runtimes[0], (backend::RegisterResponseRuntime{"rt-1", "claude", ""}));
  // `at(0)` throws when no request arrived, which fails the test instead of reading past the end.
  auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/api/daemon/register");
  // The body sent is the same text that the record test pins key by key, so the format is spelled
  // out in one place.
  EXPECT_EQ(req.body, json::to_text(request));
  EXPECT_EQ(req.headers["authorization"], "Bearer tok");

  // A new answer for the same method and path replaces the earlier one, so the next call gets a
  // runtime without its id.
  server.respond("POST", "/api/daemon/register", HttpResponse{200, R"({"runtimes":[{"type":"claude"}]})"});
  auto missing = h.api->register_runtimes(request);
  ASSERT_FALSE(missing);
  // The chain joins each context and its cause with ": ". This call quotes the reply body in its
  // context, which the claim and ticket calls must not do.
  EXPECT_EQ(missing.error().chain(),
            R"(parsing response from /api/daemon/register: {"runtimes":[{"type":"claude"}]}: missing field `id`)");
}

TEST(DeviceEndpoints, ClaimStatuses) {
  HttpServer server;
  HttpResponse answer;
  // The handler holds `answer` by reference and copies it at each request, so assigning it before
  // a call picks that call's reply. One route serves the whole test this way.
  server.route("POST", "/api/daemon/devices/dev-1/tasks/claim", [&](const HttpRequest&) { return answer; });
  ApiHarness h(server.url(), "tok");
  const std::string task = R"({"id":"t1","agent_id":"a","runtime_id":"r","daemon_id":"dev-1"})";
  struct Case {
    HttpResponse reply;
    // Zero tasks and no value are different outcomes: zero is a successful claim with nothing to
    // do, no value is a failed one.
    std::optional<std::size_t> tasks;  // none: a failure
    std::string message;
  };
  // No content, an unknown device, a blank body, a missing `tasks` and a null `tasks` all count as
  // an empty claim. A 201 fails although it is a 2xx status, and an object in place of the array
  // fails the whole reply. The case with the same task twice expects 2, so tasks are not merged by
  // id.
  const Case cases[] = {
      {{204, ""}, 0, ""},
      {{404, "no such device"}, 0, ""},
      {{200, ""}, 0, ""},
      {{200, " \n\t"}, 0, ""},
      {{200, "{}"}, 0, ""},
      {{200, R"({"tasks":[)" + task + "," + task + "]}"}, 2, ""},
      {{201, "made"}, std::nullopt, "201: "},
      {{401, ""}, std::nullopt, "not authenticated"},
      // The reply holds the agents' environments: no error shows the body.
      {{500, R"({"custom_env":{"API_KEY":"sk-1"}})"}, std::nullopt, "500: "},
      {{200, R"({"tasks":null})"}, 0, ""},
      {{200, R"({"tasks":{"custom_env":"sk-1"}})"}, std::nullopt, "parsing device-claim response"},
      {{200, R"({"tasks":[)" + task + R"(],"custom_env":sk-1})"}, std::nullopt, "parsing device-claim response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reply.status) + " " + c.reply.body);
    answer = c.reply;
    auto got = h.api->claim_device_tasks("dev-1");
    if (c.tasks) {
      ASSERT_TRUE(got) << got.error().chain();
      EXPECT_EQ(got->tasks.size(), *c.tasks);
      // A claim that succeeds can still have set tasks aside, so an empty `rejected` has to be
      // checked separately.
      EXPECT_TRUE(got->rejected.empty());
    } else {
      ASSERT_FALSE(got);
      // `message()` is the outermost text only. For a 500 it ends after "500: " because the body
      // is left out.
      EXPECT_EQ(got.error().message(), c.message);
      // The search covers the whole chain, since a parser's inner message could quote the secret
      // even when the outer one does not.
      EXPECT_EQ(got.error().chain().find("sk-1"), std::string::npos) << got.error().chain();
    }
  }
  // `answer` still holds the last case of the loop, a 200 whose JSON is broken, so this check
  // depends on that case staying last. Such a failure has no status to tell of and carries no
  // ApiError.
  EXPECT_EQ(api_error(h.api->claim_device_tasks("dev-1")), std::nullopt);  // the parse failure above
  answer = {201, "made"};
  // The server sent "made", yet the expected error has an empty body: the text is dropped from the
  // structured error as well as from the message.
  EXPECT_EQ(api_error(h.api->claim_device_tasks("dev-1")), ApiError::http(201, ""));
  // The latest request is looked at after the answers are checked. A claim has nothing to say in
  // its body but still sends an empty JSON object with its content type.
  auto req = server.requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(req.headers["content-type"], "application/json");

  // The tasks come in the backend's order.
  answer = {200, R"({"tasks":[{"id":"b","agent_id":"a","runtime_id":"r","daemon_id":"d","prompt":"p"},)"
                 R"({"id":"a","agent_id":"a","runtime_id":"r","daemon_id":"d"}]})"};
  auto ordered = h.api->claim_device_tasks("dev-1");
  ASSERT_TRUE(ordered) << ordered.error().chain();
  ASSERT_EQ(ordered->tasks.size(), 2u);
  // "b" comes before "a" in the reply and must stay first, so sorting by id would fail here.
  EXPECT_EQ(ordered->tasks[0].id, "b");
  EXPECT_EQ(ordered->tasks[0].prompt, "p");
  EXPECT_EQ(ordered->tasks[1].id, "a");
}

TEST(DeviceEndpoints, AMalformedTaskIsSetAsideAndTheOthersOfTheReplyStand) {
  HttpServer server;
  const std::string good = R"({"id":"g1","agent_id":"a","runtime_id":"r","daemon_id":"d"})";
  // The reply has five elements: 0 and 4 are good, 1 has a number for `agent_id`, 2 has no id and
  // 3 is a bare string. Good tasks on both sides of the bad ones show that reading goes on after a
  // failure.
  server.respond("POST", "/api/daemon/devices/dev-1/tasks/claim",
                 HttpResponse{200, R"({"tasks":[)" + good +
                                       R"(,{"id":"bad-1","agent_id":7,"runtime_id":"r","daemon_id":"d"},)"
                                       R"({"agent_id":"a"},"junk",)" +
                                       R"({"id":"g2","agent_id":"a","runtime_id":"r","daemon_id":"d"}]})"});
  ApiHarness h(server.url(), "tok");
  auto got = h.api->claim_device_tasks("dev-1");
  ASSERT_TRUE(got) << got.error().chain();
  ASSERT_EQ(got->tasks.size(), 2u);
  EXPECT_EQ(got->tasks[0].id, "g1");
  EXPECT_EQ(got->tasks[1].id, "g2");
  ASSERT_EQ(got->rejected.size(), 3u);
  // The id is kept whenever it can be read, even though another field made the task unusable.
  EXPECT_EQ(got->rejected[0].id, "bad-1");
  // The position counts from zero over the whole reply, so the second element is "task 1". `rfind`
  // with position 0 matches at the start of the text only, which makes it a prefix check.
  EXPECT_EQ(got->rejected[0].error.rfind("task 1 of the claim reply: ", 0), 0u) << got->rejected[0].error;
  EXPECT_EQ(got->rejected[1].id, std::nullopt);
  EXPECT_NE(got->rejected[1].error.find("missing field `id`"), std::string::npos) << got->rejected[1].error;
  // A bare string has no fields, so there is no id to keep.
  EXPECT_EQ(got->rejected[2].id, std::nullopt);
}

TEST(DeviceEndpoints, RunningTasksForgetAndTicket) {
  HttpServer server;
  server.respond("GET", "/api/daemon/devices/dev-1/running-tasks",
                 HttpResponse{200, R"([{"id":"t1","agent_id":"a1"},{"id":"t2","project_id":"p","z":0}])"});
  server.respond("DELETE", "/api/daemon/runtimes/mine/rt-1", HttpResponse{204, ""});
  server.respond("DELETE", "/api/daemon/runtimes/mine/rt-2", HttpResponse{409, "in use"});
  server.respond("POST", "/api/daemons/ws-ticket", HttpResponse{200, R"({"ticket":"tk","expires_at":"2026-01-01T00:00:00+00:00"})"});
  ApiHarness h(server.url(), "tok");

  auto running = h.api->get_running_tasks("dev-1");
  ASSERT_TRUE(running) << running.error().chain();
  // Absent ids read as empty strings and the unknown key `z` is skipped, so t1 has no project and
  // t2 no agent.
  EXPECT_EQ(*running, (std::vector<backend::RunningTaskRef>{{"t1", "a1", ""}, {"t2", "", "p"}}));
  // This endpoint answers with a bare array. An object with a `tasks` key, the shape of a claim
  // reply, is an error and not an empty list.
  server.respond("GET", "/api/daemon/devices/dev-1/running-tasks", HttpResponse{200, R"({"tasks":[]})"});
  auto object = h.api->get_running_tasks("dev-1");
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().message(),
            R"(parsing response from /api/daemon/devices/dev-1/running-tasks: {"tasks":[]})");

  ASSERT_TRUE(h.api->forget_runtime("rt-1"));
  EXPECT_EQ(server.requests().back().method, "DELETE");
  EXPECT_FALSE(server.requests().back().body.size());
  // Forgetting a runtime keeps the server's text in its ApiError, since that reply holds no secret
  // to hide.
  EXPECT_EQ(api_error(h.api->forget_runtime("rt-2")), ApiError::http(409, "in use"));

  auto ticket = h.api->fetch_daemon_ws_ticket("dev-1");
  ASSERT_TRUE(ticket) << ticket.error().chain();
  EXPECT_EQ(*ticket, (backend::WsTicket{"tk", "2026-01-01T00:00:00+00:00"}));
  // The device id travels in the body here, not in the path as it does for the claim and
  // running-tasks calls.
  EXPECT_EQ(server.requests().back().body, R"({"daemon_id":"dev-1"})");
  server.respond("POST", "/api/daemons/ws-ticket", HttpResponse{200, R"({"ticket":"tk"})"});
  auto missing = h.api->fetch_daemon_ws_ticket("dev-1");
  ASSERT_FALSE(missing);
  // The ticket never shows in an error.
  EXPECT_EQ(missing.error().chain(), R"(parsing daemon ws-ticket response: missing field `expires_at`)");
  server.respond("POST", "/api/daemons/ws-ticket", HttpResponse{502, R"({"ticket":"tk-secret"})"});
  // A failed status may come with a ticket in its body, so the text stops after the status.
  EXPECT_EQ(h.api->fetch_daemon_ws_ticket("dev-1").error().chain(), "502: ");
  server.respond("POST", "/api/daemons/ws-ticket", HttpResponse{403, ""});
  // A 403 becomes the same error as a missing sign-in, not an http error with its status.
  EXPECT_EQ(api_error(h.api->fetch_daemon_ws_ticket("dev-1")), ApiError::unauthenticated());

  // The ticket's transport context is fixed, whatever the server URL.
  const auto closed = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  ApiHarness away(closed, "tok");
  auto unreachable = away.api->fetch_daemon_ws_ticket("dev-1");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "POST /api/daemons/ws-ticket");
  auto forget = away.api->forget_runtime("rt-1");
  ASSERT_FALSE(forget);
  // Unlike the ticket call, this one puts the full URL into its context, so the server that could
  // not be reached is named.
  EXPECT_EQ(forget.error().message(), "DELETE " + closed + "/api/daemon/runtimes/mine/rt-1");
}

TEST(DeviceEndpoints, ReportTaskTakesAny2xxAsAcknowledgement) {
  HttpServer server;
  HttpResponse answer;
  server.route("POST", "/api/tasks/t-1/report", [&](const HttpRequest&) { return answer; });
  ApiHarness h(server.url(), "tok");
  const backend::TaskReport report{"failed", "boom", 1};

  answer = {200, "{}"};
  ASSERT_TRUE(h.api->report_task("t-1", report));
  EXPECT_EQ(server.requests().back().body, R"({"status":"failed","result_summary":"boom","exit_code":1})");
  // An array in place of an object is accepted as well, because the status alone decides.
  answer = {200, "[true]"};
  EXPECT_TRUE(h.api->report_task("t-1", report));
  // The reply is not read: an empty acknowledgement is one.
  for (const HttpResponse& empty : {HttpResponse{204, ""}, HttpResponse{200, ""}, HttpResponse{202, "queued"}}) {
    answer = empty;
    auto got = h.api->report_task("t-1", report);
    // The streamed text is evaluated only when the expectation fails, so `error()` is not called
    // on a success.
    EXPECT_TRUE(got) << empty.status << ": " << got.error().chain();
  }
  answer = {422, "bad status"};
  // A refused report keeps both status and body, so the caller can tell why the backend turned it
  // down.
  EXPECT_EQ(api_error(h.api->report_task("t-1", report)), ApiError::http(422, "bad status"));
}

TEST(DeviceEndpoints, NothingIsSentWithoutATokenOrWithAnIdThatWouldChangeThePath) {
  HttpServer server;
  // No token is given to this harness, so every call up to `set_token` must fail before anything
  // is sent.
  ApiHarness h(server.url());
  const backend::TaskReport report{"completed", std::nullopt, 0};
  std::vector<Error> errors;
  // The calls return different result types, hence the generic parameter. A failed ASSERT leaves
  // just this lambda, so the remaining calls are still tried.
  auto keep = [&](auto r) {
    ASSERT_FALSE(r);
    errors.push_back(r.error());
  };
  keep(h.api->register_runtimes({}));
  // The ids in these calls are well formed, which leaves the missing token as the one cause of
  // failure.
  keep(h.api->claim_device_tasks("d"));
  keep(h.api->get_running_tasks("d"));
  keep(h.api->forget_runtime("r"));
  keep(h.api->fetch_daemon_ws_ticket("d"));
  keep(h.api->report_task("t", report));
  for (const auto& e : errors) {
    EXPECT_EQ(e.message(), "not authenticated");
    EXPECT_TRUE(backend::is_unauthenticated(e));
  }
  EXPECT_EQ(server.requests().size(), 0u);

  // With a token set, the failures that follow can come only from the ids.
  h.set_token("tok");
  // A dot segment would be squashed by the URL: "." and ".." are refused.
  for (std::string dot : {std::string("."), std::string("..")}) {
    auto refused = h.api->report_task(dot, report);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "POST " + server.url() + "/api/tasks/" + dot + "/report");
    // The context shows the URL with the raw id, and the root gives the reason for the refusal.
    EXPECT_EQ(refused.error().root(), "invalid task id `" + dot + "`");
  }
  // Device and runtime ids follow a stricter rule than task ids: a slash, a leading dash or a line
  // break is refused outright rather than encoded.
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("-x"),
                          std::string("a\nb")}) {
    EXPECT_FALSE(h.api->claim_device_tasks(bad)) << bad;
    EXPECT_FALSE(h.api->forget_runtime(bad)) << bad;
    EXPECT_FALSE(h.api->get_running_tasks(bad)) << bad;
  }
  // An empty task id would leave an empty path segment, so it is refused like the dot segments.
  EXPECT_FALSE(h.api->report_task("", report));
  EXPECT_EQ(server.requests().size(), 0u);

  // Any other task id can be reported: percent-encoded it stays one segment
  // (a task refused on this device must still be reported).
  server.respond("POST", "/api/tasks/..%2F..%2F.cursor/report", HttpResponse{204, ""});
  // Each slash becomes %2F while the dots stay as they are. The segment as a whole is neither "."
  // nor "..", so it is not collapsed.
  EXPECT_TRUE(h.api->report_task("../../.cursor", report));
  EXPECT_EQ(server.requests().back().target, "/api/tasks/..%2F..%2F.cursor/report");

  // Other characters go percent-encoded.
  server.respond("DELETE", "/api/daemon/runtimes/mine/a%20b%3Fc", HttpResponse{200, ""});
  // A raw `?` would end the path and start a query, cutting the id to "a b". Encoded as %3F it
  // stays part of the id.
  EXPECT_TRUE(h.api->forget_runtime("a b?c"));
  EXPECT_EQ(server.requests().back().target, "/api/daemon/runtimes/mine/a%20b%3Fc");
}

}  // namespace
}  // namespace korvane
