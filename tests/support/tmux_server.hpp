// A private tmux server for one test process: TMUX_TMPDIR points at a fresh
// folder (and TMUX is cleared) for as long as the object lives, so the tmux
// commands of the code under test never reach the user's server. The
// destructor kills that server and restores both variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

class PrivateTmuxServer {
 public:
  PrivateTmuxServer();
  ~PrivateTmuxServer();
  PrivateTmuxServer(const PrivateTmuxServer&) = delete;
  PrivateTmuxServer& operator=(const PrivateTmuxServer&) = delete;

  // Whether a tmux program is on PATH at all.
  static bool tmux_installed();

  const std::filesystem::path& dir() const { return dir_; }
  // The names of the sessions the server holds now (empty without a server).
  std::vector<std::string> sessions() const;
  // Starts a session that only waits, so the server does not exit between
  // two sessions of a test (tmux ends a server without sessions, and a
  // session started just then fails with "server exited unexpectedly").
  void keep_alive();
  // Runs tmux with `args` on this server; the exit status (-1 when it could
  // not run).
  int tmux(const std::vector<std::string>& args) const;

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_tmpdir_;
  std::optional<std::string> old_tmux_;
};

}  // namespace korvane::testing
