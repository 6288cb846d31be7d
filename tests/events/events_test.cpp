/*
 * Checks the written and read forms of session events and the writer that turns events into log
 * records. The value from one_of_each feeds several tests: it is round-tripped through text,
 * copied over, and written by RecordWriter, whose output must equal the events' own text byte for
 * byte. Other tests fix exact output strings, exact error texts, the cap on nesting and the time
 * stamp format. Position in one_of_each matters, because the round-trip test ties it to the
 * variant index and the tag table.
 */
#include "events/events.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace korvane::events {
namespace {

using namespace events;
const std::string S = "0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a";
// The expected strings below embed this text as it stands, so it must contain nothing that JSON
// would escape.
const std::string T = "2026-12-15T03:59:21.123+00:00";

// The order is part of the data: the event at position i must be the variant's alternative i and
// carry kSessionEventTags[i]. A new event type goes in at its index, and the expected size in the
// round-trip test goes up with it.
std::vector<SessionEvent> one_of_each() {
  // The nested keys are given as "z" then "a", out of sorted order, so a round trip also passes
  // through the key ordering of JSON values.
  json::Value args = {{"command", "ls -la"}, {"nested", {{"z", 1}, {"a", {true, nullptr, 2.5}}}}};
  EnvelopedThreadItem item =
      EnvelopedThreadItem::wrap(ThreadItem::Message{"user", {ContentPart::InputText{"hi"}}, std::nullopt});
  return {
      SessionStarted{S, "", "claude", "/tmp/w", "fix \"it\"\n", T},
      Stdout{S, "hello é", T},
      Stderr{S, "warn\tx", T},
      WaitingForInput{S, "Continue? [y/N]", T},
      ToolCall{S, "Bash", args, T},
      FileChanged{S, "src/a.rs", "modified", T},
      CommandRunning{S, "make", T},
      CommandFinished{S, "make", -1, T},
      Completed{S, std::nullopt, T},
      Failed{S, "boom", T},
      Stopped{S, "user_request", T},
      TestResult{S, true, "cargo test", 18446744073709551615ULL, "ok", T},
      TestFailed{S, "npm test", "exit 1", T},
      CommitCreated{S, "abc123", "msg", T},
      CommitFailed{S, "nothing to commit", T},
      PrCreated{S, "https://example.invalid/pr/1", std::nullopt, T},
      PrFailed{S, "gh missing", T},
      SessionResumed{S, "parent", T},
      RetryScheduled{S, 4294967295u, T},
      ConcurrencyRejected{S, "codex", 2, T},
      MemoryLoaded{S, true, false, T},
      MemoryInjected{S, "2 notes", T},
      SkillExtracted{S, "skill-1", 255, T},
      SkillInjected{S, "skill-1", T},
      ExternalThreadDelta{S, "codex", "th", "/w", ThreadIdentity{"fp", 42}, 0, 42, {item}, false, T},
      ExternalThreadStatus{S, "codex", "th", "/w", ThreadStatus::thinking, ThreadStatus::rate_limited, T},
      ExternalThreadAttention{S, "codex", "th", "/w", "needs input", T},
      ApprovalRequested{S, "r1", "exec", "Run?", {{"yes", "Yes", ApprovalKind::primary}, {"no", "No", ApprovalKind::danger}}, T},
      ApprovalResolved{S, "r1", "deny", T},
      ElicitationRequested{S, "r2", "Name?", T},
      ElicitationResolved{S, "r2", "", T},
      DriverChanged{S, "human", "manual", T},
  };
}

TEST(SessionEvent, EveryVariantRoundTripsByteIdentical) {
  auto all = one_of_each();
  // Stops here on a wrong size, since the loop uses the same index for the tag table.
  ASSERT_EQ(all.size(), 32u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& e = all[i];
    EXPECT_EQ(e.variant().index(), i);
    EXPECT_EQ(e.type_name(), kSessionEventTags[i]);
    std::string text = e.to_text();
    auto back = SessionEvent::deserialize(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    // Compares text with text, which is stricter than comparing events: a change in field order,
    // spacing or escapes would fail here even if the data survived.
    EXPECT_EQ(back->to_text(), text);
    // Text form: type, session_id, fields..., at.
    EXPECT_EQ(text.rfind(R"({"type":")" + std::string(e.type_name()) + R"(","session_id":")", 0), 0u) << text;
    // Includes the closing brace, so "at" must be the last member and not merely be present.
    EXPECT_NE(text.find(R"(,"at":")" + T + "\"}"), std::string::npos) << text;
    // Value form carries the same data; written out its keys are sorted.
    json::Value v = e.to_value();
    EXPECT_EQ(v["type"], std::string(e.type_name()));
    // Sorted keys put "at" first and "type" among the last, so the reader meets the fields before
    // it knows which event they belong to.
    auto from_value = SessionEvent::deserialize(json::dump(v));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, e);
  }
}

// A copy into a slot that held another event is that event, whatever the
// slot held: the same kind of line, the other stream, or anything else.
TEST(SessionEvent, CopyIntoAnyHeldEventGivesTheValue) {
  // Chosen to differ from the held events in one respect or another: another time, another session
  // with an empty line, the other stream, and an event that is no line at all.
  const std::vector<SessionEvent> values = {Stdout{S, "next line", "2026-12-15T04:00:00+00:00"},
                                            Stdout{"other-session", "", T}, Stderr{S, "warn", T},
                                            Completed{S, 0, T}};
  std::vector<SessionEvent> held = one_of_each();
  // Longer than the texts copied over it, so a copy that reused the old storage without shortening
  // it would leave some of the x's behind.
  held.push_back(Stdout{S, std::string(300, 'x'), T});
  for (const auto& value : values) {
    for (const auto& before : held) {
      // A fresh slot for each pair, so the result depends on just this one earlier event and not
      // on a copy made before.
      SessionEvent slot = before;
      copy_into(slot, value);
      EXPECT_EQ(slot, value) << before.to_text() << " <- " << value.to_text();
    }
  }
}

// A log's records are the events' text forms, whatever runs of sessions,
// time stamps and streams they come in, and whatever their texts hold.
// Texts of every length up to past the word-wise range: equal ones are the
// same, and one byte changed anywhere makes them differ.
TEST(SameText, FindsADifferenceAtEveryPlace) {
  for (std::size_t n = 0; n <= 72; ++n) {
    std::string a(n, 'x');
    // Fills the text with a repeating run of letters, so neighbouring places differ and "#" occurs
    // nowhere in it. The byte changed below is therefore a real change at every place.
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    // The copy has its own storage, so equality has to come from the bytes and not from comparing
    // addresses.
    EXPECT_TRUE(events::same_text(a, std::string(a))) << n;
    EXPECT_FALSE(events::same_text(a, a + "y")) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = '#';
      EXPECT_FALSE(events::same_text(a, b)) << n << " at " << i;
    }
  }
}

// One writer takes all the events in turn, so anything it carries over from the last record is put
// to the test at every change of session, time, stream or type. The seven lines give eight events
// each, and with the 32 from one_of_each that makes 88 records.
TEST(RecordWriter, WritesEachEventAsItsTextForm) {
  const std::string other_time = "2026-12-15T04:00:00+00:00";
  // Texts that need different treatment: nothing to escape, empty, quotes and backslashes, a
  // control character, bytes that are not valid UTF-8, and a text that spells out an escape
  // without being one.
  const std::vector<std::string> lines = {"plain", "", "say \"hi\"\tand\\go", std::string("\x01", 1),
                                          "\u00e9t\u00e9 \xff\xfe", "\"\\u0001\"", std::string(40, 'z')};
  std::vector<SessionEvent> events;
  for (const auto& line : lines) {
    // The same event twice in a row, then a change of stream, then of time, then of session, so
    // both repeating and switching are covered.
    events.push_back(Stdout{S, line, T});
    events.push_back(Stdout{S, line, T});
    events.push_back(Stderr{S, line, T});
    events.push_back(Stdout{S, line, other_time});
    events.push_back(Stdout{"other-session", line, other_time});
    // Texts around the line that look like the line's place in the record.
    events.push_back(Stdout{std::string("\x01", 1), line, T});
    events.push_back(Stderr{S, line, "\"\\u0001\""});
    // An event that is not a line breaks up the run, and the next line must still come out right
    // after it.
    events.push_back(Completed{S, 0, T});
  }
  for (const auto& e : one_of_each()) events.push_back(e);
  RecordWriter writer;
  std::string written;
  std::string expected;
  for (const auto& e : events) {
    // Appends to the buffer without a line break, so the loop adds one, as it does for the
    // expected text.
    writer.append(e, written);
    written.push_back('\n');
    e.serialize_text(expected);
    expected.push_back('\n');
  }
  EXPECT_EQ(written, expected);
}

// A run's records written a piece at a time, each piece within the room it
// was given (a line at least), come out as the whole run's records do,
// whether its lines need escaping or not.
TEST(RecordWriter, ARunWrittenInPiecesIsTheWholeRunsRecords) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool is_stderr;
  };
  const std::vector<Case> cases = {
      {"plain", {"1", "22", "333", "", "55555", std::string(300, 'p'), "7"}, false},
      {"escaped", {"a\"b", "plain", "tab\there", "", std::string("\x01", 1), "\u00e9t\u00e9"}, true},
      {"one line", {"only"}, false},
  };
  for (const auto& c : cases) {
    // A run has one stream, one session and one time for all its lines; only the texts are added
    // one by one.
    events::LineRun run;
    run.is_stderr = c.is_stderr;
    run.session_id = S;
    run.at = T;
    for (const auto& line : c.lines) run.add(line);
    RecordWriter whole_writer;
    std::string whole;
    std::vector<std::size_t> whole_ends;
    // Writes the run in one go as the reference for the text and for the recorded ends.
    whole_writer.append_run(run, whole, whole_ends);
    // From no room at all, where each call still has to write one line, through sizes that split
    // the run, to room for everything at once.
    for (std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{90}, std::size_t{200}, std::size_t{500},
                             whole.size(), std::size_t{1} << 20}) {
      RecordWriter writer;
      std::string pieces;
      std::vector<std::size_t> ends;
      std::size_t next = 0;
      int calls = 0;
      while (next < run.size()) {
        const std::size_t before = pieces.size();
        // Returns the index of the first line not yet written, which is where the next call
        // starts. Text and ends are added to what earlier calls left there.
        const std::size_t after = writer.append_run(run, next, room, pieces, ends);
        // Without progress the loop would never finish, so a call that writes nothing stops the
        // test.
        ASSERT_GT(after, next) << c.name << " room " << room;
        // Plain lines are judged as they stand: a piece of them stays
        // within its room unless it is one line.
        if (c.lines.size() > 1 && std::string(c.name) == "plain" && after - next > 1) {
          EXPECT_LE(pieces.size() - before, room) << c.name << " room " << room;
        }
        next = after;
        ASSERT_LT(++calls, 1000);
      }
      EXPECT_EQ(pieces, whole) << c.name << " room " << room;
      // The ends gathered over several calls must match those of a single call, so they may not
      // start again from zero with each piece.
      EXPECT_EQ(ends, whole_ends) << c.name << " room " << room;
      // Room for the exact size of the finished text must be enough for a single call, even for
      // lines that grow when escaped.
      if (room >= whole.size()) {
        EXPECT_EQ(calls, 1) << c.name << " room " << room;
      }
    }
  }
}

// Only line events with short texts are kept for reuse.
TEST(SessionEvent, SmallLinesAreLineEventsWithShortTexts) {
  // Far above the limit, while the 1000-character line below is still small; the exact limit
  // between them is left open. Line, session id and time are made long in turn, since any one of
  // them is enough to rule an event out.
  const std::string long_text(2000, 'x');
  EXPECT_TRUE(SessionEvent(Stdout{S, "ok", T}).is_small_line());
  EXPECT_TRUE(SessionEvent(Stderr{S, std::string(1000, 'e'), T}).is_small_line());
  EXPECT_FALSE(SessionEvent(Stdout{S, long_text, T}).is_small_line());
  EXPECT_FALSE(SessionEvent(Stderr{long_text, "ok", T}).is_small_line());
  EXPECT_FALSE(SessionEvent(Stdout{S, "ok", long_text}).is_small_line());
  EXPECT_FALSE(SessionEvent(Completed{S, 0, T}).is_small_line());
}

TEST(SessionEvent, ExactForms) {
  SessionEvent out = Stdout{S, "hi", T};
  EXPECT_EQ(out.to_text(), R"({"type":"stdout","session_id":")" + S + R"(","line":"hi","at":")" + T + R"("})");
  EXPECT_EQ(json::dump(out.to_value()), R"({"at":")" + T + R"(","line":"hi","session_id":")" + S + R"(","type":"stdout"})");
  // An absent exit code is written as null instead of being left out, so the member is there in
  // every completed record.
  EXPECT_EQ(SessionEvent(Completed{S, std::nullopt, T}).to_text(),
            R"({"type":"completed","session_id":")" + S + R"(","exit_code":null,"at":")" + T + R"("})");
  EXPECT_EQ(SessionEvent(ApprovalRequested{S, "r", "k", "p", {}, T}).to_text(),
            R"({"type":"approval_requested","session_id":")" + S + R"(","request_id":"r","kind":"k","prompt":"p","options":[],"at":")" + T + R"("})");
  // Nested JSON values come out in key order in the text form too.
  EXPECT_EQ(SessionEvent(ToolCall{S, "t", json::Value{{"b", 1}, {"a", 2}}, T}).to_text(),
            R"({"type":"tool_call","session_id":")" + S + R"(","tool":"t","args_json":{"a":2,"b":1},"at":")" + T + R"("})");
  // An empty list still gives valid JSON, and two events are joined by a bare comma with no
  // spaces.
  EXPECT_EQ(events_list_text({}), "[]");
  EXPECT_EQ(events_list_text({out, out}), "[" + out.to_text() + "," + out.to_text() + "]");
}

TEST(SessionEvent, ReaderAcceptsAnyOrderAndSkipsUnknownMembers) {
  auto e = SessionEvent::deserialize(R"(  {"at":"t","extra":{"x":[1]},"line":"l","session_id":"s","type":"stdout"})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->to_text(), R"({"type":"stdout","session_id":"s","line":"l","at":"t"})");
  // A missing exit_code reads as no value, the same as the null that the writer puts there,
  // whereas a missing "at" or "session_id" is an error.
  auto c = SessionEvent::deserialize(R"({"type":"completed","session_id":"s","at":"t"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get_if<Completed>()->exit_code, std::nullopt);
  // Here null is a value in its own right: args_json takes any JSON, so this is not a missing
  // field.
  auto any = SessionEvent::deserialize(R"({"type":"tool_call","session_id":"s","tool":"x","args_json":null,"at":"t"})");
  ASSERT_TRUE(any);
}

TEST(SessionEvent, BadInputGetsExactErrors) {
  // Builds the list that the "unknown variant" message must quote, each tag in backquotes and
  // separated by commas. Taking it from kSessionEventTags keeps the expected text in step with the
  // table.
  std::string all_tags;
  for (std::size_t i = 0; i < kSessionEventTags.size(); ++i) {
    if (i) all_tags += ", ";
    all_tags += "`" + std::string(kSessionEventTags[i]) + "`";
  }
  // The range rows sit just outside the types: 4294967296 is one past a 32-bit count and 256 one
  // past an 8-bit one. Both are whole numbers, so the fault is the value, while 1.5 for an exit
  // code is a wrong type.
  struct Case {
    std::string line;
    std::string error;  // a prefix of the message
  } cases[] = {
      {R"({"type":"stdout","session_id":"s","session_id":"s","line":"l","at":"t"})", "duplicate field `session_id`"},
      {R"({"type":"stdout","type":"stdout","session_id":"s","line":"l","at":"t"})", "duplicate field `type`"},
      {R"({"type":"stdout","session_id":"s","line":"l"})", "missing field `at`"},
      {R"({"session_id":"s","line":"l","at":"t"})", "missing field `type` at line 1 column"},
      {R"({"type":"bogus","session_id":"s","at":"t"})", "unknown variant `bogus`, expected one of " + all_tags + " at line 1 column"},
      {R"({"type":"Stdout","session_id":"s","line":"l","at":"t"})", "unknown variant `Stdout`, expected one of " + all_tags},
      {R"({"type":1,"session_id":"s","at":"t"})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"completed","session_id":"s","exit_code":1.5,"at":"t"})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"type":"retry_scheduled","session_id":"s","retry_count":-1,"at":"t"})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"retry_scheduled","session_id":"s","retry_count":4294967296,"at":"t"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"skill_extracted","session_id":"s","skill_id":"k","confidence":256,"at":"t"})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"stdout","session_id":"s","line":null,"at":"t"})", "invalid type: null, expected a string"},
      {R"({"type":"external_thread_status","session_id":"s","runtime_kind":"k","thread_id":"t","workspace":"w","prev":"Done","curr":"done","at":"t"})",
       "unknown variant `Done`, expected one of `thinking`, `executing`, `waiting`, `rate_limited`, `done`"},
      {R"({"type":"approval_requested","session_id":"s","request_id":"r","kind":"k","prompt":"p","options":[{"id":"a","kind":"safe"}],"at":"t"})",
       "missing field `label`"},
      {R"({"type":"approval_requested","session_id":"s","request_id":"r","kind":"k","prompt":"p","options":[{"id":"a","label":"l","kind":"maybe"}],"at":"t"})",
       "unknown variant `maybe`, expected one of `primary`, `safe`, `danger`"},
      {R"({"type":"stdout","session_id":"s","line":"l","at":"t"} {"type":"stdout"})", "trailing characters at line 1 column"},
      {R"("stdout")", "invalid type: string \"stdout\", expected internally tagged enum SessionEvent"},
      {"{\"type\":\"tool_call\",\"session_id\":\"s\",\"tool\":\"x\",\"args_json\":" + std::string(128, '[') +
           std::string(128, ']') + ",\"at\":\"t\"}",
       "recursion limit exceeded at line 1 column"},
  };
  for (const auto& c : cases) {
    auto r = SessionEvent::deserialize(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.line << "\n  got: " << r.error().message();
  }
}

TEST(SessionEvent, DeepArgumentsAreCappedSoTheLogLineReads) {
  json::Value deep = json::Value::array();
  // Follows the innermost array. The pointer into the parent stays valid because a parent gets no
  // further element once the walk has moved into its child.
  json::Value* cur = &deep;
  // Gives 201 nested arrays, well past the 128 levels that the reader accepts once the event
  // object is counted.
  for (int i = 0; i < 200; ++i) {
    cur->push_back(json::Value::array());
    cur = &cur->back();
  }
  SessionEvent e = ToolCall{S, "t", deep, T};
  auto back = SessionEvent::deserialize(e.to_text());
  // Checks only that the line reads. The arguments are deeper than any readable line can hold, so
  // they cannot come back equal.
  ASSERT_TRUE(back) << back.error().message();
}

TEST(NowRfc3339, FractionDigitsAndOffset) {
  using namespace std::chrono;
  // A whole second, so the first check shows that a zero fraction is left out entirely rather than
  // written as ".000".
  SystemTime base{seconds{1'765'771'161}};  // 2025-12-15T03:59:21Z
  EXPECT_EQ(format_rfc3339(base), "2025-12-15T03:59:21+00:00");
  // The fraction uses the shortest of three, six or nine digits that loses nothing: 120 ms gives
  // ".120" with its zero kept, and a single nanosecond needs all nine.
  EXPECT_EQ(format_rfc3339(base + milliseconds{120}), "2025-12-15T03:59:21.120+00:00");
  EXPECT_EQ(format_rfc3339(base + microseconds{123456}), "2025-12-15T03:59:21.123456+00:00");
  EXPECT_EQ(format_rfc3339(base + nanoseconds{1}), "2025-12-15T03:59:21.000000001+00:00");
  // Leaves the fraction optional, because the clock may happen to stand on a whole second, but
  // allows no other number of digits.
  std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(std::regex_match(now_rfc3339(), shape)) << now_rfc3339();
}

}  // namespace
}  // namespace korvane::events
