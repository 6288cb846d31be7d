// Lists a Claude store of many large thread files and compares the listing
// with the floor of the same work, in the same run:
//
//   korvane_bench_claude_listing [files] [size_kb]     (default 1000 files of 1024 KB)
//
// - first listing (nothing kept yet) against `cat` of every file to
//   /dev/null and against reading every file whole in 128 KiB reads;
// - second listing (the files unchanged) against reading each file's first
//   line (open, read to the first line feed, close);
// - resident memory sampled every few milliseconds through all runs and
//   after twenty more listings.
//
// Goals: first listing within 1.5x of `cat`, second within 5x of the first
// lines, resident memory flat (no growth over the repeated listings beyond
// a few MB). All files are read from the page cache (they are read once
// before any timing).
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "agents/adapters/claude_listing.hpp"
#include "agents/adapters/claude_threads.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace ct = korvane::agents::adapters::claude_threads;
namespace cl = korvane::agents::adapters::claude_listing;
using korvane::json::Value;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long rss_kb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Samples resident memory while it runs.
struct RssSampler {
  std::atomic<bool> stop{false};
  std::atomic<long> peak{0};
  std::thread t;
  RssSampler() {
    t = std::thread([this] {
      while (!stop.load()) {
        long r = rss_kb();
        long p = peak.load();
        while (r > p && !peak.compare_exchange_weak(p, r)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~RssSampler() {
    stop = true;
    t.join();
  }
};

std::string words(std::mt19937_64& rng, std::size_t n) {
  static const char* w[] = {"the", "function", "returns", "a", "value", "when", "file", "path", "error",
                            "\"quoted\"", "line\n", "über", "日本語", "{json}", "back\\slash", "int", "main()"};
  std::string s;
  while (s.size() < n) {
    s += w[rng() % (sizeof w / sizeof *w)];
    s += ' ';
  }
  return s;
}

// One thread file of about `target` bytes the way the tool writes them:
// bookkeeping rows, a question, turns with tool calls and results (now and
// then a large one), the tool's title, sometimes the user's.
std::string thread_text(std::mt19937_64& rng, const std::string& session, std::size_t target, bool renamed) {
  std::string out;
  auto add = [&](const Value& row) {
    out += row.dump();
    out += '\n';
  };
  add({{"type", "file-history-snapshot"}, {"messageId", "u0"},
       {"snapshot", {{"messageId", "u0"}, {"trackedFileBackups", Value::object()}, {"timestamp", "2026-01-01T00:00:00.000Z"}}}});
  std::size_t n = 0;
  auto base = [&](const char* type) {
    ++n;
    return Value{{"parentUuid", "p" + std::to_string(n)}, {"isSidechain", false}, {"userType", "external"},
                 {"cwd", "/home/me/project"}, {"sessionId", session}, {"version", "2.1.0"}, {"gitBranch", "main"},
                 {"type", type}, {"uuid", "u" + std::to_string(n)},
                 {"timestamp", "2026-01-01T10:" + std::to_string(10 + n % 50) + ":00.000Z"}};
  };
  Value q = base("user");
  q["message"] = {{"role", "user"}, {"content", "please " + words(rng, 200)}};
  add(q);
  add({{"type", "ai-title"}, {"aiTitle", "Work on " + words(rng, 20)}, {"sessionId", session}});
  while (out.size() < target) {
    Value a = base("assistant");
    a["message"] = {{"id", "msg"}, {"type", "message"}, {"role", "assistant"}, {"model", "model-x"},
                    {"content",
                     {{{"type", "text"}, {"text", words(rng, 300 + rng() % 1500)}},
                      {{"type", "tool_use"}, {"id", "toolu_" + std::to_string(n)}, {"name", "Edit"},
                       {"input", {{"file_path", "/home/me/project/x.cpp"}, {"old_string", words(rng, 200)},
                                  {"new_string", words(rng, 300)}}}}}},
                    {"usage", {{"input_tokens", 1234}, {"output_tokens", 567}}}};
    add(a);
    Value r = base("user");
    std::size_t size = (n % 97 == 0) ? 200'000 : 500 + rng() % 5000;
    r["message"] = {{"role", "user"},
                    {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_" + std::to_string(n - 1)},
                                  {"content", words(rng, size)}}}}};
    r["toolUseResult"] = {{"stdout", "ok"}, {"interrupted", false}};
    add(r);
    if (renamed && out.size() > target / 2 && out.size() < target / 2 + 20'000)
      add({{"type", "custom-title"}, {"customTitle", "Renamed " + session.substr(0, 8)}, {"sessionId", session}});
  }
  return out;
}

// `cat` of every file to /dev/null, as one process.
double run_cat(const std::vector<fs::path>& files) {
  std::vector<std::string> args{"cat"};
  for (const auto& f : files) args.push_back(f.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  double t0 = now_s();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cat", &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run cat\n");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double t = now_s() - t0;
  posix_spawn_file_actions_destroy(&fa);
  return t;
}

// Every file read whole in 128 KiB reads.
double run_read_all(const std::vector<fs::path>& files) {
  std::vector<char> buf(128 << 10);
  double t0 = now_s();
  std::size_t total = 0;
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<std::size_t>(n);
    ::close(fd);
  }
  double t = now_s() - t0;
  if (total == 0) std::exit(1);
  return t;
}

// Each file's first line: open, read to the first line feed, close.
double run_first_lines(const std::vector<fs::path>& files) {
  std::vector<char> buf(4096);
  double t0 = now_s();
  std::size_t lines = 0;
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      if (std::memchr(buf.data(), '\n', static_cast<std::size_t>(n))) {
        ++lines;
        break;
      }
    }
    ::close(fd);
  }
  double t = now_s() - t0;
  if (lines != files.size()) std::exit(1);
  return t;
}

template <typename F>
double best_of(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const std::size_t size_kb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  char tmpl[] = "/var/tmp/kv-bench-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);

  // Ten project folders; eight distinct texts, each file with its own name.
  std::mt19937_64 rng(42);
  std::vector<std::string> texts;
  for (int v = 0; v < 8; ++v)
    texts.push_back(thread_text(rng, "0b0f6a8e-1d2c-4c6e-9a51-00000000000" + std::to_string(v), size_kb << 10, v % 2 == 0));
  std::vector<fs::path> files;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    fs::path dir = home / ".claude" / "projects" / ("-home-me-project" + std::to_string(i % 10));
    fs::create_directories(dir);
    char name[64];
    std::snprintf(name, sizeof name, "%08zx-1d2c-4c6e-9a51-2f7d8e3c4b5a.jsonl", i);
    fs::path file = dir / name;
    std::ofstream(file, std::ios::binary) << texts[i % texts.size()];
    bytes += texts[i % texts.size()].size();
    files.push_back(file);
  }
  std::printf("store: %zu files, %.1f MB\n", count, static_cast<double>(bytes) / (1 << 20));
  (void)run_read_all(files);  // into the page cache

  const long rss_start = rss_kb();
  RssSampler sampler;

  std::size_t listed = 0, titled = 0;
  auto first_listing = [&] {
    cl::summary_cache().clear();
    double t0 = now_s();
    auto threads = ct::list_threads(std::nullopt);
    double t = now_s() - t0;
    if (!threads) {
      std::fprintf(stderr, "listing failed: %s\n", threads.error().chain().c_str());
      std::exit(1);
    }
    listed = threads->size();
    titled = static_cast<std::size_t>(std::count_if(threads->begin(), threads->end(), [](const auto& t) { return t.title.has_value(); }));
    return t;
  };
  auto second_listing = [&] {
    double t0 = now_s();
    auto threads = ct::list_threads(std::nullopt);
    double t = now_s() - t0;
    if (!threads || threads->size() != count) std::exit(1);
    return t;
  };

  const double cat = best_of(3, [&] { return run_cat(files); });
  const double read_all = best_of(3, [&] { return run_read_all(files); });
  const double first = best_of(3, first_listing);
  const long rss_after_first = rss_kb();
  const double first_lines = best_of(5, [&] { return run_first_lines(files); });
  const double second = best_of(5, second_listing);
  const long rss_after_second = rss_kb();
  for (int i = 0; i < 20; ++i) (void)second_listing();
  const long rss_after_more = rss_kb();

  std::printf("listed %zu threads, %zu with a title; %zu summaries kept\n", listed, titled, cl::summary_cache().size());
  std::printf("cat of every file:         %8.1f ms\n", cat * 1e3);
  std::printf("read of every file:        %8.1f ms\n", read_all * 1e3);
  std::printf("first listing:             %8.1f ms  %.2fx cat (goal <= 1.5): %s\n", first * 1e3, first / cat,
              first <= 1.5 * cat ? "met" : "NOT met");
  std::printf("first line of every file:  %8.1f ms\n", first_lines * 1e3);
  std::printf("second listing:            %8.1f ms  %.2fx first lines (goal <= 5): %s\n", second * 1e3,
              second / first_lines, second <= 5 * first_lines ? "met" : "NOT met");
  const long peak = sampler.peak.load();
  std::printf("rss: start %.1f MB, peak %.1f MB, after first %.1f MB, after second %.1f MB, after 20 more %.1f MB: %s\n",
              rss_start / 1024.0, peak / 1024.0, rss_after_first / 1024.0, rss_after_second / 1024.0,
              rss_after_more / 1024.0, rss_after_more - rss_after_second < 4096 ? "flat" : "NOT flat");
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
