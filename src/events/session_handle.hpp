// The live handle of a running session and the fan-out of its events.
#pragma once

#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"
#include "platform/page_events.hpp"
#include "events/events.hpp"
#include "events/logs.hpp"
#include "events/session.hpp"

namespace korvane::events {

// A consumer of a session's events (task bridge, cloud mirror, composites).
// Shared between tasks and usable from any thread; it deals with its own
// failures, the emitter never learns of them.
class SessionEventSink {
 public:
  virtual ~SessionEventSink() = default;
  virtual boost::asio::awaitable<void> handle(const SessionEvent& event) = 0;
  // A burst of events in order; by default each through `handle`.
  virtual boost::asio::awaitable<void> handle_all(std::span<const SessionEvent> events);
  // A run of lines, in order; by default each line as its event, through
  // `handle_all`.
  virtual boost::asio::awaitable<void> handle_lines(const LineRun& run);
};

inline constexpr std::size_t kLogQueueCapacity = logs::kLogQueueCapacity;
inline constexpr std::size_t kStdinQueueCapacity = 64;
inline constexpr std::size_t kBroadcastCapacity = 256;

// The bridge topic of session events.
inline constexpr std::string_view kSessionTopic = "runtime_session";

// Publishes one event: broadcast, log queue (waiting for room), pages (only
// with `app`), sink (awaited), in this order. A failing step never skips a
// later one; the call never fails. Components that hold the parts of a handle
// separately publish through this too.
boost::asio::awaitable<void> publish_event(async::BroadcastSender<SessionEvent>* events_tx,
                                           logs::LogSender* log_tx, PageEmitter* app,
                                           SessionEventSink* sink, SessionEvent event);

// Publishes a burst of events in order with the same four steps, each step
// taking the whole burst: one lock and one hand-over per step, not per event.
// The log queue gets each run of two or more lines of one stream, session
// and time stamp as one packed entry. The events may be moved from; the
// caller clears them afterwards. `more_follows`: the caller publishes another
// burst at once (the rest of one read), which the pages may get with this.
boost::asio::awaitable<void> publish_events(async::BroadcastSender<SessionEvent>* events_tx,
                                            logs::LogSender* log_tx, PageEmitter* app,
                                            SessionEventSink* sink, std::span<SessionEvent> events,
                                            bool more_follows = false);

// Publishes a burst read from a session's output: runs of lines and the
// events found in them, in order, with the same four steps. The log queue
// takes the entries as they are (moved when nothing needs them after it);
// a sink takes each run through `handle_lines`.
boost::asio::awaitable<void> publish_entries(async::BroadcastSender<SessionEvent>* events_tx,
                                             logs::LogSender* log_tx, PageEmitter* app,
                                             SessionEventSink* sink, std::vector<logs::LogEntry>& entries,
                                             bool more_follows = false);

class SessionHandle {
 public:
  async::CancellationToken cancel;
  async::Sender<std::string> stdin_tx;
  async::BroadcastSender<SessionEvent> events_tx;
  std::shared_ptr<async::Locked<Session>> session;
  logs::LogSender log_tx;
  std::shared_ptr<PageEmitter> app;         // optional
  std::shared_ptr<SessionEventSink> sink;   // optional

  // The four-step fan-out of one event. Yields once the event is in the log
  // queue and the sink has handled it.
  boost::asio::awaitable<void> emit_full(SessionEvent event);
};

// What building a handle leaves to its builder besides the handle.
struct BuiltHandle {
  std::shared_ptr<SessionHandle> handle;
  async::Receiver<std::string> stdin_rx;
};

// Creates the three queues and a fresh token, starts the log writer on
// `log_ex` for `events_file`, and builds the handle. The broadcast's initial
// receiver is dropped.
BuiltHandle make_session_handle(const boost::asio::any_io_executor& log_ex, const std::filesystem::path& events_file,
                                std::shared_ptr<async::Locked<Session>> session, std::shared_ptr<PageEmitter> app,
                                std::shared_ptr<SessionEventSink> sink,
                                logs::FileLayer& files = logs::system_file_layer());

}  // namespace korvane::events
