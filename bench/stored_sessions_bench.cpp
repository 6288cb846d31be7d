// Start-up of the real app over a HOME that holds 1,000 stored sessions of
// which 100 an earlier run left running (it was killed: their records say
// running, nothing of them runs), against start-up over the same HOME once
// the first start has reconciled them (all ended), in the same rounds. The
// reconciliation asks tmux and looks at the machine's processes once for all
// of them, so the difference should stay within 100 ms.
//
//   korvane_bench_stored_sessions [rounds (5)]
//
// Each round copies the prepared HOME, starts the app on it (left running),
// then again on the same copy (all ended), and once on an empty HOME; a start
// is the time from exec to the "start-up complete" line of the headless
// shell, the app then quit with SIGTERM. tmux runs on a server of its own
// (none is running: the answer is "no sessions"). Medians over the rounds,
// with the load average before and after.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/ids.hpp"
#include "base/process.hpp"
#include "base/timefmt.hpp"
#include "bench_report.hpp"
#include "events/session.hpp"
// The app as the tests start it, headless.
#include "../tests/support/headless_app.hpp"

using namespace korvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kStored = 1000;
constexpr int kLeftRunning = 100;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A HOME whose runtime_sessions holds `kStored` records, every tenth one
// running.
void prepare_home(const fs::path& home) {
  const fs::path sessions = home / ".korvane" / "runtime_sessions";
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kStored; ++i) {
    events::Session s;
    s.id = ids::new_uuid_v4();
    s.runtime_kind = i % 3 == 0 ? "claude" : i % 3 == 1 ? "codex" : "shell";
    s.state = i % (kStored / kLeftRunning) == 0 ? events::SessionState::running : events::SessionState::completed;
    s.workspace_path = (home / "ws").string();
    s.prompt = "refactor the parser, step " + std::to_string(i);
    s.started_at = format_rfc3339(now - std::chrono::minutes(kStored - i));
    if (s.state == events::SessionState::completed) {
      s.ended_at = format_rfc3339(now - std::chrono::minutes(kStored - i) + 30s);
      s.exit_code = 0;
    }
    s.log_path = (sessions / s.id / "events.jsonl").string();
    s.env = {{"PROJECT", "demo"}};
    s.args = {"-p", "--output-format", "stream-json"};
    fs::create_directories(sessions / s.id);
    fsutil::WriteOptions opts;
    (void)fsutil::write_atomic(sessions / s.id / "meta.json", s.serialize(), opts);
  }
}

// Seconds from exec to "start-up complete" (-1 when the app never said it).
double start_up(const fs::path& home, const fs::path& tmux_dir) {
  process::Command cmd = testing::headless_app(home);
  cmd.env.set("TMUX_TMPDIR", tmux_dir.string()).unset("TMUX");
  const auto t0 = bench::Clock::now();
  auto child = process::Child::spawn(cmd);
  if (!child) {
    std::fprintf(stderr, "cannot start the app: %s\n", child.error().chain().c_str());
    return -1;
  }
  process::LineReader out((*child)->stdout_fd());
  double took = -1;
  while (auto line = out.next()) {
    if (line->find("korvane_lib: start-up complete") != std::string::npos) {
      took = bench::secs(bench::Clock::now() - t0);
      break;
    }
  }
  (*child)->signal_group(SIGTERM);
  while (out.next()) {
  }
  if (!(*child)->wait_for(30s)) (*child)->kill();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path root = fs::temp_directory_path() / ("korvane-bench-stored-" + std::to_string(::getpid()));
  const fs::path tmux_dir = root / "tmux";
  fs::create_directories(tmux_dir);
  const fs::path prepared = root / "prepared";
  prepare_home(prepared);

  double load_before[1] = {0};
  ::getloadavg(load_before, 1);
  std::vector<double> left_running, all_ended, empty;
  for (int r = 0; r < rounds; ++r) {
    const fs::path home = root / ("round-" + std::to_string(r));
    fs::copy(prepared, home, fs::copy_options::recursive);
    const double first = start_up(home, tmux_dir);
    const double second = start_up(home, tmux_dir);
    const fs::path bare = root / ("empty-" + std::to_string(r));
    fs::create_directories(bare);
    const double none = start_up(bare, tmux_dir);
    if (first < 0 || second < 0 || none < 0) {
      std::fprintf(stderr, "a start-up did not complete\n");
      fs::remove_all(root);
      return 1;
    }
    left_running.push_back(first * 1000);
    all_ended.push_back(second * 1000);
    empty.push_back(none * 1000);
    fs::remove_all(home);
    fs::remove_all(bare);
  }
  double load_after[1] = {0};
  ::getloadavg(load_after, 1);
  fs::remove_all(root);

  const double over = median(left_running) - median(all_ended);
  std::printf("start-up, %d stored sessions, %d left running: %.1f ms (median of %d)\n", kStored, kLeftRunning,
              median(left_running), rounds);
  std::printf("start-up, the same HOME once all have ended: %.1f ms\n", median(all_ended));
  std::printf("start-up, an empty HOME: %.1f ms\n", median(empty));
  std::printf("reconciling %d left running: %.1f ms over all ended (goal <= 100 ms): %s\n", kLeftRunning, over,
              over <= 100 ? "met" : "not met");
  std::printf("load average (1 min): %.2f before, %.2f after\n", load_before[0], load_after[0]);
  return 0;
}
