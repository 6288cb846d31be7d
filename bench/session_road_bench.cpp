// A whole session road: a child printing N short lines through the runtime
// manager (readers, parser, broadcast, log writer into events.jsonl, a sink
// that does nothing) against the same child writing to /dev/null, in the same
// run; and this process's peak RSS over the run. Prints its figures.
//   korvane_bench_session_road [lines]
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/process.hpp"
#include "runtime/manager.hpp"

using namespace korvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class NullSink final : public events::SessionEventSink {
 public:
  boost::asio::awaitable<void> handle(const events::SessionEvent& e) override {
    if (e.type_name() == "completed" || e.type_name() == "failed" || e.type_name() == "stopped") done.set_value();
    co_return;
  }
  std::promise<void> done;
};

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  char tmpl[] = "/tmp/korvane-road-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);
  const std::string child = "seq 1 " + std::to_string(n);

  // Baseline: the same child, its output to /dev/null.
  process::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", child + " > /dev/null"};
  auto t0 = Clock::now();
  auto raw = process::run(cmd);
  double raw_s = secs(Clock::now() - t0);
  if (!raw || !raw->status.success()) {
    std::fprintf(stderr, "baseline child failed\n");
    return 1;
  }

  boost::asio::thread_pool pool(3);
  auto run = [&](auto a) { return boost::asio::co_spawn(pool, std::move(a), boost::asio::use_future).get(); };
  runtime::RuntimeManager::Options options;
  options.executor = pool.get_executor();
  auto manager = run(runtime::RuntimeManager::new_inner(base, nullptr, std::move(options)));
  long rss_before = peak_rss_kib();

  runtime::CreateSessionArgs a;
  a.runtime_kind = "shell";
  a.workspace_path = (base / "ws").string();
  a.prompt = child;
  auto sink = std::make_shared<NullSink>();
  auto done = sink->done.get_future();
  t0 = Clock::now();
  auto started = run(manager->start_session_with_sink(a, nullptr, sink));
  if (!started) {
    std::fprintf(stderr, "launch failed: %s\n", started.error().chain().c_str());
    return 1;
  }
  done.wait();
  double road_s = secs(Clock::now() - t0);
  long rss_after = peak_rss_kib();

  std::uintmax_t log_bytes = fs::file_size(base / "runtime_sessions" / started->id / "events.jsonl");
  std::printf("lines: %ld\n", n);
  std::printf("child to /dev/null:   %.3f s  (%.0f lines/s)\n", raw_s, n / raw_s);
  std::printf("through the road:     %.3f s  (%.0f lines/s)\n", road_s, n / road_s);
  std::printf("road / baseline time: %.1fx\n", road_s / raw_s);
  std::printf("events.jsonl:         %ju bytes\n", log_bytes);
  std::printf("peak RSS: %ld KiB before the session, %ld KiB after (+%ld KiB)\n", rss_before, rss_after,
              rss_after - rss_before);
  manager.reset();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
