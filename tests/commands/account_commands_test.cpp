// The account, session token and bootstrap commands against a local backend.
#include "commands/account_commands.hpp"

#include <gtest/gtest.h>

#include "app_state_fixture.hpp"
#include "base/fsutil.hpp"
#include "core/startup_state.hpp"
#include "platform/page_access.hpp"
#include "support/api_fixture.hpp"
#include "support/http_server.hpp"
#include "support/run_co.hpp"

namespace korvane::commands {
namespace {

namespace fs = std::filesystem;
using json::Value;
using korvane::testing::HttpResponse;
using korvane::testing::HttpServer;
using korvane::testing::run_co;
using testing::AppStateFixture;

const std::string kToken = "kvn_0123456789abcdefXYZ";  // 23 bytes

// The daemon's automatic start is off unless a test asks for it, so that storing a token has no
// background effect. The fixed device id reappears in the status texts compared below.
AppConfig config_for(const std::string& server_url, bool auto_start = false) {
  AppConfig c;
  c.server_url = server_url;
  c.daemon_id = "device-1";
  c.auto_start_daemon = auto_start;
  return c;
}

SetSessionTokenArgs token_args(std::string token, std::optional<std::string> workspace = std::nullopt,
                               std::optional<std::string> token_id = std::nullopt,
                               std::optional<std::int64_t> expires = std::nullopt) {
  return SetSessionTokenArgs{std::move(token), std::move(workspace), std::move(token_id), expires};
}

// The coroutine reads list from the lambda object, not from a copy in its own frame, so the
// returned function has to outlive the awaitable it produces.
RuntimeScan fixed_scan(std::vector<agents::DetectedRuntime> list) {
  return [list]() -> boost::asio::awaitable<std::vector<agents::DetectedRuntime>> { co_return list; };
}

TEST(ApiTokenShape, Table) {
  // The prefix is tested before the length, so the empty text reports the prefix. The shortest
  // accepted token has 21 bytes: 4 + 16 is refused and 4 + 17 passes. Bytes count rather than
  // characters, as the last row shows with eight two-byte letters, one plain letter and the
  // prefix. Its literal is split before the final a because a hex escape would otherwise take that
  // letter as another digit.
  struct Case {
    std::string token;
    std::optional<std::string> error;
  } cases[] = {
      {"kvn", "api token must start with `kvn_`"},
      {"", "api token must start with `kvn_`"},
      {"xyz_0123456789abcdefghij", "api token must start with `kvn_`"},
      {"KVN_0123456789abcdefghij", "api token must start with `kvn_`"},
      {"kvn_" + std::string(16, 'a'), "api token is too short"},
      {"kvn_" + std::string(17, 'a'), std::nullopt},
      {"kvn_\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "a", std::nullopt},  // 21 bytes
  };
  for (const auto& c : cases) {
    auto r = validate_api_token_shape(c.token);
    if (c.error) {
      ASSERT_FALSE(r) << c.token;
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      EXPECT_TRUE(r) << c.token;
    }
  }
}

TEST(TokenLast4, BytesOfTheEnd) {
  EXPECT_EQ(token_last4(std::nullopt), std::nullopt);
  // Fewer than four bytes give no value instead of the whole token; exactly four, in the next
  // check, are returned entire.
  EXPECT_EQ(token_last4(std::string("abc")), std::nullopt);
  EXPECT_EQ(token_last4(std::string("abcd")), "abcd");
  EXPECT_EQ(token_last4(kToken), "fXYZ");
  auto cut = token_last4(std::string("xx\xE2\x82\xAC"));  // the 4 bytes start inside nothing: "x€"
  EXPECT_EQ(cut, "x\xE2\x82\xAC");
  auto inside = token_last4(std::string("\xE2\x82\xAC\xE2\x82\xAC"));  // starts inside the first €
  ASSERT_TRUE(inside.has_value());
  // The last four bytes here are AC E2 82 AC, which begin with the tail of the first character.
  // The exact result is left open, but it has to be valid UTF-8 because it goes into JSON, and
  // text that is already valid passes through sanitize_utf8 unchanged.
  EXPECT_EQ(json::sanitize_utf8(*inside), *inside);  // valid text whatever it shows
}

TEST(SessionToken, StoredTrimmedReplacesTheWholeLoginAndAnnounces) {
  AppStateFixture f(config_for("https://backend.example"));
  auto first = run_co(f.ioc, set_session_token(f.loop.handle(), f.state, token_args(kToken, "ws-1", "tid-1", 99)));
  ASSERT_TRUE(first) << first.error().message();
  auto second = run_co(f.ioc, set_session_token(f.loop.handle(), f.state, token_args("  " + kToken + "2\n")));
  ASSERT_TRUE(second);
  // A new token without workspace, id or expiry keeps none of the previous
  // token's.
  auto info = startup::read_now(*f.state->session, [](const session::SessionInfo& s) { return s; });
  // The spaces and the newline around the second token are gone, and the added 2 makes its last
  // four characters XYZ2, which the status below shows.
  EXPECT_EQ(info.token, kToken + "2");
  EXPECT_EQ(info.workspace_id, std::nullopt);
  EXPECT_EQ(info.token_id, std::nullopt);
  EXPECT_EQ(info.expires_at, std::nullopt);
  auto envelopes = f.envelopes();
  ASSERT_EQ(envelopes.size(), 2u);
  for (const auto& e : envelopes) {
    EXPECT_EQ(e.topic, "auth");
    EXPECT_EQ(e.action, "complete");
  }
  // The workspace key is present even when there is no workspace, with null as its value, so a
  // listener can read it without testing for it.
  EXPECT_EQ(envelopes[0].payload, Value::parse(R"({"workspace_id": "ws-1"})"));
  EXPECT_EQ(envelopes[1].payload, Value::parse(R"({"workspace_id": null})"));
  // auto_start_daemon false: nothing started.
  EXPECT_FALSE(f.state->daemon->is_running());

  auto status = run_co(f.ioc, get_session_status(f.state));
  // Comparing the serialized text also fixes the order of the keys and the nulls for absent
  // values, which a comparison of parsed values would not do for the order.
  EXPECT_EQ(json::to_text(status),
            R"({"present":true,"last4":"XYZ2","token_id":null,"expires_at":null,"workspace_id":null,)"
            R"("daemon_id":"device-1","server_url":"https://backend.example"})");
  auto auth = run_co(f.ioc, get_auth_status(f.state));
  EXPECT_EQ(json::to_text(auth),
            R"({"authenticated":true,"server_url":"https://backend.example","workspace_id":null,"user":null})");
}

TEST(SessionToken, RefusedShapeStoresAndSendsNothing) {
  // Automatic start is on here, so a stopped daemon at the end shows that the refusal came before
  // the start and not that starting was disabled.
  AppStateFixture f(config_for("https://backend.example", true));
  auto r = run_co(f.ioc, set_session_token(f.loop.handle(), f.state, token_args("  kvn_short ")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "api token is too short");
  EXPECT_FALSE(startup::read_now(*f.state->session, [](const session::SessionInfo& s) { return s.token; }));
  EXPECT_TRUE(f.envelopes().empty());
  EXPECT_FALSE(f.state->daemon->is_running());
}

TEST(SessionToken, AutomaticStartStartsTheDaemonOnce) {
  AppStateFixture f(config_for("https://backend.example", true));
  ASSERT_TRUE(run_co(f.ioc, set_session_token(f.loop.handle(), f.state, token_args(kToken))));
  EXPECT_TRUE(f.state->daemon->is_running());
  // The second sign-in finds the daemon already running; it has to succeed and leave it running.
  ASSERT_TRUE(run_co(f.ioc, set_session_token(f.loop.handle(), f.state, token_args(kToken))));
  EXPECT_TRUE(f.state->daemon->is_running());
  // Clearing signs out but leaves the daemon running.
  run_co(f.ioc, clear_session_token(f.loop.handle(), f.state));
  EXPECT_TRUE(f.state->daemon->is_running());
}

TEST(SessionToken, ClearAnnouncesTheEarlierWorkspaceEvenWhenSignedOut) {
  AppStateFixture f(config_for("https://backend.example"));
  // Nothing is stored yet, and the command still sends its event, with a null workspace.
  run_co(f.ioc, clear_session_token(f.loop.handle(), f.state));
  ASSERT_TRUE(run_co(f.ioc, set_session_token(f.loop.handle(), f.state, token_args(kToken, "ws-9", "t", 5))));
  run_co(f.ioc, clear_session_token(f.loop.handle(), f.state));
  auto envelopes = f.envelopes();
  // The three are cleared, complete and cleared, in the order of the commands. The last one
  // carries ws-9, so the workspace has to be read before the session is wiped.
  ASSERT_EQ(envelopes.size(), 3u);
  EXPECT_EQ(envelopes[0].action, "cleared");
  EXPECT_EQ(envelopes[0].payload, Value::parse(R"({"workspace_id": null})"));
  EXPECT_EQ(envelopes[2].action, "cleared");
  EXPECT_EQ(envelopes[2].payload, Value::parse(R"({"workspace_id": "ws-9"})"));
  auto status = run_co(f.ioc, get_session_status(f.state));
  // The login fields are all gone, but the device id and the server URL come from the
  // configuration, which signing out does not touch.
  EXPECT_EQ(status, (SessionStatus{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "device-1",
                                   "https://backend.example"}));
}

TEST(SessionToken, AShortOrBlankStoredTokenCountsAsItShould) {
  AppStateFixture f(config_for("https://backend.example"));
  // Only the sign-in deep link stores without the shape test.
  startup::write_now(*f.state->session, [](session::SessionInfo& s) { s.set_token("ab"); });
  auto status = run_co(f.ioc, get_session_status(f.state));
  // Two characters are a token, so the session counts as present although there are too few bytes
  // to show the last four.
  EXPECT_TRUE(status.present);
  EXPECT_EQ(status.last4, std::nullopt);
  // A token of nothing but white space counts as no token, in both the session status and the
  // authentication status.
  startup::write_now(*f.state->session, [](session::SessionInfo& s) { s.set_token("   \t"); });
  EXPECT_FALSE(run_co(f.ioc, get_session_status(f.state)).present);
  EXPECT_FALSE(run_co(f.ioc, get_auth_status(f.state)).authenticated);
}

TEST(Bootstrap, SignedOutMakesNoRequest) {
  HttpServer server;
  // The configuration points at the live test server, so a request sent by mistake would be
  // recorded there and not be lost on a dead address.
  AppStateFixture f(config_for(server.url()));
  agents::DetectedRuntime claude{"Claude Code", "claude", "claude", "2.0.1", "/usr/bin/claude",
                                 agents::RuntimeStatus::online, std::nullopt};
  auto boot = run_co(f.ioc, get_desktop_bootstrap(f.state, fixed_scan({claude})));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(boot.auth.authenticated);
  EXPECT_EQ(boot.auth.user, std::nullopt);
  // The scan does not depend on the login: its result is returned to a signed-out user unchanged.
  ASSERT_EQ(boot.scanned_runtimes.size(), 1u);
  EXPECT_EQ(boot.scanned_runtimes[0], claude);
  EXPECT_FALSE(boot.daemon.running);
  EXPECT_TRUE(boot.preferences.auto_launch_on_boot_supported);
  auto text = json::to_text(boot);
  // rfind with position 0 can match only at the start, which makes this a prefix test; auth has to
  // be the first key of the text.
  EXPECT_EQ(text.rfind(R"({"auth":{"authenticated":false,)", 0), 0u) << text;
  EXPECT_NE(text.find(R"(,"daemon":{"running":false,"last_error":null,"runtimes":[],"registered_runtime_ids":[]},)"),
            std::string::npos)
      << text;
}

TEST(Bootstrap, UserFromTheBackendOrNullOnAnyFailure) {
  // A user needs more than an id: the last row is a 200 without an email and gives none. Unknown
  // keys such as extra are ignored, and a null name becomes an empty optional.
  struct Case {
    int status;
    const char* body;
    bool user;
  } cases[] = {
      {200, R"({"id": "u1", "email": "a@b.c", "name": null, "avatar_url": "https://i", "extra": 1})", true},
      {401, R"({"error": "bad token"})", false},
      {500, "oops", false},
      {200, R"({"id": "u1"})", false},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.respond("GET", "/api/me", HttpResponse{c.status, c.body});
    // The slash added to the base must not double: the request target checked below is /api/me,
    // not //api/me.
    AppStateFixture f(config_for(server.url() + "/"));
    startup::write_now(*f.state->session, [](session::SessionInfo& s) { s.set_token(kToken); });
    auto boot = run_co(f.ioc, get_desktop_bootstrap(f.state, fixed_scan({})));
    // This reflects the stored token and not the backend's answer, so it holds for the 401 row
    // too, where the user is absent.
    EXPECT_TRUE(boot.auth.authenticated);
    // One request exactly, also after a failure: the command does not retry.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/me");
    EXPECT_EQ(server.requests()[0].headers.at("authorization"), "Bearer " + kToken);
    if (c.user) {
      EXPECT_EQ(boot.auth.user, (AccountUser{"u1", "a@b.c", std::nullopt, "https://i"}));
    } else {
      EXPECT_EQ(boot.auth.user, std::nullopt) << c.status << " " << c.body;
    }
  }
}

TEST(CurrentUser, ErrorTexts) {
  HttpServer server;
  server.respond("GET", "/api/me", HttpResponse{418, "teapot"});
  auto api = korvane::testing::make_api_client(server.url(), kToken);
  auto r = api->current_user();
  ASSERT_FALSE(r);
  // A refused request reports the status, a colon and the body as received, which is the form the
  // commands pass on to the page.
  EXPECT_EQ(r.error().message(), "418: teapot");
  auto signed_out = korvane::testing::make_api_client(server.url());
  // Without a token the call fails by itself with this text, before any answer of the server could
  // matter.
  EXPECT_EQ(signed_out->current_user().error().message(), "not authenticated");
  auto remote = korvane::testing::make_api_client("http://192.168.1.10:9", kToken);
  EXPECT_EQ(remote->current_user().error().message(), "GET http://192.168.1.10:9/api/me");
}

TEST(ServerUrl, CheckedStoredAsSentAndSaved) {
  AppStateFixture f(config_for("https://old.example"));
  struct Case {
    std::string url;
    std::optional<std::string> error;
  } cases[] = {
      {"http://localhost:3000", std::nullopt},
      {"http://127.8.9.1/base/", std::nullopt},
      {"http://[::1]:8080", std::nullopt},
      {"https://any.example.com/", std::nullopt},
      {"http://192.168.0.4",
       "refusing plaintext server URL 'http://192.168.0.4': use https:// for remote hosts (http:// is allowed only "
       "for localhost)"},
  };
  for (const auto& c : cases) {
    auto r = run_co(f.ioc, set_server_url(f.loop.handle(), f.state, c.url));
    auto stored = startup::read_now(*f.state->config, [](const AppConfig& a) { return a.server_url; });
    if (c.error) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), *c.error);
      // The refused row comes last, so at this point the configuration holds a URL accepted
      // earlier, and the refused one must not have replaced it.
      EXPECT_NE(stored, c.url);
    } else {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message();
      EXPECT_EQ(stored, c.url);
      // Loading the configuration again checks the saved file, where the comparison above sees
      // just the copy in memory.
      auto saved = AppConfig::load_sync();
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->server_url, c.url);
    }
  }
  auto bad = run_co(f.ioc, set_server_url(f.loop.handle(), f.state, "not a url"));
  ASSERT_FALSE(bad);
  // Only the start is compared, because the parser's own reason follows the colon.
  EXPECT_EQ(bad.error().message().rfind("invalid server URL 'not a url': ", 0), 0u) << bad.error().message();

  // The file cannot be written: the new URL stays in force in memory.
  fs::remove_all(f.home.path() / ".korvane");
  // A regular file now stands where the configuration folder has to be, so creating that folder
  // fails. The error tells of the save alone: the value in memory was changed first and is not
  // rolled back, so a caller must not take a failure to mean that the old URL is still used.
  korvane::testing::write_file(f.home.path() / ".korvane", "in the way");
  auto unsaved = run_co(f.ioc, set_server_url(f.loop.handle(), f.state, "https://new.example"));
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().message(), "creating config dir");
  EXPECT_EQ(startup::read_now(*f.state->config, [](const AppConfig& a) { return a.server_url; }),
            "https://new.example");
}

TEST(ServerUrl, StoredTrimmedAndANewOriginEndsTheLogin) {
  AppStateFixture f(config_for("https://old.example"));
  auto origins = std::make_shared<platform::ConfiguredPageOrigins>();
  // The origins have to be managed before the command runs, since it reaches them through the
  // handle.
  f.loop.handle()->manage(origins);
  auto sign_in = [&] {
    startup::write_now(*f.state->session, [](session::SessionInfo& s) { s.set_token(kToken, std::string("ws-1")); });
  };
  auto token = [&] { return startup::read_now(*f.state->session, [](const session::SessionInfo& s) { return s.token; }); };
  auto cleared = [&] {
    std::size_t n = 0;
    // The comparison yields 0 or 1 and is added up. Other events of the same session pass through
    // the same list, so topic and action are both tested.
    for (const auto& e : f.envelopes()) n += e.topic == "auth" && e.action == "cleared";
    return n;
  };
  sign_in();
  // The same origin (another path, pasted with spaces): stored trimmed, the
  // login stays.
  ASSERT_TRUE(run_co(f.ioc, set_server_url(f.loop.handle(), f.state, "  https://old.example/base/\n")));
  // An origin is scheme, host and port, so adding /base/ leaves it the same and the login is kept;
  // the spaces and the newline are gone from the stored value.
  EXPECT_EQ(startup::read_now(*f.state->config, [](const AppConfig& a) { return a.server_url; }),
            "https://old.example/base/");
  EXPECT_EQ(AppConfig::load_sync().value().server_url, "https://old.example/base/");
  EXPECT_EQ(token(), std::optional<std::string>(kToken));
  EXPECT_EQ(cleared(), 0u);

  // Another origin: the token is not kept for it, the pages learn it, the
  // daemon stops and the admitted origins follow.
  Daemon::start(f.state->daemon);
  // Scheme, host and port all differ from the old server, so this counts as a new origin; plain
  // http is accepted because the host is loopback.
  ASSERT_TRUE(run_co(f.ioc, set_server_url(f.loop.handle(), f.state, "http://127.0.0.1:8123")));
  EXPECT_FALSE(token());
  EXPECT_EQ(cleared(), 1u);
  EXPECT_FALSE(f.state->daemon->is_running());
  auto admitted = origins->urls();
  // The list may hold further origins, so the new one is searched for instead of the whole list
  // being compared.
  EXPECT_NE(std::find(admitted.begin(), admitted.end(), "http://127.0.0.1:8123"), admitted.end());

  // A refused URL changes nothing.
  sign_in();
  // This address is another origin as well. That the token survives shows that the URL is checked
  // before the login is ended.
  ASSERT_FALSE(run_co(f.ioc, set_server_url(f.loop.handle(), f.state, " http://192.168.0.4 ")));
  EXPECT_EQ(token(), std::optional<std::string>(kToken));
}

TEST(NotificationPreferences, PostedWithTheTokenOrRefusedWithout) {
  HttpServer server;
  server.respond("POST", "/api/me/notification-preferences", HttpResponse{200, "{}"});
  AppStateFixture f(config_for(server.url()));
  auto signed_out = run_co(f.ioc, set_notification_preferences(f.state, 15));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message(), "not authenticated");
  // The refusal is local: without a token nothing reaches the server, even though it has an answer
  // ready.
  EXPECT_TRUE(server.requests().empty());

  startup::write_now(*f.state->session, [](session::SessionInfo& s) { s.set_token(kToken); });
  // A negative number is sent as it stands. The client does not check the range, and a refusal is
  // left to the backend, as the 422 below shows.
  ASSERT_TRUE(run_co(f.ioc, set_notification_preferences(f.state, -3)));
  ASSERT_EQ(server.requests().size(), 1u);
  // Both sides are parsed, so spacing in the body does not matter but an additional key would
  // fail.
  EXPECT_EQ(Value::parse(server.requests()[0].body), Value::parse(R"({"terminal_intervention_tier2_minutes": -3})"));
  EXPECT_EQ(server.requests()[0].headers.at("authorization"), "Bearer " + kToken);

  server.respond("POST", "/api/me/notification-preferences", HttpResponse{422, "bad minutes"});
  auto refused = run_co(f.ioc, set_notification_preferences(f.state, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "422: bad minutes");
}

}  // namespace
}  // namespace korvane::commands
