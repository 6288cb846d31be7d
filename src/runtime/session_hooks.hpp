// What the runtime manager asks of the memory and post-session subsystems at
// the start and the end of a session. The manager holds these as optional
// interfaces: without one installed, the step does nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/adapter.hpp"
#include "base/async.hpp"
#include "events/events.hpp"
#include "events/logs.hpp"
#include "events/post_session.hpp"
#include "platform/page_events.hpp"

namespace korvane::runtime {

// What the memory start hook gives a launch.
struct StartHookResult {
  // Prepended to the prompt the tool gets (may be empty).
  std::string injection;
  // memory_loaded, then memory_injected when there was an injection, then one
  // skill_injected per injected skill.
  std::vector<events::SessionEvent> events;
  std::optional<std::string> project_memory_slug;
};

// The memory hooks of one configuration directory.
class MemoryHooks {
 public:
  virtual ~MemoryHooks() = default;
  // At a launch; never fails. The launch stops waiting after its time limit.
  virtual boost::asio::awaitable<StartHookResult> on_session_start(std::string kind,
                                                                   agents::SessionContext ctx) = 0;
  // After a session completed, with its events.jsonl (everything published
  // so far is in it), which is read a page at a time; returns the events to
  // publish (skill_extracted). Never fails.
  virtual boost::asio::awaitable<std::vector<events::SessionEvent>> on_session_end(
      std::filesystem::path base_dir, std::string session_id, std::string workspace_path, std::string prompt,
      std::filesystem::path events_file) = 0;
  // After a session failed or was stopped: records the newest event that is
  // not a memory event as the session memory's last action (kind and summary
  // its type tag), when a session memory exists. Failures are ignored.
  virtual boost::asio::awaitable<void> record_last_action(std::filesystem::path base_dir, std::string session_id,
                                                          std::filesystem::path events_file) = 0;
};

// Makes the memory hooks for a configuration directory.
using MemoryHooksFactory = std::function<std::shared_ptr<MemoryHooks>(const std::filesystem::path& base_dir)>;

// The post-session pipeline (tests, commit, pull request) of a completed
// session. Publishes its own events through the given channels; never fails.
class PostSessionRunner {
 public:
  virtual ~PostSessionRunner() = default;
  virtual boost::asio::awaitable<events::PostSessionSummary> run_hooks(
      std::shared_ptr<PageEmitter> app, std::string session_id, std::string runtime_kind, std::string workspace_path,
      std::string prompt, events::PostSessionOptions options, events::logs::LogSender log_tx,
      async::BroadcastSender<events::SessionEvent> events_tx) = 0;
};

// Whether the options enable at least one post-session step.
inline bool post_session_enabled(const std::optional<events::PostSessionOptions>& o) {
  return o && (o->auto_test || o->auto_commit || o->auto_pr);
}

}  // namespace korvane::runtime
