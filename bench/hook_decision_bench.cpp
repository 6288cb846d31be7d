// The gate's pre-tool-use decision for a call that a trusted rule allows,
// with 100 global rules (the match is the last one): the whole handler in
// process (payload read, registry, both policy files read, both rule sets
// compiled, or their compilation reused while they are unchanged, and
// matched). Baseline in the same run: reading the policy file
// and parsing it and the payload as JSON, the floor that any decision pays.
// Prints p50 and p99 of each and their ratio.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "hooks/hook_policy.hpp"
#include "hooks/hook_server.hpp"
#include "workbench/terminal_workbench.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace hs = korvane::hooks::hook_server;
using namespace korvane::hooks;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 2000;
constexpr int kRules = 100;

struct Figures {
  double p50;
  double p99;
};

Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))]; };
  return {at(0.50), at(0.99)};
}

}  // namespace

int main() {
  char tmpl[] = "/var/tmp/kv-decision-bench-XXXXXX";
  const char* home = ::mkdtemp(tmpl);
  if (!home) return 1;
  setenv("HOME", home, 1);
  const fs::path ws = fs::path(home) / "ws";
  fs::create_directories(ws);

  HookPolicyConfig policy = HookPolicyConfig::defaults();
  policy.trusted_rules.version = 1;
  for (int i = 1; i <= kRules; ++i) {
    std::string k = std::to_string(i);
    policy.trusted_rules.rules.push_back(TrustedRuleSource{"rule-" + k, "tool " + k, "Bash",
                                                           "^tool-" + k + "( --[a-z]+)*( [A-Za-z0-9_./-]+)*$",
                                                           {"--force"}, "tool " + k + " is safe"});
  }
  if (!hook_policy::save(policy)) return 1;
  const fs::path policy_file = fs::path(home) / ".korvane" / "hook-policy.json";
  const std::string payload = korvane::json::Value{{"session_id", "s"},
                                                   {"transcript_path", "/t"},
                                                   {"cwd", ws.string()},
                                                   {"permission_mode", "default"},
                                                   {"hook_event_name", "PreToolUse"},
                                                   {"tool_name", "Bash"},
                                                   {"tool_input", {{"command", "tool-100 --verbose src/main.cpp"}}}}
                                  .dump();

  HookServerState state{nullptr, std::string(64, 'a'), korvane::workbench::WorkbenchRegistry::create(), nullptr};
  std::vector<double> decision_us, floor_us;
  for (int i = 0; i < kCalls; ++i) {
    // Interleaved, so a change of machine load hits both alike.
    asio::io_context io;
    auto start = Clock::now();
    auto fut = asio::co_spawn(io, hs::handle_pre_tool_use(state, payload), asio::use_future);
    io.run();
    auto answer = fut.get();
    decision_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (answer.hookSpecificOutput.permissionDecisionReason != "trusted-commands: tool 100 is safe") {
      std::fprintf(stderr, "unexpected answer: %s\n", answer.hookSpecificOutput.permissionDecisionReason.c_str());
      return 1;
    }

    start = Clock::now();
    auto text = korvane::fsutil::read_file(policy_file);
    auto parsed_policy = text ? korvane::json::parse(*text) : korvane::Result<korvane::json::Document>();
    auto parsed_payload = korvane::json::parse(payload);
    floor_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!text || !parsed_policy || !parsed_payload) return 1;
  }

  auto d = figures(decision_us);
  auto f = figures(floor_us);
  std::printf("pre-tool-use decision, rule-matched, %d rules, %d calls: p50 %.1f us, p99 %.1f us\n", kRules, kCalls,
              d.p50, d.p99);
  std::printf("baseline (read + parse the policy file and the payload):  p50 %.1f us, p99 %.1f us\n", f.p50, f.p99);
  std::printf("ratio decision / baseline:                                p50 %.2f, p99 %.2f (goal p50 <= 2.00: %s)\n",
              d.p50 / f.p50, d.p99 / f.p99, d.p50 <= 2 * f.p50 ? "met" : "not met");
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
