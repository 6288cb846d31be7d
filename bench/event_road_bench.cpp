// The event road: events through SessionHandle::emit_full into a real
// events.jsonl (no pages, no sink) against a raw loop of the same write calls
// of the same bytes; read_events over 1,000,000 lines against a raw line split
// of the same file. Prints its figures.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "events/logs.hpp"
#include "events/session_handle.hpp"

using namespace korvane;
using namespace korvane::events;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
const std::string kSid = "0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a";
SessionEvent ev(int i) {
  return events::Stdout{kSid, "   Compiling korvane v0.1.5 (/home/user/src/korvane) -- line " + std::to_string(i),
                        "2026-12-15T03:59:21.123456+00:00"};
}
double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

int main(int argc, char** argv) {
  const int n_emit = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int n_read = argc > 2 ? std::atoi(argv[2]) : 1000000;
  char tmpl[] = "/tmp/korvane-bench-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);

  // Raw baseline: the same bytes, one write call per line.
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(n_emit));
  for (int i = 0; i < n_emit; ++i) lines.push_back(ev(i).to_text() + "\n");
  fs::path raw = base / "raw.jsonl";
  int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto t0 = Clock::now();
  for (const auto& l : lines) {
    if (::write(fd, l.data(), l.size()) < 0) return 1;
  }
  ::fsync(fd);
  double raw_s = secs(Clock::now() - t0);
  ::close(fd);

  // emit_full: emitter on one thread, log writer on a blocking pool thread.
  auto path = *logs::events_path(base, kSid);
  boost::asio::thread_pool writer_pool(1);
  boost::asio::io_context ioc;
  const bool same_thread = argc > 3 && std::string(argv[3]) == "same";
  auto built = same_thread ? make_session_handle(ioc.get_executor(), path, nullptr, nullptr, nullptr)
                           : make_session_handle(writer_pool.get_executor(), path, nullptr, nullptr, nullptr);
  t0 = Clock::now();
  auto done = boost::asio::co_spawn(ioc, [](std::shared_ptr<SessionHandle> h, int n) -> boost::asio::awaitable<void> {
    for (int i = 0; i < n; ++i) co_await h->emit_full(ev(i));
  }(std::move(built.handle), n_emit), boost::asio::use_future);
  ioc.run();
  done.get();
  writer_pool.join();  // every event is in the file
  double emit_s = secs(Clock::now() - t0);
  std::printf("emit_full: %d events in %.3f s = %.0f events/s\n", n_emit, emit_s, n_emit / emit_s);
  std::printf("raw write: %d writes in %.3f s = %.0f writes/s\n", n_emit, raw_s, n_emit / raw_s);
  std::printf("emit_full / raw = %.2f (goal >= 0.33)\n", raw_s / emit_s);

  // Reading: a file of n_read events.
  {
    std::string text;
    for (int i = 0; i < n_read; ++i) text += ev(i).to_text() + "\n";
    fs::path p = *logs::events_path(base, "11111111-2222-4333-8444-555555555555");
    fs::create_directories(p.parent_path());
    int w = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(w, text.data(), text.size()) < 0) return 1;
    ::close(w);

    t0 = Clock::now();
    int r = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    std::string buf(1 << 16, '\0');
    std::size_t count = 0, total = 0;
    for (ssize_t got; (got = ::read(r, buf.data(), buf.size())) > 0;) {
      const char* s = buf.data();
      const char* e = s + got;
      while ((s = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(e - s))))) {
        ++count;
        ++s;
      }
      total += static_cast<std::size_t>(got);
    }
    ::close(r);
    double split_s = secs(Clock::now() - t0);

    t0 = Clock::now();
    auto events = logs::read_events(base, "11111111-2222-4333-8444-555555555555");
    double read_s = secs(Clock::now() - t0);
    if (!events || events->size() != static_cast<std::size_t>(n_read) || count != events->size()) return 2;
    std::printf("read_events: %d lines in %.3f s = %.0f lines/s\n", n_read, read_s, n_read / read_s);
    std::printf("raw split:   %zu lines (%zu bytes) in %.3f s = %.0f lines/s\n", count, total, split_s, count / split_s);
    std::printf("read_events / raw split = %.3f (goal >= 0.5)\n", split_s / read_s);
  }
  fs::remove_all(base);
  return 0;
}
