// Output line parsing: the Claude adapter's parse_line and the generic parser
// over a recorded mix of stream-JSON and plain lines, against a raw simdjson
// parse of the same lines in the same run.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "agents/adapters/claude.hpp"
#include "agents/parser.hpp"

using namespace korvane::events;
using namespace korvane::agents;

namespace {

// One session's worth of output: the tool's streamed JSON records interleaved
// with plain lines (build output, prompts, errors), 3 JSON lines to 2 plain.
const std::vector<std::string>& lines() {
  // Built once per process, on the first call, and never changed after that; later calls return
  // the same vector, so the three benchmarks see identical lines in identical order.
  static const std::vector<std::string> mix = [] {
    // The raw strings need the J delimiter: the last record holds "(y/n)" right before a closing
    // quote, and that pair of characters would end a plain R"( literal early. The \n inside the
    // records stays a JSON escape, so each record is still one line.
    const std::vector<std::string> json_lines = {
        R"J({"type":"system","subtype":"init","cwd":"/home/user/src/korvane","session_id":"0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a","tools":["Task","Bash","Glob","Grep","Read","Edit","Write","WebFetch","TodoWrite"],"mcp_servers":[],"model":"claude-sonnet","permissionMode":"default","apiKeySource":"ANTHROPIC_API_KEY"})J",
        R"J({"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet","content":[{"type":"text","text":"I'll start by looking at the failing test and the module it covers."}],"stop_reason":null,"usage":{"input_tokens":1843,"output_tokens":21}},"session_id":"0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a"})J",
        R"J({"type":"assistant","message":{"id":"msg_02","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_01","name":"Bash","input":{"command":"ctest --preset dev -R parser --output-on-failure","description":"Run the parser tests","timeout":120000}}],"usage":{"input_tokens":1900,"output_tokens":64}},"session_id":"0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a"})J",
        R"J({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01","type":"tool_result","content":"Test project /home/user/src/korvane/build/dev\n    Start 1: ClaudeParseLine.TableOfRecords\n1/1 Test #1: ClaudeParseLine.TableOfRecords ...   Passed    0.01 sec\n\n100% tests passed, 0 tests failed out of 1","is_error":false}]},"session_id":"0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a"})J",
        R"J({"type":"assistant","message":{"id":"msg_03","role":"assistant","content":[{"type":"thinking","thinking":"The test passes; the fault must be in the reader."},{"type":"tool_use","id":"toolu_02","name":"Read","input":{"file_path":"/home/user/src/korvane/src/runtime/parser.cpp"}},{"type":"tool_use","id":"toolu_03","name":"Grep","input":{"pattern":"default_parse_line","path":"src","output_mode":"content","-n":true}}]},"session_id":"0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a"})J",
        R"J({"type":"result","subtype":"success","is_error":false,"duration_ms":48211,"num_turns":7,"result":"The parser now falls back to plain text for malformed lines. Continue? (y/n)","session_id":"0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a","total_cost_usd":0.0831})J",
    };
    const std::vector<std::string> plain_lines = {
        "   Compiling korvane v0.1.5 (/home/user/src/korvane) -- building 42 crates",
        "[12/49] Building CXX object CMakeFiles/korvane_runtime.dir/src/runtime/parser.cpp.o",
        "Do you want to apply these changes? [Y/n]",
        "warning: unused variable 'line' [-Wunused-variable]",
    };
    std::vector<std::string> out;
    // A round adds 6 JSON and 4 plain lines, so 20 rounds give 200 lines, 120 of them JSON.
    for (int round = 0; round < 20; ++round) {
      for (std::size_t i = 0; i < json_lines.size(); ++i) {
        out.push_back(json_lines[i]);
        // True at i = 2 and i = 5, so two plain lines follow each group of three records.
        if (i % 3 == 2) {
          // Adding the round shifts which plain lines come up: round 0 takes 2, 3 and then 1, 2,
          // round 1 takes 3, 0 and then 2, 3. Over 20 rounds each of the four appears 20 times.
          out.push_back(plain_lines[(round + i) % plain_lines.size()]);
          out.push_back(plain_lines[(round + i + 1) % plain_lines.size()]);
        }
      }
    }
    return out;
  }();
  return mix;
}

// Sums the line lengths alone, without line feeds or simdjson's padding, so the byte rate has the
// same base in all three benchmarks.
std::size_t total_bytes() {
  std::size_t n = 0;
  for (const auto& l : lines()) n += l.size();
  return n;
}

// Call it after the timed loop, when state.iterations() holds the final count. One iteration is a
// pass over the whole mix, hence the multiplication by the line count; kIsRate then divides by the
// elapsed time.
void finish(benchmark::State& state) {
  const auto n = static_cast<double>(lines().size());
  state.counters["lines/s"] = benchmark::Counter(n * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(total_bytes()) * state.iterations());
}

void BM_ClaudeParseLine(benchmark::State& state) {
  const adapters::ClaudeAdapter claude;
  for (auto _ : state) {
    for (const auto& l : lines()) {
      auto partials = claude.parse_line(OutputStream::stdout_stream, l);
      // Passing the result's pointer to DoNotOptimize keeps the compiler from dropping the parse
      // as unused work.
      benchmark::DoNotOptimize(partials.data());
    }
  }
  finish(state);
}

void BM_DefaultParseLine(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : lines()) {
      auto partials = default_parse_line(OutputStream::stdout_stream, l);
      benchmark::DoNotOptimize(partials.data());
    }
  }
  finish(state);
}

// Baseline: simdjson's DOM parse of every line (plain lines fail fast), with
// the padded copies made outside the timed loop.
void BM_RawSimdjsonParse(benchmark::State& state) {
  // simdjson reads a little past the end of its input, so each line gets its own copy with spare
  // bytes behind it.
  std::vector<simdjson::padded_string> padded;
  for (const auto& l : lines()) padded.emplace_back(l);
  // One parser serves all lines, so its buffers are reused instead of allocated per line. Each
  // parse overwrites the previous document, which is fine here as doc is not kept.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    std::size_t ok = 0;
    for (const auto& p : padded) {
      simdjson::dom::element doc;
      // Asking for the error code avoids exceptions on the plain lines. "[12/49] Building" opens
      // like an array but fails at the slash, so ok ends at 120 of 200 in each pass.
      if (parser.parse(p).get(doc) == simdjson::SUCCESS) ++ok;
    }
    benchmark::DoNotOptimize(ok);
  }
  finish(state);
}

}  // namespace

// No time unit or minimum time is set, so the library's defaults apply. Compare the lines/s and
// byte rates: every pass covers the same 200 lines.
BENCHMARK(BM_ClaudeParseLine);
BENCHMARK(BM_DefaultParseLine);
BENCHMARK(BM_RawSimdjsonParse);
BENCHMARK_MAIN();
