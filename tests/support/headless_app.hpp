#pragma once
// The application binary of this build, run as a process of its own.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"

namespace korvane::testing {

// The app in its headless shell with `home` as its HOME (its single-instance
// socket there too), `/bin/sh` as the user's shell, `path` as PATH and the
// default log level.
inline process::Command headless_app(const std::filesystem::path& home, const std::string& path = "/usr/bin:/bin") {
  process::Command cmd;
  cmd.program = KORVANE_BINARY_DIR "/korvane";
  cmd.env = process::Env::current();
  cmd.env.set("HOME", home.string())
      .set("XDG_RUNTIME_DIR", home.string())
      .set("KORVANE_SHELL", "headless")
      .set("SHELL", "/bin/sh")
      .set("PATH", path)
      .unset("SPDLOG_LEVEL");
  return cmd;
}

// Reads the app's lines into `lines` until one holds "start-up complete";
// false when its output ends first.
inline bool read_until_started(process::LineReader& out, std::vector<std::string>& lines) {
  while (auto line = out.next()) {
    lines.push_back(*line);
    if (line->find("korvane_lib: start-up complete") != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace korvane::testing
