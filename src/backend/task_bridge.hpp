// The task bridge: the one event consumer of a session that runs a backend
// task. Every event is shown to the pages (bridge topic "task") and then
// turned into the task's backend calls: output lines and notable events as
// task messages, the agent tool's conversation id bound once, the final
// event as the task's report. A heartbeat runs beside it while the task runs.
//
// The calls go out one at a time, in the order of the events, from a queue
// of the bridge's own: handing an output line over never waits for the
// network, and the report goes only after every earlier message was
// delivered or given up. Texts leave redacted (output lines, notes, report
// summaries). The final report goes through the report outbox, which keeps
// one the backend does not take and sends it again until it does, and
// reports each task once: what the task held (its slot) is given back when
// its session ends, before the report goes out.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/report_outbox.hpp"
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
  // The report goes through `outbox` (the daemon's; none: one of the
  // bridge's own that keeps reports in memory while the bridge lives).
  static std::shared_ptr<TaskHttpBridge> create(boost::asio::any_io_executor executor,
                                                std::shared_ptr<PageEmitter> app, std::string task_id,
                                                std::string runtime_id, std::string provider,
                                                std::shared_ptr<TaskHttpSink> sink, TaskBridgeLimits limits = {},
                                                std::shared_ptr<ReportOutbox> outbox = nullptr);

  TaskHttpBridge(const TaskHttpBridge&) = delete;
  TaskHttpBridge& operator=(const TaskHttpBridge&) = delete;
  // A heartbeat still running when the last share goes is stopped.
  ~TaskHttpBridge() override;

  // Page event first, then the backend calls the event asks for go into the
  // bridge's queue; a final event runs `on_finished` at once and returns
  // once its report was delivered or kept for later. Never fails; failures
  // are logged.
  boost::asio::awaitable<void> handle(const events::SessionEvent& event) override;
  // `handle` for a final event whose exit code is known apart from the event
  // (a task re-attached after a restart): a failed event reports it.
  boost::asio::awaitable<void> handle_final(const events::SessionEvent& event,
                                            std::optional<std::int32_t> failed_exit_code);
  // Returns once every call queued before it was made or given up.
  boost::asio::awaitable<void> drained();
  // Runs once, when the task's session has ended (its final event, or
  // `report_failed`), before the report goes out: the owner gives back what
  // the task held. Set it before the session starts.
  void set_on_finished(std::function<void()> f);

  // Starts the heartbeat (first call one period from now, then every
  // period); a running one is cancelled and replaced.
  void spawn_heartbeat();
  // Stops the running heartbeat, if any.
  void cancel_heartbeat();
  bool heartbeat_running() const;

  // Reports the task failed with `message` (stopping the heartbeat first),
  // then tells the pages "failed" with reason "start_failed". `exit_code`
  // goes into the report as given. Does nothing once the final report went.
  boost::asio::awaitable<void> report_failed(std::string message, std::optional<std::int32_t> exit_code = std::nullopt);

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

  // The end of the task: heartbeat stopped, the id taken for its report
  // and `on_finished` run; false when the task was reported already.
  bool end_task(std::string_view label);
  boost::asio::awaitable<void> final_report(std::string_view label, TaskReport report);
  void finished();

  // One call of the queue, or a marker that wakes its waiter.
  struct Item {
    std::optional<TaskMessage> message;
    std::optional<std::string> init_line;  // a stdout line that may bind the session
    std::optional<std::pair<std::string, TaskReport>> report;
    std::optional<async::CancellationToken> done;
  };
  // Queues the item; a drain of the queue runs only while it holds items
  // (nothing waits on an idle bridge, so an executor can run dry).
  void enqueue(Item item);
  static boost::asio::awaitable<void> drain(std::shared_ptr<TaskHttpBridge> self);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<PageEmitter> app_;
  std::string task_id_;
  std::string runtime_id_;
  std::string provider_;
  std::shared_ptr<TaskHttpSink> sink_;
  std::shared_ptr<ReportOutbox> outbox_;
  mutable std::mutex heartbeat_mu_;
  std::optional<async::CancellationToken> heartbeat_;
  std::atomic<bool> cli_session_bound_{false};
  TaskBridgeLimits limits_;
  std::mutex queue_mu_;
  std::deque<Item> queue_;
  bool draining_ = false;
  std::mutex finished_mu_;
  std::function<void()> on_finished_;
  bool finished_ = false;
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
