// The real executable, started headless in a temporary home.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/process.hpp"
#include "support/eventually.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korvane::testing::eventually;

TEST(ExecutableTest, StartsHeadlessLogsItsStartUpAndExitsCleanlyOnSigterm) {
  testing::TempDir home;
  process::Command cmd = korvane::testing::headless_app(home.path());
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().chain();

  process::LineReader out((*child)->stdout_fd());
  std::vector<std::string> lines;
  const bool ready = korvane::testing::read_until_started(out, lines);
  ASSERT_TRUE(ready) << ::testing::PrintToString(lines);
  EXPECT_NE(lines.front().find(" info  korvane_lib: starting version=0.1.5"), std::string::npos)
      << lines.front();

  (*child)->signal_group(SIGTERM);
  while (auto line = out.next()) lines.push_back(*line);
  auto st = (*child)->wait_for(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  // (The detached hook-server task may log at any point, so look for the line.)
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("korvane_lib: exiting code=0") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  // The headless shell asked for by name is no missing display.
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("no display found") != std::string::npos;
  }));
  // Start-up created the hook secret in the temporary home.
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".korvane" / "agent-hooks" / "hook-secret"));
}

// Started with no display and no shell asked for: the app says once, on
// stderr and in its log, that it runs without windows, what still works and
// how to get the windows.
TEST(ExecutableTest, WithNoDisplayItSaysOnceThatItRunsWithoutWindows) {
  testing::TempDir home;
  process::Command cmd = korvane::testing::headless_app(home.path());
  cmd.env.unset("KORVANE_SHELL").unset("DISPLAY").unset("WAYLAND_DISPLAY");
  cmd.err = process::Stdio::Pipe;
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().chain();
  process::LineReader out((*child)->stdout_fd());
  std::vector<std::string> lines;
  ASSERT_TRUE(korvane::testing::read_until_started(out, lines)) << ::testing::PrintToString(lines);
  (*child)->signal_group(SIGTERM);
  while (auto line = out.next()) lines.push_back(*line);
  process::LineReader err((*child)->stderr_fd());
  std::vector<std::string> errors;
  while (auto line = err.next()) errors.push_back(*line);
  ASSERT_TRUE((*child)->wait_for(10s));
  const auto told = [](const std::vector<std::string>& in) {
    return std::count_if(in.begin(), in.end(), [](const std::string& l) {
      return l.find("no display found: running without windows") != std::string::npos &&
             l.find("hook gate, the daemon and the control channel still work") != std::string::npos &&
             l.find("DISPLAY or WAYLAND_DISPLAY") != std::string::npos;
    });
  };
  EXPECT_EQ(told(errors), 1) << ::testing::PrintToString(errors);
  EXPECT_EQ(told(lines), 1) << ::testing::PrintToString(lines);
}

// A proxy setting with a mistyped scheme and a password: the application
// starts all the same, tells why it goes without the proxy, and no line it
// prints holds the password.
TEST(ExecutableTest, AnUnusableProxySettingNeitherStopsTheAppNorShowsItsPassword) {
  testing::TempDir home;
  const std::string password = "Zq7-proxy-secret";
  testing::write_file(home.path() / ".korvane" / "config.json",
                      "{\"proxy_mode\": \"custom\", \"proxy_url\": \"htp://alice:" + password +
                          "@proxy.example:3128\"}");
  process::Command cmd = korvane::testing::headless_app(home.path());
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().chain();
  process::LineReader out((*child)->stdout_fd());
  std::vector<std::string> lines;
  const bool ready = korvane::testing::read_until_started(out, lines);
  ASSERT_TRUE(ready) << ::testing::PrintToString(lines);
  (*child)->signal_group(SIGTERM);
  while (auto line = out.next()) lines.push_back(*line);
  process::LineReader err((*child)->stderr_fd());
  while (auto line = err.next()) lines.push_back(*line);
  auto st = (*child)->wait_for(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("proxy setting refused; connecting without a proxy") != std::string::npos &&
           l.find("unsupported proxy scheme") != std::string::npos &&
           l.find("htp://alice:********@proxy.example:3128") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  for (const auto& l : lines) EXPECT_EQ(l.find(password), std::string::npos) << l;
}

// A quit while the first scan of the agent tools waits for a tool that never
// answers its version probe (and ignores SIGTERM, with a child in its
// group): 1 s after the app has gone, no process of the probe is left.
TEST(ExecutableTest, NoProbeOfAScanOutlivesAQuitDuringTheScan) {
  testing::TempDir home;
  const fs::path bin = home.path() / "bin";
  const fs::path probes = home.path() / "probes";
  testing::write_file(bin / "gemini", "#!/bin/sh\n"
                                      "trap '' HUP TERM\n"
                                      "sh -c 'echo $$ >> \"$0\"; exec sleep 600' \"" + probes.string() + "\" &\n"
                                      "echo $$ >> \"" + probes.string() + "\"\n"
                                      "exec sleep 600\n");
  fs::permissions(bin / "gemini", fs::perms::owner_all);
  process::Command cmd = korvane::testing::headless_app(home.path(), bin.string() + ":/usr/bin:/bin");
  cmd.out = process::Stdio::Null;
  cmd.err = process::Stdio::Null;
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().chain();
  std::vector<pid_t> pids;
  auto read_pids = [&] {
    pids.clear();
    auto text = fsutil::read_file(probes);
    if (!text) return false;
    std::istringstream in(*text);
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids.size() >= 2;
  };
  ASSERT_TRUE(eventually(read_pids)) << pids.size();
  for (pid_t pid : pids) ASSERT_EQ(::kill(pid, 0), 0) << pid;

  (*child)->signal_group(SIGTERM);
  auto st = (*child)->wait_for(30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  auto none_left = [&] {
    return std::all_of(pids.begin(), pids.end(), [](pid_t pid) {
      // Gone, or a zombie nobody reaps (no init in a container).
      auto stat = fsutil::read_file("/proc/" + std::to_string(pid) + "/stat");
      return !stat || stat->find(") Z") != std::string::npos;
    });
  };
  EXPECT_TRUE(eventually(none_left, 1s));
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
}

TEST(ExecutableTest, VersionFlag) {
  process::Command cmd;
  cmd.program = KORVANE_BINARY_DIR "/korvane";
  cmd.args = {"--version"};
  auto out = process::run(cmd, {.timeout = 10s, .stdin_data = {}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "korvane 0.1.5\n");
}

}  // namespace
}  // namespace korvane
