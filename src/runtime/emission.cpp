/*
 * Passes a session event on to its receivers, either through events::publish_event or through a
 * sink that awaits each of its member sinks before starting the next, so a slow one delays those
 * behind it.
 */
#include "runtime/emission.hpp"

namespace korvane::runtime {

boost::asio::awaitable<void> emit_event_with_sink(events::SessionEvent event, const std::shared_ptr<PageEmitter>& app,
                                                  events::logs::LogSender& log_tx,
                                                  async::BroadcastSender<events::SessionEvent>& events_tx,
                                                  const std::shared_ptr<events::SessionEventSink>& sink) {
  co_await events::publish_event(&events_tx, &log_tx, app.get(), sink.get(), std::move(event));
}

boost::asio::awaitable<void> CompositeSink::handle(const events::SessionEvent& event) {
  for (const auto& sink : sinks_) {
    // Null entries are allowed in the list and skipped.
    if (sink) co_await sink->handle(event);
  }
}

boost::asio::awaitable<void> CompositeSink::handle_all(std::span<const events::SessionEvent> events) {
  for (const auto& sink : sinks_) {
    // The batch is passed on whole, so each sink applies its own batch handling.
    if (sink) co_await sink->handle_all(events);
  }
}

boost::asio::awaitable<void> CompositeSink::handle_lines(const events::LineRun& run) {
  for (const auto& sink : sinks_) {
    if (sink) co_await sink->handle_lines(run);
  }
}

}  // namespace korvane::runtime
