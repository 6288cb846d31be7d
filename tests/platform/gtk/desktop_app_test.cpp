// The real executable on the virtual display: one instance per user with
// deep links handed over, and a main window that paints on a display
// without GPU acceleration (checked on the X screen, not in WebKit's own
// snapshot).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/process.hpp"
#include "platform/gtk/app_under_x.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace testing::gui;

// What the screen shows inside a window: how much of it is the boot page's
// dark background, and the bands of rows that hold light, unsaturated
// pixels, i.e. lines of text.
struct PageLook {
  double dark = 0;
  int text_lines = 0;
};

PageLook look_at(const Screen& s, const XWindow& w) {
  PageLook look;
  std::size_t dark = 0, total = 0;
  int in_band = 0, gap = 0;
  for (int y = std::max(0, w.y); y < std::min(s.height, w.y + w.height); ++y) {
    int text = 0;
    for (int x = std::max(0, w.x); x < std::min(s.width, w.x + w.width); ++x) {
      std::uint32_t p = s.at(x, y);
      int r = p >> 16 & 0xFF, g = p >> 8 & 0xFF, b = p & 0xFF;
      int hi = std::max({r, g, b}), lo = std::min({r, g, b});
      ++total;
      if (hi < 90) ++dark;
      if (hi > 120 && hi - lo < 64) ++text;
    }
    if (text >= 2) {
      if (!in_band) ++look.text_lines;
      in_band = 1;
      gap = 0;
    } else if (in_band && ++gap >= 3) {  // descenders and dots stay in their line
      in_band = 0;
    }
  }
  look.dark = total ? static_cast<double>(dark) / static_cast<double>(total) : 0;
  return look;
}

class DesktopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend: the code exchange waits until the test refuses it.
    exchange_arrived_ = arrived_.get_future();
    auto refused = refuse_exchange_.get_future().share();
    backend_.route("POST", "/api/auth/desktop/exchange", [this, refused](const testing::HttpRequest&) {
      if (!exchanged_.exchange(true)) arrived_.set_value();
      refused.wait_for(120s);
      return testing::HttpResponse{403, R"({"error":"no"})"};
    });
    std::ofstream(home_.path() / ".korvane" / "config.json") << R"({"server_url": ")" << backend_.url() << R"("})";
  }
  void TearDown() override {
    // Never leave the server's handler waiting.
    try {
      refuse_exchange_.set_value();
    } catch (const std::future_error&) {
    }
  }
  process::Command korvane(std::vector<std::string> args = {}) { return app_home_.korvane(std::move(args)); }
  // A second launch: hands its argv over and exits 0.
  void second_launch(std::vector<std::string> args) {
    auto out = process::run(korvane(std::move(args)), {.timeout = 120s, .stdin_data = {}});
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_TRUE(out->status.success()) << out->status.describe() << out->out << out->err_tail;
    EXPECT_NE(out->out.find("single-instance: handed the launch to the running instance"), std::string::npos)
        << out->out;
  }

  testing::TempDir home_;
  AppHome app_home_{home_.path()};
  fs::path runtime_ = app_home_.runtime_dir();
  testing::HttpServer backend_;
  std::atomic<bool> exchanged_{false};
  std::promise<void> arrived_;
  std::future<void> exchange_arrived_;
  std::promise<void> refuse_exchange_;
};

TEST_F(DesktopApp, OneInstanceTakesDeepLinksAndItsMainWindowPaintsOnTheScreen) {
  Instance first(korvane());
  ASSERT_TRUE(first.wait_line("korvane_lib: start-up complete")) << first.output();
  // Xvfb has no GPU: the web views run without accelerated compositing.
  EXPECT_EQ(first.count("web view compositing accelerated=false"), 1u) << first.output();
  EXPECT_TRUE(fs::exists(runtime_ / "korvane" / "instance.sock"));

  // The boot page on the X screen, once the main window is mapped: its dark
  // background fills the window, and its lines of text are there, the
  // version line included, which the page's script writes once the shell
  // answered it. (A web view whose frames never reach the screen shows a
  // blank window, or the page's first frame without that line.)
  ASSERT_TRUE(wait_viewable("tamrel-agent", true)) << window_names();
  auto main = find_window("tamrel-agent");
  ASSERT_TRUE(main);
  ASSERT_GT(main->width, 600);
  auto dir = fs::path(KORVANE_BINARY_DIR) / "artifacts";
  fs::create_directories(dir);
  Result<Screen> screen = fail("no screen taken");
  PageLook look;
  const auto until = std::chrono::steady_clock::now() + 120s;
  do {
    screen = grab_screen();
    ASSERT_TRUE(screen) << "xwd -root: " << screen.error().chain();
    look = look_at(*screen, *main);
    if (look.dark > 0.8 && look.text_lines >= 5) break;
    std::this_thread::sleep_for(250ms);
  } while (std::chrono::steady_clock::now() < until);
  save_png(*screen, dir / "desktop-main-window.png");
  EXPECT_GT(look.dark, 0.8) << "the page's background is not on the screen: " << (dir / "desktop-main-window.png");
  EXPECT_GE(look.text_lines, 5) << "the boot page's text is not on the screen: " << (dir / "desktop-main-window.png");

  // A link from the browser starts a second process, which hands it over
  // and exits. A sign-in link reaches the first instance's handler, whose
  // code exchange the backend refuses; the pages list the error: one more
  // line of text on the screen. The refusal is sent only once the exchange
  // arrived and the screen was taken, so the line is drawn while the window
  // stays as it is (a web view whose frames reach the screen only when the
  // window is exposed keeps showing the page as it was).
  const int lines_before = look.text_lines;
  second_launch({"korvane://auth/callback?code=c-1"});
  ASSERT_EQ(exchange_arrived_.wait_for(120s), std::future_status::ready) << first.output();
  screen = grab_screen();
  ASSERT_TRUE(screen) << "xwd -root: " << screen.error().chain();
  EXPECT_EQ(look_at(*screen, *main).text_lines, lines_before);
  refuse_exchange_.set_value();
  ASSERT_TRUE(first.wait_line("failed to handle deep link")) << first.output();
  EXPECT_NE(first.output().find("not authenticated"), std::string::npos) << first.output();
  const auto drawn_until = std::chrono::steady_clock::now() + 60s;
  do {
    screen = grab_screen();
    ASSERT_TRUE(screen) << "xwd -root: " << screen.error().chain();
    look = look_at(*screen, *main);
    if (look.text_lines > lines_before) break;
    std::this_thread::sleep_for(250ms);
  } while (std::chrono::steady_clock::now() < drawn_until);
  save_png(*screen, dir / "desktop-after-deep-link.png");
  EXPECT_GT(look.text_lines, lines_before)
      << "the page's new line did not reach the screen: " << (dir / "desktop-after-deep-link.png");

  // The terminal link: the first instance opens the terminal window.
  second_launch({"korvane://terminal?window=w1"});
  ASSERT_TRUE(first.wait_count("single-instance: another launch requested", 2)) << first.output();
  EXPECT_TRUE(wait_viewable("tamrel Terminal", true)) << window_names() << first.output();
  EXPECT_EQ(first.count("korvane_lib: starting"), 1u) << "a second instance started";

  // Closing the main window hides it; a launch without arguments brings it
  // back and exits.
  request_close(main->id);
  ASSERT_TRUE(wait_viewable("tamrel-agent", false)) << window_names();
  second_launch({});
  ASSERT_TRUE(first.wait_count("single-instance: another launch requested", 3)) << first.output();
  EXPECT_TRUE(wait_viewable("tamrel-agent", true)) << window_names();
  EXPECT_TRUE(first.running()) << first.output();
  if (auto after = grab_screen()) save_png(*after, dir / "desktop-after-second-launch.png");
}

// The desktop starts the scheme's handler with the link when no instance
// runs: the new instance hands it to its deep-link handler once set up.
TEST_F(DesktopApp, AFirstLaunchHandsItsLinkToTheHandler) {
  refuse_exchange_.set_value();
  Instance first(korvane({"korvane://auth/callback?code=c-0"}));
  ASSERT_EQ(exchange_arrived_.wait_for(120s), std::future_status::ready) << first.output();
  ASSERT_TRUE(first.wait_line("failed to handle deep link")) << first.output();
  EXPECT_NE(first.output().find("not authenticated"), std::string::npos) << first.output();
  const auto out = first.output();
  EXPECT_LT(out.find("korvane_lib: start-up complete"), out.find("failed to handle deep link")) << out;
  auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"setup_code":"c-0"})");
  EXPECT_TRUE(first.running()) << first.output();
}

}  // namespace
}  // namespace korvane
