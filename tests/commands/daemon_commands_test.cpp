// The daemon control and supervisor preference commands.
#include "commands/daemon_commands.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app_state_fixture.hpp"
#include "base/fsutil.hpp"
#include "core/startup_state.hpp"
#include "command_fixture.hpp"
#include "support/run_co.hpp"
#include "support/ws_server.hpp"
#include "support/eventually.hpp"

namespace korvane::commands {
namespace {

namespace fs = std::filesystem;
using korvane::testing::run_co;
using testing::AppStateFixture;

// Polls `cond` until it holds or a generous limit passes (for a loaded machine).
using korvane::testing::eventually;

AppConfig stored(const AppStateFixture& f) {
  return startup::read_now(*f.state->config, [](const AppConfig& c) { return c; });
}

Result<SupervisorPreferences> update(AppStateFixture& f, const char* json_text,
                                     std::optional<platform::AppHandle> app = std::nullopt) {
  auto parsed = json::from_text<SupervisorPreferencesUpdate>(json_text);
  if (!parsed) return fail(std::move(parsed).error());
  return run_co(f.ioc, update_supervisor_preferences(app ? *app : f.loop.handle(), f.state, std::move(*parsed)));
}

TEST(DaemonControl, StartTwiceStopAndStatus) {
  AppStateFixture f;
  EXPECT_EQ(get_daemon_status(*f.state), DaemonStatusDto{});
  stop_daemon(*f.state);  // never started
  EXPECT_FALSE(get_daemon_status(*f.state).running);
  start_daemon(*f.state);
  start_daemon(*f.state);
  EXPECT_TRUE(get_daemon_status(*f.state).running);
  EXPECT_EQ(json::to_text(get_daemon_status(*f.state)),
            R"({"running":true,"last_error":null,"runtimes":[],"registered_runtime_ids":[]})");
  stop_daemon(*f.state);
  EXPECT_FALSE(get_daemon_status(*f.state).running);
}

// The page's daemon commands against a daemon on the application's task pool
// whose control channel connects to a real socket server: a stop answers at
// once in every state, a start made while a stopped run's call is still in
// flight begins a run of its own, and the stopped run takes no further step.
TEST(DaemonControl, StopsAnswerAtOnceAndAStartMayFollowAStop) {
  using korvane::testing::HttpRequest;
  using korvane::testing::HttpResponse;
  using namespace std::chrono_literals;
  korvane::testing::TempHome home;
  korvane::testing::WsServer server;
  std::mutex held_mu;
  std::condition_variable held_cv;
  bool held = false;
  std::atomic<int> registrations{0};
  // The socket server answers its routes on one thread: a held registration
  // holds up every other request until it is let go.
  server.route("POST", "/api/daemon/register", [&](const HttpRequest&) {
    ++registrations;
    std::unique_lock lock(held_mu);
    held_cv.wait(lock, [&] { return !held; });
    return HttpResponse{200, R"({"daemon_id":"dev-1","runtimes":[]})"};
  });
  auto hold = [&](bool on) {
    {
      std::lock_guard lock(held_mu);
      held = on;
    }
    held_cv.notify_all();
  };
  server.route("GET", "/api/daemon/devices/dev-1/running-tasks",
               [](const HttpRequest&) { return HttpResponse{200, "[]"}; });
  server.route("POST", "/api/daemon/devices/dev-1/tasks/claim",
               [](const HttpRequest&) { return HttpResponse{204, ""}; });
  server.route("POST", "/api/daemons/ws-ticket", [](const HttpRequest&) {
    return HttpResponse{200, R"({"ticket":"t-1","expires_at":"2030-01-01T00:00:00Z"})"};
  });
  AppConfig cfg;
  cfg.server_url = server.url();
  cfg.daemon_id = "dev-1";
  auto config = std::make_shared<ConfigLock>(cfg);
  auto session = session::new_shared_session();
  startup::write_now(*session, [](session::SessionInfo& s) { s.set_token("tok-1", std::string("ws-1")); });
  auto api = ApiClient::create(config, session).value();
  korvane::testing::CommandShell shell;
  Daemon::Options options;  // the application's task pool and the real control channel
  options.scan = []() -> boost::asio::awaitable<std::vector<agents::DetectedRuntime>> {
    co_return std::vector<agents::DetectedRuntime>{};
  };
  auto daemon = Daemon::create(api, config, session, shell.app(), nullptr, std::move(options));
  shell.app()->manage(std::make_shared<AppState>(AppState{config, api, daemon, session}));
  // Whatever happens, the daemon's runs end before the server goes.
  struct Ending {
    std::function<void()> f;
    ~Ending() { f(); }
  } ending{[&] {
    hold(false);
    Daemon::stop_and_wait(daemon);
  }};
  // Answers of commands sent together, each awaited within one outer limit;
  // how long the last took after `since`.
  auto answers = [](const std::vector<std::shared_ptr<korvane::testing::RecordingResponder>>& sent,
                    std::chrono::steady_clock::time_point since) {
    auto deadline = since + 60s;
    std::vector<korvane::testing::RecordingResponder::Answer> out;
    for (const auto& r : sent) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      out.push_back(r->wait(std::max<std::chrono::seconds>(left, 1s)));
    }
    return std::pair{out, std::chrono::steady_clock::now() - since};
  };
  auto running = [&] {
    auto status = korvane::testing::result_of(shell.invoke("get_daemon_status", json::Value::object()));
    return status["running"].get<bool>();
  };

  // Eight stops at once of a run that waits on its control channel, more
  // than the pool has threads, then the status.
  ASSERT_TRUE(shell.invoke("start_daemon", json::Value::object()).ok);
  auto first = server.connection(0);
  ASSERT_TRUE(first) << "the run connects its control channel";
  std::vector<std::shared_ptr<korvane::testing::RecordingResponder>> sent;
  auto since = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) sent.push_back(shell.send("stop_daemon", json::Value::object()));
  sent.push_back(shell.send("get_daemon_status", json::Value::object()));
  auto [stopped, took] = answers(sent, since);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(korvane::testing::result_of(stopped[i]), json::Value(nullptr)) << i;
  EXPECT_FALSE(korvane::testing::result_of(stopped[8])["running"].get<bool>());
  EXPECT_LT(took, 2s) << "every command answers";
  EXPECT_TRUE(first->wait_ended()) << "the control channel ends with its run";
  EXPECT_FALSE(running());

  // A stop while the run's registration is in flight answers at once; a
  // start right after registers anew and goes on, while the stopped run,
  // once its call returns, asks nothing further.
  hold(true);
  ASSERT_TRUE(shell.invoke("start_daemon", json::Value::object()).ok);
  ASSERT_TRUE(eventually([&] { return registrations.load() == 2; }));
  since = std::chrono::steady_clock::now();
  auto [stopped_now, stop_took] = answers({shell.send("stop_daemon", json::Value::object())}, since);
  EXPECT_EQ(korvane::testing::result_of(stopped_now[0]), json::Value(nullptr));
  EXPECT_LT(stop_took, 1s) << "the stop answers with its run's call still in flight";
  EXPECT_FALSE(running());
  ASSERT_TRUE(shell.invoke("start_daemon", json::Value::object()).ok);
  EXPECT_TRUE(running());
  hold(false);
  auto second = server.connection(1);
  ASSERT_TRUE(second) << "the start after the stop registers and runs";
  EXPECT_EQ(registrations.load(), 3);
  auto asked = [&](const std::string& target) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == target ? 1 : 0;
    return n;
  };
  EXPECT_EQ(asked("/api/daemon/devices/dev-1/running-tasks"), 2u) << "the stopped run's recovery never ran";
  EXPECT_EQ(server.connection_count(), 2u) << "nor did its control channel"; 

  // The last stop ends the new run.
  since = std::chrono::steady_clock::now();
  auto [last, last_took] = answers({shell.send("stop_daemon", json::Value::object())}, since);
  EXPECT_EQ(korvane::testing::result_of(last[0]), json::Value(nullptr));
  EXPECT_LT(last_took, 2s);
  EXPECT_TRUE(second->wait_ended());
  EXPECT_FALSE(running());
}

TEST(SupervisorPreferences, EmptyUpdateRewritesTheFileAndChangesNothing) {
  AppStateFixture f;
  auto before = run_co(f.ioc, get_supervisor_preferences(f.state));
  EXPECT_EQ(json::to_text(before),
            R"({"auto_launch_on_boot":false,"auto_launch_on_boot_supported":true,"auto_start_daemon":true,)"
            R"("runtime_consumption_limits":{},"proxy_mode":"none","proxy_url":null})");
  auto after = update(f, "{}");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, before);
  auto file = AppConfig::load_sync();
  ASSERT_TRUE(file);
  EXPECT_TRUE(fs::exists(f.home.path() / ".korvane" / "config.json"));
  EXPECT_TRUE(f.loop.shell()->record().autostart_registrations.empty());
}

TEST(SupervisorPreferences, SettingsPageUpdateSetsLoginItemAndClearsLimits) {
  AppConfig c;
  c.runtime_consumption_limits["claude"] = {true, 100};
  AppStateFixture f(c);
  auto r = update(f, R"({"auto_launch_on_boot": true, "auto_start_daemon": false,
                         "runtime_consumption_limits": {}, "unknown": 1})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->auto_launch_on_boot);
  EXPECT_FALSE(r->auto_start_daemon);
  EXPECT_TRUE(r->runtime_consumption_limits.empty());
  EXPECT_TRUE(f.loop.handle()->autostart_enabled().value());
  auto saved = AppConfig::load_sync().value();
  EXPECT_TRUE(saved.auto_launch_on_boot);
  EXPECT_FALSE(saved.auto_start_daemon);
  EXPECT_TRUE(saved.runtime_consumption_limits.empty());

  auto limits = update(f, R"({"runtime_consumption_limits": {"codex": {"enabled": true, "max_units_per_5h": 7,
                                                                         "x": 0}}})");
  ASSERT_TRUE(limits);
  EXPECT_EQ(stored(f).runtime_consumption_limits.at("codex"), (RuntimeConsumptionLimit{true, 7}));
  EXPECT_TRUE(stored(f).auto_launch_on_boot);  // not given: unchanged
}

TEST(SupervisorPreferences, ArgumentFaultsApplyNothing) {
  auto missing = json::from_text<SupervisorPreferencesUpdate>(
      R"({"auto_start_daemon": false, "runtime_consumption_limits": {"claude": {"enabled": true}}})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `max_units_per_5h`"), std::string::npos)
      << missing.error().message();
  auto variant = json::from_text<SupervisorPreferencesUpdate>(R"({"proxy_mode": "socks"})");
  ASSERT_FALSE(variant);
  EXPECT_NE(variant.error().message().find("unknown variant `socks`"), std::string::npos);
}

TEST(SupervisorPreferences, ProxySettings) {
  AppStateFixture f;
  auto custom = update(f, R"({"proxy_mode": "custom", "proxy_url": "http://proxy.local:3128"})");
  ASSERT_TRUE(custom) << custom.error().message();
  EXPECT_EQ(custom->proxy_mode, ProxyMode::custom);
  EXPECT_EQ(custom->proxy_url, "http://proxy.local:3128");
  // A null URL keeps the stored one.
  auto keep = update(f, R"({"proxy_mode": "system", "proxy_url": null})");
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->proxy_url, "http://proxy.local:3128");
  EXPECT_EQ(AppConfig::load_sync().value().proxy_mode, ProxyMode::system);

  // An unusable proxy URL is refused before anything is stored, with the
  // reason in words and the password masked.
  auto bad = update(f, R"({"auto_start_daemon": false, "proxy_mode": "custom", "proxy_url": "ftp://x"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "rebuild_http_client: building proxy from ftp://x: unsupported proxy scheme `ftp`");
  auto secret = update(f, R"({"proxy_mode": "custom", "proxy_url": "htps://me:pa55-w0rd@proxy.local:3128"})");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(), "rebuild_http_client: building proxy from htps://me:********@proxy.local:3128: "
                                      "unsupported proxy scheme `htps`");
  EXPECT_EQ(stored(f).proxy_mode, ProxyMode::system);
  EXPECT_TRUE(stored(f).auto_start_daemon);
  EXPECT_EQ(AppConfig::load_sync().value().proxy_url, "http://proxy.local:3128");
}

TEST(SupervisorPreferences, AProxyPasswordIsMaskedForThePagesAndKeptWhenSentBackMasked) {
  for (auto [url, shown] : {std::pair{"http://u:s3cret@proxy.local:3128", "http://u:********@proxy.local:3128"},
                            std::pair{"http://u:p@ss@h:1/x?y=1", "http://u:********@h:1/x?y=1"},
                            std::pair{"http://user@h:1", "http://user@h:1"},
                            std::pair{"http://h:1/a:b@c", "http://h:1/a:b@c"},
                            // Mistyped forms that are no URL keep no password either.
                            std::pair{"http:/u:s3cret@h:1", "http:********@h:1"},
                            std::pair{"u:s3cret@h:1", "u:********@h:1"},
                            std::pair{"h:1", "h:1"}}) {
    EXPECT_EQ(mask_proxy_password(url), shown) << url;
  }
  AppStateFixture f;
  auto set = update(f, R"({"proxy_mode": "custom", "proxy_url": "http://u:s3cret@proxy.local:3128"})");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->proxy_url, "http://u:********@proxy.local:3128");
  auto got = run_co(f.ioc, get_supervisor_preferences(f.state));
  EXPECT_EQ(got.proxy_url, "http://u:********@proxy.local:3128");
  // The page saves what it was shown: the password stays.
  ASSERT_TRUE(update(f, R"({"auto_start_daemon": true, "proxy_url": "http://u:********@proxy.local:3128"})"));
  EXPECT_EQ(stored(f).proxy_url, "http://u:s3cret@proxy.local:3128");
  EXPECT_EQ(AppConfig::load_sync().value().proxy_url, "http://u:s3cret@proxy.local:3128");
}

TEST(SupervisorPreferences, LoginItemFailureStoresNothing) {
  AppStateFixture f;
  auto r = update(f, R"({"auto_launch_on_boot": true, "auto_start_daemon": false})", platform::AppHandle{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "launch at login is not available");
  EXPECT_TRUE(stored(f).auto_start_daemon);
  EXPECT_FALSE(stored(f).auto_launch_on_boot);
  EXPECT_FALSE(fs::exists(f.home.path() / ".korvane" / "config.json"));
}

TEST(SupervisorPreferences, SaveFailureKeepsTheValuesInMemory) {
  AppStateFixture f;
  korvane::testing::write_file(f.home.path() / ".korvane", "in the way");
  auto r = update(f, R"({"auto_start_daemon": false})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "creating config dir");
  EXPECT_FALSE(stored(f).auto_start_daemon);
}

}  // namespace
}  // namespace korvane::commands
