/*
 * Stretches two short moments so that a test can act within them. A fake claude script loops if it
 * finds a marker file, and an HTTP route blocks its claims on a condition variable until they are
 * released. The script is steered and watched through files in its folder, while the route's
 * handler and the HeldClaim share one state under a mutex.
 */
#include "support/stop_moments.hpp"

#include <signal.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "support/temp_dir.hpp"

namespace korvane::testing {

namespace fs = std::filesystem;

HangingProbe::HangingProbe(const fs::path& dir) : dir_(dir) {
  const fs::path tool = bin() / "claude";
  // The script looks for the marker once, at its start. Removing it lets later probes print 1.0.0
  // but does not end one that is already looping.
  write_file(tool, "#!/bin/sh\nif [ -e " + (dir_ / "hang").string() + " ]; then echo $$ >> " +
                       (dir_ / "probe-pids").string() + "; while :; do sleep 0.05; done; fi\necho 1.0.0\n");
  fs::permissions(tool, fs::perms::owner_all);
}

void HangingProbe::hang(bool on) const {
  if (on) {
    write_file(dir_ / "hang", "");
  } else {
    fs::remove(dir_ / "hang");
  }
}

std::vector<pid_t> HangingProbe::pids() const {
  std::vector<pid_t> out;
  std::istringstream in(read_text(dir_ / "probe-pids"));
  // Before any probe has hung the file is missing, reads as empty and yields no pids.
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

bool HangingProbe::gone(pid_t pid) {
  // Signal 0 only asks whether the process exists. It succeeds for a zombie too, hence the look at
  // its state below.
  if (::kill(pid, 0) != 0) return true;
  std::string stat;
  try {
    stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return true;  // reaped while it was read
  }
  // The command name in brackets may itself hold spaces or brackets, so the state is sought after
  // the last one: in "42 (sh) Z 1" the Z stands two characters past it.
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

struct HeldClaim::State {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  std::optional<std::string> task;
  int claims = 0;
};

HeldClaim::HeldClaim(HttpServer& backend, const std::string& claim_path, std::string runtime_id)
    : state_(std::make_shared<State>()) {
  // The handler holds its own share of the state, which therefore outlives the HeldClaim if the
  // route does.
  backend.route("POST", claim_path, [state = state_, runtime_id](const HttpRequest&) {
    std::unique_lock lock(state->mu);
    // Counted before the wait, so a test can see through claims() that a held claim has arrived;
    // waiting gives up the mutex.
    ++state->claims;
    state->cv.wait(lock, [&] { return !state->holding; });
    if (!state->task) return HttpResponse{204, ""};
    // Taking the task out hands it to one claim only; later ones get 204 until the next hold.
    const std::string id = *std::exchange(state->task, std::nullopt);
    return HttpResponse{200, R"({"tasks":[{"id":")" + id + R"(","agent_id":"ag","runtime_id":")" + runtime_id +
                                 R"(","daemon_id":"dev-1"}]})"};
  });
}

HeldClaim::~HeldClaim() { release(); }

void HeldClaim::hold(std::string task_id) {
  {
    std::lock_guard lock(state_->mu);
    state_->holding = true;
    state_->task = std::move(task_id);
  }
  state_->cv.notify_all();
}

void HeldClaim::release() {
  {
    std::lock_guard lock(state_->mu);
    state_->holding = false;
  }
  state_->cv.notify_all();
}

int HeldClaim::claims() const {
  std::lock_guard lock(state_->mu);
  return state_->claims;
}

}  // namespace korvane::testing
