#include "daemon/daemon.hpp"

namespace korvane {

std::shared_ptr<Daemon> Daemon::create(std::shared_ptr<ApiClient> api, SharedConfig config,
                                       session::SharedSession session, platform::AppHandle app,
                                       std::shared_ptr<runtime::RuntimeManager> runtime) {
  std::shared_ptr<Daemon> d(new Daemon());
  d->api_ = std::move(api);
  d->config_ = std::move(config);
  d->session_ = std::move(session);
  d->app_ = std::move(app);
  d->runtime_ = std::move(runtime);
  return d;
}

void Daemon::start(const std::shared_ptr<Daemon>& daemon) {
  std::lock_guard lock(daemon->run_mu_);
  if (daemon->run_token_) return;
  daemon->run_token_ = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard status(daemon->status_mu_);
  daemon->running_ = true;
}

void Daemon::stop(const std::shared_ptr<Daemon>& daemon) {
  {
    std::lock_guard lock(daemon->run_mu_);
    if (auto token = std::move(daemon->run_token_)) token->store(true);
    daemon->run_token_.reset();
  }
  std::lock_guard status(daemon->status_mu_);
  daemon->running_ = false;
}

bool Daemon::is_running() const {
  std::lock_guard status(status_mu_);
  return running_;
}

}  // namespace korvane
