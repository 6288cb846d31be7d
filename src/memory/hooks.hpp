// The memory hooks: what a session gets from project and session memory when
// it starts, and what the project learns when it ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/adapter.hpp"
#include "events/events.hpp"

namespace korvane::memory {

namespace fs = std::filesystem;

struct StartHookResult {
  std::string injection;             // the block for the front of the prompt; may be empty
  std::vector<korvane::events::SessionEvent> events;  // memory_loaded, then memory_injected and skill_injected
  std::string project_memory_slug;
};

// What the end of a session needs of its events (hooks.cpp).
struct EndDigest;

class MemoryHooks {
 public:
  explicit MemoryHooks(fs::path base_dir) : base_dir_(std::move(base_dir)) {}

  const fs::path& base_dir() const { return base_dir_; }

  // Loads (or creates) the project's and the session's memory, picks skills
  // for the prompt, saves the session memory and returns the block and the
  // events to publish. Never fails: every failure is a warning.
  boost::asio::awaitable<StartHookResult> on_session_start(std::string runtime_kind, agents::SessionContext ctx) const;

  // For a completed session: records the last action and may learn a skill
  // into the project's memory. Returns the events to publish (none, or one
  // skill_extracted). Never fails.
  boost::asio::awaitable<std::vector<events::SessionEvent>> on_session_end(std::string session_id,
                                                                   std::string workspace_path,
                                                                   std::string prompt,
                                                                   std::vector<events::SessionEvent> session_events) const;

  // The same with the events read from the session's log a page at a time:
  // the memory it takes is bounded whatever the log's size.
  boost::asio::awaitable<std::vector<events::SessionEvent>> on_session_end_log(std::string session_id,
                                                                               std::string workspace_path,
                                                                               std::string prompt,
                                                                               fs::path events_file) const;

  // For a failed or stopped session, in place of on_session_end: only the
  // last action (its summary is the event's type tag); errors are dropped.
  boost::asio::awaitable<void> on_session_end_reduced(std::string session_id,
                                                      std::vector<events::SessionEvent> session_events) const;
  boost::asio::awaitable<void> on_session_end_reduced_log(std::string session_id, fs::path events_file) const;

 private:
  boost::asio::awaitable<std::vector<events::SessionEvent>> end_with(std::string session_id,
                                                                     std::string workspace_path, std::string prompt,
                                                                     std::shared_ptr<EndDigest> digest) const;
  boost::asio::awaitable<void> reduced_with(std::string session_id, std::string tag) const;

  fs::path base_dir_;
};

namespace hooks {

// The one-line text of an event that becomes a last action's summary.
std::string summarize_event(const events::SessionEvent& event);

// The newest event that is not one of the memory and skill events.
const events::SessionEvent* last_action_event(const std::vector<events::SessionEvent>& session_events);

// Where learned text is scrubbed of secrets (redact_secrets) before it is
// stored in project or session memory. Every text the learner reads passes
// through here, and the extracted skill's texts once more after joining.
std::string redact_learned_text(std::string_view text);

}  // namespace hooks

}  // namespace korvane::memory
