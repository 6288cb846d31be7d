// The program's memory hooks and post-session pipeline behind the runtime
// manager's session hooks: the memory subsystem's hooks (project and session
// memory, the skill learner) and the workspace's post-session steps (tests,
// commit, pull request). Start-up installs them; tests may install fakes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/manager.hpp"
#include "runtime/session_hooks.hpp"

namespace korvane::runtime::default_hooks {

// The project whose memory a session uses: the workspace itself, except for
// an isolated task, which runs in a worktree at <root>/.korvane/tasks/<task>
// and shares the memory of <root>. Pure path arithmetic.
std::string memory_project_path(std::string_view workspace_path);

// The memory hooks of one configuration directory, over memory::MemoryHooks.
class ProjectMemoryHooks final : public MemoryHooks {
 public:
  explicit ProjectMemoryHooks(std::filesystem::path base_dir);

  boost::asio::awaitable<StartHookResult> on_session_start(std::string kind, agents::SessionContext ctx) override;
  boost::asio::awaitable<std::vector<events::SessionEvent>> on_session_end(
      std::filesystem::path base_dir, std::string session_id, std::string workspace_path, std::string prompt,
      std::filesystem::path events_file) override;
  boost::asio::awaitable<void> record_last_action(std::filesystem::path base_dir, std::string session_id,
                                                  std::filesystem::path events_file) override;

 private:
  std::filesystem::path base_dir_;
};

// The post-session pipeline over workspace::post_session::run_hooks; its
// events go to the broadcast, the log and the pages, never to the sink.
class WorkspacePostSession final : public PostSessionRunner {
 public:
  boost::asio::awaitable<events::PostSessionSummary> run_hooks(
      std::shared_ptr<PageEmitter> app, std::string session_id, std::string runtime_kind, std::string workspace_path,
      std::string prompt, events::PostSessionOptions options, events::logs::LogSender log_tx,
      async::BroadcastSender<events::SessionEvent> events_tx) override;
};

MemoryHooksFactory memory_hooks_factory();
std::shared_ptr<PostSessionRunner> post_session_runner();

// Fills the memory hooks and the post-session runner of `options` where they
// are unset, and returns it.
RuntimeManager::Options install(RuntimeManager::Options options);

}  // namespace korvane::runtime::default_hooks
