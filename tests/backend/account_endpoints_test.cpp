// The account, workspace and project-memory calls against a test backend.
#include "backend/account_endpoints.hpp"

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

// The account tests use this for calls that name the device; the other settings keep their
// defaults.
AppConfig with_daemon_id(std::string id) {
  AppConfig c;
  c.daemon_id = std::move(id);
  return c;
}

// Records are read from objects or from arrays in field order. The exact texts matter because
// written fields must keep their order and their way of showing absent values.
TEST(AccountRecords, ReadAndWrite) {
  using backend::CurrentUser;
  using backend::LocalWorkspaceProject;
  using backend::WorkspaceRepo;
  auto user = json::from_text<CurrentUser>(R"({"id":"u1","email":"a@b","name":null,"extra":1})");
  ASSERT_TRUE(user) << user.error().chain();
  // The unknown key is dropped, and a null name and a missing avatar_url both read as absent.
  // Writing gives null for both, so the two forms are not told apart afterwards.
  EXPECT_EQ(*user, (CurrentUser{"u1", "a@b", std::nullopt, std::nullopt}));
  EXPECT_EQ(json::to_text(*user), R"({"id":"u1","email":"a@b","name":null,"avatar_url":null})");
  EXPECT_EQ(json::from_text<CurrentUser>(R"({"id":"u1"})").error().root(), "missing field `email`");
  EXPECT_EQ(*json::from_text<CurrentUser>(R"(["u","e","n"])"), (CurrentUser{"u", "e", "n", std::nullopt}));
  auto short_array = json::from_text<CurrentUser>(R"(["u"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().root().find("expected struct CurrentUser with 4 elements"), std::string::npos) << short_array.error().root();
  // An array must have exactly as many elements as the record has fields. One too many is refused
  // like one too few, although unknown keys of an object are ignored.
  EXPECT_FALSE(json::from_text<CurrentUser>(R"(["u","e",null,null,1])"));
  auto wrong = json::from_text<CurrentUser>("true");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().root().find("struct CurrentUser"), std::string::npos);
  EXPECT_EQ(json::from_text<CurrentUser>(R"({"id":"a","email":"b","id":"c"})").error().root(),
            "duplicate field `id`");
  // Null is accepted for optional fields only; for a required one it is an error, not an empty
  // string.
  EXPECT_FALSE(json::from_text<CurrentUser>(R"({"id":null,"email":"b"})"));

  // The two repos use the object and the array form side by side, which shows that nested records
  // follow the same rules. The first leaves out is_primary and so gets false.
  auto project = json::from_text<LocalWorkspaceProject>(
      R"({"project_id":"p","name":"P","root_path":null,"repos":[{"name":"r","path":"/r"},["s","/s",true]]})");
  ASSERT_TRUE(project) << project.error().chain();
  EXPECT_EQ(*project, (LocalWorkspaceProject{"p", "P", std::nullopt, {{"r", "/r", false}, {"s", "/s", true}}}));
  EXPECT_EQ(json::to_text(*project),
            R"({"project_id":"p","name":"P","root_path":null,"repos":[{"name":"r","path":"/r","is_primary":false},)"
            R"({"name":"s","path":"/s","is_primary":true}]})");
  EXPECT_TRUE(json::from_text<LocalWorkspaceProject>(R"({"project_id":"p","name":"P"})")->repos.empty());

  // In this request an absent root_path is left out altogether, unlike the records above, which
  // write null. The intervention report below does write null for its absent project_id.
  EXPECT_EQ(json::to_text(backend::UpsertLocalPathRequest{std::nullopt, {}}), R"({"repos":[]})");
  EXPECT_EQ(json::to_text(backend::UpsertLocalPathRequest{"/root", {{"r", "/r", true}}}),
            R"({"root_path":"/root","repos":[{"name":"r","path":"/r","is_primary":true}]})");
  EXPECT_EQ(json::to_text(backend::TerminalIntervention{"/w", std::nullopt, "manual", "s1", "Bash", "tab-1"}),
            R"({"cwd":"/w","project_id":null,"reason":"manual","session_id":"s1","tool_name":"Bash","window_id":"tab-1"})");
}

TEST(AccountEndpoints, CurrentUserAndSignInExchange) {
  HttpServer server;
  server.respond("GET", "/api/me", HttpResponse{200, R"({"id":"u1","email":"a@b","avatar_url":"x"})"});
  server.respond("POST", "/api/auth/desktop/exchange", HttpResponse{200, R"({"client_token":"ct"})"});
  ApiHarness h(server.url());
  // No token is held yet, so the call fails before anything goes out. The server has an answer
  // ready for this path, so the empty request list shows that the refusal came from the client.
  EXPECT_TRUE(backend::is_unauthenticated(h.api->current_user().error()));
  EXPECT_EQ(server.requests().size(), 0u);

  // The exchange needs no token, and sends none even when one is held.
  auto exchanged = h.api->desktop_auth_exchange("code-1");
  ASSERT_TRUE(exchanged) << exchanged.error().chain();
  EXPECT_EQ(exchanged->client_token, "ct");
  EXPECT_FALSE(exchanged->workspace_id || exchanged->user_id);
  EXPECT_EQ(server.requests().back().body, R"({"setup_code":"code-1"})");
  EXPECT_EQ(server.requests().back().headers.count("authorization"), 0u);
  h.set_token("old");
  ASSERT_TRUE(h.api->desktop_auth_exchange("code-2"));
  EXPECT_EQ(server.requests().back().headers.count("authorization"), 0u);
  // Its reply holds the new token: no error text shows the body.
  for (const HttpResponse& answer : {HttpResponse{200, R"({"client_token":"ct-secret","user_id":7})"},
                                     HttpResponse{500, R"({"client_token":"ct-secret"})"}}) {
    server.respond("POST", "/api/auth/desktop/exchange", answer);
    auto refused = h.api->desktop_auth_exchange("code-3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain().find("ct-secret"), std::string::npos) << refused.error().chain();
  }
  EXPECT_EQ(*json::from_text<DesktopAuthExchangeResponse>(R"(["t","w","u"])")->user_id, "u");

  // The token set before the second exchange is still held, as the exchange result is returned to
  // the caller and this test does not store it.
  auto user = h.api->current_user();
  ASSERT_TRUE(user) << user.error().chain();
  EXPECT_EQ(*user, (backend::CurrentUser{"u1", "a@b", std::nullopt, "x"}));
  server.respond("GET", "/api/me", HttpResponse{200, R"({"id":"u1"})"});
  auto missing = h.api->current_user();
  ASSERT_FALSE(missing);
  // Unlike the exchange, an ordinary call does quote the reply in its parse error, which makes a
  // changed server format easy to see.
  EXPECT_EQ(missing.error().chain(), R"(parsing response from /api/me: {"id":"u1"}: missing field `email`)");
}

TEST(AccountEndpoints, LocalWorkspacesAndBinding) {
  HttpServer server;
  server.respond("GET", "/api/me/local-workspaces",
                 HttpResponse{200, R"([{"project_id":"p1","name":"One","root_path":"/one","repos":[]}])"});
  HttpResponse put_answer{200, R"({"ok":true})"};
  // The handler captures put_answer by reference, so assigning to the variable changes the next
  // reply without registering the route again.
  server.route("PUT", "/api/projects/p1/local-paths", [&](const HttpRequest&) { return put_answer; });

  // Without a daemon id nothing is sent.
  ApiHarness none(server.url(), "tok");
  EXPECT_EQ(none.api->list_local_workspaces().error().message(), "no daemon_id configured for this device");
  EXPECT_EQ(none.api->upsert_local_path("p1", {}).error().message(), "no daemon_id configured for this device");
  EXPECT_EQ(server.requests().size(), 0u);

  ApiHarness h(server.url(), "tok", with_daemon_id("my dev/1"));
  auto list = h.api->list_local_workspaces();
  ASSERT_TRUE(list) << list.error().chain();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].root_path, "/one");
  // The device key is encoded as a form value: the space becomes + and the slash becomes %2F, so
  // "my dev/1" arrives as "my+dev%2F1".
  EXPECT_EQ(server.requests().back().target, "/api/me/local-workspaces?device_key=my+dev%2F1");

  ASSERT_TRUE(h.api->upsert_local_path("p1", {std::nullopt, {}}));
  // A copy is kept because requests() is called anew each time and because operator[] on the
  // headers needs an object that can be changed.
  auto put = server.requests().back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/api/projects/p1/local-paths?device_key=my+dev%2F1");
  EXPECT_EQ(put.body, R"({"repos":[]})");
  EXPECT_EQ(put.headers["content-type"], "application/json");

  // The reply is not read: an empty acknowledgement (a 204 too) is success.
  for (const HttpResponse& answer : {HttpResponse{200, ""}, HttpResponse{204, ""}, HttpResponse{201, "not json"}}) {
    put_answer = answer;
    auto empty = h.api->upsert_local_path("p1", {"/r", {}});
    EXPECT_TRUE(empty) << answer.status << ": " << empty.error().chain();
  }
  put_answer = {409, "taken"};
  // Ignoring the reply body does not mean ignoring the status: 409 still comes back as a typed
  // error with its text.
  EXPECT_EQ(backend::find_api_error(h.api->upsert_local_path("p1", {}).error()), ApiError::http(409, "taken"));

  // A project id that would change the path is refused.
  const auto before = server.requests().size();
  // Here a slash is refused, not encoded, and so are the dot names and an empty id. The error
  // still begins with the method and URL, like one from a request that failed on its way, but the
  // request count shows that nothing was sent.
  for (std::string bad : {std::string("a/b"), std::string(".."), std::string("."), std::string()}) {
    auto r = h.api->upsert_local_path(bad, {});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().rfind("PUT " + server.url() + "/api/projects/", 0), 0u) << r.error().chain();
  }
  EXPECT_EQ(server.requests().size(), before);
}

TEST(AccountEndpoints, ProjectMemoryPreferencesAndInterventions) {
  HttpServer server;
  server.respond("GET", "/api/projects/p%201%2F2/memory", HttpResponse{200, R"({"items":[{"id":"m1","title":"T"}]})"});
  server.respond("GET", "/api/projects/empty/memory", HttpResponse{200, R"({"items":[]})"});
  server.respond("GET", "/api/projects/bare/memory", HttpResponse{200, "{}"});
  HttpResponse pref_answer{200, "{}"};
  server.route("POST", "/api/me/notification-preferences", [&](const HttpRequest&) { return pref_answer; });
  server.respond("POST", "/api/me/terminal-interventions", HttpResponse{200, "null"});
  // There is no daemon id in this configuration, so the calls below must work with a token alone.
  ApiHarness h(server.url(), "tok");

  // For project memory the id is encoded as one path segment: the space becomes %20, not + as in a
  // query, and the slash becomes %2F. "p 1/2" therefore stays a single segment, "p%201%2F2".
  auto items = h.api->list_project_memory("p 1/2");
  ASSERT_TRUE(items) << items.error().chain();
  EXPECT_EQ(items->items, (std::vector<backend::MemoryEntryOption>{{"m1", "T"}}));
  EXPECT_EQ(server.requests().back().target, "/api/projects/p%201%2F2/memory");
  EXPECT_TRUE(h.api->list_project_memory("empty")->items.empty());
  // An empty list is a valid answer, but a reply without the key is an error, so a malformed reply
  // cannot pass for a project with no memory.
  auto bare = h.api->list_project_memory("bare");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().root(), "missing field `items`");
  // Percent-encoding cannot help with "..", since URL handling treats even its encoded form as a
  // step up in the path. It has to be refused.
  EXPECT_FALSE(h.api->list_project_memory(".."));

  // The client does not check the range; a negative number of minutes reaches the server as it is.
  ASSERT_TRUE(h.api->set_notification_preferences(-5));
  EXPECT_EQ(server.requests().back().body, R"({"terminal_intervention_tier2_minutes":-5})");
  pref_answer = {204, ""};
  // An empty 204 reply is success, so the body is not parsed here either.
  EXPECT_TRUE(h.api->set_notification_preferences(10));
  pref_answer = {500, "down"};
  EXPECT_EQ(h.api->set_notification_preferences(10).error().chain(), "500: down");

  ASSERT_TRUE(h.api->report_terminal_intervention({"/w", std::nullopt, "manual", "s1", "Bash", "tab-1"}));
  EXPECT_EQ(server.requests().back().body,
            R"({"cwd":"/w","project_id":null,"reason":"manual","session_id":"s1","tool_name":"Bash","window_id":"tab-1"})");

  // Each of them needs a token; without one nothing is sent.
  h.set_token(std::nullopt);
  // The count is taken after the token is dropped. The server would answer all three paths, so an
  // unchanged count shows that the token check comes before any sending.
  const auto before = server.requests().size();
  EXPECT_TRUE(backend::is_unauthenticated(h.api->list_project_memory("empty").error()));
  EXPECT_TRUE(backend::is_unauthenticated(h.api->set_notification_preferences(1).error()));
  EXPECT_TRUE(backend::is_unauthenticated(h.api->report_terminal_intervention({}).error()));
  EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace korvane
