#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/daemon.hpp"
#include "support/headless_loop.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "app/tray.hpp"
#include "support/eventually.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using platform::TrayIconEvent;

using korvane::testing::eventually;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    // A run that stays in its first step until the test ends: with no
    // backend it would otherwise fail and stop on its own.
    Daemon::Options options;
    options.executor = pool_.get_executor();
    options.scan = []() -> boost::asio::awaitable<std::vector<agents::DetectedRuntime>> {
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      boost::system::error_code ec;
      co_await forever.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return std::vector<agents::DetectedRuntime>{};
    };
    daemon_ = Daemon::create(nullptr, nullptr, nullptr, nullptr, nullptr, std::move(options));
    ASSERT_TRUE(tray::build(loop_.handle(), daemon_));
  }
  platform::WindowHandle main() { return loop_.handle()->get_window("main"); }

  boost::asio::thread_pool pool_{1};  // goes last: it ends the runs' pending waits
  testing::TempDir home_;
  testing::HeadlessLoop loop_;
  std::shared_ptr<Daemon> daemon_;
};

TEST_F(TrayTest, TheIconHasTheFixedMenu) {
  auto trays = loop_.shell()->record().trays;
  ASSERT_EQ(trays.size(), 1u);
  const auto& t = trays[0];
  EXPECT_EQ(t.id, "main-tray");
  EXPECT_EQ(t.icon, "icons/trayTemplate.png");
  EXPECT_TRUE(t.icon_as_template);
  EXPECT_EQ(t.tooltip, "Korvane");
  EXPECT_FALSE(t.title);
  EXPECT_FALSE(t.menu_on_left_click);
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& m : t.menu) {
    items.emplace_back(m.kind == platform::MenuItem::Kind::Separator ? "-" : m.id, m.text);
    EXPECT_TRUE(m.enabled);
    EXPECT_FALSE(m.accelerator);
  }
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"show", "Show Window"},
                                                                     {"open_terminal", "Open Terminal"},
                                                                     {"-", ""},
                                                                     {"start", "Start Daemon"},
                                                                     {"stop", "Stop Daemon"},
                                                                     {"settings", "Settings..."},
                                                                     {"-", ""},
                                                                     {"quit", "Quit"}}));
}

TEST_F(TrayTest, SettingsShowsMainThenAsksThePagesInOrder) {
  ASSERT_TRUE(main()->hide());
  loop_.shell()->simulate_tray_menu("settings");
  loop_.shell()->sync();
  EXPECT_TRUE(*main()->is_visible());
  EXPECT_TRUE(*main()->is_focused());
  auto emitted = loop_.shell()->record().emitted;
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].target, "*");
  EXPECT_EQ(emitted[0].event, "tray://open-settings");
  EXPECT_TRUE(emitted[0].payload.is_null());
  EXPECT_EQ(emitted[1].event, "korvane://bridge");
  EXPECT_EQ(emitted[1].payload["topic"], "page");
  EXPECT_EQ(emitted[1].payload["action"], "navigate-settings");
  EXPECT_EQ(emitted[1].payload["payload"], (json::Value{{"route", "/settings"}}));
}

TEST_F(TrayTest, ShowTerminalAndUnknownIds) {
  ASSERT_TRUE(main()->hide());
  loop_.shell()->simulate_tray_menu("show");
  loop_.shell()->simulate_tray_menu("open_terminal");
  loop_.shell()->simulate_tray_menu("open_terminal");
  loop_.shell()->simulate_tray_menu("Show");  // ids compare exactly
  loop_.shell()->sync();
  EXPECT_TRUE(*main()->is_visible());
  auto windows = loop_.handle()->windows();
  EXPECT_EQ(std::count_if(windows.begin(), windows.end(), [](auto& w) { return w->label() == "terminal"; }), 1);
  EXPECT_TRUE(loop_.shell()->record().emitted.empty());
}

TEST_F(TrayTest, StartAndStopAreIdempotentTasks) {
  loop_.shell()->simulate_tray_menu("start");
  ASSERT_TRUE(eventually([&] { return daemon_->is_running(); }));
  loop_.shell()->simulate_tray_menu("start");
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(daemon_->is_running());
  loop_.shell()->simulate_tray_menu("stop");
  ASSERT_TRUE(eventually([&] { return !daemon_->is_running(); }));
  loop_.shell()->simulate_tray_menu("stop");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(daemon_->is_running());
}

TEST_F(TrayTest, QuitStopsTheDaemonThenExitsWithZero) {
  Daemon::start(daemon_);
  loop_.shell()->simulate_tray_menu("quit");
  EXPECT_EQ(loop_.join(), 0);
  EXPECT_FALSE(daemon_->is_running());
  // The exit does not wait for the run; the cancelled run still ends.
  auto ended = boost::asio::co_spawn(pool_, Daemon::runs_ended(daemon_), boost::asio::use_future);
  EXPECT_EQ(ended.wait_for(120s), std::future_status::ready) << "the cancelled run ends";
}

TEST_F(TrayTest, QuitWhileStoppedStillExitsWithZero) {
  loop_.shell()->simulate_tray_menu("quit");
  EXPECT_EQ(loop_.join(), 0);
}

TEST_F(TrayTest, OnlyADoubleClickShowsTheMainWindow) {
  ASSERT_TRUE(main()->hide());
  for (auto kind : {TrayIconEvent::Kind::Click, TrayIconEvent::Kind::Enter, TrayIconEvent::Kind::Move,
                    TrayIconEvent::Kind::Leave}) {
    loop_.shell()->simulate_tray_icon({kind, platform::MouseButton::Left});
  }
  loop_.shell()->sync();
  EXPECT_FALSE(*main()->is_visible());
  loop_.shell()->simulate_tray_icon({TrayIconEvent::Kind::DoubleClick, platform::MouseButton::Right});
  loop_.shell()->sync();
  EXPECT_TRUE(*main()->is_visible());
  EXPECT_TRUE(*main()->is_focused());
}

TEST(TrayBuild, ATrayTheShellRefusesIsTheError) {
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  platform::HeadlessOptions opts;
  opts.fail_tray = true;
  testing::HeadlessLoop loop(opts);
  auto r = tray::build(loop.handle(), Daemon::create(nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace korvane
