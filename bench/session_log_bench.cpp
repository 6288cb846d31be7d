// runtime_read_session_log over a long log, against the tools that read the
// same bytes, in one run:
// - the default call (no limit: the first page) against `head` reading that
//   many lines of the file;
// - a full page-through by cursor (each page parsed and answered as JSON
//   text, as the command answers it) against `cat` of the file;
// and this process's RSS sampled over both.
// Goal lines as "NAME: R of B (goal ...): met|not met".
//   korvane_bench_session_log [log MiB (400)]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "bench_report.hpp"
#include "commands/session_commands.hpp"
#include "events/log_pages.hpp"
#include "events/logs.hpp"

using namespace korvane;
namespace fs = std::filesystem;
using bench::best_of;
using bench::Clock;
using bench::goal;
using bench::secs;

namespace {

const std::string kSid = "0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a";

long rss_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// One run of a tool over the file, its output to /dev/null: seconds.
double tool(const std::string& script) {
  process::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", script};
  cmd.out = process::Stdio::Null;
  cmd.err = process::Stdio::Null;
  auto t0 = Clock::now();
  auto child = process::Child::spawn(cmd);
  if (!child) return -1;
  (void)(*child)->wait_for(std::chrono::milliseconds(600000));
  return secs(Clock::now() - t0);
}

// What the command answers for one request: the page as JSON text.
std::size_t answer(const fs::path& log, const events::logs::LogPageRequest& request, bool paged,
                   events::logs::LogPosition* next, bool* more) {
  auto page = events::logs::read_page_file(log, request);
  if (!page) {
    std::fprintf(stderr, "read failed: %s\n", page.error().chain().c_str());
    std::exit(1);
  }
  if (next) *next = page->next;
  if (more) *more = page->more;
  if (!paged) return json::to_text(page->events).size();
  auto total = events::logs::count_lines_file(log);
  commands::LogPageAnswer a{std::move(page->events), events::logs::cursor_text(page->next), page->next.line,
                            total ? *total : 0, page->more};
  return json::to_text(a).size();
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 400;
  char tmpl[] = "/tmp/korvane-log-bench-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);
  ::setenv("HOME", base.c_str(), 1);
  fs::path log = *events::logs::events_path(base / ".korvane", kSid);
  fs::create_directories(log.parent_path());
  std::uint64_t lines = 0;
  {
    // A build's output: lines of 60 to 160 bytes, now and then a warning.
    std::string chunk;
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::uint64_t bytes = static_cast<std::uint64_t>(mib) << 20;
    std::uint64_t written = 0;
    while (written < bytes) {
      chunk.clear();
      while (chunk.size() < (1u << 20)) {
        std::string text = "step " + std::to_string(lines) + ": compiling src/module/part" +
                           std::to_string(lines % 977) + ".cpp " + std::string(lines % 100, '-');
        events::SessionEvent e = lines % 10 == 3 ? events::SessionEvent(events::Stderr{kSid, "warning: " + text,
                                                                                       "2026-12-15T00:00:00+00:00"})
                                                 : events::SessionEvent(events::Stdout{kSid, text,
                                                                                       "2026-12-15T00:00:00+00:00"});
        e.serialize_text(chunk);
        chunk += '\n';
        ++lines;
      }
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
      written += chunk.size();
    }
    ::close(fd);
  }
  ::malloc_trim(0);
  const auto size = fs::file_size(log);
  std::printf("log: %ju bytes, %ju lines\n", static_cast<std::uintmax_t>(size), static_cast<std::uintmax_t>(lines));

  const long start = rss_kib();
  std::atomic<long> peak{start};
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop) {
      peak = std::max(peak.load(), rss_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // The default call: no limit, no cursor.
  events::logs::LogPageRequest first;
  first.limit = commands::kDefaultLogPage;
  std::size_t first_bytes = 0;
  const double first_s = best_of(5, [&] { first_bytes = answer(log, first, false, nullptr, nullptr); });
  double head_s = 1e30;
  for (int i = 0; i < 5; ++i) {
    head_s = std::min(head_s, tool("head -n " + std::to_string(commands::kDefaultLogPage) + " '" + log.string() +
                                       "' > /dev/null"));
  }
  std::printf("default call: %.2f ms (%zu bytes answered); head -n %ju: %.2f ms\n", first_s * 1e3, first_bytes,
              static_cast<std::uintmax_t>(commands::kDefaultLogPage), head_s * 1e3);
  goal("read_session_log first page", head_s / first_s * 2, "twice head of as many lines", 1.0);

  // The whole log, page by page, by cursor.
  std::size_t pages = 0, answered = 0;
  const auto t0 = Clock::now();
  events::logs::LogPageRequest req;
  req.limit = commands::kDefaultLogPage;
  req.from = events::logs::LogPosition{};
  for (bool more = true; more; ++pages) {
    events::logs::LogPosition next;
    answered += answer(log, req, true, &next, &more);
    req.from = next;
  }
  const double through_s = secs(Clock::now() - t0);
  const double cat_s = tool("cat '" + log.string() + "' > /dev/null");
  stop = true;
  sampler.join();
  const long rise = std::max(peak.load(), rss_kib()) - start;
  std::printf("page-through: %zu pages, %.2f s (%zu bytes answered, last line %ju); cat: %.3f s\n", pages, through_s,
              answered, static_cast<std::uintmax_t>(req.from->line), cat_s);
  std::printf("page-through: %.3f of cat\n", cat_s / through_s);
  std::printf("read_session_log peak RSS: +%ld KiB over %ld KiB (goal <= 65536): %s\n", rise, start,
              rise <= 65536 ? "met" : "not met");
  std::printf("every line paged through: %s\n", req.from->line == lines ? "met" : "not met");
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
