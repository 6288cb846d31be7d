/*
 * Turns the session events of one task into page events and backend calls. handle_final shows the
 * event to the pages, builds one queue item from it, and a single drain coroutine works through
 * the items in arrival order. A final event first passes end_task, which stops the heartbeat,
 * reserves the outcome in the outbox and runs the finished callback; its report then queues behind
 * earlier messages. report_failed passes the same gate but hands its report straight to the
 * outbox. Queue, heartbeat token and finished callback have separate mutexes, released before a
 * coroutine is spawned, a token cancelled or the callback run.
 */
#include "backend/task_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/cloud_mirror.hpp"
#include "base/logging.hpp"
#include "base/redact.hpp"
#include "core/bridge.hpp"

namespace korvane::backend {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTaskBridgeLog = "korvane_lib::backend";

// An empty optional becomes JSON null instead of a missing member, so the key stays present: exit
// code 0 gives 0, an unknown one gives null.
json::Value optional_number(const auto& v) {
  if (v) return json::Value(*v);
  return json::Value(nullptr);
}

// The members shared by a note and a page event of the thirteen notable
// events, keyed by the event's type.
std::optional<json::Value> notable_members(const events::SessionEvent& event) {
  // The branch is picked at compile time from the event's type. A type without a branch here lands
  // in the final else and counts as not notable, which decides both whether a note is posted and
  // which way task_page_event builds its action.
  return std::visit(
      [](const auto& e) -> std::optional<json::Value> {
        using E = std::remove_cvref_t<decltype(e)>;
        json::Value m = json::Value::object();
        if constexpr (std::is_same_v<E, events::ToolCall>) {
          m["tool"] = e.tool;
          m["args"] = e.args_json;
        } else if constexpr (std::is_same_v<E, events::FileChanged>) {
          m["path"] = e.path;
          m["change_kind"] = e.change_kind;
        } else if constexpr (std::is_same_v<E, events::CommandRunning>) {
          m["command"] = e.command;
        } else if constexpr (std::is_same_v<E, events::CommandFinished>) {
          m["command"] = e.command;
          m["exit_code"] = optional_number(e.exit_code);
        } else if constexpr (std::is_same_v<E, events::TestResult>) {
          m["passed"] = e.passed;
          m["command"] = e.command;
          m["duration_ms"] = e.duration_ms;
          m["tail"] = e.tail;
        } else if constexpr (std::is_same_v<E, events::TestFailed>) {
          m["command"] = e.command;
          m["error"] = e.error;
        } else if constexpr (std::is_same_v<E, events::CommitCreated>) {
          m["sha"] = e.sha;
          m["message"] = e.message;
        } else if constexpr (std::is_same_v<E, events::CommitFailed> || std::is_same_v<E, events::PrFailed>) {
          m["error"] = e.error;
        } else if constexpr (std::is_same_v<E, events::PrCreated>) {
          m["url"] = e.url;
          m["number"] = optional_number(e.number);
        } else if constexpr (std::is_same_v<E, events::SessionResumed>) {
          m["parent_session_id"] = e.parent_session_id;
        } else if constexpr (std::is_same_v<E, events::RetryScheduled>) {
          m["retry_count"] = e.retry_count;
        } else if constexpr (std::is_same_v<E, events::ConcurrencyRejected>) {
          // Renamed because note_text later writes the event's type under "kind" and would
          // overwrite this value.
          m["runtime_kind"] = e.kind;
          m["limit"] = e.limit;
        } else {
          return std::nullopt;
        }
        return m;
      },
      event.variant());
}

// Replaces underscores only: "a_b" becomes "a-b".
std::string hyphenated(std::string_view tag) {
  std::string out(tag);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Waits for the deadline or the token; true when the token fired.
awaitable<bool> wait_or_cancelled(boost::asio::steady_timer& timer, const async::CancellationToken& token) {
  // Tested first so that a token cancelled earlier, for example during a heartbeat call, ends the
  // wait without touching the timer.
  if (token.is_cancelled()) co_return true;
  // The || operator finishes with the first wait that succeeds and cancels the other. Its variant
  // holds index 0 for the timer and index 1 for the token.
  auto r = co_await async::on_strand(timer.async_wait(use_awaitable) || token.async_wait());
  co_return r.index() == 1;
}

// Takes the sink, the id and the token by value and holds no share of the bridge. With a share, a
// running heartbeat would keep the bridge alive and the destructor that stops it could not run.
awaitable<void> heartbeat_loop(std::shared_ptr<TaskHttpSink> sink, std::string task_id, async::CancellationToken token,
                               std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The first tick is due at once and is consumed: the first heartbeat goes
  // one period after the start.
  auto deadline = std::chrono::steady_clock::now() + period;
  for (;;) {
    timer.expires_at(deadline);
    if (co_await wait_or_cancelled(timer, token)) co_return;
    // The token is not watched during this call. A cancel that comes meanwhile takes effect at the
    // next wait, so a beat already under way is finished first.
    auto beat = co_await sink->heartbeat(task_id);
    if (!beat) {
      logging::debug(kTaskBridgeLog, "task_bridge: heartbeat failed (will retry on next tick)",
                     {{"task_id", task_id}, {"error", logging::outside(beat.error().chain())}});
    }
    // A missed tick comes at once; later ones keep the period from it.
    deadline += period;
    const auto now = std::chrono::steady_clock::now();
    // With a 30 s period, a beat due at 30 s that returns at 50 s leaves the next one at 60 s. If
    // it returns at 65 s, the deadline of 60 s is past and moves to 65 s, so one beat goes at once
    // and the next is due at 95 s. Missed ticks are thus not made up in a burst.
    if (deadline < now) deadline = now;
  }
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

}  // namespace

std::optional<std::string> note_text(const events::SessionEvent& event) {
  auto members = notable_members(event);
  // handle_final relies on this empty result to queue nothing for such events.
  if (!members) return std::nullopt;
  (*members)["kind"] = std::string(event.type_name());
  // Every text of the note is redacted, as the cloud mirror does.
  return json::dump(redact_value(std::move(*members)));
}

std::optional<std::pair<std::string_view, json::Value>> task_page_event(const events::SessionEvent& event) {
  using Page = std::optional<std::pair<std::string_view, json::Value>>;
  if (auto members = notable_members(event)) {
    // The actions of the notable events are their hyphenated types.
    static const auto kActions = [] {
      // Built once, on first use. The lookup below goes by variant index, so kSessionEventTags
      // must list the tags in the order of the variant's alternatives.
      std::array<std::string, events::kSessionEventVariants> out;
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = hyphenated(events::kSessionEventTags[i]);
      return out;
    }();
    // The action is returned as a view. It points into the static table here and at string
    // literals in the branches below, so it stays valid after the call.
    return Page(std::in_place, kActions[event.variant().index()], std::move(*members));
  }
  json::Value m = json::Value::object();
  return std::visit(
      [&m](const auto& e) -> Page {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::SessionStarted>) {
          m["adapter"] = e.adapter;
          m["workspace"] = e.workspace;
          return Page(std::in_place, "started", std::move(m));
        } else if constexpr (std::is_same_v<E, events::Stdout>) {
          // Both output streams share the action "log" and are told apart by this member.
          // emit_task_bridge picks the bulk path by that action name.
          m["stream"] = "stdout";
          m["line"] = e.line;
          return Page(std::in_place, "log", std::move(m));
        } else if constexpr (std::is_same_v<E, events::Stderr>) {
          m["stream"] = "stderr";
          m["line"] = e.line;
          return Page(std::in_place, "log", std::move(m));
        } else if constexpr (std::is_same_v<E, events::WaitingForInput>) {
          m["hint"] = e.hint;
          return Page(std::in_place, "waiting-input", std::move(m));
        } else if constexpr (std::is_same_v<E, events::Completed>) {
          m["exit_code"] = optional_number(e.exit_code);
          return Page(std::in_place, "completed", std::move(m));
        } else if constexpr (std::is_same_v<E, events::Failed>) {
          m["message"] = e.message;
          return Page(std::in_place, "failed", std::move(m));
        } else if constexpr (std::is_same_v<E, events::Stopped>) {
          m["reason"] = e.reason;
          return Page(std::in_place, "cancelled", std::move(m));
        } else {
          return std::nullopt;
        }
      },
      event.variant());
}

void mirror_on_task_bridge(const TaskHttpBridge& bridge, const events::SessionEvent& event) {
  auto page = task_page_event(event);
  if (!page) return;
  bridge.emit_task_bridge(page->first, std::move(page->second));
}

// Leaves outbox_ empty; create fills it before it hands the bridge out, and end_task uses it
// without a check.
TaskHttpBridge::TaskHttpBridge(boost::asio::any_io_executor executor, std::shared_ptr<PageEmitter> app,
                               std::string task_id, std::string runtime_id, std::string provider,
                               std::shared_ptr<TaskHttpSink> sink, TaskBridgeLimits limits)
    : executor_(std::move(executor)),
      app_(std::move(app)),
      task_id_(std::move(task_id)),
      runtime_id_(std::move(runtime_id)),
      provider_(std::move(provider)),
      sink_(std::move(sink)),
      limits_(limits) {}

std::shared_ptr<TaskHttpBridge> TaskHttpBridge::create(boost::asio::any_io_executor executor,
                                                       std::shared_ptr<PageEmitter> app, std::string task_id,
                                                       std::string runtime_id, std::string provider,
                                                       std::shared_ptr<TaskHttpSink> sink, TaskBridgeLimits limits,
                                                       std::shared_ptr<ReportOutbox> outbox) {
  // The constructor is private, so make_shared cannot reach it. A shared_ptr is required all the
  // same, because enqueue calls shared_from_this. The executor and the sink are copied here, not
  // moved, since the bridge's own outbox may need them on the next statement.
  std::shared_ptr<TaskHttpBridge> bridge(new TaskHttpBridge(executor, std::move(app), std::move(task_id),
                                                            std::move(runtime_id), std::move(provider), sink,
                                                            limits));
  bridge->outbox_ = outbox ? std::move(outbox) : ReportOutbox::create(executor, sink, std::nullopt, {});
  return bridge;
}

// Needed because heartbeat_loop would otherwise run on without its bridge. A drain, in contrast,
// holds a share, so this cannot run before the queue has been worked off.
TaskHttpBridge::~TaskHttpBridge() { cancel_heartbeat(); }

void TaskHttpBridge::enqueue(Item item) {
  bool start = false;
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(std::move(item));
    // The exchange returns the old value under the lock. Of two threads that add to an idle queue,
    // one reads false and starts the drain, the other reads true and leaves its item to it, so two
    // drains never run at once and the order holds.
    start = !std::exchange(draining_, true);
  }
  // The drain gets a share of the bridge, so queued calls still go out after the owner has let go
  // of it.
  if (start) boost::asio::co_spawn(executor_, drain(shared_from_this()), async::logged("task bridge drain"));
}

awaitable<void> TaskHttpBridge::drain(std::shared_ptr<TaskHttpBridge> self) {
  for (;;) {
    std::optional<Item> item;
    {
      std::lock_guard lock(self->queue_mu_);
      if (self->queue_.empty()) {
        // Cleared under the same lock that found the queue empty. If the lock were dropped in
        // between, an item could be pushed while draining_ still read true and stay behind with no
        // drain to send it.
        self->draining_ = false;
        co_return;
      }
      // Moved out so that the lock is free before the awaits below; enqueue must not wait for a
      // network call.
      item.emplace(std::move(self->queue_.front()));
      self->queue_.pop_front();
    }
    // Each job is named before it is awaited (g++ 12 and temporaries in co_await).
    if (item->init_line) {
      // A stdout line fills both init_line and message, so the session is bound before that line
      // is posted. The reference passed here stays valid because the item lives in this coroutine
      // until the next round.
      auto job = self->try_report_cli_session(*item->init_line);
      co_await std::move(job);
    }
    if (item->message) {
      auto job = self->send_message_with_retry(std::move(*item->message));
      co_await std::move(job);
    }
    if (item->report) {
      auto job = self->final_report(item->report->first, std::move(item->report->second));
      co_await std::move(job);
    }
    // Cancelling is used as the wake-up signal for the coroutine waiting in drained or
    // handle_final. The calls above log their failures and return, so a failed one still gets
    // here.
    if (item->done) item->done->cancel();
  }
}

// Queues an item with nothing but a token. Items added after it are not waited for.
awaitable<void> TaskHttpBridge::drained() {
  async::CancellationToken done;
  Item marker;
  marker.done = done;
  enqueue(std::move(marker));
  co_await done.async_wait();
}

// A callback set after finished() has run is stored but never called, since finished_ stays true.
void TaskHttpBridge::set_on_finished(std::function<void()> f) {
  std::lock_guard lock(finished_mu_);
  on_finished_ = std::move(f);
}

void TaskHttpBridge::finished() {
  std::function<void()> f;
  {
    std::lock_guard lock(finished_mu_);
    if (finished_) return;
    finished_ = true;
    // The callback is moved out and run after the lock is released, so it may call set_on_finished
    // without a deadlock. finished_ is already set by then, so a second final event returns early.
    f = std::move(on_finished_);
  }
  if (f) f();
}

void TaskHttpBridge::emit_task_bridge(std::string_view action, json::Value payload) const {
  if (!app_) return;
  json::Value body = json::Value::object();
  body["task_id"] = task_id_;
  body["runtime_id"] = runtime_id_;
  body["provider"] = provider_;
  // A payload that is not an object adds nothing; the page then gets the identity members alone.
  if (payload.is_object()) {
    for (auto& [key, value] : payload.items()) body[key] = std::move(value);
  }
  // A line of the task's log may be lost by a page that falls behind; it is
  // told so and reads the log back.
  if (action == "log") {
    bridge::emit_native_bulk(*app_, kTaskTopic, action, task_id_, std::move(body));
  } else {
    bridge::emit_native(*app_, kTaskTopic, action, std::move(body));
  }
}

void TaskHttpBridge::spawn_heartbeat() {
  // Each loop has a token of its own, so cancelling the old one leaves the new loop alone. The two
  // can overlap briefly while the old loop ends a call.
  async::CancellationToken token;
  std::optional<async::CancellationToken> old;
  {
    std::lock_guard lock(heartbeat_mu_);
    old = std::exchange(heartbeat_, token);
  }
  if (old) old->cancel();
  boost::asio::co_spawn(executor_, heartbeat_loop(sink_, task_id_, token, limits_.heartbeat_period),
                        async::logged("task heartbeat"));
}

void TaskHttpBridge::cancel_heartbeat() {
  std::optional<async::CancellationToken> old;
  {
    std::lock_guard lock(heartbeat_mu_);
    // Empties the member at once, so heartbeat_running is false even while a last beat is under
    // way. A second call finds nothing and does nothing.
    old = std::exchange(heartbeat_, std::nullopt);
  }
  if (old) old->cancel();
}

bool TaskHttpBridge::heartbeat_running() const {
  std::lock_guard lock(heartbeat_mu_);
  return heartbeat_.has_value();
}

awaitable<void> TaskHttpBridge::send_message_with_retry(TaskMessage message) {
  for (int attempt = 1;; ++attempt) {
    // The message is passed by copy so that the next attempt still has it.
    auto sent = co_await sink_->send_message(task_id_, message);
    if (sent) co_return;
    if (attempt == 3) {
      logging::warn(kTaskBridgeLog, "task_bridge: send_task_message failed after retries, dropping",
                    {{"task_id", task_id_}, {"error", logging::outside(sent.error().chain())}});
      co_return;
    }
    logging::warn(kTaskBridgeLog, "task_bridge: send_task_message failed, retrying",
                  {{"task_id", task_id_}, {"attempt", attempt}, {"error", logging::outside(sent.error().chain())}});
    // By default the pauses are 100 ms and then 400 ms, and the third failure drops the message
    // without a pause. The drain awaits this, so a message that fails each time holds back the
    // queue for 500 ms plus the calls themselves.
    co_await sleep_for(attempt == 1 ? limits_.first_retry_wait : limits_.second_retry_wait);
  }
}

awaitable<void> TaskHttpBridge::try_report_cli_session(const std::string& line) {
  if (cli_session_bound_.load()) co_return;
  // These two text searches keep ordinary output away from the JSON parser. They only sift: a line
  // that has the words somewhere deeper passes here and is turned away by the top-level checks
  // below.
  if (line.find("\"session_id\"") == std::string::npos) co_return;
  if (line.find("\"init\"") == std::string::npos) co_return;
  auto parsed = json::parse(line);
  if (!parsed) co_return;
  const json::Value value = json::to_tree(*parsed);
  if (!value.is_object()) co_return;
  auto type = value.find("type");
  auto subtype = value.find("subtype");
  auto session_id = value.find("session_id");
  // A line such as {"type":"system","subtype":"init","session_id":"abc"} gets through and binds
  // "abc".
  if (type == value.end() || *type != "system") co_return;
  if (subtype == value.end() || *subtype != "init") co_return;
  if (session_id == value.end() || !session_id->is_string()) co_return;
  const std::string cli_session_id = session_id->get<std::string>();
  bool expected = false;
  // Claims the binding before the await, so of two calls that overlap only one sends. The load at
  // the top is just a shortcut.
  if (!cli_session_bound_.compare_exchange_strong(expected, true)) co_return;
  auto bound = co_await sink_->bind_session(task_id_, cli_session_id);
  if (bound) {
    logging::info(kTaskBridgeLog, "task_bridge: cli_session_id bound for next-dispatch resume",
                  {{"task_id", task_id_}, {"cli_session_id", logging::outside(cli_session_id)}});
  } else {
    logging::warn(kTaskBridgeLog, "task_bridge: bind_session failed; resume on next dispatch may not work",
                  {{"task_id", task_id_},
                   {"cli_session_id", logging::outside(cli_session_id)},
                   {"error", logging::outside(bound.error().chain())}});
    // Gives the claim back, so a later init line can try again; nothing here repeats the call by
    // itself.
    cli_session_bound_.store(false);
  }
}

// The heartbeat stop and the finished callback come before the result is looked at, so the owner
// gets its slot back even when the task was reported already. Callers that get false must send no
// report.
bool TaskHttpBridge::end_task(std::string_view label) {
  cancel_heartbeat();
  const bool fresh = outbox_->reserve(task_id_, ReportKind::outcome);
  // The session is over: what it held is free before the report goes out.
  finished();
  if (!fresh) {
    logging::info(kTaskBridgeLog, fmt::format("task_bridge: report({}) not sent: the task was reported already", label),
                  {{"task_id", task_id_}});
  }
  return fresh;
}

awaitable<void> TaskHttpBridge::final_report(std::string_view label, TaskReport report) {
  auto job = outbox_->send(task_id_, std::move(report));  // named before it is awaited (g++ 12)
  auto sent = co_await std::move(job);
  // A report kept for later is warned about too; the "kept" member tells it from one that was
  // lost.
  if (sent.delivery != Delivery::delivered) {
    logging::warn(kTaskBridgeLog, fmt::format("task_bridge: report({}) failed", label),
                  {{"task_id", task_id_},
                   {"error", logging::outside(sent.error ? sent.error->chain() : std::string())},
                   {"kept", sent.delivery == Delivery::kept}});
  }
}

awaitable<void> TaskHttpBridge::handle(const events::SessionEvent& event) {
  // Without an exit code from the caller, a failed event is reported with none.
  auto job = handle_final(event, std::nullopt);  // named before it is awaited (g++ 12)
  co_await std::move(job);
}

awaitable<void> TaskHttpBridge::handle_final(const events::SessionEvent& event,
                                             std::optional<std::int32_t> failed_exit_code) {
  // Comes before the end_task check, so the pages are shown a repeated final event even though no
  // second report is sent.
  mirror_on_task_bridge(*this, event);
  // Records are named before they are awaited on: g++ 12 may destroy a
  // temporary argument of a coroutine call inside co_await twice.
  Item item;
  if (const auto* out = event.get_if<events::Stdout>()) {
    // Kept as printed, because redaction could change the JSON that has to be parsed; only the
    // posted text is redacted.
    item.init_line = out->line;
    item.message = TaskMessage{"stdout", redact::redact_secrets(out->line)};
  } else if (const auto* err = event.get_if<events::Stderr>()) {
    item.message = TaskMessage{"stderr", redact::redact_secrets(err->line)};
  } else if (const auto* waiting = event.get_if<events::WaitingForInput>()) {
    item.message = TaskMessage{"note", redact::redact_secrets("waiting_for_input: " + waiting->hint)};
  } else if (const auto* done = event.get_if<events::Completed>()) {
    item.report.emplace("completed", TaskReport{"completed", "ok", done->exit_code});
  } else if (const auto* failed = event.get_if<events::Failed>()) {
    item.report.emplace("failed", TaskReport{"failed", failed->message, failed_exit_code});
  } else if (const auto* stopped = event.get_if<events::Stopped>()) {
    item.report.emplace("cancelled", TaskReport{"cancelled", stopped->reason, std::nullopt});
  } else if (auto note = note_text(event)) {
    item.message = TaskMessage{"note", std::move(*note)};
  }
  // An event with no note and no report ends here. SessionStarted, for example, gives the page
  // event "started" and no backend call.
  if (!item.message && !item.report) co_return;
  if (!item.report) {
    enqueue(std::move(item));
    co_return;
  }
  if (!end_task(item.report->first)) co_return;
  // The final event returns once its report is through.
  async::CancellationToken done;
  item.done = done;
  // The report joins the end of the queue, so the caller also waits for the messages ahead of it,
  // including their retry pauses. The token sits on the same item and fires after final_report has
  // returned, whether the report was delivered or not.
  enqueue(std::move(item));
  co_await done.async_wait();
}

awaitable<void> TaskHttpBridge::report_failed(std::string message, std::optional<std::int32_t> exit_code) {
  // A start that failed after its session was registered already ended the
  // task through the session's final event: the backend hears it once.
  if (!end_task("failed")) co_return;
  // The message is copied, since the page payload below needs it again.
  TaskReport report{"failed", message, exit_code};
  auto job = outbox_->send(task_id_, std::move(report));  // named before it is awaited (g++ 12)
  auto sent = co_await std::move(job);
  if (sent.delivery != Delivery::delivered) {
    logging::warn(kTaskBridgeLog, "task_bridge: report_failed failed",
                  {{"task_id", task_id_},
                   {"error", logging::outside(sent.error ? sent.error->chain() : std::string())},
                   {"kept", sent.delivery == Delivery::kept}});
  }
  // Sent once the outbox has answered, whatever the answer was. The "reason" member sets it apart
  // from the page event of a Failed event, which has only "message". This coroutine still uses the
  // bridge here and holds no share, so the caller must keep the bridge alive until it returns.
  json::Value payload = json::Value::object();
  payload["message"] = redact::redact_secrets(message);
  payload["reason"] = "start_failed";
  emit_task_bridge("failed", std::move(payload));
}

}  // namespace korvane::backend
