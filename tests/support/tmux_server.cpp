/*
 * Keeps a test's tmux commands on a server of their own by changing the environment they inherit.
 * The constructor saves TMUX_TMPDIR and TMUX before it changes them, and the destructor stops the
 * server before it puts them back. The environment belongs to the whole process, so objects that
 * overlap must end in the reverse order of their making.
 */
#include "support/tmux_server.hpp"

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/process.hpp"

namespace korvane::testing {

namespace fs = std::filesystem;

namespace {

// An unset variable gives nullopt and an empty one an empty string, so restore_env can bring back
// either state.
std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

process::Output run_tmux(const std::vector<std::string>& args) {
  process::Command cmd;
  cmd.program = "tmux";
  cmd.args = args;
  auto out = process::run(std::move(cmd), process::RunOptions{std::chrono::seconds(30), std::nullopt});
  // A failed run comes back as a default Output, so callers have only its status to go by.
  if (!out) return process::Output{};
  return *out;
}

}  // namespace

PrivateTmuxServer::PrivateTmuxServer() : old_tmpdir_(get_env("TMUX_TMPDIR")), old_tmux_(get_env("TMUX")) {
  // Short, so the socket path stays well below the limit of a socket name.
  dir_ = fs::temp_directory_path() / ("kvtmux-" + fsutil::random_hex(6));
  fs::create_directories(dir_);
  ::setenv("TMUX_TMPDIR", dir_.c_str(), 1);
  ::unsetenv("TMUX");
}

PrivateTmuxServer::~PrivateTmuxServer() {
  // This must come before the variables are restored, or kill-server would reach the user's own
  // server.
  if (tmux_installed()) run_tmux({"kill-server"});
  restore_env("TMUX_TMPDIR", old_tmpdir_);
  restore_env("TMUX", old_tmux_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool PrivateTmuxServer::tmux_installed() {
  const char* path = std::getenv("PATH");
  return process::find_executable("tmux", path ? path : "").has_value();
}

std::vector<std::string> PrivateTmuxServer::sessions() const {
  process::Output out = run_tmux({"list-sessions", "-F", "#{session_name}"});
  std::vector<std::string> names;
  // tmux fails to list sessions when no server runs, which counts here as having none.
  if (!out.status.success()) return names;
  std::istringstream in(out.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.push_back(line);
  return names;
}

void PrivateTmuxServer::keep_alive() {
  // The session starts detached, so no terminal is needed, and its sleep lasts 86400 seconds, a
  // full day.
  if (tmux({"new-session", "-d", "-s", "test-keeper", "sleep 86400"}) != 0)
    throw std::runtime_error("cannot start the keeper session of the private tmux server");
}

int PrivateTmuxServer::tmux(const std::vector<std::string>& args) const {
  process::Output out = run_tmux(args);
  // Without a normal exit the result is -1, so a comparison with 0, as in keep_alive, catches both
  // kinds of failure.
  return out.status.exited ? out.status.code : -1;
}

}  // namespace korvane::testing
