// The moments of a daemon run a stop may come at, made to last: a tool
// whose version probe hangs, and a backend claim held until released.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace korvane::testing {

// A `claude` in `dir`/bin whose version probe hangs while `hang(true)`;
// each hanging probe notes its pid.
class HangingProbe {
 public:
  explicit HangingProbe(const std::filesystem::path& dir);
  std::filesystem::path bin() const { return dir_ / "bin"; }
  void hang(bool on) const;
  std::vector<pid_t> pids() const;
  // Whether the process has ended (a zombie counts as ended).
  static bool gone(pid_t pid);

 private:
  std::filesystem::path dir_;
};

// The device's claim at `claim_path` on `backend`: answered 204 at once,
// or, while held, kept waiting until `release` and then handing out one
// task on `runtime_id`.
class HeldClaim {
 public:
  HeldClaim(HttpServer& backend, const std::string& claim_path, std::string runtime_id);
  ~HeldClaim();  // releases a claim still held
  HeldClaim(const HeldClaim&) = delete;
  HeldClaim& operator=(const HeldClaim&) = delete;

  // The next claims wait; the first answered hands out `task_id`.
  void hold(std::string task_id);
  void release();
  // Claims received so far.
  int claims() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvane::testing
