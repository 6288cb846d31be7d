// Loading a project memory with 5,000 learned skills and picking skills for a
// prompt, against a raw simdjson parse of the same file in the same run; and
// the session-start hook on a project with 10,000 learned skills against the
// same hook on one with 10, whose cost must follow what it injects, not the
// size of the memory file.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/fsutil.hpp"
#include "memory/hooks.hpp"
#include "memory/learner.hpp"
#include "memory/project_memory.hpp"

namespace fs = std::filesystem;
using namespace korvane::memory;

namespace {

constexpr int kSkills = 5000;

struct Fixture {
  fs::path base;
  std::string project = "/home/user/src/big-project";
  fs::path file;
  std::string text;

  explicit Fixture(int skills = kSkills) {
    std::string tmpl = (fs::temp_directory_path() / "korvane-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    base = tmpl;
    ProjectMemory m = detect_project(project);
    const char* words[] = {"build", "import", "module", "config", "network", "timeout", "parser", "cache",
                           "linker", "header", "socket", "retry", "token", "schema", "query", "render"};
    for (int i = 0; i < skills; ++i) {
      LearnedSkill s;
      s.skill_id = "3f2e1d0c-9b8a-4c6b-9a57-" + std::to_string(100000000000 + i);
      s.name = "Error: step " + std::to_string(i) + " failed in " + words[i % 16];
      s.description = "Recovered from: " + s.name;
      for (int k = 0; k < 8; ++k) s.triggers.keywords.push_back(words[(i + k * 3) % 16] + std::to_string(k));
      s.triggers.keywords.push_back(words[i % 16]);
      s.problem_statement = s.name;
      s.solution = "fixing imports in module " + std::to_string(i) + "\nrunning the build again\nBuild succeeded";
      s.confidence = static_cast<std::uint8_t>(60 + i % 31);
      s.success_rate = s.confidence;
      s.applied_count = 1 + static_cast<std::uint32_t>(i % 7);
      s.learned_at = "2026-12-15T03:59:21.123456+00:00";
      m.learned_skills.push_back(std::move(s));
    }
    if (!m.save_blocking(base)) std::abort();
    file = project_memory_path(base, m.project_id);
    text = *korvane::fsutil::read_file(file);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

constexpr std::string_view kPrompt = "the build fails with an import error in the parser module";

// One session start through the memory hooks, as the runtime manager makes
// it: a new session each time, on the fixture's project.
void start_hook(benchmark::State& state, Fixture& f) {
  MemoryHooks hooks(f.base);
  std::uint64_t n = 0;
  for (auto _ : state) {
    korvane::agents::SessionContext ctx;
    ctx.session_id = "bench-" + std::to_string(++n);
    ctx.cwd = f.project;
    ctx.prompt = std::string(kPrompt);
    boost::asio::io_context io;
    std::size_t injected = 0;
    boost::asio::co_spawn(io, hooks.on_session_start("claude", std::move(ctx)),
                          [&injected](std::exception_ptr, StartHookResult r) { injected = r.events.size(); });
    io.run();
    // memory_loaded, memory_injected and three skill_injected.
    if (injected != 5) state.SkipWithError("the start hook injected no skills");
  }
}

void BM_StartHook10(benchmark::State& state) {
  static Fixture f(10);
  start_hook(state, f);
}

void BM_StartHook10000(benchmark::State& state) {
  static Fixture f(10000);
  start_hook(state, f);
}

void bytes_counter(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fixture().text.size()));
}

// Baseline: read the file and parse it with simdjson's DOM parser.
void BM_RawSimdjsonReadAndParse(benchmark::State& state) {
  auto& f = fixture();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto padded = simdjson::padded_string::load(f.file.string());
    auto doc = parser.parse(padded.value());
    benchmark::DoNotOptimize(doc);
  }
  bytes_counter(state);
}

// The store's load: read, strict parse into records.
void BM_LoadProjectMemory(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = ProjectMemory::load_or_create_blocking(f.base, f.project);
    if (!r || r->memory.learned_skills.size() != kSkills) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(r);
  }
  bytes_counter(state);
}

// What a session start does with it: load, then pick three skills.
void BM_LoadAndPickSkills(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = ProjectMemory::load_or_create_blocking(f.base, f.project);
    auto picked = learner::inject_skills(r->memory, "the build fails with an import error in the parser module");
    benchmark::DoNotOptimize(picked);
  }
  bytes_counter(state);
}

// The pick alone, on a loaded record.
void BM_PickSkills(benchmark::State& state) {
  auto& f = fixture();
  auto r = ProjectMemory::load_or_create_blocking(f.base, f.project);
  for (auto _ : state) {
    auto picked = learner::inject_skills(r->memory, "the build fails with an import error in the parser module");
    benchmark::DoNotOptimize(picked);
  }
}

}  // namespace

BENCHMARK(BM_RawSimdjsonReadAndParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadProjectMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndPickSkills)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PickSkills)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartHook10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartHook10000)->Unit(benchmark::kMillisecond);

// Prints each figure as a ratio against the raw parse measured in this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto small = times_.find("BM_StartHook10");
    auto big = times_.find("BM_StartHook10000");
    if (small != times_.end() && big != times_.end() && small->second > 0) {
      double ratio = big->second / small->second;
      std::printf("start hook with 10,000 learned skills: %.2f of the start hook with 10 (goal <= 3): %s\n", ratio,
                  ratio <= 3.0 ? "met" : "not met");
      std::printf("start hook with 10,000 learned skills: %.3f ms\n", big->second);
    }
    auto base = times_.find("BM_RawSimdjsonReadAndParse");
    if (base == times_.end() || base->second <= 0) return;
    for (const auto& [name, t] : times_) {
      if (name == base->first || name.starts_with("BM_StartHook")) continue;
      std::printf("%s / raw parse: %.2fx\n", name.c_str(), t / base->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
