// The child-process line reader (as the Codex app-server client reads the
// server's answers) on one 32 MiB line, as a real "thread/resume" answer
// holding a whole history is one line, against a plain split of the same
// bytes in the same run: read everything, then cut at the line feed. The
// goal is the reader within 1.5 times the plain split.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/process.hpp"

namespace {

constexpr std::size_t kLine = 32u << 20;

// A temporary file holding one line of kLine bytes and a line feed, and a
// short line after it.
const std::string& input_path() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/kv-line-bench-XXXXXX";
    int fd = ::mkstemp(tmpl);
    std::string line(kLine, 'x');
    for (std::size_t i = 0; i < line.size(); i += 97) line[i] = static_cast<char>('a' + i % 26);
    line += "\n{\"id\":2}\n";
    for (std::size_t off = 0; off < line.size();) {
      ssize_t n = ::write(fd, line.data() + off, line.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::atexit([] { ::unlink(input_path().c_str()); });
    return std::string(tmpl);
  }();
  return path;
}

void BM_PlainSplit(benchmark::State& state) {
  for (auto _ : state) {
    int fd = ::open(input_path().c_str(), O_RDONLY);
    std::string all;
    char buf[64 * 1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t start = 0, lines = 0, bytes = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = all.substr(start, nl - start);
      bytes += line.size();
      ++lines;
    }
    benchmark::DoNotOptimize(bytes);
    if (lines != 2) state.SkipWithError("wrong line count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLine));
}

void BM_LineReader(benchmark::State& state) {
  for (auto _ : state) {
    int fd = ::open(input_path().c_str(), O_RDONLY);
    korvane::process::LineReader reader(fd, 64u << 20);
    std::size_t lines = 0, bytes = 0;
    while (auto line = reader.next()) {
      bytes += line->size();
      ++lines;
    }
    ::close(fd);
    benchmark::DoNotOptimize(bytes);
    if (lines != 2) state.SkipWithError("wrong line count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLine));
}

BENCHMARK(BM_PlainSplit)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LineReader)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
