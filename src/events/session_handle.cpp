#include "events/session_handle.hpp"

#include "base/logging.hpp"

#include <exception>

#include <spdlog/spdlog.h>

#include "core/bridge.hpp"
#include "events/page_delivery.hpp"

namespace korvane::events {

namespace {
constexpr std::string_view kSessionHandleLog = "korvane_lib::runtime";
}  // namespace

boost::asio::awaitable<void> publish_event(async::BroadcastSender<SessionEvent>* events_tx,
                                           logs::LogSender* log_tx, PageEmitter* app,
                                           SessionEventSink* sink, SessionEvent event) {
  std::span<SessionEvent> one(&event, 1);
  co_await publish_events(events_tx, log_tx, app, sink, one);
}

boost::asio::awaitable<void> SessionEventSink::handle_all(std::span<const SessionEvent> events) {
  for (const auto& e : events) {
    try {
      co_await handle(e);
    } catch (const std::exception& ex) {
      logging::warn(kSessionHandleLog, "runtime: sink failed", {{"error", ex.what()}});
    }
  }
}

boost::asio::awaitable<void> SessionEventSink::handle_lines(const LineRun& run) {
  std::vector<SessionEvent> events;
  events.reserve(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) events.push_back(run.event(i));
  co_await handle_all(events);
}

namespace {

// A burst's entries for the log queue: each stretch of two or more lines
// packed into one run, the other events each as it is (moved when
// `may_move`, else copied).
std::vector<logs::LogEntry> log_entries(std::span<SessionEvent> events, std::span<const LineStretch> stretches,
                                        bool may_move) {
  std::vector<logs::LogEntry> entries;
  entries.reserve(stretches.size() + 4);
  auto stretch = stretches.begin();
  for (std::size_t i = 0; i < events.size();) {
    if (stretch != stretches.end() && stretch->first == i) {
      const std::size_t end = i + stretch->count;
      ++stretch;
      if (end - i >= 2) {
        LineRun run;
        run.start(events[i]);
        std::size_t bytes = run.text.size();
        for (std::size_t j = i + 1; j < end; ++j) bytes += line_of(events[j])->size();
        run.text.reserve(bytes);
        run.ends.reserve(end - i);
        for (std::size_t j = i + 1; j < end; ++j) run.add(*line_of(events[j]));
        entries.emplace_back(std::move(run));
        i = end;
        continue;
      }
    }
    if (may_move) {
      entries.emplace_back(std::move(events[i]));
    } else {
      entries.emplace_back(events[i]);
    }
    ++i;
  }
  return entries;
}

// Puts a burst's entries in the log queue, waiting for room; a failure is
// logged.
// With `copy`, the entries are copied into the queue's slots (into the
// storage of what was written from them before), left as they are for what
// reads them after; otherwise they are moved.
boost::asio::awaitable<void> send_to_log(logs::LogSender* log_tx, std::vector<logs::LogEntry>& entries,
                                         bool copy = false) {
  if (!log_tx || !*log_tx) {
    logging::warn(kSessionHandleLog, "runtime: log channel send failed", {{"error", "channel closed"}});
    co_return;
  }
  Result<void> sent;
  if (copy) {
    sent = co_await log_tx->send_copies(entries);
  } else {
    sent = co_await log_tx->send_all(entries);
  }
  if (!sent) logging::warn(kSessionHandleLog, "runtime: log channel send failed", {{"error", sent.error().chain()}});
}

}  // namespace

boost::asio::awaitable<void> publish_events(async::BroadcastSender<SessionEvent>* events_tx,
                                            logs::LogSender* log_tx, PageEmitter* app,
                                            SessionEventSink* sink, std::span<SessionEvent> events,
                                            bool more_follows) {
  if (events.empty()) co_return;
  // 1. Broadcast: with no subscriber nothing is copied.
  if (events_tx && *events_tx) (void)events_tx->send_all(events);
  // 2. Log queue: waits for room, never drops; the events themselves go when
  // nothing needs them after it.
  const bool needed_after = app != nullptr || sink != nullptr;
  // The lines' stretches, found once for the log and the pages.
  const std::vector<LineStretch> stretches = line_stretches(events);
  {
    std::vector<logs::LogEntry> entries;
    if (log_tx && *log_tx) entries = log_entries(events, stretches, !needed_after);
    co_await send_to_log(log_tx, entries);
  }
  if (!needed_after) co_return;
  // 3. Pages.
  if (app) {
    try {
      emit_to_pages(*app, events, stretches, more_follows);
    } catch (const std::exception& e) {
      logging::warn(kSessionHandleLog, "bridge emit failed",
                    {{"error", e.what()}, {"topic", kSessionTopic}, {"action", events.front().type_name()}});
    }
  }
  // 4. Sink.
  if (sink) {
    try {
      co_await sink->handle_all(events);
    } catch (const std::exception& e) {
      logging::warn(kSessionHandleLog, "runtime: sink failed", {{"error", e.what()}});
    }
  }
}

boost::asio::awaitable<void> publish_entries(async::BroadcastSender<SessionEvent>* events_tx,
                                             logs::LogSender* log_tx, PageEmitter* app,
                                             SessionEventSink* sink, std::vector<logs::LogEntry>& entries,
                                             bool more_follows) {
  if (entries.empty()) co_return;
  // 1. Broadcast: the runs become events only for a subscriber.
  if (events_tx && *events_tx && events_tx->receiver_count() > 0) {
    std::vector<SessionEvent> events;
    for (const auto& entry : entries) {
      if (const LineRun* run = entry.run()) {
        for (std::size_t i = 0; i < run->size(); ++i) events.push_back(run->event(i));
      } else {
        events.push_back(*entry.event());
      }
    }
    (void)events_tx->send_all(events);
  }
  // 2. Log queue: waits for room, never drops. A run is copied whole (one
  // text and its ends) when the pages or the sink read it after.
  const bool needed_after = app != nullptr || sink != nullptr;
  co_await send_to_log(log_tx, entries, needed_after);
  if (!needed_after) co_return;
  // 3. Pages.
  if (app) {
    try {
      emit_entries_to_pages(*app, entries, more_follows);
    } catch (const std::exception& e) {
      logging::warn(kSessionHandleLog, "bridge emit failed", {{"error", e.what()}, {"topic", kSessionTopic}});
    }
  }
  // 4. Sink: each run whole, the events between them together.
  if (sink) {
    try {
      std::vector<SessionEvent> events;
      for (const auto& entry : entries) {
        if (const LineRun* run = entry.run()) {
          if (!events.empty()) co_await sink->handle_all(events);
          events.clear();
          co_await sink->handle_lines(*run);
        } else {
          events.push_back(*entry.event());
        }
      }
      if (!events.empty()) co_await sink->handle_all(events);
    } catch (const std::exception& e) {
      logging::warn(kSessionHandleLog, "runtime: sink failed", {{"error", e.what()}});
    }
  }
}

boost::asio::awaitable<void> SessionHandle::emit_full(SessionEvent event) {
  co_await publish_event(&events_tx, &log_tx, app.get(), sink.get(), std::move(event));
}

BuiltHandle make_session_handle(const boost::asio::any_io_executor& log_ex, const std::filesystem::path& events_file,
                                std::shared_ptr<async::Locked<Session>> session, std::shared_ptr<PageEmitter> app,
                                std::shared_ptr<SessionEventSink> sink, logs::FileLayer& files) {
  auto [log_tx, log_rx] = async::bounded<logs::LogEntry>(kLogQueueCapacity);
  auto [stdin_tx, stdin_rx] = async::bounded<std::string>(kStdinQueueCapacity);
  auto events = async::broadcast<SessionEvent>(kBroadcastCapacity);
  // The log's trouble (a full disk) reaches the session's pages as a line of
  // its stream; the file cannot hold it.
  logs::LogNotice notice;
  if (app) {
    notice = [weak = std::weak_ptr<PageEmitter>(app),
              id = events_file.parent_path().filename().string()](std::string line) {
      auto pages = weak.lock();
      if (!pages) return;
      const SessionEvent event = Stderr{id, std::move(line), now_rfc3339()};
      try {
        emit_to_pages(*pages, std::span<const SessionEvent>(&event, 1));
      } catch (const std::exception& e) {
        logging::warn(kSessionHandleLog, "bridge emit failed", {{"error", e.what()}, {"topic", kSessionTopic}});
      }
    };
  }
  logs::spawn_log_writer(log_ex, events_file, std::move(log_rx), files, std::move(notice));
  auto handle = std::make_shared<SessionHandle>();
  handle->stdin_tx = std::move(stdin_tx);
  handle->events_tx = std::move(events.first);
  handle->session = std::move(session);
  handle->log_tx = std::move(log_tx);
  handle->app = std::move(app);
  handle->sink = std::move(sink);
  return BuiltHandle{std::move(handle), std::move(stdin_rx)};
}

}  // namespace korvane::events
