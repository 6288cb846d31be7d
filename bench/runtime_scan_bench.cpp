// Wall time of a full runtime scan with the real agent CLIs installed, against
// the `--version` runs of those tools measured in the same rounds. The probes
// run side by side, each within its own limit, so a scan should cost no more
// than 1.2 times its slowest `--version`.
//
//   korvane_bench_runtime_scan [rounds]
//
// Each round measures, in an order that turns from round to round so that a
// change of the machine's load falls on all three alike:
//   - each tool's `--version` alone, one after the other (the slowest of them
//     is the goal's baseline);
//   - the three `--version` side by side (the floor of the scan's own work:
//     it runs them at once, on a machine shared with itself);
//   - the full scan.
// The figures are the medians over the rounds, with the load average before
// and after.
//
// The tools come from scripts/agent-clis (npm cache); the rest of the
// environment (HOME, SHELL, PATH) is this process's own, so the login-shell
// lookups of the tools that are not installed are part of the figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/process.hpp"
#include "agents/runtime_scanner.hpp"

#ifndef KORVANE_SOURCE_DIR
#define KORVANE_SOURCE_DIR "."
#endif

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace korvane;

constexpr const char* kTools[] = {"claude", "codex", "gemini"};
constexpr auto kVersionLimit = std::chrono::seconds(60);

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double load_now() {
  double load[1] = {0};
  ::getloadavg(load, 1);
  return load[0];
}

process::Command version_command(const std::string& bin, const char* tool) {
  process::Command cmd;
  cmd.program = (fs::path(bin) / tool).string();
  cmd.args = {"--version"};
  cmd.cwd = "/";
  return cmd;
}

// Each tool alone, one after the other: the slowest run.
double slowest_alone(const std::string& bin, int round) {
  double slowest = 0;
  for (const char* tool : kTools) {
    const auto start = Clock::now();
    auto ran = process::run(version_command(bin, tool), {.timeout = kVersionLimit, .stdin_data = std::nullopt});
    const double took = seconds_since(start);
    std::printf("round %d: %-6s --version alone %.3f s%s\n", round, tool, took,
                ran && !ran->timed_out && ran->status.success() ? "" : " (failed)");
    slowest = std::max(slowest, took);
  }
  return slowest;
}

// The three started at once: the time until the last one has exited.
double side_by_side(const std::string& bin, int round) {
  const auto start = Clock::now();
  std::vector<std::unique_ptr<process::Child>> children;
  for (const char* tool : kTools) {
    auto cmd = version_command(bin, tool);
    cmd.out = process::Stdio::Null;
    cmd.err = process::Stdio::Null;
    auto child = process::Child::spawn(cmd);
    if (child) children.push_back(std::move(*child));
  }
  bool ok = children.size() == std::size(kTools);
  for (auto& c : children) {
    const auto left = kVersionLimit - (Clock::now() - start);
    auto status = c->wait_for(std::chrono::duration_cast<process::Millis>(std::max(left, Clock::duration::zero())));
    if (!status || !status->success()) ok = false;
  }
  const double took = seconds_since(start);
  std::printf("round %d: the three --version side by side %.3f s%s\n", round, took, ok ? "" : " (failed)");
  return took;
}

double full_scan(boost::asio::thread_pool& io, int round) {
  const auto start = Clock::now();
  auto fut = boost::asio::co_spawn(io, agents::scan_runtimes(), boost::asio::use_future);
  const auto list = fut.get();
  const double took = seconds_since(start);
  int online = 0;
  std::string versions;
  for (const auto& r : list) {
    if (r.status != agents::RuntimeStatus::online) continue;
    ++online;
    versions += " " + r.provider + "=" + r.version.value_or("none");
  }
  std::printf("round %d: full scan %.3f s (%zu entries, %d online:%s)\n", round, took, list.size(), online,
              versions.c_str());
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  process::Command install;
  install.program = std::string(KORVANE_SOURCE_DIR) + "/scripts/agent-clis";
  install.err = process::Stdio::Inherit;
  auto installed = process::run(install, {.timeout = std::chrono::seconds(600), .stdin_data = std::nullopt});
  if (!installed || !installed->status.success()) {
    std::fprintf(stderr, "agent CLIs not available (scripts/agent-clis failed); nothing measured\n");
    return 0;
  }
  std::string bin = installed->out;
  while (!bin.empty() && (bin.back() == '\n' || bin.back() == '\r')) bin.pop_back();
  const char* path = std::getenv("PATH");
  const std::string new_path = bin + ":" + (path ? path : "/usr/bin:/bin");
  ::setenv("PATH", new_path.c_str(), 1);

  boost::asio::thread_pool io(4);
  const double load_before = load_now();
  // One run of each first, unmeasured: the first start of a tool reads its
  // files from disk, later ones from the page cache, as the app's scans do.
  (void)side_by_side(bin, 0);

  std::vector<double> alone, together, scans;
  for (int round = 1; round <= rounds; ++round) {
    for (int step = 0; step < 3; ++step) {
      switch ((round + step) % 3) {
        case 0: alone.push_back(slowest_alone(bin, round)); break;
        case 1: together.push_back(side_by_side(bin, round)); break;
        default: scans.push_back(full_scan(io, round)); break;
      }
    }
  }
  io.join();

  const double scan = median(scans), slowest = median(alone), floor = median(together);
  std::printf("medians of %d rounds (load %.1f before, %.1f after): scan %.3f s; slowest --version alone %.3f s; "
              "the three side by side %.3f s\n",
              rounds, load_before, load_now(), scan, slowest, floor);
  const double ratio = slowest > 0 ? scan / slowest : 0.0;
  std::printf("scan_runtimes: %.3f of the slowest --version (goal <= 1.20): %s\n", ratio,
              ratio <= 1.2 ? "met" : "not met");
  std::printf("scan_runtimes: %.3f of the three --version side by side\n", floor > 0 ? scan / floor : 0.0);
  return 0;
}
