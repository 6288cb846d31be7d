#include "events/page_delivery.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include "base/logging.hpp"
#include "core/bridge.hpp"
#include "events/session_handle.hpp"

namespace korvane::events {

namespace {

constexpr std::string_view kTarget = "korvane_lib::runtime";

// A line event's envelope: the value form of {session_id, line, at} under
// its tag, keys in byte order (at, line, session_id, type).
void line_envelope(std::string& out, std::string_view tag, const std::string& session_id, const std::string& line,
                   const std::string& at, std::uint64_t millis) {
  out.reserve(line.size() + session_id.size() + at.size() + 160);
  out += R"({"version":1,"source":)";
  json::append_escaped(out, bridge::kNativeSource);
  out += R"(,"topic":)";
  json::append_escaped(out, kSessionTopic);
  out += R"(,"action":")";
  out += tag;
  out += R"(","timestamp":)";
  out += std::to_string(millis);
  out += R"(,"payload":{"at":)";
  json::append_escaped(out, at);
  out += R"(,"line":)";
  json::append_escaped(out, line);
  out += R"(,"session_id":)";
  json::append_escaped(out, session_id);
  out += R"(,"type":")";
  out += tag;
  out += R"("}})";
}

}  // namespace

OutgoingEvent::Loss loss_of(const SessionEvent& event) {
  if (event.get_if<Stdout>() || event.get_if<Stderr>()) return OutgoingEvent::Loss::bulk;
  if (event.get_if<ToolCall>() || event.get_if<FileChanged>() || event.get_if<CommandRunning>() ||
      event.get_if<CommandFinished>() || event.get_if<ExternalThreadDelta>()) {
    return OutgoingEvent::Loss::activity;
  }
  return OutgoingEvent::Loss::never;
}

std::string session_envelope_text(const SessionEvent& event, std::uint64_t millis) {
  std::string out;
  if (const auto* o = event.get_if<Stdout>()) {
    line_envelope(out, Stdout::tag, o->session_id, o->line, o->at, millis);
    return out;
  }
  if (const auto* e = event.get_if<Stderr>()) {
    line_envelope(out, Stderr::tag, e->session_id, e->line, e->at, millis);
    return out;
  }
  BridgeEnvelope envelope = BridgeEnvelope::native(kSessionTopic, event.type_name(), event.to_value());
  envelope.timestamp = millis;
  return envelope.to_text();
}

void emit_to_pages(PageEmitter& app, std::span<const SessionEvent> events) {
  if (events.empty()) return;
  std::vector<OutgoingEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(OutgoingEvent{bridge::kEvent, kSessionTopic, loss_of(e), e.session_id()});
  auto make = [events](std::size_t i) -> std::shared_ptr<const std::string> {
    try {
      const auto millis = bridge::millis_since_epoch(std::chrono::system_clock::now());
      return std::make_shared<const std::string>(session_envelope_text(events[i], millis));
    } catch (const std::exception& ex) {
      // No value form: the pages do not see the event.
      logging::debug(kTarget, "session event has no page form", {{"error", ex.what()}});
      return nullptr;
    }
  };
  if (auto r = app.emit_events(bridge::topic_window(kSessionTopic), out, make, &bridge::lines_dropped_notice); !r) {
    logging::warn("korvane_lib::bridge", "bridge emit failed",
                  {{"error", r.error().chain()}, {"topic", kSessionTopic}, {"action", events.front().type_name()}});
  }
}

}  // namespace korvane::events
