// The managed hook's round trip as the Claude CLI runs it (`/bin/sh -c
// '<the settings' command>'`, which reads the script in that shell, the
// script's one curl over the hook server's socket, the server answering a
// deny) against starting `python3 -c pass` the same number
// of times in the same run, beside the floor of the same work (one bare
// `curl --unix-socket` POST of the payload), and the server's own handling
// time of a pre-tool-use request. Prints p50 and p99 of each. Goal: the round
// trip's p50 at most 1x python3's.
//
// With --serve it only sets up the home folder and the server, prints the
// HOME, the settings' hook command and a payload file, and serves until its
// standard input closes: the hook can then be timed from outside (for one,
// `HOME=<home> /usr/bin/time -v /bin/sh -c '<command>' < <payload>`).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/fsutil.hpp"
#include "base/process.hpp"
#include "hooks/claude_hooks.hpp"
#include "hooks/hook_server.hpp"
#include "workbench/terminal_workbench.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace hs = korvane::hooks::hook_server;
namespace ch = korvane::hooks::claude_hooks;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 200;
const std::string kPayload =
    R"({"session_id":"s","transcript_path":"/t","cwd":"/tmp","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls -la"}})";

struct Figures {
  double p50_ms;
  double p99_ms;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  return {at(0.50), at(0.99)};
}

double run_once(korvane::process::Command cmd, const std::string& in, bool expect_output) {
  auto start = Clock::now();
  auto out = korvane::process::run(std::move(cmd), {.timeout = std::chrono::milliseconds(60'000), .stdin_data = in});
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!out || !out->status.success() || (expect_output && out->out.find("\"deny\"") == std::string::npos)) {
    std::fprintf(stderr, "a run failed: %s\n", out ? out->out.c_str() : out.error().chain().c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const bool serve_only = argc > 1 && std::strcmp(argv[1], "--serve") == 0;
  char tmpl[] = "/var/tmp/kv-hook-bench-XXXXXX";
  const char* home = ::mkdtemp(tmpl);
  if (!home) return 1;
  setenv("HOME", home, 1);
  auto secret = ch::ensure_secret();
  auto installed = ch::install();
  auto script = ch::managed_script_path();
  if (!secret || !installed || !script) {
    std::fprintf(stderr, "install failed\n");
    return 1;
  }
  // The command exactly as the install put it into the Claude settings.
  std::string command;
  if (auto path = ch::claude_settings_path()) {
    if (auto settings = ch::read_settings(*path)) {
      for (const auto& group : (*settings)["hooks"]["PreToolUse"]) {
        for (const auto& h : group["hooks"]) command = h.value("command", "");
      }
    }
  }
  if (command.empty()) {
    std::fprintf(stderr, "no hook command in the installed settings\n");
    return 1;
  }

  asio::thread_pool pool(2);
  auto ex = pool.get_executor();
  auto dir = ch::prepare_hooks_dir();
  auto socket_dir = ch::prepare_socket_dir();
  auto socket = ch::managed_socket_path();
  if (!dir || !socket_dir || !socket) return 1;
  auto listener = hs::bind_listener(ex, *socket);
  if (!listener) return 1;
  // No rule decides this call; the judge here denies at once, so the figures
  // are the gate's own, not a judge CLI's.
  korvane::hooks::JudgeFn deny = [](korvane::hooks::RunModeData, std::string, std::string,
                                    std::string) -> asio::awaitable<korvane::Result<korvane::hooks::JudgeOutcome>> {
    co_return korvane::hooks::JudgeOutcome{korvane::hooks::JudgeOutcome::Kind::Resolve, "deny", "bench judge: denied", "decline", 1.0};
  };
  auto router = hs::router(
      korvane::hooks::HookServerState{nullptr, *secret, korvane::workbench::WorkbenchRegistry::create(), nullptr, deny});
  asio::co_spawn(ex, hs::serve(std::move(*listener), router), asio::detached);
  if (serve_only) {
    const fs::path payload = fs::path(home) / "payload.json";
    if (auto r = korvane::fsutil::write_atomic(payload, kPayload); !r) return 1;
    std::printf("HOME=%s\ncommand: %s\npayload: %s\n", home, command.c_str(), payload.c_str());
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
    }
    pool.stop();
    pool.join();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
  }

  korvane::process::Command hook;
  hook.program = "/bin/sh";
  hook.args = {"-c", command};
  hook.in = korvane::process::Stdio::Pipe;
  auto curl_path = ch::resolve_curl();
  if (!curl_path) return 1;
  korvane::process::Command curl;
  curl.program = curl_path->string();
  curl.args = {"-q", "-sS", "--unix-socket", socket->string(), "-X", "POST", "http://localhost/hook/event",
               "-H", "Content-Type: application/json", "-H", std::string(hs::kSecretHeader) + ": " + *secret,
               "--data-binary", "@-"};
  curl.in = korvane::process::Stdio::Pipe;
  korvane::process::Command python;
  python.program = "/usr/bin/python3";
  python.args = {"-c", "pass"};
  python.in = korvane::process::Stdio::Pipe;

  std::vector<double> hook_ms, python_ms, curl_ms, server_us;
  for (int i = 0; i < kCalls; ++i) {
    // Interleaved, so a change of machine load hits all alike.
    hook_ms.push_back(run_once(hook, kPayload, true));
    python_ms.push_back(run_once(python, "", false));
    curl_ms.push_back(run_once(curl, kPayload, true));
  }

  // The server's own part: head check and handler, in process.
  hs::RequestHead head{"POST", "/hook/pre-tool-use", *secret, "application/json", kPayload.size(), std::nullopt};
  for (int i = 0; i < kCalls; ++i) {
    asio::io_context io;
    auto start = Clock::now();
    auto early = router->check_head(head);
    auto fut = asio::co_spawn(io, router->handle(head, kPayload), asio::use_future);
    io.run();
    auto reply = fut.get();
    server_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (early || reply.status != 200) return 1;
  }
  pool.stop();
  pool.join();

  auto h = figures(hook_ms);
  auto p = figures(python_ms);
  auto c = figures(curl_ms);
  auto s = figures(server_us);
  std::printf("hook round trip (sh -c settings command: curl + server, deny), %d calls: p50 %.2f ms, p99 %.2f ms\n", kCalls,
              h.p50_ms, h.p99_ms);
  std::printf("python3 -c pass, %d starts:                    p50 %.2f ms, p99 %.2f ms\n", kCalls, p.p50_ms, p.p99_ms);
  std::printf("floor: bare curl --unix-socket POST, %d calls:  p50 %.2f ms, p99 %.2f ms (hook / floor p50 %.2f)\n",
              kCalls, c.p50_ms, c.p99_ms, h.p50_ms / c.p50_ms);
  std::printf("ratio hook / python3:                              p50 %.2f, p99 %.2f (goal p50 <= 1.00: %s)\n",
              h.p50_ms / p.p50_ms, h.p99_ms / p.p99_ms, h.p50_ms <= p.p50_ms ? "met" : "not met");
  std::printf("server handling (head check + pre-tool-use handler): p50 %.1f us, p99 %.1f us\n", s.p50_ms, s.p99_ms);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
