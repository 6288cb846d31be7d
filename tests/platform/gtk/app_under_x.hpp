// Helpers for tests that run the real application on the virtual display:
// a running instance whose output is read line by line, its environment with
// a temporary HOME, what the X screen shows (xwd -root), and the top-level
// windows (xwininfo).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace korvane::testing::gui {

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
  // Waits until `n` lines of output hold `needle`.
  bool wait_count(const std::string& needle, std::size_t n, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return tally(needle) >= n || ended_; }) && tally(needle) >= n;
  }
  std::size_t count(const std::string& needle) {
    std::lock_guard lock(mu_);
    return tally(needle);
  }
  std::string output() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  bool running() {
    if (!child_) return false;
    if (exit_) return false;
    exit_ = child_->try_wait();
    return !exit_;
  }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // How the instance ended, once it has (none while it runs).
  std::optional<process::ExitStatus> exit_status() {
    (void)running();
    return exit_;
  }
  // How the instance ended ("running" while it runs).
  std::string exit_text() { return running() ? std::string("running") : exit_ ? exit_->describe() : "not started"; }

 private:
  std::size_t tally(const std::string& needle) {
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool has(const std::string& needle) {
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::unique_ptr<process::Child> child_;
  std::optional<process::ExitStatus> exit_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// The pixels of a picture: an XWD dump of the root window (xwd -root, what
// the X server shows) or a PNG file a page took of itself (what WebKit
// draws).
struct Screen {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// A top-level window as xwininfo reports it.
struct XWindow {
  std::string id;  // "0x…"
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
};

// Reads a dump of the root window.
Result<Screen> parse_xwd(const std::string& d);
// Takes the X screen as it is now.
Result<Screen> grab_screen();
// Writes the screen as a PNG file (a test artifact).
void save_png(const Screen& s, const fs::path& file);
// Reads a PNG file (a picture a page took of itself: `e2e.shot`).
Result<Screen> load_png(const fs::path& file);
// The top-level window named `name`, when there is one.
std::optional<XWindow> find_window(const std::string& name);
// Waits until the window named `name` is mapped (`true`) or unmapped.
bool wait_viewable(const std::string& name, bool viewable, std::chrono::seconds limit = 120s);
// Asks the window to close, as its title bar's close button does.
void request_close(const std::string& window_id);
// Resizes a top-level window as a window manager does (XResizeWindow).
void resize_window(const std::string& window_id, int width, int height);
// The names of the top-level windows on the X screen.
std::string window_names();
// The folder of the GUI tests' artifacts (screenshots), made when missing.
fs::path artifacts_dir();
// A small window manager on the test's display, for as long as the value
// lives, when it is installed (evilwm, from scripts/setup-deps). With it the
// windows stack as on a desktop (the one shown last on top, so a shot of it
// is of it) and keep their smallest sizes. `running()` tells whether it took
// the screen; tests that need it go on without it and judge less.
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool running() const { return child_ != nullptr; }

 private:
  std::unique_ptr<process::Child> child_;
};

// Waits until `path` exists and holds a line feed-terminated text, and gives
// that text (none when the limit passes or the instance ended first).
std::optional<std::string> wait_for_file(const fs::path& path, Instance& app, std::chrono::seconds limit = 180s);

// Writes the page script of an end-to-end test into `dir`: a prelude naming
// `reports` (where the script's e2e.report() writes <name>.json), the
// harness (tests/platform/gtk/e2e/harness.js), then `body`. Gives the
// script's path, for KORVANE_E2E_SCRIPT.
fs::path write_page_script(const fs::path& dir, const fs::path& reports, const std::string& body);

// The environment of one instance: a temporary HOME with its runtime,
// config, data and cache folders.
class AppHome {
 public:
  explicit AppHome(const fs::path& home);
  const fs::path& home() const { return home_; }
  const fs::path& runtime_dir() const { return runtime_; }
  // The real executable with this HOME (PATH, SHELL and the shell switches
  // reset); tests add their own variables.
  process::Command korvane(std::vector<std::string> args = {}) const;

 private:
  fs::path home_;
  fs::path runtime_;
};

}  // namespace korvane::testing::gui
