// The backend client's transport: URLs, headers, the token rule, the status
// mapping, the shared connection pool and the proxy settings.
#include "backend/api_client.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/api_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace korvane {
namespace {

using backend::ApiError;
using testing::ApiHarness;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

TEST(ApiTransport, BaseUrlLosesEveryTrailingSlashAndNothingElse) {
  HttpServer server;
  server.respond("GET", "/api/x", HttpResponse{200, R"({"ok":1})"});
  struct Case {
    std::string suffix;
    std::string base;
  };
  for (const Case& c : {Case{"", server.url()}, Case{"/", server.url()}, Case{"//", server.url()},
                        Case{"/base//", server.url() + "/base"}}) {
    ApiHarness h(server.url() + c.suffix);
    EXPECT_EQ(h.api->base_url(), c.base) << c.suffix;
  }
  ApiHarness slashes("///");
  EXPECT_EQ(slashes.api->base_url(), "");

  ApiHarness h(server.url() + "//");
  auto got = h.api->get_json("/api/x", false);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(*got, (json::Value{{"ok", 1}}));
  EXPECT_EQ(server.requests().back().target, "/api/x");
}

TEST(ApiTransport, HeadersTokenAndBody) {
  HttpServer server;
  server.respond("POST", "/api/echo", HttpResponse{201, R"({"b":2,"a":[1]})"});
  ApiHarness h(server.url(), "tok-1");
  auto got = h.api->post_json("/api/echo?x=1", json::Value{{"z", 1}, {"a", "b"}}, true);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ((*got)["a"], json::Value::array({1}));
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/echo?x=1");
  EXPECT_EQ(req.body, R"({"a":"b","z":1})");
  EXPECT_EQ(req.headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(req.headers["content-type"], "application/json");
  EXPECT_EQ(req.headers["user-agent"], "Korvane-Desktop/0.1.5");

  // A sign-out takes effect with the next call; a call that needs no token
  // then goes without the header, one that needs it is not sent at all.
  h.set_token(std::nullopt);
  ASSERT_TRUE(h.api->post_json("/api/echo", json::Value::object(), false));
  EXPECT_EQ(server.requests().back().headers.count("authorization"), 0u);
  const auto before = server.requests().size();
  auto refused = h.api->post_json("/api/echo", json::Value::object(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not authenticated");
  EXPECT_TRUE(backend::is_unauthenticated(refused.error()));
  auto refused_get = h.api->get_json("/api/echo", true);
  ASSERT_FALSE(refused_get);
  EXPECT_TRUE(backend::is_unauthenticated(refused_get.error()));
  EXPECT_EQ(server.requests().size(), before);

  // A new server URL takes effect with the next call as well.
  HttpServer other;
  other.respond("POST", "/api/echo", HttpResponse{200, "{}"});
  h.configure([&](AppConfig& c) { c.server_url = other.url(); });
  ASSERT_TRUE(h.api->post_json("/api/echo", json::Value::object(), false));
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST(ApiTransport, StatusMapping) {
  HttpServer server;
  long status = 200;
  std::string body;
  server.route("GET", "/api/s", [&](const HttpRequest&) { return HttpResponse{static_cast<int>(status), body}; });
  ApiHarness h(server.url(), "t");
  struct Case {
    long status;
    std::string body;
    std::string message;             // "" for success
    std::optional<ApiError> api;     // the attached error, if any
    std::string debug;
  };
  const Case cases[] = {
      {401, "who?", "not authenticated", ApiError::unauthenticated(), "Unauthenticated"},
      {403, "no", "not authenticated", ApiError::unauthenticated(), "Unauthenticated"},
      {404, "missing", "404: missing", ApiError::http(404, "missing"), R"(Http { status: 404, body: "missing" })"},
      {500, "", "500: ", ApiError::http(500, ""), R"(Http { status: 500, body: "" })"},
      {302, "moved", "302: moved", ApiError::http(302, "moved"), R"(Http { status: 302, body: "moved" })"},
      {200, "", "parsing response from /api/s: ", std::nullopt, ""},
      {204, "", "parsing response from /api/s: ", std::nullopt, ""},
      {200, "<html>", "parsing response from /api/s: <html>", std::nullopt, ""},
      // Bodies in error texts are redacted and cut.
      {200, "<p>password=hunter2</p>", "parsing response from /api/s: <p>password=<redacted>", std::nullopt, ""},
      {200, std::string(300, 'z'), "parsing response from /api/s: " + std::string(200, 'z') + "\u2026", std::nullopt,
       ""},
      {500, "token: abc.def", "500: token=<redacted>", ApiError::http(500, "token=<redacted>"),
       R"(Http { status: 500, body: "token=<redacted>" })"},
      {200, "[1,2]", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    status = c.status;
    body = c.body;
    auto got = h.api->get_json("/api/s", true);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().chain();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    auto api = backend::find_api_error(got.error());
    if (c.api) {
      ASSERT_TRUE(api);
      EXPECT_EQ(*api, *c.api);
      EXPECT_EQ(api->debug(), c.debug);
    } else {
      EXPECT_FALSE(api) << "a parse failure carries no ApiError";
    }
  }
  // The typed error is still found under added context.
  auto wrapped = with_context(h.api->get_json("/api/none", true), "loading things");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().chain(), "loading things: 404: not found");
  ASSERT_TRUE(backend::find_api_error(wrapped.error()));
  EXPECT_EQ(backend::find_api_error(wrapped.error())->status, 404);
  EXPECT_FALSE(backend::is_unauthenticated(wrapped.error()));
}

TEST(ApiTransport, TransportFailuresCarryMethodAndUrl) {
  const auto closed = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  ApiHarness h(closed, "t");
  auto post = h.api->post_json("/api/p", json::Value::object(), true);
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().message(), "POST " + closed + "/api/p");
  EXPECT_FALSE(backend::find_api_error(post.error()));
  auto get = h.api->get_json("/api/g?q=1", true);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "GET " + closed + "/api/g?q=1");

  // An empty server URL leaves only the path, which the client refuses.
  ApiHarness empty("");
  auto bare = empty.api->post_json("/api/p", json::Value::object(), false);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "POST /api/p");

  // The token never goes in clear text off this machine.
  ApiHarness remote("http://backend.invalid", "secret-token");
  auto refused = remote.api->post_json("/api/p", json::Value::object(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "POST http://backend.invalid/api/p");
  EXPECT_NE(refused.error().chain().find("refusing to send credentials"), std::string::npos);
  EXPECT_EQ(refused.error().chain().find("secret-token"), std::string::npos);
}

TEST(ApiTransport, ThePageHearsWhatFailedNotTheRequestLine) {
  const auto closed = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  ApiHarness h(closed, "t");
  auto get = h.api->get_json("/api/me/local-workspaces?device_key=secret-device", true);
  ASSERT_FALSE(get);
  for (bool whole : {false, true}) {
    const std::string text = backend::caller_text(get.error(), whole);
    EXPECT_EQ(text.rfind("the call to the server failed: ", 0), 0u) << text;
    EXPECT_EQ(get.error().chain(), "GET " + closed + "/api/me/local-workspaces?device_key=secret-device: " +
                                       get.error().root());
    EXPECT_NE(text.find(get.error().root()), std::string::npos) << text;  // the cause stays
    EXPECT_EQ(text.find("device_key"), std::string::npos) << text;
    EXPECT_EQ(text.find("/api/"), std::string::npos) << text;
  }
  // Under an outer message: the outermost alone, or the whole chain with the
  // request line put in the caller's terms.
  Error under = Error("Connection refused").context("POST " + closed + "/api/p").context("saving the project");
  EXPECT_EQ(backend::caller_text(under, false), "saving the project");
  EXPECT_EQ(backend::caller_text(under, true), "saving the project: the call to the server failed: Connection refused");
  // Other messages pass as they are, even ones that start like a request.
  Error plain = Error("GET what you asked for").context("reading");
  EXPECT_EQ(backend::caller_text(plain, true), "reading: GET what you asked for");
  EXPECT_EQ(backend::caller_text(Error("500: boom"), false), "500: boom");
}

TEST(ApiTransport, CallsShareOneConnectionPool) {
  HttpServer server;
  server.respond("GET", "/api/x", HttpResponse{200, "{}"});
  ApiHarness h(server.url(), "t");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.api->get_json("/api/x", true));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_EQ(reqs[1].connection, reqs[2].connection);

  // A copy of the client shares the pool; a rebuilt client has a new one.
  ApiClient copy = *h.api;
  ASSERT_TRUE(copy.get_json("/api/x", true));
  EXPECT_EQ(server.requests().back().connection, reqs[0].connection);
  ASSERT_TRUE(h.api->rebuild_http_client());
  ASSERT_TRUE(copy.get_json("/api/x", true));
  EXPECT_NE(server.requests().back().connection, reqs[0].connection);
}

TEST(ApiTransport, HttpClientSettings) {
  auto client = ApiClient::build_http_client(ProxyMode::none, std::nullopt);
  ASSERT_TRUE(client) << client.error().chain();
  EXPECT_EQ((*client)->options().user_agent, "Korvane-Desktop/0.1.5");
  EXPECT_EQ((*client)->options().timeout, std::chrono::seconds(30));
  EXPECT_EQ((*client)->options().proxy, http::ProxyKind::Direct);

  auto bad = ApiClient::build_http_client(ProxyMode::custom, std::string("ftp://proxy"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "building proxy from ftp://proxy");

  // A stored setting that cannot be used never stops the application: the
  // client goes direct and the reason is logged, its password masked.
  for (std::string url : {"gopher://u:pw-9f3k@x:1", "htp:/u:pw-9f3k@x:1", "u:pw-9f3k@x:1"}) {
    SCOPED_TRACE(url);
    testing::LogCapture logs;
    AppConfig config;
    config.proxy_mode = ProxyMode::custom;
    config.proxy_url = url;
    auto refused = ApiClient::build_http_client(ProxyMode::custom, url);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain().find("pw-9f3k"), std::string::npos) << refused.error().chain();
    EXPECT_NE(refused.error().message().find("building proxy from "), std::string::npos);
    auto created = ApiClient::create(std::make_shared<ConfigLock>(config), session::new_shared_session());
    ASSERT_TRUE(created) << created.error().chain();
    EXPECT_EQ((*created)->proxy().kind, ProxyRule::Kind::Direct);
    EXPECT_EQ(logs.count("api_client: proxy setting refused; connecting without a proxy"), 1u);
    EXPECT_FALSE(logs.contains("pw-9f3k"));
  }
}

// The proxy is a test server: a request through it arrives with the absolute
// URL as its target. Every address is loopback, so nothing is looked up.
TEST(ApiTransport, ProxyModes) {
  HttpServer direct;
  direct.respond("GET", "/api/x", HttpResponse{200, R"({"via":"direct"})"});
  HttpServer proxy;
  proxy.respond("GET", direct.url() + "/api/x", HttpResponse{200, R"({"via":"proxy"})"});
  // Only the upper-case name: the system mode reads either.
  ::unsetenv("http_proxy");
  ::unsetenv("all_proxy");
  ::unsetenv("ALL_PROXY");
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  auto via = [](const Result<json::Value>& r) -> std::string {
    if (!r) return r.error().chain();
    return (*r)["via"].get<std::string>();
  };

  // none: the environment's proxy is not used.
  ApiHarness h(direct.url());
  EXPECT_EQ(via(h.api->get_json("/api/x", false)), "direct");

  // system: the environment's proxy is.
  h.configure([](AppConfig& c) { c.proxy_mode = ProxyMode::system; });
  ASSERT_TRUE(h.api->rebuild_http_client());
  EXPECT_EQ(h.api->proxy().kind, ProxyRule::Kind::System);
  EXPECT_EQ(via(h.api->get_json("/api/x", false)), "proxy");
  // ... and its NO_PROXY.
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  EXPECT_EQ(via(h.api->get_json("/api/x", false)), "direct");
  ::unsetenv("NO_PROXY");

  // custom without a URL: direct, the environment ignored.
  h.configure([&](AppConfig& c) {
    c.proxy_mode = ProxyMode::custom;
    c.proxy_url.reset();
  });
  ASSERT_TRUE(h.api->rebuild_http_client());
  EXPECT_EQ(via(h.api->get_json("/api/x", false)), "direct");

  // custom with a URL: every request through it, whatever the environment
  // says (NO_PROXY included).
  ::unsetenv("HTTP_PROXY");
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ::setenv("no_proxy", "*", 1);
  h.configure([&](AppConfig& c) { c.proxy_url = proxy.url(); });
  ASSERT_TRUE(h.api->rebuild_http_client());
  EXPECT_EQ(h.api->proxy(), (ProxyRule{ProxyRule::Kind::Custom, proxy.url()}));
  EXPECT_EQ(via(h.api->get_json("/api/x", false)), "proxy");

  // A rebuild that fails keeps the old client.
  h.configure([](AppConfig& c) { c.proxy_url = "not a url"; });
  auto failed = h.api->rebuild_http_client();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "building proxy from not a url");
  EXPECT_EQ(h.api->proxy(), (ProxyRule{ProxyRule::Kind::Custom, proxy.url()}));
  EXPECT_EQ(via(h.api->get_json("/api/x", false)), "proxy");
  EXPECT_EQ(direct.requests().size(), 3u);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
}

TEST(ApiTransport, AtStartUpABusyConfigurationLockIsAwaitedNotSkipped) {
  HttpServer direct;
  HttpServer proxy;
  proxy.respond("GET", direct.url() + "/api/x", HttpResponse{200, R"({"via":"proxy"})"});
  AppConfig base;
  base.server_url = direct.url();
  base.proxy_mode = ProxyMode::custom;
  base.proxy_url = proxy.url();
  auto config = std::make_shared<ConfigLock>(base);
  auto session = session::new_shared_session();
  // Another holder has the lock while the client is built; it lets go once
  // the build is waiting.
  std::promise<void> release;
  std::promise<void> held;
  std::thread holder([&] {
    startup::write_now(*config, [&](AppConfig&) {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  auto building = std::async(std::launch::async, [&] { return ApiClient::create(config, session); });
  EXPECT_EQ(building.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  auto client = building.get();
  holder.join();
  ASSERT_TRUE(client) << client.error().chain();
  EXPECT_EQ((*client)->proxy(), (ProxyRule{ProxyRule::Kind::Custom, proxy.url()}));
  auto got = (*client)->get_json("/api/x", false);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ((*got)["via"], "proxy");
}

TEST(ApiTransport, AReplyBodyOverTheLimitFailsTheCallAndIsNotKept) {
  HttpServer server;
  server.respond("GET", "/api/big", HttpResponse{200, "[\"" + std::string(kMaxReplyBytes + 16, 'a') + "\"]"});
  ApiHarness h(server.url(), "t");
  auto got = h.api->get_json("/api/big", true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(),
            "GET " + server.url() + "/api/big: reply body larger than " + std::to_string(kMaxReplyBytes) + " bytes");
}

}  // namespace
}  // namespace korvane
