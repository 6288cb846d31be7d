#include "events/page_delivery.hpp"

#include <chrono>
#include <cstring>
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

// The text around a line's line, with `null` where the line goes: the same
// for every line of one stream, session and time stamp.
SeriesTexts::Frame line_frame(std::string_view tag, const std::string& session_id, const std::string& at,
                              std::uint64_t millis) {
  SeriesTexts::Frame f;
  line_head(f.text, tag, at, millis);
  f.line_at = f.text.size();
  f.text += "null";
  line_tail(f.text, tag, session_id);
  return f;
}

SeriesTexts::Frame line_frame(const SessionEvent& event, std::uint64_t millis) {
  if (const auto* o = event.get_if<Stdout>()) return line_frame(Stdout::tag, o->session_id, o->at, millis);
  const auto* e = event.get_if<Stderr>();
  return line_frame(Stderr::tag, e->session_id, e->at, millis);
}

// An event that is not a line: its whole envelope, followed by ','.
void add_envelope(SeriesTexts& out, const SessionEvent& event, std::uint64_t millis) {
  try {
    BridgeEnvelope envelope = BridgeEnvelope::native(kSessionTopic, event.type_name(), event.to_value());
    envelope.timestamp = millis;
    out.buffer += envelope.to_text();
    out.buffer += ',';
  } catch (const std::exception& ex) {
    // No value form: the pages do not see the event.
    logging::debug(kPageDeliveryLog, "session event has no page form", {{"error", ex.what()}});
  }
}

// Writes the texts of a burst one after another, each followed by ','. A
// line event's text is its line alone, in the frame of its stretch: the
// text around the line is made once for all the lines of the stretch.
void write_series(SeriesTexts& texts, std::span<const SessionEvent> events, std::span<const LineStretch> stretches) {
  const auto millis = bridge::millis_since_epoch(std::chrono::system_clock::now());
  std::size_t bytes = 0;
  for (const auto& stretch : stretches) {
    for (std::size_t j = stretch.first; j < stretch.first + stretch.count; ++j) bytes += line_of(events[j])->size() + 3;
  }
  texts.buffer.reserve(bytes + 256);
  texts.starts.reserve(events.size() + 1);
  texts.frame_of.reserve(events.size());
  texts.frames.reserve(stretches.size());
  auto stretch = stretches.begin();
  for (std::size_t i = 0; i < events.size();) {
    if (stretch != stretches.end() && stretch->first == i) {
      texts.frames.push_back(line_frame(events[i], millis));
      const auto frame = static_cast<std::uint32_t>(texts.frames.size());
      const std::size_t end = i + stretch->count;
      ++stretch;
      for (; i < end; ++i) {
        texts.starts.push_back(texts.buffer.size());
        texts.frame_of.push_back(frame);
        json::append_escaped(texts.buffer, *line_of(events[i]));
        texts.buffer += ',';
      }
      continue;
    }
    texts.starts.push_back(texts.buffer.size());
    texts.frame_of.push_back(0);
    add_envelope(texts, events[i], millis);
    ++i;
  }
  texts.starts.push_back(texts.buffer.size());
}

// Each of a run's lines as a JSON string followed by ','. Where the run's
// text has nothing to escape, no line has: each goes between its quotes as
// it stands.
void write_run_lines(SeriesTexts& texts, const LineRun& run, std::uint32_t frame) {
  const std::size_t n = run.size();
  if (json::is_plain_text(run.text)) {
    std::size_t at = texts.buffer.size();
    texts.buffer.resize(at + run.text.size() + 3 * n);
    char* out = texts.buffer.data();
    const char* in = run.text.data();
    std::size_t from = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t to = run.ends[i];
      texts.starts.push_back(at);
      out[at++] = '"';
      std::memcpy(out + at, in + from, to - from);
      at += to - from;
      out[at++] = '"';
      out[at++] = ',';
      from = to;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      texts.starts.push_back(texts.buffer.size());
      json::append_escaped(texts.buffer, run.line(i));
      texts.buffer += ',';
    }
  }
  texts.frame_of.insert(texts.frame_of.end(), n, frame);
}

void write_entries(SeriesTexts& texts, std::span<const logs::LogEntry> entries, std::size_t events) {
  const auto millis = bridge::millis_since_epoch(std::chrono::system_clock::now());
  std::size_t bytes = 0;
  for (const auto& entry : entries) {
    if (const LineRun* run = entry.run()) bytes += run->text.size() + 3 * run->size();
  }
  texts.buffer.reserve(bytes + 256);
  texts.starts.reserve(events + 1);
  texts.frame_of.reserve(events);
  std::size_t i = 0;
  for (const auto& entry : entries) {
    if (const LineRun* run = entry.run()) {
      texts.frames.push_back(line_frame(run->is_stderr ? Stderr::tag : Stdout::tag, run->session_id, run->at, millis));
      write_run_lines(texts, *run, static_cast<std::uint32_t>(texts.frames.size()));
      i += run->size();
      continue;
    }
    texts.starts.push_back(texts.buffer.size());
    texts.frame_of.push_back(0);
    add_envelope(texts, *entry.event(), millis);
    ++i;
  }
  texts.starts.push_back(texts.buffer.size());
}

}  // namespace

void emit_entries_to_pages(PageEmitter& app, std::span<const logs::LogEntry> entries, bool more_follows) {
  std::size_t events = 0;
  for (const auto& entry : entries) events += entry.run() ? entry.run()->size() : 1;
  if (events == 0) return;
  // A run of lines is one entry that stands for them all.
  std::vector<OutgoingEvent> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    if (const LineRun* run = entry.run()) {
      out.push_back(OutgoingEvent{bridge::kEvent, kSessionTopic, OutgoingEvent::Loss::bulk, run->session_id,
                                  static_cast<std::uint32_t>(run->size())});
    } else {
      const SessionEvent& e = *entry.event();
      out.push_back(OutgoingEvent{bridge::kEvent, kSessionTopic, loss_of(e), e.session_id()});
    }
  }
  // Made once, only when some window takes one of the events.
  auto make = [entries, events](SeriesTexts& texts) { write_entries(texts, entries, events); };
  if (auto r = emit_series(app, bridge::topic_window(kSessionTopic), out, make, &bridge::lines_dropped_notice,
                           more_follows);
      !r) {
    logging::warn("korvane_lib::bridge", "bridge emit failed", {{"error", r.error().chain()}, {"topic", kSessionTopic}});
  }
}

void emit_to_pages(PageEmitter& app, std::span<const SessionEvent> events, bool more_follows) {
  const std::vector<LineStretch> stretches = line_stretches(events);
  emit_to_pages(app, events, stretches, more_follows);
}

void emit_to_pages(PageEmitter& app, std::span<const SessionEvent> events, std::span<const LineStretch> stretches,
                   bool more_follows) {
  if (events.empty()) return;
  // A stretch of lines is one entry that stands for them all.
  std::vector<OutgoingEvent> out;
  out.reserve(stretches.size() + 4);
  auto stretch = stretches.begin();
  for (std::size_t i = 0; i < events.size();) {
    const SessionEvent& e = events[i];
    std::uint32_t count = 1;
    if (stretch != stretches.end() && stretch->first == i) count = static_cast<std::uint32_t>((stretch++)->count);
    out.push_back(OutgoingEvent{bridge::kEvent, kSessionTopic, loss_of(e), e.session_id(), count});
    i += count;
  }
  // Made once, only when some window takes one of the events.
  auto make = [events, stretches](SeriesTexts& texts) { write_series(texts, events, stretches); };
  if (auto r = emit_series(app, bridge::topic_window(kSessionTopic), out, make, &bridge::lines_dropped_notice,
                           more_follows);
      !r) {
    logging::warn("korvane_lib::bridge", "bridge emit failed",
                  {{"error", r.error().chain()}, {"topic", kSessionTopic}, {"action", events.front().type_name()}});
  }
}

}  // namespace korvane::events
