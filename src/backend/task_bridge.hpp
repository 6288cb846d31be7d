// The task bridge: the one event consumer of a session that runs a backend
// task. Every event is shown to the pages (bridge topic "task") and then
// turned into the task's backend calls: output lines and notable events as
// task messages, the agent tool's conversation id bound once, the final
// event as the task's report. A heartbeat runs beside it while the task runs.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/task_sink.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "events/events.hpp"
#include "events/session_handle.hpp"
#include "platform/page_events.hpp"

namespace korvane::backend {

// The bridge topic of task page events.
inline constexpr std::string_view kTaskTopic = "task";

// The bridge's waits; tests shrink them.
struct TaskBridgeLimits {
  std::chrono::milliseconds heartbeat_period{30000};
  // Waits after the first and the second failed attempt of a message.
  std::chrono::milliseconds first_retry_wait{100};
  std::chrono::milliseconds second_retry_wait{400};
};

class TaskHttpBridge final : public events::SessionEventSink, public std::enable_shared_from_this<TaskHttpBridge> {
 public:
  // `app` may be null (no page events); `runtime_id` and `provider` are empty
  // for a task re-attached after a restart. The heartbeat runs on `executor`.
  static std::shared_ptr<TaskHttpBridge> create(boost::asio::any_io_executor executor,
                                                std::shared_ptr<PageEmitter> app, std::string task_id,
                                                std::string runtime_id, std::string provider,
                                                std::shared_ptr<TaskHttpSink> sink, TaskBridgeLimits limits = {});

  TaskHttpBridge(const TaskHttpBridge&) = delete;
  TaskHttpBridge& operator=(const TaskHttpBridge&) = delete;
  // A heartbeat still running when the last share goes is stopped.
  ~TaskHttpBridge() override;

  // Page event first, then every backend call the event asks for (with its
  // retries and waits). Never fails; failures are logged.
  boost::asio::awaitable<void> handle(const events::SessionEvent& event) override;

  // Starts the heartbeat (first call one period from now, then every
  // period); a running one is cancelled and replaced.
  void spawn_heartbeat();
  // Stops the running heartbeat, if any.
  void cancel_heartbeat();
  bool heartbeat_running() const;

  // Reports the task failed with `message` (stopping the heartbeat first),
  // then tells the pages "failed" with reason "start_failed".
  boost::asio::awaitable<void> report_failed(std::string message);

  // Binds the agent tool's conversation id from a stdout init line, once.
  boost::asio::awaitable<void> try_report_cli_session(const std::string& line);
  // Posts a message with up to three attempts; a message that still fails is
  // dropped.
  boost::asio::awaitable<void> send_message_with_retry(TaskMessage message);

  // The page event of topic "task": the task's identity plus the payload's
  // members (which win). Nothing without `app`.
  void emit_task_bridge(std::string_view action, json::Value payload) const;

  const std::string& task_id() const { return task_id_; }
  const std::string& runtime_id() const { return runtime_id_; }
  const std::string& provider() const { return provider_; }
  bool cli_session_bound() const { return cli_session_bound_.load(); }

 private:
  TaskHttpBridge(boost::asio::any_io_executor executor, std::shared_ptr<PageEmitter> app, std::string task_id,
                 std::string runtime_id, std::string provider, std::shared_ptr<TaskHttpSink> sink,
                 TaskBridgeLimits limits);

  boost::asio::awaitable<void> final_report(std::string_view label, TaskReport report);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<PageEmitter> app_;
  std::string task_id_;
  std::string runtime_id_;
  std::string provider_;
  std::shared_ptr<TaskHttpSink> sink_;
  mutable std::mutex heartbeat_mu_;
  std::optional<async::CancellationToken> heartbeat_;
  std::atomic<bool> cli_session_bound_{false};
  TaskBridgeLimits limits_;
};

// Shows one session event to the pages as a task page event (at most one).
void mirror_on_task_bridge(const TaskHttpBridge& bridge, const events::SessionEvent& event);

// The content of the "note" message of an event: compact JSON, keys in byte
// order, "kind" the event's type. None for the events that post no note.
std::optional<std::string> note_text(const events::SessionEvent& event);

// The page action and the members of an event's task page event; none for
// the events that show nothing.
std::optional<std::pair<std::string_view, json::Value>> task_page_event(const events::SessionEvent& event);

}  // namespace korvane::backend
