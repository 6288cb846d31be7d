/*
 * Feeds deep links to a headless application backed by a local HTTP server, then checks the
 * requests sent, the stored login, the emitted events and the log lines. A sign-in link trades its
 * code for a token at the exchange endpoint, stores the login and tells the pages; a terminal link
 * opens a window and sends a focus envelope. The fixture's handle() calls the handler directly and
 * syncs, so results can be read at once, while links sent through the subscription run as a task
 * and have to be polled for. The client shares its config and session with the fixture, so a test
 * can change either between links.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend/api_client.hpp"
#include "app/deep_link.hpp"
#include "app/lib.hpp"
#include "platform/headless.hpp"
#include "core/startup_state.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "base/url_util.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Emitted = platform::HeadlessRecord::Emitted;

// A running headless shell (no setup step), a backend client aimed at the
// test's server and an empty login session.
class DeepLinkTest : public ::testing::Test {
 protected:
  // HOME is moved before the loop thread starts, because setenv can race with other threads that
  // read the environment.
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    platform::HeadlessOptions opts;
    opts.handle_signals = false;
    app_ = std::make_unique<platform::HeadlessApplication>(platform::ShellBuilder{}, build_context(), opts);
    // run() keeps its thread until TearDown asks for the exit, so it cannot be called on the
    // test's own thread.
    loop_ = std::thread([this] { app_->run(nullptr); });
    app_->headless()->sync();
    AppConfig c = AppConfig::defaults();
    c.server_url = server_.url();
    config_ = std::make_shared<ConfigLock>(std::move(c));
    session_ = session::new_shared_session();
    api_ = *ApiClient::create(config_, session_);
  }
  // The loop must have ended before the members go away: it uses app_, and destroying a joinable
  // thread would end the process.
  void TearDown() override {
    app_->headless()->request_exit(0);
    loop_.join();
  }
  // The client was created on this same config, so the next request goes to the new address
  // without a new client.
  void set_server(const std::string& url) {
    startup::write_now(*config_, [&](AppConfig& c) { c.server_url = url; });
  }
  // Returns a copy, so a value taken earlier does not follow later sign-ins.
  session::SessionInfo stored() {
    return startup::read_now(*session_, [](const session::SessionInfo& s) { return s; });
  }
  // Hands all links over as one batch. The parse result is used unchecked, so the texts must be
  // valid absolute URLs; the test with an invalid one goes through simulate_open_urls instead.
  void handle(const std::vector<std::string>& texts) {
    std::vector<boost::urls::url> urls;
    for (auto& t : texts) urls.push_back(*url_util::parse_absolute(t));
    deep_link::handle_incoming(app_->handle(), urls, api_, session_);
    app_->headless()->sync();
  }
  // A fresh copy of everything emitted since SetUp. Two calls give two vectors, so iterators from
  // different calls must not be mixed.
  std::vector<Emitted> emitted() { return app_->headless()->record().emitted; }
  // Bridge envelopes as topic/action/payload.
  std::vector<std::tuple<std::string, std::string, json::Value>> envelopes() {
    std::vector<std::tuple<std::string, std::string, json::Value>> out;
    for (auto& e : emitted())
      if (e.event == "korvane://bridge")
        out.emplace_back(e.payload["topic"], e.payload["action"], e.payload["payload"]);
    return out;
  }
  // The payloads of one event name, in the order they were emitted.
  std::vector<json::Value> page_events(const std::string& name) {
    std::vector<json::Value> out;
    for (auto& e : emitted())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }
  // Another call changes the answer for the same path, which lets a test sign in several times
  // with different accounts.
  void ok_exchange(std::string body) {
    server_.respond("POST", "/api/auth/desktop/exchange", {200, std::move(body)});
  }

  // Installs the capture sink before any thread of the test logs.
  testing::LogCapture installed_;
  // Members are destroyed in reverse order, so the folder and the server outlive the application
  // and the client that use them.
  testing::TempDir home_;
  testing::HttpServer server_;
  std::unique_ptr<platform::HeadlessApplication> app_;
  std::thread loop_;
  SharedConfig config_;
  session::SharedSession session_;
  std::shared_ptr<ApiClient> api_;
};

TEST_F(DeepLinkTest, SignInExchangesTheCodeStoresTheTokenAndTellsThePages) {
  ok_exchange(R"({"client_token":"tok-1","user_id":"u1","workspace_id":"w1","extra":true})");
  auto main = app_->handle()->get_window("main");
  // Hidden first, so that the visible and focused checks at the end can only hold if the sign-in
  // brought the window up.
  ASSERT_TRUE(main->hide());
  testing::LogCapture logs;
  // Both %20 and + decode to a space, giving "abc d e". The first of setup_code and code in the
  // query is taken, so code=other is ignored here.
  handle({"korvane://auth/callback?setup_code=abc%20d+e&code=other"});

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/auth/desktop/exchange");
  EXPECT_EQ(reqs[0].body, R"({"setup_code":"abc d e"})");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["user-agent"], "Korvane-Desktop/0.1.5");
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);  // signed out: no bearer

  auto s = stored();
  EXPECT_EQ(s.token, "tok-1");
  EXPECT_EQ(s.workspace_id, "w1");
  // The pages are told the user and the workspace but not the token.
  json::Value expected = {{"user_id", "u1"}, {"workspace_id", "w1"}};
  EXPECT_EQ(page_events("auth://complete"), std::vector<json::Value>{expected});
  auto env = envelopes();
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0], std::make_tuple(std::string("auth"), std::string("complete"), expected));
  // The page event comes before the envelope.
  ASSERT_EQ(emitted().size(), 2u);
  EXPECT_EQ(emitted()[0].event, "auth://complete");
  EXPECT_TRUE(*main->is_visible());
  EXPECT_TRUE(*main->is_focused());
  EXPECT_FALSE(logs.contains("abc"));
}

TEST_F(DeepLinkTest, ANewSignInReplacesTheWholeStoredLoginAndSendsNoOldBearer) {
  // Fills every part of the old login, so that anything left over would show in the comparison
  // below.
  startup::write_now(*session_, [](session::SessionInfo& s) {
    s.set_token("old", std::string("old-ws"), std::string("old-id"), 1700000000);
  });
  ok_exchange(R"({"client_token":"tok-2","user_id":null})");
  handle({"korvane://auth?code=c2"});
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The token held from before is not sent along with the setup code.
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[0].body, R"({"setup_code":"c2"})");
  session::SessionInfo want;
  want.token = "tok-2";
  // The headless shell answers no to a confirmation unless told otherwise, so the new login could
  // only be stored because nothing was asked: the reply names neither an account nor a workspace.
  EXPECT_EQ(stored(), want);  // no id, expiry or workspace of the old token
  // The null user_id and the absent workspace_id both reach the pages as null.
  json::Value nulls = {{"user_id", nullptr}, {"workspace_id", nullptr}};
  EXPECT_EQ(page_events("auth://complete"), std::vector<json::Value>{nulls});
}

TEST_F(DeepLinkTest, RoutesThatSignIn) {
  ok_exchange(R"({"client_token":"t"})");
  // A leading part before auth/callback does not matter, so the terminal link with that ending
  // signs in too. With code=four&setup_code=no the first pair wins. An empty setup_code is still
  // sent, unlike a missing one, which is an error.
  handle({"korvane://auth/callback?setup_code=one", "korvane://auth?setup_code=two",
          "korvane://x/auth/callback?setup_code=three", "korvane://auth?code=four&setup_code=no",
          "korvane://terminal/auth/callback?setup_code=five", "korvane://auth?setup_code="});
  std::vector<std::string> bodies;
  for (auto& r : server_.requests()) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"setup_code":"one"})", R"({"setup_code":"two"})", R"({"setup_code":"three"})",
                        R"({"setup_code":"four"})", R"({"setup_code":"five"})", R"({"setup_code":""})"}));
  EXPECT_EQ(page_events("auth://complete").size(), 6u);
  // The route terminal/auth/callback must not open the terminal window as well.
  EXPECT_FALSE(app_->handle()->get_window("terminal"));
}

TEST_F(DeepLinkTest, TerminalLinksOpenTheTerminalAndSendTheFocusEnvelope) {
  // Without a window parameter the id is an empty string, and with two the first is used.
  handle({"korvane://terminal", "korvane://terminal?window=w1&window=w2"});
  ASSERT_TRUE(app_->handle()->get_window("terminal"));
  auto env = envelopes();
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0], std::make_tuple(std::string("workbench"), std::string("focus"), json::Value{{"windowId", ""}}));
  EXPECT_EQ(env[1], std::make_tuple(std::string("workbench"), std::string("focus"), json::Value{{"windowId", "w1"}}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DeepLinkTest, AnUnknownRouteIsLoggedAndDoesNothingElse) {
  testing::LogCapture logs;
  handle({"korvane://settings/general?x=1"});
  EXPECT_TRUE(emitted().empty());
  // The whole line is compared, so it also shows that the query x=1 is not logged.
  EXPECT_EQ(logs.matching("ignoring unknown deep-link route"),
            std::vector<std::string>{"info korvane_lib::deep_link: ignoring unknown deep-link route route=settings/general"});
}

TEST_F(DeepLinkTest, EachFailureGivesItsMessageLeavesTheSessionAndSparesTheNextUrl) {
  const std::string exchange = server_.url() + "/api/auth/desktop/exchange";
  // A loopback port with no listener, so the connection is refused.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  struct Case {
    std::string name;
    std::optional<testing::HttpResponse> answer;  // none: keep the server unset
    std::string server;                           // empty: the test server
    std::string url;
    std::string message;
    // Whether the case's own server sees a request. It is false both when the link fails before
    // sending and when the request is aimed at another address.
    bool request_sent;
  };
  // A reply with status 200 can still fail: text that is not JSON and JSON without client_token
  // give the same parsing message. The 500 case ends after "500: " because the body is left out.
  const std::vector<Case> cases = {
      {"401", testing::HttpResponse{401, "no"}, "", "korvane://auth/callback?setup_code=S1", "not authenticated", true},
      {"403", testing::HttpResponse{403, "no"}, "", "korvane://auth/callback?setup_code=S1", "not authenticated", true},
      // The exchange's reply may hold a token: no message shows its body.
      {"500", testing::HttpResponse{500, "backend exploded"}, "", "korvane://auth/callback?setup_code=S1",
       "500: ", true},
      {"not json", testing::HttpResponse{200, "<html>hi</html>"}, "", "korvane://auth/callback?setup_code=S1",
       "parsing response from /api/auth/desktop/exchange", true},
      {"no token", testing::HttpResponse{200, R"({"user_id":"u"})"}, "", "korvane://auth/callback?setup_code=S1",
       "parsing response from /api/auth/desktop/exchange", true},
      {"closed port", std::nullopt, closed, "korvane://auth/callback?setup_code=S1",
       "POST " + closed + "/api/auth/desktop/exchange", false},
      {"plain http off loopback", std::nullopt, "http://backend.invalid", "korvane://auth/callback?setup_code=S1",
       "POST http://backend.invalid/api/auth/desktop/exchange", false},
      {"wrong scheme", std::nullopt, "", "https://auth/callback?setup_code=S1", "unexpected scheme: https", false},
      {"missing code", std::nullopt, "", "korvane://auth/callback?state=1", "missing setup_code in auth callback",
       false},
      {"missing query", std::nullopt, "", "korvane://auth/callback", "missing setup_code in auth callback", false},
  };
  session::SessionInfo before;
  before.token = "keep";
  before.workspace_id = "ws";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so its request count starts at zero.
    testing::HttpServer server;
    if (c.answer) server.respond("POST", "/api/auth/desktop/exchange", *c.answer);
    // Needed in every case, because the address set by the previous one belongs to a server that
    // is gone.
    set_server(c.server.empty() ? server.url() : c.server);
    startup::write_now(*session_, [&](session::SessionInfo& s) { s = before; });
    // The record keeps growing over the cases, so this marks where the events of this one begin.
    auto start = emitted().size();
    testing::LogCapture logs;

    handle({c.url, "korvane://terminal?window=after"});

    EXPECT_EQ(server.requests().size(), c.request_sent ? 1u : 0u);
    EXPECT_EQ(stored(), before);
    auto all = emitted();
    std::vector<Emitted> mine(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
    // The error event for the pages, its envelope, and the focus envelope of the second link.
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[0].event, "deep-link://error");
    EXPECT_EQ(mine[0].payload, json::Value(c.message));
    EXPECT_EQ(mine[1].payload["topic"], "auth");
    EXPECT_EQ(mine[1].payload["action"], "error");
    EXPECT_EQ(mine[1].payload["payload"], (json::Value{{"message", c.message}}));
    // The next URL of the batch is still handled.
    EXPECT_EQ(mine[2].payload["topic"], "workbench");
    EXPECT_EQ(mine[2].payload["payload"], (json::Value{{"windowId", "after"}}));
    auto lines = logs.matching("failed to handle deep link");
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 returns 0 only if the line starts with this text.
    EXPECT_EQ(lines[0].rfind("error korvane_lib::deep_link: failed to handle deep link url=", 0), 0u) << lines[0];
    // The wrong-scheme link carries a code too, so its log line must be redacted like the others;
    // only the two links without a code are left out.
    if (c.url.find("setup_code=") != std::string::npos) {
      EXPECT_NE(lines[0].find("setup_code=<redacted>"), std::string::npos) << lines[0];
    }
    // Looks through all captured lines, not only the failure line.
    EXPECT_FALSE(logs.contains("S1"));
  }
}

TEST_F(DeepLinkTest, OpenedUrlsRunOnATaskAndAnInvalidOneDoesNotStopTheOthers) {
  testing::LogCapture logs;
  // Nothing listens before the subscription.
  app_->headless()->simulate_open_urls({"korvane://terminal?window=a"});
  app_->headless()->sync();
  EXPECT_TRUE(emitted().empty());
  // Links opened before this call are gone: a replay of the first window=a would put it in the
  // list twice and fail the checks below.
  deep_link::subscribe(app_->handle(), api_, session_);
  app_->headless()->simulate_open_urls({"korvane://terminal?window=a", "not a url?code=SECRET9", "korvane://terminal?window=b"});
  // The links are handled on a task, so this waits for both envelopes, for about 2 s at most, and
  // stops as soon as they are there.
  for (int i = 0; i < 200 && envelopes().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto env = envelopes();
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(std::get<2>(env[0]), (json::Value{{"windowId", "a"}}));
  EXPECT_EQ(std::get<2>(env[1]), (json::Value{{"windowId", "b"}}));
  auto lines = logs.matching("ignoring invalid deep-link URL");
  ASSERT_EQ(lines.size(), 1u);
  // The text never parsed as a URL, yet the code in it is still masked in the log.
  EXPECT_NE(lines[0].find("code=<redacted>"), std::string::npos) << lines[0];
  EXPECT_FALSE(logs.contains("SECRET9"));
}

// Deep links and server URLs with and without a fragment, through the
// subscription: each link is taken, its fragment is no part of the code, and
// a server URL's fragment never reaches the request.
TEST_F(DeepLinkTest, LinksAndServerUrlsWithFragments) {
  ok_exchange(R"({"client_token":"t"})");
  deep_link::subscribe(app_->handle(), api_, session_);
  // In the fifth case the fragment starts at #, so &code=C belongs to it and B is the code. A
  // server URL ending in "/" must still give a target with a single slash.
  struct Case {
    const char* link;
    const char* server_suffix;
    const char* body;
  } cases[] = {
      {"korvane://auth/callback?code=A", "", R"({"setup_code":"A"})"},
      {"korvane://auth/callback?code=A#x", "", R"({"setup_code":"A"})"},
      {"korvane://auth/callback?code=A", "/#x", R"({"setup_code":"A"})"},
      {"korvane://auth/callback?code=A#x", "/#x", R"({"setup_code":"A"})"},
      {"korvane://auth?setup_code=B#&code=C", "#top", R"({"setup_code":"B"})"},
      {"korvane://auth/callback?code=D#", "/#", R"({"setup_code":"D"})"},
  };
  // server_ keeps the requests of all cases, so after case n it must hold exactly n of them.
  std::size_t n = 0;
  for (const auto& c : cases) {
    set_server(server_.url() + c.server_suffix);
    app_->headless()->simulate_open_urls({c.link});
    ++n;
    // Waiting for the request, for about 10 s at most, also keeps the next set_server from
    // changing the address while this link is still pending.
    for (int i = 0; i < 1000 && server_.requests().size() < n; ++i) std::this_thread::sleep_for(10ms);
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), n) << c.link << " with " << c.server_suffix;
    EXPECT_EQ(reqs.back().target, "/api/auth/desktop/exchange") << c.server_suffix;
    EXPECT_EQ(reqs.back().body, c.body) << c.link;
  }
}

TEST(DeepLinkForm, PairsDecodeLikeAFormAndRoutesJoinHostAndPath) {
  using P = std::vector<std::pair<std::string, std::string>>;
  // The empty piece between && is dropped, c without = gets an empty value, and the escapes %zz
  // and %4 stay as written because they are not two hex digits.
  EXPECT_EQ(deep_link::form_pairs("a=1&b=x+y%21&&c&d=%zz&e=%4"),
            (P{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"d", "%zz"}, {"e", "%4"}}));
  EXPECT_EQ(deep_link::form_pairs(""), P{});
  EXPECT_EQ(deep_link::route_of(*url_util::parse_absolute("korvane://auth/callback?x")), "auth/callback");
  EXPECT_EQ(deep_link::route_of(*url_util::parse_absolute("korvane://auth")), "auth");
  // Without // there is no host, and the path alone gives the same route.
  EXPECT_EQ(deep_link::route_of(*url_util::parse_absolute("korvane:auth/callback")), "auth/callback");
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// A sign-in link that would switch the stored login to another account or
// workspace is asked about first; without a yes it is dropped.
TEST_F(DeepLinkTest, ASwitchToAnotherAccountIsAskedAboutFirst) {
  auto shell = app_->headless();
  // A first sign-in on this device: nothing to ask.
  ok_exchange(R"({"client_token":"tok-a","user_id":"alice","workspace_id":"ws-a"})");
  handle({"korvane://auth/callback?code=1"});
  EXPECT_TRUE(shell->record().confirmations.empty());
  // The checks that follow need this login in place, so the test ends here if it is not.
  ASSERT_EQ(stored().token, "tok-a");

  // The same account again, a new token: nothing to ask either.
  ok_exchange(R"({"client_token":"tok-a2","user_id":"alice","workspace_id":"ws-a"})");
  handle({"korvane://auth/callback?code=2"});
  EXPECT_TRUE(shell->record().confirmations.empty());
  ASSERT_EQ(stored().token, "tok-a2");

  // Another account: the dialog names both; no answer but no keeps the login.
  testing::LogCapture logs;
  ok_exchange(R"({"client_token":"tok-m","user_id":"mallory","workspace_id":"ws-m"})");
  // The dialog names mallory and ws-m, which are known only from the reply, so the code has been
  // exchanged before the question is put. A no therefore throws away the token just received.
  handle({"korvane://auth/callback?code=3"});
  auto asked = shell->record().confirmations;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].message.find("account alice in workspace ws-a"), std::string::npos) << asked[0].message;
  EXPECT_NE(asked[0].message.find("account mallory in workspace ws-m"), std::string::npos) << asked[0].message;
  EXPECT_EQ(stored().token, "tok-a2");
  EXPECT_EQ(stored().workspace_id, "ws-a");
  EXPECT_EQ(page_events("auth://complete").size(), 2u);  // only the two sign-ins above
  // A refused switch does not count as a failure, so the pages get no error.
  EXPECT_TRUE(page_events("deep-link://error").empty());
  auto lines = logs.matching("deep-link sign-in dropped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("mallory"), std::string::npos) << lines[0];
  // The dropped login is logged by account, without either token.
  EXPECT_EQ(lines[0].find("tok-"), std::string::npos) << lines[0];

  // With a yes the new login replaces the old one.
  shell->set_confirm_answer(true);
  // The account is alice again; the different workspace alone is enough to ask.
  ok_exchange(R"({"client_token":"tok-w","user_id":"alice","workspace_id":"ws-other"})");
  handle({"korvane://auth/callback?code=4"});
  // The record adds up over the test: one question for mallory and one for ws-other.
  EXPECT_EQ(shell->record().confirmations.size(), 2u);
  EXPECT_EQ(stored().token, "tok-w");
  EXPECT_EQ(stored().workspace_id, "ws-other");
  EXPECT_EQ(page_events("auth://complete").size(), 3u);
}

// A login set by the page (no account known) is asked about only when the
// workspace differs.
TEST_F(DeepLinkTest, ALoginOfTheSameWorkspaceIsNotAskedAbout) {
  // Only a token and a workspace are set, so there is no account to compare bob with.
  startup::write_now(*session_, [](session::SessionInfo& s) { s.set_token("page-token", std::string("ws-1")); });
  ok_exchange(R"({"client_token":"t2","user_id":"bob","workspace_id":"ws-1"})");
  handle({"korvane://auth?code=x"});
  EXPECT_TRUE(app_->headless()->record().confirmations.empty());
  EXPECT_EQ(stored().token, "t2");
  ok_exchange(R"({"client_token":"t3","user_id":"bob","workspace_id":"ws-2"})");
  handle({"korvane://auth?code=y"});
  // The workspace changes from ws-1 to ws-2, so the question comes, and the default answer no
  // keeps t2.
  EXPECT_EQ(app_->headless()->record().confirmations.size(), 1u);
  EXPECT_EQ(stored().token, "t2");
}

}  // namespace
}  // namespace korvane
