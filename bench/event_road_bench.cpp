// The event road, each figure against a baseline measured in this run on the
// same data:
// - a strict event read (SessionEvent::deserialize) against simdjson's DOM
//   parse of the same lines (and the reader through the parsed tree, as it
//   was, for comparison);
// - read_events over a file of 1,000,000 lines against simdjson's parse_many
//   over the same file (and a plain line split);
// - emit_full with the log writer on its own thread, and on the emitter's,
//   against the floor of writing the same bytes (64 KiB a write), and beside
//   it a raw loop of one write call per line, with the number of write calls
//   the batching writer made.
// Each goal is one line "NAME: RATIO of BASELINE (goal >= X): met|not met".
// Arguments: [events to emit (200000)] [lines to read (1000000)].
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <simdjson.h>

#include "bench_report.hpp"
#include "events/logs.hpp"
#include "events/session_handle.hpp"

using namespace korvane;
using namespace korvane::events;
namespace fs = std::filesystem;
using bench::best_of;
using bench::Clock;
using bench::goal;
using bench::secs;

namespace {

const std::string kSid = "0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a";
const std::string kAt = "2026-12-15T03:59:21.123456+00:00";

// A session's output: mostly output lines, now and then a tool call.
SessionEvent ev(int i) {
  if (i % 20 == 7) {
    json::Value args = {{"command", "cargo test -- --nocapture " + std::to_string(i)},
                        {"description", "Run the tests"},
                        {"timeout", 120000}};
    return ToolCall{kSid, "Bash", args, kAt};
  }
  if (i % 10 == 3) return Stderr{kSid, "warning: unused variable `x` at src/lib.rs:" + std::to_string(i), kAt};
  return Stdout{kSid, "   Compiling korvane v0.1.5 (/home/user/src/korvane) -- line " + std::to_string(i), kAt};
}

// Counts the write calls of the log writer.
class CountingFiles final : public logs::FileLayer {
 public:
  std::atomic<std::size_t> writes{0};
  Result<void> create_dirs(const fs::path& dir) override { return logs::system_file_layer().create_dirs(dir); }
  Result<std::unique_ptr<logs::LogFile>> open_append(const fs::path& path) override {
    auto inner = logs::system_file_layer().open_append(path);
    if (!inner) return fail(std::move(inner).error());
    return std::unique_ptr<logs::LogFile>(std::make_unique<File>(std::move(*inner), writes));
  }

 private:
  class File final : public logs::LogFile {
   public:
    File(std::unique_ptr<logs::LogFile> inner, std::atomic<std::size_t>& writes)
        : inner_(std::move(inner)), writes_(writes) {}
    WriteResult write(std::string_view data) override {
      ++writes_;
      return inner_->write(data);
    }
    Result<void> sync() override { return inner_->sync(); }

   private:
    std::unique_ptr<logs::LogFile> inner_;
    std::atomic<std::size_t>& writes_;
  };
};

struct EmitRun {
  double seconds = 0;
  std::size_t writes = 0;
};

EmitRun run_emit(const fs::path& base, int n, bool same_thread, int run) {
  std::string sid = kSid;
  sid[0] = static_cast<char>('a' + run);  // a fresh log per run
  auto path = *logs::events_path(base, sid);
  CountingFiles files;
  boost::asio::thread_pool writer_pool(1);
  boost::asio::io_context ioc;
  auto t0 = Clock::now();
  {
    auto built = same_thread ? make_session_handle(ioc.get_executor(), path, nullptr, nullptr, nullptr, files)
                             : make_session_handle(writer_pool.get_executor(), path, nullptr, nullptr, nullptr, files);
    auto done = boost::asio::co_spawn(
        ioc,
        [](std::shared_ptr<SessionHandle> h, int count) -> boost::asio::awaitable<void> {
          for (int i = 0; i < count; ++i) co_await h->emit_full(ev(i));
        }(std::move(built.handle), n),
        boost::asio::use_future);
    ioc.run();
    done.get();
  }
  ioc.restart();
  ioc.run();          // the writer's close, when it runs here
  writer_pool.join();  // every event is in the file
  EmitRun r;
  r.seconds = secs(Clock::now() - t0);
  r.writes = files.writes.load();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int n_emit = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int n_read = argc > 2 ? std::atoi(argv[2]) : 1000000;
  char tmpl[] = "/tmp/korvane-bench-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);

  // --- One event read: the strict reader against simdjson's DOM parse.
  {
    const int kLines = 20000;
    std::vector<std::string> lines;
    for (int i = 0; i < kLines; ++i) lines.push_back(ev(i).to_text());
    std::size_t sink = 0;
    double simd_s = bench::simdjson_dom_seconds(lines, 5);
    if (simd_s < 0) return 2;
    double strict_s = best_of(5, [&] {
      for (const auto& l : lines) {
        auto e = SessionEvent::deserialize(l);
        if (e) ++sink;
      }
    });
    double tree_s = best_of(5, [&] {
      for (const auto& l : lines) {
        auto e = SessionEvent::deserialize_via_tree(l);
        if (e) ++sink;
      }
    });
    if (sink != static_cast<std::size_t>(kLines) * 10) return 2;
    std::printf("event read: strict %.0f ns, through the tree %.0f ns, simdjson DOM %.0f ns per line\n",
                strict_s / kLines * 1e9, tree_s / kLines * 1e9, simd_s / kLines * 1e9);
    goal("strict event read", simd_s / strict_s, "simdjson DOM parse", 1.0 / 3);
    std::printf("event read through the tree (before): %.3f of simdjson DOM parse\n", simd_s / tree_s);
  }

  // --- read_events over a file of n_read lines.
  {
    std::string text;
    for (int i = 0; i < n_read; ++i) {
      ev(i).serialize_text(text);
      text += '\n';
    }
    const std::string sid = "11111111-2222-4333-8444-555555555555";
    fs::path p = *logs::events_path(base, sid);
    fs::create_directories(p.parent_path());
    int w = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(w, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    ::close(w);
    text.clear();
    text.shrink_to_fit();

    std::size_t simd_docs = 0;
    double simd_s = best_of(3, [&] {
      simd_docs = 0;
      simdjson::padded_string file;
      if (simdjson::padded_string::load(p.string()).get(file) != simdjson::SUCCESS) return;
      simdjson::dom::parser parser;
      simdjson::dom::document_stream stream;
      if (parser.parse_many(file).get(stream) != simdjson::SUCCESS) return;
      for (auto doc : stream) {
        if (!doc.error()) ++simd_docs;
      }
    });
    std::size_t split = 0;
    double split_s = best_of(3, [&] {
      split = 0;
      int r = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      std::string buf(1 << 16, '\0');
      for (ssize_t got; (got = ::read(r, buf.data(), buf.size())) > 0;) {
        const char* s = buf.data();
        const char* e = s + got;
        while ((s = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(e - s))))) {
          ++split;
          ++s;
        }
      }
      ::close(r);
    });
    std::size_t read = 0;
    double read_s = best_of(3, [&] {
      auto events = logs::read_events(base, sid);
      read = events ? events->size() : 0;
    });
    if (read != static_cast<std::size_t>(n_read) || simd_docs != read || split != read) {
      std::fprintf(stderr, "counts differ: read_events %zu, simdjson %zu, split %zu\n", read, simd_docs, split);
      return 2;
    }
    std::printf("read_events: %d lines in %.3f s = %.0f lines/s; simdjson parse_many %.3f s; line split %.3f s\n",
                n_read, read_s, n_read / read_s, simd_s, split_s);
    goal("read_events", simd_s / read_s, "simdjson over the same file", 0.25);
    std::printf("read_events: %.3f of a plain line split\n", split_s / read_s);
  }

  // --- emit_full against a raw write loop of the same bytes.
  {
    std::string bytes;
    std::vector<std::size_t> ends;
    for (int i = 0; i < n_emit; ++i) {
      ev(i).serialize_text(bytes);
      bytes += '\n';
      ends.push_back(bytes.size());
    }
    int run = 0;
    double raw_s = best_of(3, [&] {
      fs::path raw = base / ("raw" + std::to_string(run++) + ".jsonl");
      int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      std::size_t from = 0;
      for (std::size_t end : ends) {
        if (::write(fd, bytes.data() + from, end - from) < 0) std::abort();
        from = end;
      }
      ::fsync(fd);
      ::close(fd);
    });
    // The floor of writing the same bytes: 64 KiB a write.
    double floor_s = best_of(3, [&] {
      fs::path raw = base / ("floor" + std::to_string(run++) + ".jsonl");
      int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      constexpr std::size_t kWrite = 64 * 1024;
      for (std::size_t from = 0; from < bytes.size(); from += kWrite) {
        if (::write(fd, bytes.data() + from, std::min(kWrite, bytes.size() - from)) < 0) std::abort();
      }
      ::fsync(fd);
      ::close(fd);
    });
    EmitRun own{1e30, 0}, same{1e30, 0};
    for (int i = 0; i < 3; ++i) {
      auto r = run_emit(base, n_emit, false, 2 * i);
      if (r.seconds < own.seconds) own = r;
      r = run_emit(base, n_emit, true, 2 * i + 1);
      if (r.seconds < same.seconds) same = r;
    }
    std::printf("emit_full: %d events, own thread %.3f s (%zu writes, %.1f events per write), "
                "emitter's thread %.3f s (%zu writes, %.1f events per write); raw loop %.3f s (%d writes)\n",
                n_emit, own.seconds, own.writes, static_cast<double>(n_emit) / static_cast<double>(own.writes),
                same.seconds, same.writes, static_cast<double>(n_emit) / static_cast<double>(same.writes), raw_s,
                n_emit);
    std::printf("64 KiB writes of the same bytes: %.3f s (%zu bytes)\n", floor_s, bytes.size());
    goal("emit_full, writer on its own thread", floor_s / own.seconds, "64 KiB writes of the same bytes", 1.0 / 3);
    std::printf("emit_full, writer on its own thread: %.3f of one write per line\n", raw_s / own.seconds);
    std::printf("emit_full, writer on the emitter's thread: %.3f of 64 KiB writes, %.3f of one write per line\n",
                floor_s / same.seconds, raw_s / same.seconds);
  }
  fs::remove_all(base);
  return 0;
}
