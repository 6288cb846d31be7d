// The window operations against the headless shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/lib.hpp"
#include "platform/headless.hpp"
#include "support/temp_dir.hpp"
#include "app/window_util.hpp"

namespace korvane::window_util {
namespace {

using platform::HeadlessApplication;
using platform::WindowEvent;

// Builds an event with nothing set but its kind. A test that needs more, such as the new size of a
// Resized event, fills it in on the returned value.
WindowEvent of(WindowEvent::Kind kind) {
  WindowEvent e;
  e.kind = kind;
  return e;
}

// Each test gets its own home folder and a headless shell whose loop runs on a second thread,
// while the test body drives it from the first. The tests reach windows through app_ and feed
// events through event(), so handle_window_event runs as the shell's hook and is not called
// directly.
class WindowOps : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("KORVANE_SUPERVISOR_URL");
    ::unsetenv("KORVANE_TERMINAL_URL");
    // The interval is set through a free function, not on the shell, so it outlives a restart of
    // the shell. Zero is the value the tests start from, and those that raise it put it back at
    // their end.
    set_window_state_write_interval(std::chrono::milliseconds(0));
    start();
  }
  void TearDown() override { stop(); }

  // Also called in the middle of a test, after stop(), to play a second start of the application
  // over the same home folder. The main window starts at 1280 by 800, which differs from the sizes
  // the tests expect, so a match shows that the size was really applied.
  void start() {
    platform::ShellBuilder builder;
    builder.window_event_hook = handle_window_event;
    platform::ShellContext ctx;
    platform::WindowOptions main;
    main.label = "main";
    main.page = platform::WindowPage::embedded("index.html");
    main.title = "tamrel-agent";
    main.inner_size = platform::LogicalSize{1280, 800};
    ctx.windows.push_back(main);
    platform::HeadlessOptions opts;
    opts.handle_signals = false;
    opts.monitors = {platform::Monitor{"m", {0, 0}, {3024, 1964}, {0, 76, 3024, 1888}, 2.0}};
    shell_ = std::make_unique<HeadlessApplication>(std::move(builder), std::move(ctx), opts);
    app_ = shell_->handle();
    // The run callback does nothing, so on_run_event does not take part unless a test calls it
    // itself.
    loop_ = std::thread([this] { shell_->run([](const platform::AppHandle&, const platform::RunEvent&) {}); });
    shell_->headless()->sync();
  }
  // The loop thread uses shell_, so it has to be joined before the shell is torn down and
  // released. TearDown calls this too and dereferences app_, so a test that stops the shell must
  // start it again before it ends.
  void stop() {
    app_->request_exit(0);
    loop_.join();
    shell_->headless()->teardown();
    app_.reset();
    shell_.reset();
  }
  void event(const std::string& label, WindowEvent e) {
    shell_->headless()->simulate_window_event(label, e);
    shell_->headless()->sync();
  }
  // A window that does not exist and a failed visibility query both count as not visible. Tests
  // that care about the difference between hidden and destroyed check get_window as well.
  bool visible(const std::string& label) {
    auto w = app_->get_window(label);
    return w && w->is_visible().value_or(false);
  }
  std::filesystem::path state_file() const { return home_.path() / ".korvane" / "window-state.json"; }

  testing::TempDir home_;
  std::unique_ptr<HeadlessApplication> shell_;
  platform::AppHandle app_;
  std::thread loop_;
};

TEST_F(WindowOps, MainIsPlacedAtPreferredBoundsAndNotNavigatedToItsOwnAddress) {
  auto main = app_->get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(show_main_with_url(app_, std::nullopt));
  // The work area is 3024 by 1888 physical pixels at scale 2. The logical size 1210 by 681 becomes
  // 2420 by 1362, centred at x = (3024 - 2420) / 2 = 302 and y = 76 + (1888 - 1362) / 2 = 339.
  EXPECT_EQ(main->inner_size().value(), (platform::PhysicalSize{2420, 1362}));
  EXPECT_EQ(main->outer_position().value(), (platform::PhysicalPosition{302, 339}));
  std::string current = main->url().value();
  ASSERT_TRUE(show_main_with_url(app_, current));
  // The record is taken before the real navigation below, so the count covers just the two calls
  // that must not navigate.
  auto ops = shell_->headless()->record().window_ops;
  EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const std::string& op) { return op.rfind("main:navigate", 0) == 0; }), 0);
  ASSERT_TRUE(show_main_with_url(app_, std::string("https://app.example.test/x")));
  EXPECT_EQ(main->url().value(), "https://app.example.test/x");
}

TEST_F(WindowOps, MissingMainIsOnlyCreatedForAUrl) {
  ASSERT_TRUE(app_->get_window("main")->close());
  ASSERT_TRUE(show_main_with_url(app_, std::nullopt));
  EXPECT_FALSE(app_->get_window("main"));
  ASSERT_TRUE(show_main_with_url(app_, std::string("https://app.example.test/")));
  auto main = app_->get_window("main");
  ASSERT_TRUE(main);
  // The fixture's own window has another title, so this one shows that the window was built anew
  // by the call.
  EXPECT_EQ(main->title().value(), "Korvane");
  EXPECT_TRUE(main->is_visible().value());
}

TEST_F(WindowOps, ClosingHidesMainAndSupervisorButDestroysTerminal) {
  ASSERT_TRUE(show_supervisor(app_));
  EXPECT_TRUE(visible("supervisor"));
  EXPECT_FALSE(visible("main"));  // showing the supervisor hides main
  auto supervisor = app_->get_window("supervisor");
  EXPECT_EQ(supervisor->url().value(), "korvane-app://localhost/supervisor/index.html");

  event("supervisor", of(WindowEvent::Kind::CloseRequested));
  ASSERT_TRUE(app_->get_window("supervisor"));
  EXPECT_FALSE(visible("supervisor"));
  ASSERT_TRUE(show_supervisor(app_));
  EXPECT_EQ(app_->get_window("supervisor"), supervisor);  // the same window again
  EXPECT_TRUE(visible("supervisor"));

  event("main", of(WindowEvent::Kind::CloseRequested));
  EXPECT_TRUE(app_->get_window("main"));

  ASSERT_TRUE(open_terminal(app_));
  auto terminal = app_->get_window("terminal");
  ASSERT_TRUE(terminal);
  ASSERT_TRUE(open_terminal(app_));
  EXPECT_EQ(app_->get_window("terminal"), terminal);  // reused
  event("terminal", of(WindowEvent::Kind::CloseRequested));
  EXPECT_FALSE(app_->get_window("terminal"));
}

TEST_F(WindowOps, MovesAndResizesAreRecordedAndUsedOnTheNextStart) {
  auto main = app_->get_window("main");
  ASSERT_TRUE(main->set_outer_position({40, 100}));
  WindowEvent resized = of(WindowEvent::Kind::Resized);
  resized.size = {2000, 1200};
  event("main", resized);
  flush_window_state();
  ASSERT_TRUE(std::filesystem::exists(state_file()));
  // The size is stored in logical units, 2000 / 2 = 1000 and 1200 / 2 = 600, but the position
  // stays in physical pixels. The event carries a size only; the position is the one set on the
  // window.
  EXPECT_EQ(load_window_state(), (WindowState{1000, 600, 40, 100}));

  // A maximized window records nothing.
  std::filesystem::remove(state_file());
  ASSERT_TRUE(main->toggle_maximize());
  event("main", of(WindowEvent::Kind::Moved));
  flush_window_state();
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  ASSERT_TRUE(main->toggle_maximize());

  // The file was removed above, so the state has to be recorded again, now that the window is no
  // longer maximized, for the restart to find it.
  event("main", resized);
  flush_window_state();
  stop();
  start();
  ASSERT_TRUE(show_main_with_url(app_, std::nullopt));
  auto again = app_->get_window("main");
  // The stored 1000 by 600 is multiplied by the scale again. The position 40, 100 lies inside the
  // work area even with this size, so it comes back without being clamped.
  EXPECT_EQ(again->inner_size().value(), (platform::PhysicalSize{2000, 1200}));
  EXPECT_EQ(again->outer_position().value(), (platform::PhysicalPosition{40, 100}));
}

TEST_F(WindowOps, BurstsOfMovesAreCoalescedAndTheLastStateWins) {
  set_window_state_write_interval(std::chrono::milliseconds(250));
  auto main = app_->get_window("main");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(main->set_outer_position({i, 100 + i}));
    event("main", of(WindowEvent::Kind::Moved));
  }
  // Moves inside the 250 ms interval may still be waiting, so the flush has to come before the
  // file is read. The last turn has i = 19, hence x = 19 and y = 119.
  flush_window_state();
  auto state = load_window_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->x, 19);
  EXPECT_EQ(state->y, 119);
  set_window_state_write_interval(std::chrono::milliseconds(0));
}

TEST_F(WindowOps, TheQuitWritesTheLastMoveAtOnce) {
  // A pause far longer than the test: only the exit request's flush can
  // bring the last move to the file in time.
  set_window_state_write_interval(std::chrono::hours(1));
  auto main = app_->get_window("main");
  ASSERT_TRUE(main->set_outer_position({5, 105}));
  event("main", of(WindowEvent::Kind::Moved));
  flush_window_state();  // the first write goes at once; the pause starts
  ASSERT_TRUE(main->set_outer_position({7, 107}));
  event("main", of(WindowEvent::Kind::Moved));
  platform::RunEvent quit;
  quit.kind = platform::RunEvent::Kind::ExitRequested;
  // Called by hand because the fixture's run callback is empty. No flush_window_state follows, so
  // the file can hold 7, 107 only through this call.
  on_run_event(app_, quit);
  auto state = load_window_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->x, 7);
  EXPECT_EQ(state->y, 107);
  set_window_state_write_interval(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace korvane::window_util
