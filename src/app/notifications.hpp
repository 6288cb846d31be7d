// Desktop notices of conditions that need the user: a page event of their
// own, a bridge envelope, an operating-system notification and, for the
// runtime, sign-in and daemon conditions, the main window brought forward.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "platform/shell.hpp"

namespace korvane::notifications {

enum class NotifyKind { TaskCompleted, TaskFailed, RuntimeNeedsAuth, RuntimeOffline, DaemonError };

struct KindInfo {
  std::string_view tag;
  std::string_view event;
  std::string_view title;
  bool brings_main_forward;
};
const KindInfo& info(NotifyKind kind);

// The page event's payload; absent ids are left out.
struct NotifyPayload {
  std::string kind;
  std::string title;
  std::string body;
  std::optional<std::string> runtime_id;
  std::optional<std::string> task_id;

  // The page event's form: absent ids omit their keys. The text keeps the
  // record's key order (kind, title, body, runtime_id, task_id).
  json::Value to_page_value() const;
  std::string to_page_text() const;
  // Every key, ids null where absent.
  json::Value to_bridge_value() const;
};

// Never fails toward the caller; each step goes on after a failure of the
// one before. Without an application handle nothing is shown anywhere.
void emit(const std::optional<platform::AppHandle>& app, NotifyKind kind, std::string body,
          std::optional<std::string> task_id = std::nullopt,
          std::optional<std::string> runtime_id = std::nullopt);

}  // namespace korvane::notifications
