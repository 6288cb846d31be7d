// What the benches share: timing a step, printing a goal line, the simdjson
// baseline of a set of lines, and the temporary home of a real app run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "base/process.hpp"

namespace korvane::bench {

using Clock = std::chrono::steady_clock;

inline double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The best of a few runs: the machine may be busy.
inline double best_of(int runs, const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, secs(Clock::now() - t0));
  }
  return best;
}

// One goal line: "NAME: RATIO of BASELINE (goal >= X): met|not met".
inline void goal(const char* name, double ratio, const char* baseline, double target) {
  std::printf("%s: %.3f of %s (goal >= %.2f): %s\n", name, ratio, baseline, target,
              ratio >= target ? "met" : "not met");
}

// The best time of `runs` simdjson DOM parses of every one of `lines`; -1
// (with a message) when simdjson refused any of them.
inline double simdjson_dom_seconds(const std::vector<std::string>& lines, int runs) {
  std::vector<simdjson::padded_string> padded;
  padded.reserve(lines.size());
  for (const auto& l : lines) padded.emplace_back(l);
  std::size_t parsed = 0;
  simdjson::dom::parser parser;
  const double s = best_of(runs, [&] {
    for (const auto& p : padded) {
      simdjson::dom::element doc;
      if (parser.parse(p).get(doc) == simdjson::SUCCESS) ++parsed;
    }
  });
  if (parsed != lines.size() * static_cast<std::size_t>(runs)) {
    std::fprintf(stderr, "simdjson refused some of the lines\n");
    return -1;
  }
  return s;
}

// The app's environment in a temporary `home`: its configuration, data and
// cache below it and `runtime` as its runtime folder.
inline void set_app_home(process::Env& env, const std::filesystem::path& home, const std::filesystem::path& runtime) {
  env.set("HOME", home.string())
      .set("XDG_RUNTIME_DIR", runtime.string())
      .set("XDG_CONFIG_HOME", (home / ".config").string())
      .set("XDG_DATA_HOME", (home / ".local" / "share").string())
      .set("XDG_CACHE_HOME", (home / ".cache").string())
      .unset("KORVANE_COMPOSITING")
      .unset("SPDLOG_LEVEL");
}

}  // namespace korvane::bench
