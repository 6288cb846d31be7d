#include "events/page_delivery.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/bridge.hpp"
#include "events/session_handle.hpp"
#include "platform/page_series.hpp"
#include "support/sample_session.hpp"

using namespace korvane;
using namespace korvane::events;

namespace {

using korvane::testing::kSid;
const std::string kAt = "2026-12-15T00:00:00.123+00:00";

// Records what a shell would hand its windows, with the notice maker.
struct Recorder : PageEmitter {
  struct Got {
    std::string event, topic, key, text;
    OutgoingEvent::Loss loss;
    std::optional<std::string> label;
  };
  std::vector<Got> got;
  Result<void> emit(std::string_view, const json::Value&) override { return {}; }
  Result<void> emit_events(std::optional<std::string_view> label, std::span<const OutgoingEvent> events,
                           const BodyMaker& body, DropNoticeMaker notice) override {
    EXPECT_EQ(notice, &bridge::lines_dropped_notice);
    for (std::size_t i = 0; i < events.size(); ++i) {
      auto text = body(i);
      got.push_back({std::string(events[i].event), std::string(events[i].topic), std::string(events[i].key),
                     text ? *text : "", events[i].loss,
                     label ? std::optional<std::string>(std::string(*label)) : std::nullopt});
    }
    return {};
  }
};

}  // namespace

// The line events' envelopes are written straight; they read exactly as the
// envelope record writes them, whatever the line holds.
TEST(PageDelivery, LineEnvelopesReadAsTheRecordWritesThem) {
  const std::string lines[] = {"",
                               "plain",
                               "quote \" backslash \\ slash /",
                               "tab\tcr\rnl\n",
                               std::string("nul\0byte", 8),
                               "\x01\x1f\x7f",
                               "utf-8: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                               "<script>alert(1)</script> \u2028\u2029"};
  for (const auto& line : lines) {
    for (SessionEvent e : {SessionEvent(Stdout{kSid, line, kAt}), SessionEvent(Stderr{kSid, line, kAt})}) {
      BridgeEnvelope record = BridgeEnvelope::native(kSessionTopic, e.type_name(), e.to_value());
      record.timestamp = 1765756800123;
      EXPECT_EQ(session_envelope_text(e, 1765756800123), record.to_text()) << line;
    }
  }
  SessionEvent done = Completed{kSid, 0, kAt};
  BridgeEnvelope record = BridgeEnvelope::native(kSessionTopic, "completed", done.to_value());
  record.timestamp = 7;
  EXPECT_EQ(session_envelope_text(done, 7), record.to_text());
}

// A burst goes to the pages as one series, in order: lines may be left out
// first, activity far behind, state and decision events never.
TEST(PageDelivery, ABurstIsOneSeriesWithWhatMayBeLeftOutMarked) {
  using Loss = OutgoingEvent::Loss;
  Recorder pages;
  std::vector<SessionEvent> burst = {SessionStarted{kSid, "r", "shell", "/w", "p", kAt},
                                     Stdout{kSid, "1", kAt},
                                     Stderr{kSid, "2", kAt},
                                     ToolCall{kSid, "Bash", json::Value::object(), kAt},
                                     ApprovalRequested{kSid, "r1", "shell_y_n", "ok?", {}, kAt},
                                     Completed{kSid, 0, kAt}};
  emit_to_pages(pages, burst);
  ASSERT_EQ(pages.got.size(), burst.size());
  const Loss loss[] = {Loss::never, Loss::bulk, Loss::bulk, Loss::activity, Loss::never, Loss::never};
  for (std::size_t i = 0; i < burst.size(); ++i) {
    EXPECT_EQ(pages.got[i].event, bridge::kEvent);
    EXPECT_EQ(pages.got[i].topic, kSessionTopic);
    EXPECT_EQ(pages.got[i].key, kSid);
    EXPECT_EQ(pages.got[i].loss, loss[i]) << i;
    EXPECT_FALSE(pages.got[i].label) << "session envelopes go to every window";
    auto env = BridgeEnvelope::from_text(pages.got[i].text);
    ASSERT_TRUE(env.has_value()) << pages.got[i].text;
    EXPECT_EQ(env->action, burst[i].type_name());
    EXPECT_EQ(env->payload, burst[i].to_value());
  }
}

// What a shell that takes a series' texts at once is handed.
struct SeriesRecorder : PageEmitter, SeriesEmitter {
  std::vector<std::string> texts;  // each event's whole envelope
  std::vector<int> frames;         // each event's frame (-1: none)
  std::size_t frames_made = 0;
  Result<void> emit(std::string_view, const json::Value&) override { return {}; }
  Result<void> emit_series(std::optional<std::string_view>, std::span<const OutgoingEvent> events,
                           const SeriesMaker& make, DropNoticeMaker, bool) override {
    SeriesTexts made;
    make(made);
    EXPECT_EQ(made.starts.size(), series_size(events) + 1);
    frames_made += made.frames.size();
    for (std::size_t i = 0; i + 1 < made.starts.size(); ++i) {
      EXPECT_TRUE(made.has(i));
      EXPECT_EQ(made.buffer[made.starts[i + 1] - 1], ',');
      const SeriesTexts::Frame* frame = made.frame(i);
      frames.push_back(frame ? static_cast<int>(frame - made.frames.data()) : -1);
      if (frame) {
        // A framed text is the line alone, and the frame holds null in its
        // place.
        EXPECT_TRUE(json::Value::parse(std::string(made.text(i))).is_string()) << made.text(i);
        EXPECT_EQ(frame->text.substr(frame->line_at, 4), "null");
      }
      texts.push_back(made.envelope(i));
    }
    return {};
  }
};

// A burst's texts made at once read as the record writes each envelope,
// through changes of stream, session and time stamp and other events.
TEST(PageDelivery, ABurstsTextsMadeAtOnceReadAsTheRecordWritesThem) {
  const std::string other = "1b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a";
  std::vector<SessionEvent> burst = {Stdout{kSid, "a \"quoted\" line", kAt},
                                     Stdout{kSid, "", kAt},
                                     Stderr{kSid, "tab\there", kAt},
                                     Stdout{kSid, "later", "2026-12-15T00:00:01.000+00:00"},
                                     Stdout{other, "another session", "2026-12-15T00:00:01.000+00:00"},
                                     ApprovalRequested{kSid, "r1", "shell_y_n", "ok?", {}, kAt},
                                     Stdout{kSid, "\xc3\xa9 \u2028", kAt},
                                     Completed{kSid, 0, kAt}};
  SeriesRecorder pages;
  emit_to_pages(pages, burst);
  ASSERT_EQ(pages.texts.size(), burst.size());
  for (std::size_t i = 0; i < burst.size(); ++i) {
    auto env = BridgeEnvelope::from_text(pages.texts[i]);
    ASSERT_TRUE(env.has_value()) << pages.texts[i];
    BridgeEnvelope record = BridgeEnvelope::native(kSessionTopic, burst[i].type_name(), burst[i].to_value());
    record.timestamp = env->timestamp;
    EXPECT_EQ(pages.texts[i], record.to_text()) << i;
  }
  // The lines of one stream, session and time stamp share one frame; the
  // other events carry their whole envelope.
  EXPECT_EQ(pages.frames, (std::vector<int>{0, 0, 1, 2, 3, -1, 4, -1}));
  EXPECT_EQ(pages.frames_made, 5u);
}

// A burst read from a session's output (runs of lines and the events found
// in them) reaches the pages as the same events one by one do.
TEST(PageDelivery, RunsOfLinesReachThePagesAsTheirEvents) {
  std::vector<SessionEvent> events = {Stdout{kSid, "a \"quoted\" line", kAt}, Stdout{kSid, "plain", kAt},
                                      Stdout{kSid, "", kAt},
                                      ApprovalRequested{kSid, "r1", "shell_y_n", "ok?", {}, kAt},
                                      Stderr{kSid, "tab\there", kAt}, Stderr{kSid, "\xc3\xa9 \u2028", kAt},
                                      Stdout{kSid, "1", kAt}};
  auto run_of = [](std::span<const SessionEvent> lines) {
    LineRun run;
    run.start(lines.front());
    for (std::size_t i = 1; i < lines.size(); ++i) run.add(lines[i].get_if<Stdout>() ? lines[i].get_if<Stdout>()->line
                                                                                       : lines[i].get_if<Stderr>()->line);
    return run;
  };
  const std::span<const SessionEvent> all(events);
  std::vector<logs::LogEntry> entries;
  entries.emplace_back(run_of(all.subspan(0, 3)));
  entries.emplace_back(events[3]);
  entries.emplace_back(run_of(all.subspan(4, 2)));
  entries.emplace_back(run_of(all.subspan(6, 1)));
  SeriesRecorder one_by_one, as_runs;
  emit_to_pages(one_by_one, events);
  emit_entries_to_pages(as_runs, entries, false);
  ASSERT_EQ(as_runs.texts.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The same envelope but for the time of sending.
    auto a = BridgeEnvelope::from_text(as_runs.texts[i]);
    auto b = BridgeEnvelope::from_text(one_by_one.texts[i]);
    ASSERT_TRUE(a.has_value() && b.has_value()) << as_runs.texts[i];
    a->timestamp = b->timestamp;
    EXPECT_EQ(a->to_text(), b->to_text()) << i;
  }
  EXPECT_EQ(as_runs.frames, (std::vector<int>{0, 0, 0, -1, 1, 1, 2}));
}

TEST(PageDelivery, TheDropNoticeNamesItsSessionOrTask) {
  auto session = BridgeEnvelope::from_text(bridge::lines_dropped_notice(kSessionTopic, kSid, 42));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->topic, kSessionTopic);
  EXPECT_EQ(session->action, "lines_dropped");
  EXPECT_EQ(session->source, bridge::kNativeSource);
  EXPECT_EQ(session->payload, (json::Value{{"dropped", 42}, {"session_id", kSid}}));
  auto task = BridgeEnvelope::from_text(bridge::lines_dropped_notice("task", "t-1", 3));
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->payload, (json::Value{{"dropped", 3}, {"task_id", "t-1"}}));
}
