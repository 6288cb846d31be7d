// Benchmarks that run the real application need a display: without DISPLAY
// they start themselves again under dbus-run-session and xvfb-run.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"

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

}  // namespace korvane::bench
