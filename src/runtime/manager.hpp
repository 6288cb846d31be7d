// Layer runtime: the session supervisor (launch, tmux, sandbox, worktrees, approvals, the judge).
// Uses the layers up to workspace.
// The session runtime manager (what start-up and its exit handler use).
//
// Creation and shutdown as start-up needs them; the adapters, custom CLI
// definitions, reconciliation of the previous run's sessions, the per-kind
// limits and the approval reaper/judge loop are added by the runtime module.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvane {
class ApiClient;
}

namespace korvane::runtime {

class RuntimeManager {
 public:
  // Blocks (on the task runtime) until the manager is ready; cannot fail.
  static std::shared_ptr<RuntimeManager> new_with_api(std::shared_ptr<ApiClient> api);

  // Cancels every live session and waits `shutdown_wait` once; returns at
  // once with no live session. Does not wait for the children to end.
  void shutdown_all();

  // A live session as far as shutdown is concerned: its cancellation.
  struct LiveSession {
    std::string id;
    std::function<void()> cancel;
  };
  void add_live_session(LiveSession session);
  void remove_live_session(const std::string& id);
  std::size_t live_count() const;

  const std::shared_ptr<ApiClient>& api() const { return api_; }

  std::chrono::milliseconds shutdown_wait{600};

 private:
  RuntimeManager() = default;
  std::shared_ptr<ApiClient> api_;
  mutable std::mutex mu_;
  std::vector<LiveSession> live_;
};

}  // namespace korvane::runtime
