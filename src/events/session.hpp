// The persisted record of one session (meta.json) and its lifecycle states.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "events/post_session.hpp"

namespace korvane::events {

// Declaration order matters: the final states come after the others.
enum class SessionState { pending, running, stopping, completed, failed, stopped };

// Compares by declaration order: completed, failed and stopped are 3 to 5, stopping is 2. A state
// declared after completed would count as final.
inline bool is_final(SessionState s) { return s >= SessionState::completed; }
// "Pending", "Running", ...: the form messages use.
std::string_view display_name(SessionState s);

// A plain value that owns all its data. A new member must also be added to `fields` to take part
// in the JSON form, while equality and copying pick it up by themselves.
struct Session {
  std::string id;
  std::string runtime_kind;
  std::optional<std::string> runtime_id;
  SessionState state = SessionState::pending;
  std::string workspace_path;
  std::string prompt;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  // Unset is distinct from 0, so test for presence before reading the number.
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> project_id;
  std::optional<std::string> issue_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> task_id;
  std::string cloud_sync_status = "local";
  std::string log_path;
  std::uint32_t retry_count = 0;
  std::uint32_t max_retries = 0;
  std::optional<std::string> parent_session_id;
  // The map iterates in key order, whatever the order of insertion.
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  // The outcome of the steps; `post_session_options` holds what was asked for.
  std::optional<PostSessionSummary> post_session;
  std::optional<PostSessionOptions> post_session_options;
  std::optional<std::string> sandbox_profile;
  bool memory_loaded = false;
  std::optional<std::string> project_memory_slug;

  bool operator==(const Session&) const = default;

  // S is deduced, so one list can serve a const record and a mutable one. The key strings are the
  // stored names, so renaming a key changes the format of saved records.
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("runtime_kind", s.runtime_kind);
    f("runtime_id", s.runtime_id);
    f("state", s.state);
    f("workspace_path", s.workspace_path);
    f("prompt", s.prompt);
    f("started_at", s.started_at);
    f("ended_at", s.ended_at);
    f("exit_code", s.exit_code);
    f("project_id", s.project_id);
    f("issue_id", s.issue_id);
    f("agent_id", s.agent_id);
    f("task_id", s.task_id);
    f("cloud_sync_status", s.cloud_sync_status);
    f("log_path", s.log_path);
    f("retry_count", s.retry_count, json::defaulted);
    f("max_retries", s.max_retries, json::defaulted);
    f("parent_session_id", s.parent_session_id);
    f("env", s.env, json::defaulted);
    f("args", s.args, json::defaulted);
    f("post_session", s.post_session);
    f("post_session_options", s.post_session_options);
    f("sandbox_profile", s.sandbox_profile);
    f("memory_loaded", s.memory_loaded, json::defaulted);
    f("project_memory_slug", s.project_memory_slug);
  }

  // Pretty JSON, two-space indentation, no final line feed.
  std::string serialize() const;
  // One JSON object; nothing but whitespace may follow it.
  static Result<Session> deserialize(std::string_view text);
  Session clone() const { return *this; }
};

}  // namespace korvane::events

// Lower-case names for the JSON form, listed in the enum's declaration order; `display_name` has
// its own capitalised table, so a new state needs an entry in both.
template <>
struct korvane::json::EnumNames<korvane::events::SessionState> {
  static constexpr std::array<std::string_view, 6> names = {"pending",   "running", "stopping",
                                                            "completed", "failed",  "stopped"};
};
