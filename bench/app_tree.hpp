// What the benchmarks that run the real application share: its process tree
// read from /proc (the app and its web processes), a program run with its
// output kept, waits on a condition, and the test page script written into
// a temporary home.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "bench_report.hpp"

#ifndef KORVANE_SOURCE_DIR
#define KORVANE_SOURCE_DIR "."
#endif

namespace korvane::bench {

inline std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fields of /proc/<pid>/stat after the command name (field 3 first).
inline std::vector<std::string> stat_fields(pid_t pid) {
  std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

// `root` and every process below it.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    auto f = stat_fields(pid);
    if (f.size() > 1) parents[pid] = static_cast<pid_t>(std::stol(f[1]));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// A field of /proc/<pid>/status in kB ("VmRSS:"), 0 when gone.
inline long status_kib(pid_t pid, const char* key) {
  std::istringstream in(read_whole("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return 0;
}

inline std::string process_name(pid_t pid) {
  std::string comm = read_whole("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

inline std::filesystem::path temp_home(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return {};
  const std::filesystem::path home = tmpl;
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  return home;
}

// A running program whose output lines are kept.
class Running {
 public:
  explicit Running(const process::Command& cmd) {
    auto child = process::Child::spawn(cmd);
    if (!child) {
      std::fprintf(stderr, "%s: %s\n", cmd.program.c_str(), child.error().chain().c_str());
      return;
    }
    child_ = std::move(*child);
    if (cmd.out == process::Stdio::Pipe) {
      reader_ = std::thread([this] {
        process::LineReader lines(child_->stdout_fd());
        while (auto line = lines.next()) {
          std::lock_guard lock(mu_);
          out_ += *line + "\n";
        }
      });
    }
  }
  ~Running() {
    if (child_) child_->stop(std::chrono::milliseconds(0));
    if (reader_.joinable()) reader_.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  bool started() const { return child_ != nullptr; }
  pid_t pid() const { return child_->pid(); }
  bool ended() { return child_->try_wait().has_value(); }
  bool said(const std::string& needle) {
    std::lock_guard lock(mu_);
    return out_.find(needle) != std::string::npos;
  }

 private:
  std::unique_ptr<process::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

// Waits for `done` (checked every 20 ms) while `alive`; false on time-out.
template <class Done, class Alive>
bool wait_until(Done done, Alive alive, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    if (!alive()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the figures come from elsewhere
  }
  return false;
}

inline void replace_all(std::string& s, const std::string& key, const std::string& value) {
  for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
    s.replace(at, key.size(), value);
}

// Writes the end-to-end tests' page harness and `body` as one script in
// `home`, with reports going to `reports`; gives the script's path.
inline std::filesystem::path write_page_script(const std::filesystem::path& home,
                                               const std::filesystem::path& reports, const std::string& body) {
  std::filesystem::create_directories(reports);
  const std::string harness =
      read_whole(std::filesystem::path(KORVANE_SOURCE_DIR) / "tests/platform/gtk/e2e/harness.js");
  const std::filesystem::path script = home / "page-script.js";
  std::ofstream(script) << "window.__E2E_DIR__ = \"" << reports.string() << "\";\n" << harness << "\n" << body;
  return script;
}

// This program run again as the application (`app_env` set: see
// run_as_application_when_asked), in the temporary `home`, with the test
// page script `script`.
inline process::Command app_command(const char* app_env, const std::filesystem::path& home,
                                    const std::filesystem::path& script) {
  process::Command cmd;
  cmd.program = std::filesystem::read_symlink("/proc/self/exe").string();
  cmd.env = process::Env::current();
  cmd.env.set(app_env, "1");
  set_app_home(cmd.env, home, home / "run");
  cmd.env.set("SHELL", "/bin/sh").set("KORVANE_E2E_SCRIPT", script.string());
  return cmd;
}

// Whether the report `name` of a page script is written whole.
inline bool reported(const std::filesystem::path& reports, const std::string& name) {
  const std::string text = read_whole(reports / (name + ".json"));
  return !text.empty() && text.back() == '\n';
}

}  // namespace korvane::bench
