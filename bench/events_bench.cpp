// Session event serialization and strict parsing, against a raw simdjson parse
// of the same bytes.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "events/events.hpp"

using namespace korvane::events;

namespace {

const std::string kSid = "0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a";
const std::string kAt = "2026-12-15T03:59:21.123456+00:00";

// Serves as the small case: a flat event with a single line of text, so fixed costs per event
// weigh most.
SessionEvent stdout_event() {
  return korvane::events::Stdout{kSid, "   Compiling korvane v0.1.5 (/home/user/src/korvane) -- building 42 crates", kAt};
}

// Serves as the nested case: options sits inside the arguments, and env and paths sit inside
// options, so the cost of walking a tree shows.
SessionEvent tool_event() {
  korvane::json::Value args = {
      {"command", "git status --porcelain && cargo test -- --nocapture"},
      {"description", "Run the tests"},
      {"options", {{"timeout", 120000}, {"env", {{"RUST_LOG", "debug"}, {"CI", "1"}}}, {"paths", {"src", "tests"}}}}};
  return korvane::events::ToolCall{kSid, "Bash", args, kAt};
}

void write_bench(benchmark::State& state, const SessionEvent& e) {
  std::string out;
  for (auto _ : state) {
    // One string serves the whole run. Clearing it keeps its buffer in practice, so later passes
    // time the writing and not repeated growth.
    out.clear();
    e.serialize_text(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The text is made once before the loop. Each result is destroyed at the end of its pass, so
// freeing it is part of the measured time.
void read_bench(benchmark::State& state, const SessionEvent& e) {
  std::string text = e.to_text();
  for (auto _ : state) {
    auto r = SessionEvent::deserialize(text);
    benchmark::DoNotOptimize(r);
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void simdjson_bench(benchmark::State& state, const SessionEvent& e) {
  std::string text = e.to_text();
  // The padded copy simdjson needs is made outside the loop, and the reused parser keeps its
  // buffers, so neither cost recurs per pass.
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc);
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// The event is built when the benchmark function is called, before its timed loop, and lives until
// that call returns.
BENCHMARK_CAPTURE(write_bench, stdout, stdout_event());
BENCHMARK_CAPTURE(read_bench, stdout, stdout_event());
BENCHMARK_CAPTURE(simdjson_bench, stdout, stdout_event());
BENCHMARK_CAPTURE(write_bench, tool_call, tool_event());
BENCHMARK_CAPTURE(read_bench, tool_call, tool_event());
BENCHMARK_CAPTURE(simdjson_bench, tool_call, tool_event());

BENCHMARK_MAIN();
