/*
 * Each notice starts in emit, which looks up the kind's fixed texts in a table, fills one payload
 * and hands it to four outlets in turn. The page event gets the payload as ordered text, the
 * bridge gets a value with every key present, and the system notification takes just the title and
 * body. No state is kept between calls.
 */
#include "app/notifications.hpp"

#include "core/bridge.hpp"
#include "base/logging.hpp"
#include "app/window_util.hpp"

namespace korvane::notifications {

namespace {
constexpr std::string_view kNotificationsLog = "korvane_lib::notifications";

// Rows stand in the order of NotifyKind, because info() uses the enum value as the index:
// RuntimeOffline is 3 and picks the fourth row. A new kind needs its row at the same place in
// both.
constexpr std::array<KindInfo, 5> kKinds = {{
    {"task_completed", "notify://task-completed", "Korvane \u00b7 Task complete", false},
    {"task_failed", "notify://task-failed", "Korvane \u00b7 Task failed", false},
    {"runtime_needs_auth", "notify://runtime-needs-auth", "Korvane \u00b7 Runtime needs sign-in", true},
    {"runtime_offline", "notify://runtime-offline", "Korvane \u00b7 Runtime offline", true},
    {"daemon_error", "notify://daemon-error", "Korvane \u00b7 Daemon error", true},
}};
}  // namespace

const KindInfo& info(NotifyKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

json::Value NotifyPayload::to_page_value() const {
  json::Value v = json::Value::object();
  v["kind"] = kind;
  v["title"] = title;
  v["body"] = body;
  if (runtime_id) v["runtime_id"] = *runtime_id;
  if (task_id) v["task_id"] = *task_id;
  return v;
}

std::string NotifyPayload::to_page_text() const {
  // An ordered_json object keeps keys in insertion order, so the order of these assignments is the
  // order in the text.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["kind"] = kind;
  v["title"] = title;
  v["body"] = body;
  if (runtime_id) v["runtime_id"] = *runtime_id;
  if (task_id) v["task_id"] = *task_id;
  return v.dump();
}

json::Value NotifyPayload::to_bridge_value() const {
  json::Value v = json::Value::object();
  v["body"] = body;
  v["kind"] = kind;
  v["runtime_id"] = runtime_id ? json::Value(*runtime_id) : json::Value(nullptr);
  v["task_id"] = task_id ? json::Value(*task_id) : json::Value(nullptr);
  v["title"] = title;
  return v;
}

void emit(const std::optional<platform::AppHandle>& app, NotifyKind kind, std::string body,
          std::optional<std::string> task_id, std::optional<std::string> runtime_id) {
  if (!app || !*app) {
    logging::debug(kNotificationsLog, "notification skipped: no app handle yet");
    return;
  }
  const auto& handle = *app;
  const auto& k = info(kind);
  // The payload takes runtime_id before task_id, the reverse of emit's parameters. Both have the
  // same type, so a swap would still compile.
  NotifyPayload payload{std::string(k.tag), std::string(k.title), std::move(body), std::move(runtime_id),
                        std::move(task_id)};

  if (auto r = handle->emit_text(k.event, payload.to_page_text()); !r) {
    logging::warn(kNotificationsLog, "emit failed", {{"error", r.error().chain()}, {"channel", k.event}});
  }
  bridge::emit_native(*handle, "notification", k.tag, payload.to_bridge_value());
  if (auto r = handle->show_notification(platform::Notification{payload.title, payload.body}); !r) {
    logging::warn(kNotificationsLog, "OS notification failed", {{"error", r.error().chain()}});
  }
  // With no URL given, a main window that does not exist is not created here.
  if (k.brings_main_forward) (void)window_util::show_main_with_url(handle, std::nullopt);
}

}  // namespace korvane::notifications
