// Layer daemon: the device daemon, its control channel and the task runner. Uses the layers up to
// hooks.
// The device daemon (start-up's and the tray's part of it): created stopped;
// start and stop are idempotent and serialised by the daemon's own lock. The
// background run (task polling, heartbeats, the control channel) is added by
// the daemon module; until then a started daemon only holds its run token.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/shell.hpp"
#include "core/config.hpp"
#include "core/session.hpp"

namespace korvane {

class ApiClient;
namespace runtime {
class RuntimeManager;
}

class Daemon {
 public:
  // A stopped daemon (no run, status not running); cannot fail.
  static std::shared_ptr<Daemon> create(std::shared_ptr<ApiClient> api, SharedConfig config,
                                        session::SharedSession session, platform::AppHandle app,
                                        std::shared_ptr<runtime::RuntimeManager> runtime);

  // Starts the background run unless one is active.
  static void start(const std::shared_ptr<Daemon>& daemon);
  // Cancels the active run, if any, and marks the daemon not running.
  static void stop(const std::shared_ptr<Daemon>& daemon);

  bool is_running() const;

 private:
  Daemon() = default;
  std::shared_ptr<ApiClient> api_;
  SharedConfig config_;
  session::SharedSession session_;
  platform::AppHandle app_;
  std::shared_ptr<runtime::RuntimeManager> runtime_;

  std::mutex run_mu_;                             // the daemon's own lock
  std::shared_ptr<std::atomic<bool>> run_token_;  // set: a run is active; true: cancelled
  mutable std::mutex status_mu_;
  bool running_ = false;
};

}  // namespace korvane
