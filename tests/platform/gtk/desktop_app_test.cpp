// The real executable on the virtual display: one instance per user with
// deep links handed over, and a main window that paints on a display
// without GPU acceleration (checked on the X screen, not in WebKit's own
// snapshot).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The running instance: its output, read on a thread of its own.
class Instance {
 public:
  explicit Instance(process::Command cmd) {
    auto child = process::Child::spawn(cmd);
    EXPECT_TRUE(child) << (child ? "" : child.error().chain());
    if (!child) return;
    child_ = std::move(*child);
    reader_ = std::thread([this] {
      process::LineReader out(child_->stdout_fd());
      while (auto line = out.next()) {
        std::lock_guard lock(mu_);
        lines_.push_back(*line);
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Instance() {
    if (child_) {
      child_->signal_group(SIGTERM);
      (void)child_->wait_for(10s);
      child_->kill();
    }
    if (reader_.joinable()) reader_.join();
  }
  // Waits for a line of output holding `needle` (the limit only guards
  // against a hang; the line normally comes within seconds).
  bool wait_line(const std::string& needle, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) return true;
      return ended_;
    }) && has(needle);
  }
  std::size_t count(const std::string& needle) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::string output() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  bool running() { return child_ && !child_->try_wait(); }

 private:
  bool has(const std::string& needle) {
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::unique_ptr<process::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// An XWD dump of the root window (xwd -root), as 32-bit pixels.
struct Screen {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

std::uint32_t be32(const std::string& s, std::size_t off) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[off + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::optional<Screen> grab_screen() {
  process::Command cmd;
  cmd.program = "/usr/bin/xwd";
  // The dump goes to a file: captured output is bounded.
  const fs::path file = fs::path(KORVANE_BINARY_DIR) / "artifacts" / "screen.xwd";
  cmd.args = {"-root", "-silent", "-out", file.string()};
  for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
    if (const char* v = ::getenv(name)) cmd.env.set(name, v);
  }
  auto out = process::run(cmd, {.timeout = 60s, .stdin_data = {}});
  if (!out || !out->status.success()) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (d.size() < 100) return std::nullopt;
  std::uint32_t header = be32(d, 0), width = be32(d, 16), height = be32(d, 20), bpp = be32(d, 44),
                line = be32(d, 48), ncolors = be32(d, 76), byte_order = be32(d, 28);
  if (bpp != 32) return std::nullopt;
  std::size_t start = header + ncolors * 12;
  if (d.size() < start + static_cast<std::size_t>(line) * height) return std::nullopt;
  Screen s;
  s.width = static_cast<int>(width);
  s.height = static_cast<int>(height);
  s.pixels.resize(static_cast<std::size_t>(width) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::size_t o = start + static_cast<std::size_t>(y) * line + x * 4;
      std::uint32_t v = byte_order == 0 ? (static_cast<std::uint32_t>(static_cast<unsigned char>(d[o])) |
                                           static_cast<std::uint32_t>(static_cast<unsigned char>(d[o + 1])) << 8 |
                                           static_cast<std::uint32_t>(static_cast<unsigned char>(d[o + 2])) << 16)
                                        : be32(d, o) & 0xFFFFFF;
      s.pixels[static_cast<std::size_t>(y) * width + x] = v & 0xFFFFFF;
    }
  }
  return s;
}

void save_png(const Screen& s, const fs::path& file) {
  std::vector<guchar> rgb(static_cast<std::size_t>(s.width) * s.height * 3);
  for (std::size_t i = 0; i < s.pixels.size(); ++i) {
    rgb[i * 3] = static_cast<guchar>(s.pixels[i] >> 16);
    rgb[i * 3 + 1] = static_cast<guchar>(s.pixels[i] >> 8);
    rgb[i * 3 + 2] = static_cast<guchar>(s.pixels[i]);
  }
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, s.width, s.height, s.width * 3,
                                           nullptr, nullptr);
  gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

// Colours in a part of the screen: a blank (or one-colour) window gives a
// handful, a page of text and widgets gives many.
std::size_t colours_in(const Screen& s, int x0, int y0, int x1, int y1) {
  std::set<std::uint32_t> seen;
  for (int y = std::max(0, y0); y < std::min(s.height, y1); y += 2)
    for (int x = std::max(0, x0); x < std::min(s.width, x1); x += 2) seen.insert(s.at(x, y));
  return seen.size();
}

// The names of the top-level windows on the X screen.
std::string window_names() {
  process::Command cmd;
  cmd.program = "/usr/bin/xwininfo";
  cmd.args = {"-root", "-tree"};
  auto out = process::run(cmd, {.timeout = 60s, .stdin_data = {}});
  return out ? out->out : std::string();
}

// Whether a top-level window of that name is mapped (xwininfo of it).
bool window_viewable(const std::string& name) {
  process::Command cmd;
  cmd.program = "/usr/bin/xwininfo";
  cmd.args = {"-name", name};
  auto out = process::run(cmd, {.timeout = 60s, .stdin_data = {}});
  return out && out->out.find("Map State: IsViewable") != std::string::npos;
}

class DesktopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = home_.path() / "run";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
  }
  process::Command korvane(std::vector<std::string> args = {}) {
    process::Command cmd;
    cmd.program = KORVANE_BINARY_DIR "/korvane";
    cmd.args = std::move(args);
    cmd.env = process::Env::current();
    cmd.env.set("HOME", home_.path().string())
        .set("XDG_RUNTIME_DIR", runtime_.string())
        .set("XDG_CONFIG_HOME", (home_.path() / ".config").string())
        .set("XDG_DATA_HOME", (home_.path() / ".local" / "share").string())
        .set("XDG_CACHE_HOME", (home_.path() / ".cache").string())
        .set("SHELL", "/bin/sh")
        .set("PATH", "/usr/bin:/bin")
        .unset("KORVANE_SHELL")
        .unset("KORVANE_COMPOSITING")
        .unset("SPDLOG_LEVEL");
    return cmd;
  }
  // A second launch: hands its argv over and exits 0.
  void second_launch(std::vector<std::string> args) {
    auto out = process::run(korvane(std::move(args)), {.timeout = 120s, .stdin_data = {}});
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_TRUE(out->status.success()) << out->status.describe() << out->out << out->err_tail;
    EXPECT_NE(out->out.find("single-instance: handed the launch to the running instance"), std::string::npos)
        << out->out;
  }

  testing::TempDir home_;
  fs::path runtime_;
};

TEST_F(DesktopApp, OneInstanceTakesDeepLinksAndItsMainWindowPaintsOnTheScreen) {
  Instance first(korvane());
  ASSERT_TRUE(first.wait_line("korvane_lib: start-up complete")) << first.output();
  // Xvfb has no GPU: the web views run without accelerated compositing.
  EXPECT_EQ(first.count("web view compositing accelerated=false"), 1u) << first.output();
  EXPECT_TRUE(fs::exists(runtime_ / "korvane" / "instance.sock"));

  // The boot page on the X screen: the main window's area holds text and
  // widgets, not one flat colour. Screens are taken until the page has
  // painted (it loads after start-up).
  auto dir = fs::path(KORVANE_BINARY_DIR) / "artifacts";
  fs::create_directories(dir);
  std::optional<Screen> screen;
  std::size_t colours = 0;
  for (int i = 0; i < 120; ++i) {
    screen = grab_screen();
    if (!screen) GTEST_SKIP() << "xwd -root could not read the X screen here";
    colours = colours_in(*screen, 0, 0, screen->width, screen->height);
    if (colours > 50) break;
    std::this_thread::sleep_for(500ms);
  }
  save_png(*screen, dir / "desktop-main-window.png");
  EXPECT_GT(colours, 50u) << "the screen stays blank: " << (dir / "desktop-main-window.png");
  EXPECT_TRUE(window_viewable("tamrel-agent")) << window_names();

  // A link from the browser starts a second process, which hands it over
  // and exits; the first instance opens the terminal window.
  second_launch({"korvane://terminal?window=w1"});
  ASSERT_TRUE(first.wait_line("single-instance: another launch requested")) << first.output();
  bool terminal = false;
  for (int i = 0; i < 240 && !terminal; ++i) {
    terminal = window_viewable("tamrel Terminal");
    if (!terminal) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(terminal) << window_names() << first.output();
  EXPECT_EQ(first.count("korvane_lib: starting"), 1u) << "a second instance started";

  // A launch without arguments brings the main window forward and exits.
  second_launch({});
  ASSERT_TRUE(first.wait_line("single-instance: another launch requested argv=[")) << first.output();
  EXPECT_EQ(first.count("single-instance: another launch requested"), 2u) << first.output();
  EXPECT_TRUE(window_viewable("tamrel-agent")) << window_names();
  EXPECT_TRUE(first.running()) << first.output();
  if (auto after = grab_screen()) save_png(*after, dir / "desktop-after-second-launch.png");
}

}  // namespace
}  // namespace korvane
