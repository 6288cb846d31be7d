// Wall time of a full runtime scan with the real agent CLIs installed, against
// the slowest single `--version` run of those tools measured in the same run.
// The probes run side by side, each within its own limit, so a scan should
// cost no more than 1.2 times its slowest `--version`.
//
//   korvane_bench_runtime_scan [rounds]
//
// The tools come from scripts/agent-clis (npm cache); the rest of the
// environment (HOME, SHELL, PATH) is this process's own, so the login-shell
// lookups of the tools that are not installed are part of the figure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane;
  using namespace korvane::agents;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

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
  for (int round = 1; round <= rounds; ++round) {
    double slowest = 0;
    std::string slowest_tool;
    for (const char* tool : {"claude", "codex", "gemini"}) {
      process::Command cmd;
      cmd.program = (fs::path(bin) / tool).string();
      cmd.args = {"--version"};
      cmd.cwd = "/";
      const auto start = Clock::now();
      auto ran = process::run(cmd, {.timeout = std::chrono::seconds(60), .stdin_data = std::nullopt});
      const double took = seconds_since(start);
      std::printf("round %d: %-6s --version %.3f s%s\n", round, tool, took, ran && !ran->timed_out ? "" : " (failed)");
      if (took > slowest) {
        slowest = took;
        slowest_tool = tool;
      }
    }
    const auto start = Clock::now();
    auto fut = boost::asio::co_spawn(io, scan_runtimes(), boost::asio::use_future);
    const auto list = fut.get();
    const double scan = seconds_since(start);
    int online = 0;
    for (const auto& r : list) online += r.status == RuntimeStatus::online;
    std::string versions;
    for (const auto& r : list)
      if (r.status == RuntimeStatus::online) versions += " " + r.provider + "=" + r.version.value_or("none");
    std::printf("round %d: full scan %.3f s (%zu entries, %d online:%s); slowest probe %s %.3f s\n", round, scan,
                list.size(), online, versions.c_str(), slowest_tool.c_str(), slowest);
    const double ratio = slowest > 0 ? scan / slowest : 0.0;
    std::printf("round %d: scan_runtimes: %.3f of the slowest --version (goal <= 1.20): %s\n", round, ratio,
                ratio <= 1.2 ? "met" : "not met");
  }
  io.join();
  return 0;
}
