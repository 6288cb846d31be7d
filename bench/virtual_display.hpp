// Benchmarks that run the real application need a display: without DISPLAY
// they start themselves again under dbus-run-session and xvfb-run. Those
// that drive the application's pages run it as themselves (built as they
// are, release or debug), which lets its shell read a test page script.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/lib.hpp"
#include "base/process.hpp"
#include "platform/shell.hpp"

namespace korvane::bench {

// Execs this program again on a virtual display with its own session bus,
// with `inner_env` set so that the second run does not do it again. Gives
// 0 (after a "<what>: skipped" line) when the tools are missing.
inline int run_on_virtual_display(int argc, char** argv, const char* inner_env, const char* what) {
  auto path = std::getenv("PATH") ? std::string(std::getenv("PATH")) : std::string("/usr/bin:/bin");
  auto xvfb = process::find_executable("xvfb-run", path);
  auto dbus = process::find_executable("dbus-run-session", path);
  if (!xvfb || !dbus) {
    std::printf("%s: skipped (needs xvfb-run and dbus-run-session, or a DISPLAY)\n", what);
    return 0;
  }
  ::setenv(inner_env, "1", 1);
  std::vector<std::string> args = {*dbus, "--", *xvfb, "-a", "-s", "-screen 0 1920x1080x24"};
  std::error_code ec;
  args.push_back(std::filesystem::canonical("/proc/self/exe", ec).string());
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::execv(cargs[0], cargs.data());
  std::perror("execv");
  return 1;
}

// When `app_env` is set (by the benchmark for the program it starts), this
// run is the application itself: it runs and ends with the application's
// exit code, and does not come back. Otherwise returns at once.
inline void run_as_application_when_asked(int argc, char** argv, const char* app_env) {
  const char* app = std::getenv(app_env);
  if (app == nullptr || *app == '\0') return;
  ::unsetenv(app_env);
  platform::allow_test_page_script();
  const int code = korvane::run(argc, argv);
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace korvane::bench
