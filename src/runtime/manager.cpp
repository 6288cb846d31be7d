#include "runtime/manager.hpp"

#include <thread>

#include "base/logging.hpp"

namespace korvane::runtime {

std::shared_ptr<RuntimeManager> RuntimeManager::new_with_api(std::shared_ptr<ApiClient> api) {
  std::shared_ptr<RuntimeManager> manager(new RuntimeManager());
  manager->api_ = std::move(api);
  return manager;
}

void RuntimeManager::add_live_session(LiveSession session) {
  std::lock_guard lock(mu_);
  live_.push_back(std::move(session));
}

void RuntimeManager::remove_live_session(const std::string& id) {
  std::lock_guard lock(mu_);
  std::erase_if(live_, [&](const LiveSession& s) { return s.id == id; });
}

std::size_t RuntimeManager::live_count() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

void RuntimeManager::shutdown_all() {
  std::vector<LiveSession> live;
  {
    std::lock_guard lock(mu_);
    live = live_;
  }
  if (live.empty()) return;
  logging::info("korvane_lib::runtime", "runtime: shutting down live sessions",
                {{"count", live.size()}});
  for (auto& s : live) {
    if (s.cancel) s.cancel();
  }
  std::this_thread::sleep_for(shutdown_wait);
}

}  // namespace korvane::runtime
