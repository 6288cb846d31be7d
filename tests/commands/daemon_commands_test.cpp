// The daemon control and supervisor preference commands.
#include "commands/daemon_commands.hpp"

#include <gtest/gtest.h>

#include "app_state_fixture.hpp"
#include "base/fsutil.hpp"
#include "core/startup_state.hpp"
#include "support/run_co.hpp"

namespace korvane::commands {
namespace {

namespace fs = std::filesystem;
using korvane::testing::run_co;
using testing::AppStateFixture;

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
