// The strict parser's tree against nlohmann's on the same 10 MB array of
// zeros (and a second document of small records): peak heap above the
// starting point and parse time, both measured in this run. Goal: peak heap
// at most twice nlohmann's.

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace {
// Constant initialization makes these three usable by allocations that run before main.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
std::atomic<bool> g_counting{false};

// Adds the block's usable size, which note_free can ask for again, so no size has to be stored
// beside the block. For blocks of 100 and 50 bytes, freeing the first and then taking 30 gives
// live totals of 100, 150, 50 and 80, and a peak of 150.
void note_alloc(void* p) {
  if (!p || !g_counting.load(std::memory_order_relaxed)) return;
  long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p && g_counting.load(std::memory_order_relaxed)) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

// Replaces the program's global allocation, so both parsers are counted alike. Memory taken by
// calling malloc directly is not seen.
void* operator new(std::size_t n) {
  // A request for zero bytes must still yield a non-null pointer, hence the minimum of one.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  std::size_t align = static_cast<std::size_t>(a);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
  // alignment 64 become 128.
  void* p = std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept {
  // The size must be read before the block is freed.
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
// free also takes blocks from aligned_alloc, so the aligned forms can share the plain path.
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }

namespace {
using Clock = std::chrono::steady_clock;

struct Figures {
  double mb = 0;    // peak heap above the start, MB
  double secs = 0;  // best of three
};

// Times three runs with counting off, then makes a fourth run for memory alone, so the counter
// updates don't distort the times. The callback drops its tree before returning, so the times
// include destroying it.
template <typename Parse>
Figures measure(const std::string& text, Parse parse) {
  Figures out;
  out.secs = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    bool ok = parse(text);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      std::printf("parse failed\n");
      std::exit(1);
    }
    out.secs = std::min(out.secs, s);
  }
  // Zeroing both totals while counting is off makes the peak relative to this point; the input
  // text, already allocated, is left out.
  g_live.store(0);
  g_peak.store(0);
  g_counting.store(true);
  parse(text);
  g_counting.store(false);
  out.mb = static_cast<double>(g_peak.load()) / (1024.0 * 1024.0);
  return out;
}

void compare(const char* name, const std::string& text) {
  Figures mine = measure(text, [](const std::string& t) { return korvane::json::parse(t).has_value(); });
  Figures base = measure(text, [](const std::string& t) {
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // line turns into false.
    auto v = nlohmann::json::parse(t, nullptr, false);
    return !v.is_discarded();
  });
  std::printf("%s (%.1f MB): json::parse %.1f MB peak heap, %.3f s; nlohmann %.1f MB, %.3f s\n", name,
              static_cast<double>(text.size()) / (1024.0 * 1024.0), mine.mb, mine.secs, base.mb, base.secs);
  double memory = mine.mb / base.mb;
  std::printf("%s parse peak heap: %.2f of nlohmann (goal <= 2): %s\n", name, memory, memory <= 2.0 ? "met" : "not met");
  std::printf("%s parse time: %.2f of nlohmann\n", name, mine.secs / base.secs);
}
}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10u * 1000 * 1000;
  std::string zeros = "[0";
  while (zeros.size() + 3 < bytes) zeros += ",0";
  zeros += "]";
  compare("array of zeros", zeros);

  std::string records = "[";
  // A record takes roughly 140 bytes, so the margin of 200 keeps the finished text below the
  // limit. A very small limit yields an empty array.
  for (int i = 0; records.size() + 200 < bytes; ++i) {
    if (i) records += ",";
    records += R"({"type":"stdout","session_id":"0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a","line":"line )" +
               std::to_string(i) + R"(","n":)" + std::to_string(i * 7) + R"(,"at":"2026-12-15T03:59:21.123+00:00"})";
  }
  records += "]";
  compare("array of records", records);
  return 0;
}
