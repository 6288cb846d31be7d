#include "support/fake_codex.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.hpp"

namespace korvane::testing::fake_codex {

namespace {

// Opens and closes the file for each entry, so a test can read the log while the fake still runs
// and a later `_Exit` loses nothing. Without the variable, nothing is recorded.
void append_log(const std::string& text) {
  const char* log = std::getenv("KV_FAKE_CODEX_LOG");
  if (!log) return;
  std::ofstream(log, std::ios::app) << text << "\n";
}

struct Mode {
  std::map<std::string, std::string> rules;  // "silent=M" -> rules["silent:M"] = ""
  bool noise = false;
  int startdelay = 0;
  int flood = 0;
};

// An unset variable is read as an empty string and leaves the defaults.
// "silent=turn/start,flood=3" gives the rule "silent:turn/start" and a flood of 3; a token without
// '=' other than "noise" is ignored.
Mode parse_mode() {
  Mode m;
  const char* env = std::getenv("KV_FAKE_CODEX_MODE");
  std::stringstream ss(env ? env : "");
  std::string tok;
  while (std::getline(ss, tok, ',')) {
    if (tok == "noise") {
      m.noise = true;
      continue;
    }
    auto eq = tok.find('=');
    if (eq == std::string::npos) continue;
    std::string key = tok.substr(0, eq), val = tok.substr(eq + 1);
    if (key == "startdelay") m.startdelay = std::atoi(val.c_str());
    else if (key == "flood") m.flood = std::atoi(val.c_str());
    else if (key == "delay") {
      // The time follows the last colon: "delay=turn/start:200" stores "200" under
      // "delay:turn/start".
      auto colon = val.rfind(':');
      m.rules["delay:" + val.substr(0, colon)] = val.substr(colon + 1);
    } else {
      m.rules[key + ":" + val] = "";
    }
  }
  return m;
}

// Flushes each line, because output to a pipe is otherwise buffered and the client would wait for
// an answer already written.
void say(const std::string& line) {
  std::cout << line << "\n";
  std::cout.flush();
}

// The start line is logged before the start delay, so a test can learn the pid while the server is
// not yet reading. End of input ends the loop with status 0.
int run_server() {
  Mode mode = parse_mode();
  append_log("start " + std::to_string(::getpid()));
  if (mode.startdelay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(mode.startdelay));
  std::string line;
  while (std::getline(std::cin, line)) {
    append_log("recv " + line);
    // With exceptions off, bad JSON yields a discarded value that is not an object, so such lines
    // are logged and skipped. Messages without an id are notifications and get no answer.
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_object() || !v.contains("method") || !v.contains("id")) continue;
    std::string method = v["method"].get<std::string>();
    auto has = [&](const std::string& rule) { return mode.rules.count(rule + ":" + method) > 0; };
    // The rules are tried in this order, so for one method "exit" wins over "silent", and "silent"
    // over "badutf8" and "delay".
    if (has("exit")) std::_Exit(0);
    if (has("silent")) continue;
    if (has("badutf8")) {
      // Written by hand because `dump()` throws on a string that is not valid UTF-8.
      std::cout << "{\"id\":" << v["id"].dump() << ",\"result\":\"\xff\xfe\"}\n";
      std::cout.flush();
      continue;
    }
    if (auto d = mode.rules.find("delay:" + method); d != mode.rules.end()) {
      // Requests are handled one at a time, so this sleep also holds back the ones queued behind
      // it.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(d->second.c_str())));
    }
    for (int i = 0; i < mode.flood; ++i) say(R"({"method":"flood/tick","params":{"i":)" + std::to_string(i) + "}}");
    if (mode.noise) {
      say("");
      say("   ");
      say("warning: " + std::string(500, 'x'));
      say(R"({"method":"remoteControl/status/changed","params":{"status":"disabled"}})");
      say(R"({"id":77,"method":"item/commandExecution/requestApproval","params":{"cmd":"ls"},"result":{}})");
      say(R"({"id":"s1","result":{}})");
      say(R"({"id":9999,"result":{}})");
    }
    // The id is copied as a JSON value, so a string id comes back as a string and a number as a
    // number.
    nlohmann::json answer = {{"id", v["id"]}};
    if (has("error")) answer["error"] = {{"code", -1}, {"message", "nope"}};
    else answer["result"] = {{"ok", method}};
    // Logged before the answer goes out: a client that has the answer can already find the turn in
    // the log.
    if (method == "turn/start" && !has("error")) append_log("turn " + v["params"].value("threadId", std::string()));
    say(answer.dump());
  }
  return 0;
}

int run_oneshot(int argc, char** argv) {
  std::string text = "argv";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Keeps a run on one log line by writing a newline as backslash and 'n'. Stepping by 2 moves
    // past the replacement: in "a", newline, "b" the search resumes at index 3, the 'b'.
    for (std::size_t at = 0; (at = arg.find('\n', at)) != std::string::npos; at += 2) arg.replace(at, 1, "\\n");
    text += " " + arg;
  }
  append_log(text);
  const char* code = std::getenv("KV_FAKE_CODEX_EXIT");
  int rc = code ? std::atoi(code) : 0;
  if (rc != 0) std::cerr << "fake codex failed\n";
  return rc;
}

// `readlink` adds no terminating null, so the string is built from the returned length; a failure
// gives an empty string.
std::string self_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Runs before main: the binary started through the fake's script is the fake.
struct Dispatch {
  // In an ordinary test run this returns at once. In the fake it ends the process, so main and the
  // tests are not reached. A constructor receives no argv, hence the null-separated arguments are
  // read from /proc.
  Dispatch() {
    if (!std::getenv("KV_FAKE_CODEX_RUN")) return;
    int argc = 0;
    std::vector<std::string> args;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
    // The pointers refer to the strings in `args`, so they are taken only after that vector has
    // stopped growing.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argc = static_cast<int>(argv.size());
    int rc = (argc > 1 && args[1] == "app-server") ? run_server() : run_oneshot(argc, argv.data());
    // `_Exit` does not flush C++ streams.
    std::cout.flush();
    std::_Exit(rc);
  }
};
const Dispatch dispatch;

}  // namespace

// `exec` keeps the process id, so the pid of the started script is the one the fake logs. The
// quotes around "$@" pass arguments with spaces through unchanged.
std::filesystem::path install(const std::filesystem::path& dir) {
  (void)dispatch;
  std::filesystem::create_directories(dir);
  auto path = dir / "codex";
  std::ofstream(path) << "#!/bin/sh\nKV_FAKE_CODEX_RUN=1 exec '" << self_exe() << "' \"$@\"\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> log_lines(const std::filesystem::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> log_lines_with(const std::filesystem::path& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& l : log_lines(log)) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

std::vector<int> started_pids(const std::filesystem::path& log) {
  std::vector<int> out;
  // The prefix "start " is 6 characters long, so "start 4711" yields 4711.
  for (auto& l : log_lines_with(log, "start ")) out.push_back(std::atoi(l.c_str() + 6));
  return out;
}

// Signal 0 delivers nothing and only probes the pid. A zombie still answers the probe, so its
// state is read as well.
bool process_exists(int pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain ')', so the last one is used. In
  // "42 (sh) Z 1" it is at index 6 and the state at index 8.
  auto close = content.rfind(')');
  return !(close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z');
}

// A failed run, a non-zero status, empty output or a folder without "codex" all give no value. The
// folder is what the script prints, less its trailing line ends.
std::optional<std::filesystem::path> real_agent_cli_dir() {
  process::Command cmd;
  cmd.program = (std::filesystem::path(KORVANE_SOURCE_DIR) / "scripts" / "agent-clis").string();
  // Within the test's own time limit; an install cut short is redone next time.
  auto out = process::run(cmd, {.timeout = std::chrono::seconds(100), .stdin_data = std::nullopt});
  if (!out || !out->status.success()) return std::nullopt;
  std::string dir = out->out;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  if (dir.empty() || !std::filesystem::exists(std::filesystem::path(dir) / "codex")) return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace korvane::testing::fake_codex
