// The fan-out of one session event and the sink that chains several sinks.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"
#include "events/events.hpp"
#include "events/session_handle.hpp"
#include "platform/page_events.hpp"

namespace korvane::runtime {

// Broadcast, log queue (waiting for room), pages (with `app` only), sink
// (awaited), in this order. Never fails towards the caller.
boost::asio::awaitable<void> emit_event_with_sink(events::SessionEvent event, const std::shared_ptr<PageEmitter>& app,
                                                  events::logs::LogSender& log_tx,
                                                  async::BroadcastSender<events::SessionEvent>& events_tx,
                                                  const std::shared_ptr<events::SessionEventSink>& sink);

// Hands every event to each of its sinks in list order, one after another.
class CompositeSink final : public events::SessionEventSink {
 public:
  explicit CompositeSink(std::vector<std::shared_ptr<events::SessionEventSink>> sinks) : sinks_(std::move(sinks)) {}
  boost::asio::awaitable<void> handle(const events::SessionEvent& event) override;
  boost::asio::awaitable<void> handle_all(std::span<const events::SessionEvent> events) override;
  boost::asio::awaitable<void> handle_lines(const events::LineRun& run) override;
  const std::vector<std::shared_ptr<events::SessionEventSink>>& sinks() const { return sinks_; }

 private:
  std::vector<std::shared_ptr<events::SessionEventSink>> sinks_;
};

}  // namespace korvane::runtime
