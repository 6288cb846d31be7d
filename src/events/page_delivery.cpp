#include "events/page_delivery.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include "base/logging.hpp"
#include "core/bridge.hpp"
#include "events/session_handle.hpp"
#include "platform/page_series.hpp"

namespace korvane::events {

namespace {

constexpr std::string_view kPageDeliveryLog = "korvane_lib::runtime";

// A line event's envelope: the value form of {session_id, line, at} under
// its tag, keys in byte order (at, line, session_id, type). What comes before
// the line and after it depends only on the stream, the session, the time
// stamp and the time of sending.
void line_head(std::string& out, std::string_view tag, const std::string& at, std::uint64_t millis) {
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
}

void line_tail(std::string& out, std::string_view tag, const std::string& session_id) {
  out += R"(,"session_id":)";
  json::append_escaped(out, session_id);
  out += R"(,"type":")";
  out += tag;
  out += R"("}})";
}

void line_envelope(std::string& out, std::string_view tag, const std::string& session_id, const std::string& line,
                   const std::string& at, std::uint64_t millis) {
  out.reserve(line.size() + session_id.size() + at.size() + 160);
  line_head(out, tag, at, millis);
  json::append_escaped(out, line);
  line_tail(out, tag, session_id);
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

namespace {

// Writes the texts of a burst one after another, each followed by ','. A
// line event's text is its line alone, in the frame of its envelope: the
// text around the line, the same for every line of one stream, session and
// time stamp, made once for them.
class SeriesWriter {
 public:
  explicit SeriesWriter(std::uint64_t millis) : millis_(millis) {}

  void add(SeriesTexts& out, const SessionEvent& event) {
    const std::string* line = nullptr;
    if (const auto* o = event.get_if<Stdout>()) {
      line = &o->line;
      frame(out, Stdout::tag, o->session_id, o->at);
    } else if (const auto* e = event.get_if<Stderr>()) {
      line = &e->line;
      frame(out, Stderr::tag, e->session_id, e->at);
    }
    if (line) {
      out.frame_of.push_back(frame_);
      json::append_escaped(out.buffer, *line);
      out.buffer += ',';
      return;
    }
    out.frame_of.push_back(0);
    try {
      BridgeEnvelope envelope = BridgeEnvelope::native(kSessionTopic, event.type_name(), event.to_value());
      envelope.timestamp = millis_;
      out.buffer += envelope.to_text();
      out.buffer += ',';
    } catch (const std::exception& ex) {
      // No value form: the pages do not see the event.
      logging::debug(kPageDeliveryLog, "session event has no page form", {{"error", ex.what()}});
    }
  }

 private:
  void frame(SeriesTexts& out, std::string_view tag, const std::string& session_id, const std::string& at) {
    if (frame_ != 0 && tag == tag_ && session_id == session_id_ && at == at_) return;
    tag_ = tag;
    session_id_ = session_id;
    at_ = at;
    SeriesTexts::Frame f;
    line_head(f.text, tag, at, millis_);
    f.line_at = f.text.size();
    f.text += "null";
    line_tail(f.text, tag, session_id);
    out.frames.push_back(std::move(f));
    frame_ = static_cast<std::uint32_t>(out.frames.size());
  }

  std::uint64_t millis_;
  std::string_view tag_;
  std::string session_id_, at_;
  std::uint32_t frame_ = 0;  // 1 + the index of the last frame made
};

}  // namespace

void emit_to_pages(PageEmitter& app, std::span<const SessionEvent> events, bool more_follows) {
  if (events.empty()) return;
  std::vector<OutgoingEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(OutgoingEvent{bridge::kEvent, kSessionTopic, loss_of(e), e.session_id()});
  // Made once, only when some window takes one of the events.
  auto make = [events](SeriesTexts& texts) {
    const auto millis = bridge::millis_since_epoch(std::chrono::system_clock::now());
    SeriesWriter writer(millis);
    std::size_t bytes = 0;
    for (const auto& e : events) {
      if (const auto* o = e.get_if<Stdout>()) bytes += o->line.size() + 8;
      else if (const auto* r = e.get_if<Stderr>()) bytes += r->line.size() + 8;
    }
    texts.buffer.reserve(bytes + 256);
    texts.starts.reserve(events.size() + 1);
    texts.frame_of.reserve(events.size());
    for (const auto& e : events) {
      texts.starts.push_back(texts.buffer.size());
      writer.add(texts, e);
    }
    texts.starts.push_back(texts.buffer.size());
  };
  if (auto r = emit_series(app, bridge::topic_window(kSessionTopic), out, make, &bridge::lines_dropped_notice,
                           more_follows);
      !r) {
    logging::warn("korvane_lib::bridge", "bridge emit failed",
                  {{"error", r.error().chain()}, {"topic", kSessionTopic}, {"action", events.front().type_name()}});
  }
}

}  // namespace korvane::events
