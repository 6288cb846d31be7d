// Reads a generated ~100 MB Claude session file with read_thread and compares
// its throughput and peak heap with a raw simdjson parse of the same lines in
// the same run.
//
//   korvane_bench_claude_threads [size_mb]
//
// Figures: MB/s (best of 3), peak heap above the starting point, the heap the
// result keeps, and the largest line. Goal: at least a third of the
// baseline's MB/s; peak below twice the largest line plus the result.

#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>

#include <simdjson.h>

#include "base/json.hpp"
#include "agents/adapters/claude_threads.hpp"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Heap accounting: live and peak bytes of every operator new.

namespace {
// Net bytes of the blocks counted so far. It is signed because a block allocated while counting is
// off and freed while it is on is subtracted without ever having been added. Only the difference
// from a value read at the start of a run has a meaning.
std::atomic<long long> g_live{0};
// Highest level g_live has reached since main last stored a run's starting level here.
std::atomic<long long> g_peak{0};
// Counting costs two atomics per allocation: it is on only for the memory
// runs, never while timing.
std::atomic<bool> g_counting{false};

// Sizes come from malloc_usable_size, since the free side has only the pointer and must take off
// exactly what was added here. The figures therefore include the allocator's rounding.
void note_alloc(void* p) {
  if (!p || !g_counting.load(std::memory_order_relaxed)) return;
  // fetch_add returns the level before the addition, so the size is added once more to get the
  // level this block led to.
  long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this level is stored or another thread
  // has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
// Has to run before the block is released, because malloc_usable_size needs a live block.
void note_free(void* p) {
  if (p && g_counting.load(std::memory_order_relaxed)) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

// Replaces the allocator of the whole program, so library code that uses new is counted too, while
// direct malloc calls are not. A request for zero bytes becomes one byte because malloc(0) may
// return null, which would be taken for a failure here.
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  // The size is rounded up to a multiple of the alignment: 100 bytes at alignment 64 become (100 +
  // 63) / 64 * 64 = 128.
  void* p = std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) /
                                                                static_cast<std::size_t>(a) *
                                                                static_cast<std::size_t>(a));
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// The other delete forms all end here. One free serves both kinds of new, as malloc and
// aligned_alloc blocks are released the same way.
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }

namespace {

using korvane::json::Value;

// Appends whole words until at least n bytes are there, so the result can run over by part of a
// word and its space. Quotes, control characters, backslashes and multi-byte letters make the JSON
// escaping and UTF-8 handling do real work.
std::string random_text(std::mt19937_64& rng, std::size_t n) {
  static const char* words[] = {"the",   "function", "returns", "a",     "value", "when",  "file",   "path",
                                "error", "\"quoted\"", "line\n", "tab\t", "über", "naïve", "日本語", "emoji 😀",
                                "{json}", "back\\slash", "int", "main()"};
  std::string s;
  while (s.size() < n) {
    s += words[rng() % (sizeof words / sizeof *words)];
    s += ' ';
  }
  return s;
}

// Writes rows until the file reaches `target` bytes; returns the largest line.
std::size_t generate(const fs::path& path, std::size_t target) {
  // The fixed seed gives the same rows for the same target, which keeps runs comparable.
  std::mt19937_64 rng(42);
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0, largest = 0, n = 0;
  const std::string session = "0b0f6a8e-1d2c-4c6e-9a51-2f7d8e3c4b5a";
  while (written < target) {
    ++n;
    // The minutes run from 10 to 59, so they keep two digits, and they start over every 50 rows.
    std::string ts = "2025-06-01T10:" + std::to_string(10 + n % 50) + ":00.000Z";
    Value row;
    Value base = {{"parentUuid", "p-" + std::to_string(n)}, {"isSidechain", false}, {"userType", "external"},
                  {"cwd", "/home/me/project"}, {"sessionId", session}, {"version", "1.0.0"},
                  {"uuid", "u-" + std::to_string(n)}, {"timestamp", ts}};
    // n starts at 1, so the rows cycle through tool call, tool result, thinking with text, and
    // user question.
    switch (n % 4) {
      case 0:
        row = base;
        row["type"] = "user";
        row["message"] = {{"role", "user"}, {"content", random_text(rng, 200 + rng() % 800)}};
        break;
      case 1:
        row = base;
        row["type"] = "assistant";
        row["message"] = {{"id", "msg_" + std::to_string(n)}, {"type", "message"}, {"role", "assistant"},
                          {"model", "model-x"},
                          {"content",
                           {{{"type", "text"}, {"text", random_text(rng, 300 + rng() % 2000)}},
                            {{"type", "tool_use"}, {"id", "toolu_" + std::to_string(n)}, {"name", "Edit"},
                             {"input",
                              {{"file_path", "/home/me/project/src/x.cpp"},
                               {"old_string", random_text(rng, 200)},
                               {"new_string", random_text(rng, 400)}}}}}},
                          {"usage", {{"input_tokens", 1234}, {"output_tokens", 567}, {"cache_read_input_tokens", 89}}}};
        break;
      // 400 is a multiple of 4, so the large size falls only in this case: rows 2, 402, 802 and so
      // on get 3 MiB to just under 5 MiB. As row 2 is the first of them, even a small target
      // yields a large line.
      case 2: {
        row = base;
        row["type"] = "user";
        // Now and then a tool result of several megabytes (a whole file read).
        std::size_t size = (n % 400 == 2) ? (3u << 20) + rng() % (2u << 20) : 500 + rng() % 6000;
        // The id with n - 1 is that of the tool call in the row just before.
        row["message"] = {{"role", "user"},
                          {"content",
                           {{{"type", "tool_result"}, {"tool_use_id", "toolu_" + std::to_string(n - 1)},
                             {"content", random_text(rng, size)}}}}};
        row["toolUseResult"] = {{"stdout", "ok"}, {"interrupted", false}};
        break;
      }
      default:
        row = base;
        row["type"] = "assistant";
        row["message"] = {{"role", "assistant"},
                          {"content",
                           {{{"type", "thinking"}, {"thinking", random_text(rng, 300)}, {"signature", "sig"}},
                            {{"type", "text"}, {"text", random_text(rng, 500)}}}}};
        break;
    }
    // Line feeds inside the texts are escaped by the dump, so a row stays on one line.
    std::string line = row.dump();
    largest = std::max(largest, line.size());
    out << line << '\n';
    written += line.size() + 1;
  }
  return largest;
}

double mb(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// seconds starts high so that the first timed pass replaces it; the heap figures come from the
// separate counting pass.
struct Run {
  double seconds = 1e9;
  long long peak = 0;
  long long kept = 0;
  std::size_t items = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t target_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  char tmpl[] = "/var/tmp/kv-bench-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  // read_thread gets only a session id, so the file has to lie below the new HOME under that id.
  fs::path dir = home / ".claude" / "projects" / "-home-me-project";
  fs::create_directories(dir);
  fs::path file = dir / "0b0f6a8e-1d2c-4c6e-9a51-2f7d8e3c4b5a.jsonl";
  std::size_t largest = generate(file, target_mb << 20);
  std::size_t size = fs::file_size(file);
  std::printf("file: %.1f MB, largest line %.2f MB\n", mb(size), mb(largest));

  namespace ct = korvane::agents::adapters::claude_threads;
  Run mine;
  // Pass 0 measures the heap and is not timed; passes 1 to 3 give the best time.
  for (int i = 0; i < 4; ++i) {
    g_counting = (i == 0);
    long long before = g_live.load();
    g_peak.store(before);
    auto t0 = std::chrono::steady_clock::now();
    auto items = ct::read_thread("0b0f6a8e-1d2c-4c6e-9a51-2f7d8e3c4b5a", std::nullopt);
    auto t1 = std::chrono::steady_clock::now();
    if (!items) {
      std::fprintf(stderr, "read_thread failed: %s\n", items.error().chain().c_str());
      return 1;
    }
    if (i == 0) {
      mine.peak = g_peak.load() - before;
      // Read while items is still alive, so the difference is what the result holds.
      mine.kept = g_live.load() - before;
      // The result is released before counting stops, so that its blocks leave g_live again.
      items->clear();
      items->shrink_to_fit();
      g_counting = false;
      continue;
    }
    // t1 was taken before items is destroyed, so freeing the result is not part of the time.
    mine.seconds = std::min(mine.seconds, std::chrono::duration<double>(t1 - t0).count());
    mine.items = items->size();
  }

  Run base;
  for (int i = 0; i < 4; ++i) {
    g_counting = (i == 0);
    long long before = g_live.load();
    g_peak.store(before);
    auto t0 = std::chrono::steady_clock::now();
    // Loading the file and growing a new parser are inside the timed part, as read_thread also has
    // to read the file itself.
    simdjson::padded_string text;
    if (simdjson::padded_string::load(file.string()).get(text)) return 1;
    simdjson::dom::parser parser;
    std::size_t docs = 0;
    std::string_view all(text.data(), text.size());
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t nl = all.find('\n', pos);
      // A last line without a line feed ends at the end of the text; pos then moves past the size
      // and the loop stops.
      if (nl == std::string_view::npos) nl = all.size();
      if (nl > pos) {
        simdjson::dom::element doc;
        // The line is inside the padded file buffer, so it can be parsed in place.
        if (!parser.parse(text.data() + pos, nl - pos, false).get(doc)) ++docs;
      }
      pos = nl + 1;
    }
    auto t1 = std::chrono::steady_clock::now();
    if (i == 0) {
      base.peak = g_peak.load() - before;
      g_counting = false;
      continue;
    }
    base.seconds = std::min(base.seconds, std::chrono::duration<double>(t1 - t0).count());
    base.items = docs;
  }

  double my_rate = mb(size) / mine.seconds, base_rate = mb(size) / base.seconds;
  std::printf("read_thread:     %8.1f MB/s  %zu items  peak heap %.1f MB  result %.1f MB\n", my_rate, mine.items,
              mb(static_cast<std::size_t>(mine.peak)), mb(static_cast<std::size_t>(mine.kept)));
  std::printf("simdjson (raw):  %8.1f MB/s  %zu lines  peak heap %.1f MB\n", base_rate, base.items,
              mb(static_cast<std::size_t>(base.peak)));
  // With a largest line of 5 MB and a result of 90 MB the limit is 2 * 5 + 90 = 100 MB, and the
  // peak must stay below it.
  double limit = 2.0 * static_cast<double>(largest) + static_cast<double>(mine.kept);
  // At 200 MB/s against 500 MB/s the ratio prints as 0.40, and the goal is met because 200 * 3 >=
  // 500.
  std::printf("speed: %.2f of baseline (goal >= 0.33): %s\n", my_rate / base_rate,
              my_rate * 3 >= base_rate ? "met" : "NOT met");
  std::printf("peak %.1f MB vs 2 x largest line + result = %.1f MB: %s\n", mb(static_cast<std::size_t>(mine.peak)),
              limit / (1024.0 * 1024.0), static_cast<double>(mine.peak) < limit ? "met" : "NOT met");
  // The error code overload keeps a failed cleanup from throwing. A missed goal is only printed
  // and does not change the exit status.
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
