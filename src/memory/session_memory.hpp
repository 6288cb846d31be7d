// Session memory: memory.json (the record) and notepad.md (a Markdown view of
// it) in the session's folder, <base>/runtime_sessions/<session id>/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "memory/record_form.hpp"

namespace korvane::memory {

namespace fs = std::filesystem;

struct PriorityContext {
  static constexpr bool kArrayForm = true;
  std::vector<std::string> critical_decisions;
  std::vector<std::string> blocking_issues;
  std::vector<std::string> important_discoveries;
  std::vector<std::string> next_steps;
  bool operator==(const PriorityContext&) const = default;
  bool empty() const {
    return critical_decisions.empty() && blocking_issues.empty() && important_discoveries.empty() &&
           next_steps.empty();
  }
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("critical_decisions", s.critical_decisions, json::defaulted);
    f("blocking_issues", s.blocking_issues, json::defaulted);
    f("important_discoveries", s.important_discoveries, json::defaulted);
    f("next_steps", s.next_steps, json::defaulted);
  }
};

struct Subtask {
  static constexpr bool kArrayForm = true;
  std::string id;
  std::string title;
  std::string status;
  std::optional<std::string> note;
  bool operator==(const Subtask&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id, json::defaulted);
    f("title", s.title, json::defaulted);
    f("status", s.status, json::defaulted);
    f("note", s.note);
  }
};

struct LastAction {
  static constexpr bool kArrayForm = true;
  std::string kind;
  std::string summary;
  std::string at;
  bool operator==(const LastAction&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("kind", s.kind, json::defaulted);
    f("summary", s.summary, json::defaulted);
    f("at", s.at, json::defaulted);
  }
};

struct WorkingMemory {
  static constexpr bool kArrayForm = true;
  std::string current_task;
  std::vector<Subtask> subtasks_completed;
  std::vector<Subtask> subtasks_pending;
  std::optional<LastAction> last_action;
  bool operator==(const WorkingMemory&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("current_task", s.current_task, json::defaulted);
    f("subtasks_completed", s.subtasks_completed, json::defaulted);
    f("subtasks_pending", s.subtasks_pending, json::defaulted);
    f("last_action", s.last_action);
  }
};

struct ManualNote {
  static constexpr bool kArrayForm = true;
  std::string id;
  std::string content;
  std::vector<std::string> tags;
  std::string at;
  bool operator==(const ManualNote&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id, json::defaulted);
    f("content", s.content, json::defaulted);
    f("tags", s.tags, json::defaulted);
    f("at", s.at, json::defaulted);
  }
};

struct RetryRecord {
  static constexpr bool kArrayForm = true;
  std::uint32_t attempt = 0;
  std::string reason;
  std::string at;
  bool operator==(const RetryRecord&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("attempt", s.attempt, json::defaulted);
    f("reason", s.reason, json::defaulted);
    f("at", s.at, json::defaulted);
  }
};

// The memory of one session.
struct SessionMemory {
  static constexpr bool kArrayForm = true;
  std::string session_id;
  std::string runtime_id;
  std::string project_path;
  std::string created_at;
  std::string updated_at;
  PriorityContext priority_context;
  WorkingMemory working_memory;
  std::vector<ManualNote> manual_notes;
  std::vector<RetryRecord> retry_history;
  bool operator==(const SessionMemory&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id, json::defaulted);
    f("runtime_id", s.runtime_id, json::defaulted);
    f("project_path", s.project_path, json::defaulted);
    f("created_at", s.created_at, json::defaulted);
    f("updated_at", s.updated_at, json::defaulted);
    f("priority_context", s.priority_context, json::defaulted);
    f("working_memory", s.working_memory, json::defaulted);
    f("manual_notes", s.manual_notes, json::defaulted);
    f("retry_history", s.retry_history, json::defaulted);
  }

  // A fresh record: the three ids copied, both times now, all else empty.
  // (The constructor-like operation cannot be called `new` in C++.)
  static SessionMemory make_new(std::string session_id, std::string runtime_id, std::string project_path);

  // Reads <base>/runtime_sessions/<id>/memory.json. No file: nullopt, no
  // error. An unreadable file fails with "reading {path}", one that does not
  // parse with "parsing memory.json". The record's `session_id` is set to the
  // folder it was read from.
  static boost::asio::awaitable<Result<std::optional<SessionMemory>>> load(fs::path base_dir,
                                                                           std::string session_id);
  // Stamps `updated_at`, writes memory.json atomically (failure: "writing
  // {path}"; a file there that does not parse is moved aside first), then
  // the notepad; a notepad that cannot be written is only a
  // warning, since memory.json holds the record.
  boost::asio::awaitable<Result<void>> save(fs::path base_dir);

  static Result<std::optional<SessionMemory>> load_blocking(const fs::path& base_dir,
                                                            const std::string& session_id);
  Result<void> save_blocking(const fs::path& base_dir);

  // Loads the record, lets `change` edit it and saves it when `change`
  // returns true, under the file's lock. No record: nullopt, `change` not
  // called. Returns the record as saved.
  static boost::asio::awaitable<Result<std::optional<SessionMemory>>> update(
      fs::path base_dir, std::string session_id, std::function<bool(SessionMemory&)> change);

  // Appends a note with a fresh id and the current time; does not save.
  void append_manual_note(std::string content, std::vector<std::string> tags);
};

fs::path memory_json_path(const fs::path& base_dir, std::string_view session_id);
fs::path notepad_md_path(const fs::path& base_dir, std::string_view session_id);

// What a start-of-session load found.
struct SessionMemoryLoad {
  std::optional<SessionMemory> memory;  // nullopt: none usable
  bool present = false;                 // read from an existing, valid file
};

// Load for a session that is starting: a missing, unreadable or invalid
// memory.json gives no record (the save of the fresh record moves an invalid
// one aside first, so it never replaces the only copy).
SessionMemoryLoad load_session_memory_for_start(const fs::path& base_dir, const std::string& session_id);

}  // namespace korvane::memory
