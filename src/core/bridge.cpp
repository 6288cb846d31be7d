/*
 * Wraps native messages in envelopes and hands their JSON text to the page emitter. Both emit
 * functions go through emit_one, which stamps the envelope with the current time, picks the target
 * window from the topic and passes lines_dropped_notice along as the maker of loss notices. The
 * readers at the end turn a page's JSON back into an envelope. No state is kept between calls.
 */
#include "core/bridge.hpp"

#include "base/logging.hpp"

namespace korvane {

namespace bridge {

std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  // A negative count would wrap to a huge value in the unsigned casts below.
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // Fractions of a millisecond are cut off: 1.2345 s gives 1 * 1000 + 234500000 / 1000000 = 1234.
  return static_cast<std::uint64_t>(secs.count()) * 1000u + static_cast<std::uint64_t>(nanos.count()) / 1000000u;
}

std::optional<std::string_view> topic_window(std::string_view topic) {
  // A topic not named here goes to every window, so a new one meant for the terminal window alone
  // must be added to this test.
  if (topic == kPtyTopic || topic == kWorkbenchTopic) return kTerminalWindow;
  return std::nullopt;
}

namespace {

void emit_one(PageEmitter& app, std::string_view topic, std::string_view action, bool bulk, std::string_view key,
              json::Value payload) {
  auto envelope = BridgeEnvelope::native(topic, action, std::move(payload));
  // The text form: the envelope's six keys in their declared order (a tree
  // would list them sorted), payload objects in key order.
  auto text = std::make_shared<const std::string>(envelope.to_text());
  OutgoingEvent event{kEvent, topic, bulk ? OutgoingEvent::Loss::bulk : OutgoingEvent::Loss::never, key};
  // The span holds one event, so the callback ignores its index and shares the text already built.
  // It captures `text` by reference and is valid only during this call.
  auto r = app.emit_events(topic_window(topic), std::span<const OutgoingEvent>(&event, 1),
                           [&text](std::size_t) { return text; }, &lines_dropped_notice);
  if (!r) {
    logging::warn("korvane_lib::bridge", "bridge emit failed",
                  {{"error", r.error().chain()}, {"topic", topic}, {"action", action}});
  }
}

}  // namespace

void emit_native(PageEmitter& app, std::string_view topic, std::string_view action, json::Value payload) {
  emit_one(app, topic, action, false, {}, std::move(payload));
}

void emit_native_bulk(PageEmitter& app, std::string_view topic, std::string_view action, std::string_view key,
                      json::Value payload) {
  emit_one(app, topic, action, true, key, std::move(payload));
}

std::string lines_dropped_notice(std::string_view topic, std::string_view key, std::uint64_t dropped) {
  json::Value payload = json::Value::object();
  payload["dropped"] = dropped;
  // Every topic other than "task" falls to `session_id`. For topic "task", key "a1" and 3 lost
  // lines the payload is {"dropped":3,"task_id":"a1"}.
  payload[topic == "task" ? "task_id" : "session_id"] = std::string(key);
  return BridgeEnvelope::native(topic, kLinesDroppedAction, std::move(payload)).to_text();
}

}  // namespace bridge

BridgeEnvelope BridgeEnvelope::native_at(std::string_view topic, std::string_view action, json::Value payload,
                                         std::chrono::system_clock::time_point now) {
  BridgeEnvelope e;
  e.version = 1;
  e.source = std::string(bridge::kNativeSource);
  e.topic = std::string(topic);
  e.action = std::string(action);
  e.timestamp = bridge::millis_since_epoch(now);
  e.payload = std::move(payload);
  return e;
}

BridgeEnvelope BridgeEnvelope::native(std::string_view topic, std::string_view action, json::Value payload) {
  return native_at(topic, action, std::move(payload), std::chrono::system_clock::now());
}

std::string BridgeEnvelope::to_text() const { return json::to_text(*this); }

Result<BridgeEnvelope> BridgeEnvelope::from_node(const json::Node& node) {
  if (!node.is_object()) return fail(json::type_error(node, "struct BridgeEnvelope"));
  return json::read_node<BridgeEnvelope>(node);
}

Result<BridgeEnvelope> BridgeEnvelope::from_text(std::string_view text) {
  return json::record_from_text<BridgeEnvelope>(text, "struct BridgeEnvelope");
}

}  // namespace korvane
