/*
 * Checks how judge policies are read from and written to JSON, how a run mode is fetched, and how
 * a project memory entry is posted. The policy tests work on text alone. Most of the others set
 * answers on a local server, call the client, and then look at the result and at the requests that
 * the server noted. A fetch has three outcomes: a mode, a success that holds no mode, and an
 * error, so the result is checked before the optional inside it.
 */
#include "backend/run_mode.hpp"

#include <gtest/gtest.h>

#include "backend/api_client.hpp"
#include "support/api_fixture.hpp"
#include "support/http_server.hpp"

namespace korvane {
namespace {

using backend::JudgePolicyData;
using backend::RunModeData;
using testing::HttpResponse;
using testing::HttpServer;
using testing::make_api_client;

// Both levels carry an unknown key, and the policy leaves out `allow_patch` and
// `on_low_confidence`, so one fetch shows that extras are skipped and defaults filled in.
constexpr std::string_view kMode =
    R"({"id":"m1","name":"Careful","system_prompt":"be careful","allow_writes":["src/"],)"
    R"("judge_policy":{"confidence_threshold":0.8,"allow_shell":true,"guidance":"g","extra":1},"unknown":2})";

TEST(JudgePolicy, ReadsObjectsAndArraysWithDefaults) {
  struct Case {
    std::string text;
    std::optional<JudgePolicyData> want;  // none: an error
  };
  // An array fills the fields in their declared order, and a short one leaves the rest at their
  // defaults: `[0.5,true]` sets the threshold and `allow_shell`, while `allow_patch` stays true. A
  // sixth element is an error although unknown object keys are skipped. A null `guidance` equals
  // an absent one, and the whole number 1 reads as 1.0.
  const Case cases[] = {
      {"{}", JudgePolicyData{0.7, false, true, "", std::nullopt}},
      {R"({"confidence_threshold":1,"on_low_confidence":"deny","other":[1]})",
       JudgePolicyData{1.0, false, true, "deny", std::nullopt}},
      {R"([0.5,true])", JudgePolicyData{0.5, true, true, "", std::nullopt}},
      {R"([0.5,true,false,"escalate","be kind"])", JudgePolicyData{0.5, true, false, "escalate", "be kind"}},
      {R"({"guidance":null})", JudgePolicyData{}},
      {R"({"allow_shell":true,"allow_shell":false})", std::nullopt},
      {R"([0.5,true,false,"x","y",1])", std::nullopt},
      {R"({"confidence_threshold":"high"})", std::nullopt},
      {R"("policy")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = json::from_text<JudgePolicyData>(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().chain();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  auto dup = json::from_text<JudgePolicyData>(R"({"allow_shell":true,"allow_shell":false})");
  // The repeated key is refused even though both values are valid, so neither the first nor the
  // last one wins.
  EXPECT_EQ(dup.error().message(), "duplicate field `allow_shell`");
}

TEST(JudgePolicy, WritesKeysInDeclaredOrderWithNullGuidance) {
  EXPECT_EQ(json::to_text(JudgePolicyData{}),
            R"({"confidence_threshold":0.7,"allow_shell":false,"allow_patch":true,"on_low_confidence":"","guidance":null})");
  JudgePolicyData p{1.0, true, false, "accept", "x"};
  // A whole threshold keeps its decimal point: 1.0 is written as `1.0`, not `1`.
  EXPECT_EQ(json::to_text(p),
            R"({"confidence_threshold":1.0,"allow_shell":true,"allow_patch":false,"on_low_confidence":"accept","guidance":"x"})");
  // The written text must read back to an equal policy, so the two directions cannot drift apart
  // for these fields.
  EXPECT_EQ(*json::from_text<JudgePolicyData>(json::to_text(p)), p);
}

TEST(FetchRunMode, ReadsTheModeWithTheBearerToken) {
  HttpServer server;
  server.respond("GET", "/api/run-modes/m1", HttpResponse{200, std::string(kMode)});
  // The slash at the end of the URL must not show up in the path, which is compared exactly below.
  auto api = make_api_client(server.url() + "/", "tok-1");
  auto got = api->fetch_run_mode("m1");
  ASSERT_TRUE(got) << got.error().chain();
  ASSERT_TRUE(got->has_value());
  // The first `*` opens the result and the second the optional in it. The `true` for `allow_patch`
  // comes from the default, as the reply does not give it.
  EXPECT_EQ(**got, (RunModeData{"m1", "Careful", "be careful", {"src/"}, JudgePolicyData{0.8, true, true, "", "g"}}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/run-modes/m1");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer tok-1");

  // Without a token the request goes without one.
  auto anonymous = make_api_client(server.url());
  // A missing token does not stop this call, unlike the device calls, which fail before sending.
  ASSERT_TRUE(anonymous->fetch_run_mode("m1"));
  EXPECT_EQ(server.requests().back().headers.count("authorization"), 0u);
}

TEST(FetchRunMode, StatusesAndFailures) {
  HttpServer server;
  server.respond("GET", "/api/run-modes/gone", HttpResponse{404, "no"});
  server.respond("GET", "/api/run-modes/locked", HttpResponse{401, ""});
  server.respond("GET", "/api/run-modes/forbidden", HttpResponse{403, ""});
  server.respond("GET", "/api/run-modes/broken", HttpResponse{500, "boom"});
  server.respond("GET", "/api/run-modes/garbled", HttpResponse{200, R"({"id":"x"})"});
  auto api = make_api_client(server.url());

  auto gone = api->fetch_run_mode("gone");
  // A 404 is a success without a mode, so callers can tell a mode that is gone from a server that
  // failed.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(api->fetch_run_mode("locked").error().message(), "not authenticated");
  EXPECT_EQ(api->fetch_run_mode("forbidden").error().message(), "not authenticated");
  // The message names the call and the mode, then gives the status with its reason phrase and the
  // body.
  EXPECT_EQ(api->fetch_run_mode("broken").error().message(), "fetch_run_mode broken: 500 Internal Server Error — boom");
  auto garbled = api->fetch_run_mode("garbled");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().chain(), "reading run mode garbled: missing field `name`");

  // An id that would change the path never reaches the server.
  const auto before = server.requests().size();
  for (std::string bad : {"../admin", "a/b", "", "-x"}) {
    auto r = api->fetch_run_mode(bad);
    ASSERT_FALSE(r) << bad;
    // A refused id still gets the context of its request, so the message starts with the method
    // although nothing was sent.
    EXPECT_EQ(r.error().message().rfind("GET ", 0), 0u) << r.error().chain();
  }
  EXPECT_EQ(server.requests().size(), before);

  const auto port = std::to_string(testing::closed_port());
  auto closed = make_api_client("http://127.0.0.1:" + port);
  auto unreachable = closed->fetch_run_mode("m1");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "GET http://127.0.0.1:" + port + "/api/run-modes/m1")
      << unreachable.error().chain();
}

TEST(FetchRunMode, NeverSendsTheTokenInClearTextOffThisMachine) {
  // The address is plain http and not on this machine, while the tests above send tokens over http
  // to 127.0.0.1. Names under `.invalid` do not resolve, so the chain is searched for the refusal
  // itself: a failed lookup would not pass for it.
  auto api = make_api_client("http://backend.invalid", "secret");
  auto r = api->fetch_run_mode("m1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET http://backend.invalid/api/run-modes/m1");
  EXPECT_NE(r.error().chain().find("refusing to send credentials"), std::string::npos);
  EXPECT_EQ(r.error().chain().find("secret"), std::string::npos);
}

TEST(ProjectMemoryEntry, PostsTheBodyInKeyOrder) {
  HttpServer server;
  // The reply is not JSON, yet the call must succeed: the entry counts as taken by its status
  // alone.
  server.respond("POST", "/api/project-memory", HttpResponse{201, "not json at all"});
  auto api = make_api_client(server.url(), "tok");
  // The arguments are project, kind, title and content, while the body has its keys in
  // alphabetical order. The content is sent as one escaped string even when it holds JSON, and an
  // empty project id is sent as an empty string.
  ASSERT_TRUE(api->log_project_memory_entry("", "approval_audit", "judge:r1", R"({"a":1})"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"content":"{\"a\":1}","kind":"approval_audit","project_id":"","title":"judge:r1"})");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
}

TEST(ProjectMemoryEntry, Failures) {
  HttpServer server;
  int status = 403;
  // `status` is held by reference, so changing it between calls changes the next answer.
  server.route("POST", "/api/project-memory", [&](const testing::HttpRequest&) { return HttpResponse{status, "nope"}; });
  auto api = make_api_client(server.url());
  EXPECT_EQ(api->log_project_memory_entry("p", "k", "t", "c").error().message(), "not authenticated");
  status = 401;
  EXPECT_EQ(api->log_project_memory_entry("p", "k", "t", "c").error().message(), "not authenticated");
  status = 422;
  // The message names the entry's kind, and leaves its title and content out.
  EXPECT_EQ(api->log_project_memory_entry("p", "approval_audit", "t", "c").error().message(),
            "log_project_memory approval_audit: 422 Unprocessable Entity — nope");
  // A status without a known reason phrase gets a placeholder in its place, so the message keeps
  // its shape.
  status = 599;
  EXPECT_EQ(api->log_project_memory_entry("p", "k", "t", "c").error().message(),
            "log_project_memory k: 599 <unknown status code> — nope");
  const auto port = std::to_string(testing::closed_port());
  auto closed = make_api_client("http://127.0.0.1:" + port);
  EXPECT_EQ(closed->log_project_memory_entry("p", "k", "t", "c").error().message(),
            "POST http://127.0.0.1:" + port + "/api/project-memory");
}

}  // namespace
}  // namespace korvane
