// The session road and what shares its threads, each against a baseline
// measured in the same run:
// - a child printing N short lines through the runtime manager (readers,
//   parser, event, broadcast, log writer into events.jsonl, a sink that does
//   nothing) against the same child through a pipe into a bare reader that
//   splits the lines and appends them to a file; and this process's peak RSS
//   over the road;
// - the Claude tool's stream-JSON line parse against simdjson's DOM parse of
//   the same lines;
// - an unrelated session's time to its final event while 32 AI judge runs
//   are under way, against its time alone.
// - the same road with three windows whose pages listen to every envelope
//   (the shell's page delivery, headless: bench_pages.hpp), against the
//   same bare reader; every page must get the final event of every run;
// - a long session with the pages attached (2,000,000 build-log lines in
//   paced bursts): this process's RSS sampled over the run and 10 s after.
// Each goal is one line "NAME: RATIO of BASELINE (goal >= X): met|not met".
//   korvane_bench_session_road [lines] [road|parse|judges|pages|memory]
// ("memory" runs only when named: it takes minutes)
// (with a part named, only that part runs: for profiling one of them)
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/parser.hpp"
#include "bench_pages.hpp"
#include "bench_report.hpp"
#include "base/process.hpp"
#include "runtime/judge.hpp"
#include "runtime/manager.hpp"

using namespace korvane;
namespace fs = std::filesystem;
using bench::Clock;
using bench::best_of;
using bench::goal;
using bench::secs;

namespace {

class NullSink final : public events::SessionEventSink {
 public:
  boost::asio::awaitable<void> handle(const events::SessionEvent& e) override {
    seen(e);
    co_return;
  }
  boost::asio::awaitable<void> handle_all(std::span<const events::SessionEvent> events) override {
    for (const auto& e : events) seen(e);
    co_return;
  }
  // Lines are never the final event.
  boost::asio::awaitable<void> handle_lines(const events::LineRun&) override { co_return; }
  void seen(const events::SessionEvent& e) {
    if (e.get_if<events::Completed>() || e.get_if<events::Failed>() || e.get_if<events::Stopped>()) done.set_value();
  }
  std::promise<void> done;
};

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The fair baseline: the child's stdout through a pipe, split into lines,
// each appended to a file.
double bare_reader(const std::string& child, const fs::path& out_file) {
  process::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", child};
  cmd.out = process::Stdio::Pipe;
  cmd.err = process::Stdio::Null;
  ::sync();
  auto t0 = Clock::now();
  auto spawned = process::Child::spawn(cmd);
  if (!spawned) return -1;
  std::FILE* out = std::fopen(out_file.c_str(), "w");
  if (!out) return -1;
  std::string buf(1 << 16, '\0');
  std::string pending;
  const int fd = (*spawned)->stdout_fd();
  for (ssize_t got; (got = ::read(fd, buf.data(), buf.size())) > 0;) {
    std::string_view data(buf.data(), static_cast<std::size_t>(got));
    while (!data.empty()) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(data);
        break;
      }
      pending.append(data.substr(0, nl));
      std::fwrite(pending.data(), 1, pending.size(), out);
      std::fputc('\n', out);
      pending.clear();
      data.remove_prefix(nl + 1);
    }
  }
  std::fclose(out);
  (void)(*spawned)->wait_for(std::chrono::milliseconds(60000));
  return secs(Clock::now() - t0);
}

// One session of `child` through the manager; its time to the final event.
double through_the_road(runtime::RuntimeManager& manager, boost::asio::thread_pool& pool, const fs::path& ws,
                        const std::string& child, std::string* id = nullptr,
                        std::shared_ptr<PageEmitter> pages = nullptr) {
  runtime::CreateSessionArgs a;
  a.runtime_kind = "shell";
  a.workspace_path = ws.string();
  a.prompt = child;
  auto sink = std::make_shared<NullSink>();
  auto done = sink->done.get_future();
  // The disk settled first, outside the time: the session's records are
  // synced as they are written, and a sync must not wait for the bytes the
  // run before this one left to the kernel (the baseline's file, the last
  // session's log).
  ::sync();
  auto t0 = Clock::now();
  auto started =
      boost::asio::co_spawn(pool, manager.start_session_with_sink(a, pages, sink), boost::asio::use_future).get();
  if (!started) {
    std::fprintf(stderr, "launch failed: %s\n", started.error().chain().c_str());
    return -1;
  }
  done.wait();
  double s = secs(Clock::now() - t0);
  if (id) *id = started->id;
  return s;
}

// This process's resident set now, in KiB.
long rss_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Samples the resident set every 50 ms while it lives.
class RssSampler {
 public:
  RssSampler() : start_(rss_kib()), peak_(start_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), rss_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  long start() const { return start_; }
  long peak() const { return std::max(peak_.load(), rss_kib()); }

 private:
  long start_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits until every page has run what it was handed (at most `limit`).
bool pages_caught_up(const bench::BenchPages& pages, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (!pages.idle()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> claude_lines(std::size_t n) {
  const std::string kinds[] = {
      R"({"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[{"type":"text","text":"Let me look at the build files first."},{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls -la build","description":"List the build folder"}}]},"session_id":"0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a"})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"total 8\ndrwxr-xr-x 2 u u 4096 .\n","is_error":false}]},"session_id":"0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a"})",
      R"({"type":"assistant","message":{"id":"msg_2","role":"assistant","content":[{"type":"tool_use","id":"toolu_2","name":"Edit","input":{"file_path":"/work/src/main.cpp","old_string":"int x = 1;","new_string":"int x = 2;"}}]},"session_id":"0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a"})",
      R"({"type":"system","subtype":"init","cwd":"/work","session_id":"0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a","tools":["Bash","Edit","Read"],"model":"m"})",
  };
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(kinds[i % 4]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string only = argc > 2 ? argv[2] : "";
  auto part = [&](const char* name) { return only.empty() || only == name; };
  char tmpl[] = "/tmp/korvane-road-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);
  ::setenv("HOME", base.c_str(), 1);
  const std::string child = "seq 1 " + std::to_string(n);

  boost::asio::thread_pool pool(3);
  auto run = [&](auto a) { return boost::asio::co_spawn(pool, std::move(a), boost::asio::use_future).get(); };
  runtime::RuntimeManager::Options options;
  options.executor = pool.get_executor();
  auto manager = run(runtime::RuntimeManager::new_inner(base / ".korvane", nullptr, std::move(options)));

  // Each figure is the best of five runs, the baseline's taken in turn with
  // the road's so that both see the same load.
  constexpr int kRuns = 5;
  // 1. The road against the bare reader.
  if (part("road")) {
    double bare_s = 1e30;
    long rss_before = 0;
    double road_s = 1e30;
    std::uintmax_t log_bytes = 0;
    long rss_after = 0;
    for (int i = 0; i < kRuns; ++i) {
      double b = bare_reader(child, base / "bare.txt");
      if (b < 0) {
        std::fprintf(stderr, "baseline child failed\n");
        return 1;
      }
      bare_s = std::min(bare_s, b);
      if (i == 0) rss_before = peak_rss_kib();
      std::string road_id;
      double s = through_the_road(*manager, pool, base / "ws", child, &road_id);
      if (s < 0) return 1;
      if (i == 0) rss_after = peak_rss_kib();
      road_s = std::min(road_s, s);
      const fs::path log = base / ".korvane" / "runtime_sessions" / road_id / "events.jsonl";
      log_bytes = fs::file_size(log);
      // Every line the child wrote is in the log, or the run counts for nothing.
      std::ifstream in(log);
      long stdout_lines = 0;
      for (std::string l; std::getline(in, l);) stdout_lines += l.rfind(R"({"type":"stdout")", 0) == 0;
      if (stdout_lines != n) {
        std::fprintf(stderr, "the road lost lines: %ld of %ld in the log\n", stdout_lines, n);
        return 1;
      }
      std::error_code ec;
      fs::remove(log, ec);
    }
    std::printf("lines: %ld; bare reader %.3f s (%.0f lines/s); road %.3f s (%.0f lines/s); events.jsonl %ju bytes\n",
                n, bare_s, n / bare_s, road_s, n / road_s, log_bytes);
    goal("session road", bare_s / road_s, "a bare reader splitting the same lines into a file", 1.0 / 3);
    std::printf("session road peak RSS: %ld KiB before, %ld KiB after its first run (+%ld KiB)\n", rss_before,
                rss_after, rss_after - rss_before);
  }

  // 1b. The road with three windows whose pages listen to everything.
  if (part("pages")) {
    double bare_s = 1e30;
    auto pages = std::make_shared<bench::BenchPages>(3);
    double road_s = 1e30, pages_s = 1e30;
    RssSampler rss;
    for (int i = 0; i < kRuns; ++i) {
      bare_s = std::min(bare_s, bare_reader(child, base / "bare.txt"));
      auto t0 = Clock::now();
      double s = through_the_road(*manager, pool, base / "ws", child, nullptr, pages);
      if (s < 0) return 1;
      if (!pages_caught_up(*pages, std::chrono::seconds(120))) {
        std::fprintf(stderr, "the pages did not catch up\n");
        return 1;
      }
      road_s = std::min(road_s, s);
      pages_s = std::min(pages_s, secs(Clock::now() - t0));
    }
    auto seen = pages->seen();
    auto stats = pages->stats();
    bool every_final = true;
    for (std::size_t w = 0; w < seen.size(); ++w) {
      every_final = every_final && seen[w].completed == static_cast<std::uint64_t>(kRuns);
      std::printf("window %zu: %ju envelopes in %ju hand-overs, %ju lines shown, %ju left out (notices say %ju), "
                  "final events %ju of %d, most held %zu KiB\n",
                  w, static_cast<std::uintmax_t>(seen[w].envelopes), static_cast<std::uintmax_t>(seen[w].batches),
                  static_cast<std::uintmax_t>(seen[w].lines), static_cast<std::uintmax_t>(stats[w].dropped),
                  static_cast<std::uintmax_t>(seen[w].dropped), static_cast<std::uintmax_t>(seen[w].completed), kRuns,
                  stats[w].peak_bytes / 1024);
      every_final = every_final && seen[w].lines + seen[w].dropped == static_cast<std::uint64_t>(n) * kRuns;
    }
    std::printf("lines: %ld; bare reader %.3f s; road with 3 listening windows %.3f s to the final state, "
                "%.3f s until every page has it; RSS +%ld KiB at most\n",
                n, bare_s, road_s, pages_s, rss.peak() - rss.start());
    goal("session road, 3 windows", bare_s / road_s, "a bare reader splitting the same lines into a file", 1.0 / 3);
    std::printf("every window got every final event and an account of every line: %s\n",
                every_final ? "met" : "not met");
  }

  // 1c. A long session with the pages attached: memory over time.
  if (only == "memory") {
    auto pages = std::make_shared<bench::BenchPages>(3);
    const long rounds = std::max(1L, n / 10000);
    // Build-log lines in bursts of 10,000, a pause after each.
    const std::string log_child = "i=0; while [ $i -lt " + std::to_string(rounds) +
                                  " ]; do seq -f 'step %g: compiling src/module/part.cpp with -O2 -Wall -Wextra "
                                  "-Werror -fPIC -std=c++20 into build/obj/part.o' $((i*10000)) "
                                  "$((i*10000+9999)); sleep 0.5; i=$((i+1)); done";
    long start = rss_kib();
    long after_end = 0;
    long peak = 0;
    {
      RssSampler rss;
      double s = through_the_road(*manager, pool, base / "ws", log_child, nullptr, pages);
      if (s < 0) return 1;
      if (!pages_caught_up(*pages, std::chrono::seconds(120))) return 1;
      std::this_thread::sleep_for(std::chrono::seconds(10));
      after_end = rss_kib();
      peak = rss.peak();
      std::printf("long session: %ld lines in %.1f s\n", rounds * 10000, s);
    }
    auto seen = pages->seen();
    for (std::size_t w = 0; w < seen.size(); ++w) {
      std::printf("window %zu: %ju lines shown, %ju left out, final events %ju\n", w,
                  static_cast<std::uintmax_t>(seen[w].lines), static_cast<std::uintmax_t>(seen[w].dropped),
                  static_cast<std::uintmax_t>(seen[w].completed));
    }
    std::printf("long session RSS: start %ld KiB, peak +%ld KiB (goal <= 102400): %s; 10 s after the end +%ld KiB "
                "(goal <= 30720): %s\n",
                start, peak - start, peak - start <= 102400 ? "met" : "not met", after_end - start,
                after_end - start <= 30720 ? "met" : "not met");
  }

  // 2. The Claude line parse against simdjson over the same lines.
  if (part("parse")) {
    auto lines = claude_lines(200000);
    std::size_t sink = 0;
    double simd_s = bench::simdjson_dom_seconds(lines, 5);
    if (simd_s < 0) return 1;
    double parse_s = best_of(5, [&] {
      for (const auto& l : lines) sink += agents::claude_parse_line(agents::OutputStream::stdout_stream, l).size();
    });
    std::printf("claude line parse: %.0f ns per line, simdjson DOM %.0f ns (%zu)\n", parse_s / lines.size() * 1e9,
                simd_s / lines.size() * 1e9, sink % 2);
    goal("claude line parse", simd_s / parse_s, "simdjson DOM parse of the same lines", 1.0 / 3);
  }

  // 3. An unrelated session while 32 judge runs are under way (a judge CLI
  // that takes its time), against the same session alone.
  if (part("judges")) {
    const fs::path bin = base / "bin";
    fs::create_directories(bin);
    {
      std::ofstream judge(bin / "claude");
      judge << "#!/bin/sh\ncat > /dev/null\nsleep 3\n"
               "echo '{\"decision\":\"deny\",\"reason\":\"bench\",\"confidence\":1}'\n";
    }
    fs::permissions(bin / "claude", fs::perms::owner_all);
    const std::string small = "seq 1 20000";
    double alone = 1e30;
    for (int i = 0; i < 3; ++i) alone = std::min(alone, through_the_road(*manager, pool, base / "ws", small));
    backend::RunModeData mode;
    mode.system_prompt = "bench";
    runtime::JudgeRunOptions judge_run;
    judge_run.program = (bin / "claude").string();
    std::vector<std::future<Result<runtime::JudgeOutcome>>> judges;
    for (int i = 0; i < 32; ++i) {
      judges.push_back(boost::asio::co_spawn(
          pool, runtime::evaluate_judge_decision(mode, "shell_y_n", "Run it? [y/n]", base.string(), judge_run),
          boost::asio::use_future));
    }
    // The judges are running (their children have started) before the session.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double with_judges = through_the_road(*manager, pool, base / "ws", small);
    int answered = 0;
    for (auto& j : judges) answered += j.get() ? 1 : 0;
    std::printf("unrelated session: %.3f s alone, %.3f s beside 32 judge runs (%d answered)\n", alone, with_judges,
                answered);
    goal("session beside 32 judges", alone / with_judges * 2, "twice its time alone", 1.0);
  }

  manager.reset();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
