// The records read straight from their text and through the parsed tree give
// the same record or the same error, over the tests' records and thousands of
// variations of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bridge.hpp"
#include "events/events.hpp"
#include "events/session.hpp"
#include "support/json_mutations.hpp"

namespace korvane::events {
namespace {

// Shared by the samples below as the session id, so that the records differ only in the fields
// that matter to their type.
const std::string kReadSid = "0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a";
const std::string kReadAt = "2026-12-15T03:59:21.123+00:00";

// Starting texts for the variations, chosen to sit at the edges of the field types: exit code
// -2147483648, duration 18446744073709551615, retry count 4294967295 and confidence 255. Some
// events appear twice, once with an optional value and once without, as with Completed and
// PrCreated. The prompt mixes quotes, a tab, a backslash, a control character and an emoji, so
// escapes get varied too.
std::vector<SessionEvent> samples() {
  // Free-form arguments with nesting, a negative number, a fraction, a boolean, null and non-ASCII
  // text, so that the reading of arbitrary JSON is varied along with the fixed fields.
  json::Value args = {{"command", "ls -la \"x\""}, {"nested", {{"z", -1}, {"a", {true, nullptr, 2.5, "é"}}}}};
  EnvelopedThreadItem item = EnvelopedThreadItem::wrap(
      ThreadItem::Message{"user", {ContentPart::InputText{"hi"}, ContentPart::OutputText{"yo"}}, kReadAt});
  // Has no time stamp, unlike the item above, so one delta event carries both cases.
  EnvelopedThreadItem call = EnvelopedThreadItem::wrap(ThreadItem::FunctionCall{"shell", args, "c1", std::nullopt});
  return {
      SessionStarted{kReadSid, "", "claude", "/tmp/w", "fix \"it\"\n\ttab \\ \x01 é 😀", kReadAt},
      Stdout{kReadSid, "   Compiling korvane v0.1.5 (/home/user/src/korvane)", kReadAt},
      Stderr{kReadSid, "warn\tx\r", kReadAt},
      WaitingForInput{kReadSid, "Continue? [y/N]", kReadAt},
      ToolCall{kReadSid, "Bash", args, kReadAt},
      FileChanged{kReadSid, "src/a.rs", "modified", kReadAt},
      CommandRunning{kReadSid, "make", kReadAt},
      CommandFinished{kReadSid, "make", -2147483648, kReadAt},
      Completed{kReadSid, std::nullopt, kReadAt},
      Completed{kReadSid, 0, kReadAt},
      Failed{kReadSid, "boom", kReadAt},
      Stopped{kReadSid, "user_request", kReadAt},
      TestResult{kReadSid, true, "cargo test", 18446744073709551615ULL, "ok", kReadAt},
      TestFailed{kReadSid, "npm test", "exit 1", kReadAt},
      CommitCreated{kReadSid, "abc123", "msg", kReadAt},
      CommitFailed{kReadSid, "nothing to commit", kReadAt},
      PrCreated{kReadSid, "https://example.invalid/pr/1", std::nullopt, kReadAt},
      PrCreated{kReadSid, "https://example.invalid/pr/2", 2, kReadAt},
      PrFailed{kReadSid, "gh missing", kReadAt},
      SessionResumed{kReadSid, "parent", kReadAt},
      RetryScheduled{kReadSid, 4294967295u, kReadAt},
      ConcurrencyRejected{kReadSid, "codex", 2, kReadAt},
      MemoryLoaded{kReadSid, true, false, kReadAt},
      MemoryInjected{kReadSid, "2 notes", kReadAt},
      SkillExtracted{kReadSid, "skill-1", 255, kReadAt},
      SkillInjected{kReadSid, "skill-1", kReadAt},
      ExternalThreadDelta{kReadSid, "codex", "th", "/w", ThreadIdentity{"fp", 42}, 0, 42, {item, call}, true, kReadAt},
      ExternalThreadStatus{kReadSid, "codex", "th", "/w", ThreadStatus::thinking, ThreadStatus::rate_limited, kReadAt},
      ExternalThreadAttention{kReadSid, "codex", "th", "/w", "needs input", kReadAt},
      ApprovalRequested{kReadSid, "r1", "exec", "Run?", {{"yes", "Yes", ApprovalKind::primary}, {"no", "No", ApprovalKind::danger}}, kReadAt},
      ApprovalResolved{kReadSid, "r1", "deny", kReadAt},
      ElicitationRequested{kReadSid, "r2", "Name?", kReadAt},
      ElicitationResolved{kReadSid, "r2", "", kReadAt},
      DriverChanged{kReadSid, "human", "manual", kReadAt},
  };
}

// Counts how often both readers accepted or both refused a text. The variation tests check these
// totals at the end, because agreement means little if nearly all the inputs went one way.
struct Tally {
  std::size_t read = 0, refused = 0;
};

// Both readers on one text: the same event, or errors with the same text.
template <typename Direct, typename ViaTree>
void expect_same(const std::string& text, Direct direct, ViaTree via_tree, Tally& tally) {
  auto a = direct(text);
  auto b = via_tree(text);
  // A failed ASSERT leaves only this helper, not the test that called it, which is why the
  // variation loops ask HasFatalFailure() after each call. Past this point both results have the
  // same outcome, so looking at one is enough to use the value or the error of both.
  ASSERT_EQ(a.has_value(), b.has_value())
      << "input: " << text << "\n  direct: " << (a ? std::string("ok") : a.error().chain())
      << "\n  via tree: " << (b ? std::string("ok") : b.error().chain());
  if (a) {
    EXPECT_TRUE(*a == *b) << "input: " << text;
    ++tally.read;
  } else {
    // Compares the full chain, so the two readers must agree on the added context and the
    // position, not just on the innermost message.
    EXPECT_EQ(a.error().chain(), b.error().chain()) << "input: " << text;
    ++tally.refused;
  }
}

// Each text is checked twice: the two readers must agree, and the direct reader must give the
// listed answer. The first check alone would pass if both were wrong in the same way.
TEST(StrictReader, EventTableGivesTheTreeReadersAnswers) {
  // Holds the members without braces or tag, so a row can put "type" before or after them and
  // prove that the reader does not depend on the tag coming first.
  const std::string ok = R"("session_id":"s","line":"l","at":"t")";
  // The number rows show where one kind of error turns into another. 18446744073709551616 is one
  // past the unsigned 64-bit range, so it is read as floating point and fails by type, while -1
  // remains an integer and fails by value. 1e400 is out of range, but 1e-400 is accepted. In the
  // nesting rows 127 arrays inside the event object make 128 levels and read; one more is refused.
  struct Case {
    std::string text;
    std::string error;  // empty: reads; else a prefix of the message
  } cases[] = {
      {"{\"type\":\"stdout\"," + ok + "}", ""},
      {" \r\n{ \"type\" : \"stdout\" , " + ok + " } \n", ""},
      {"{" + ok + ",\"type\":\"stdout\"}", ""},
      {"{\"x\":[{\"type\":1}],\"type\":\"stdout\"," + ok + ",\"extra\":{\"a\":[1,2,{}]}}", ""},
      {R"({"type":"stdout","session_id":"s\u00e9\ud83d\ude00\n","line":"\\\/\"","at":"t"})", ""},
      // Duplicates: a repeated tag wins over an earlier field fault.
      {"{\"type\":\"stdout\"," + ok + ",\"line\":\"m\"}", "duplicate field `line`"},
      {"{\"type\":\"stdout\",\"line\":5," + ok + ",\"type\":\"stdout\"}", "duplicate field `type` at line 1 column"},
      {"{\"type\":\"stdout\"," + ok + ",\"unknown\":1,\"unknown\":2}", ""},
      // Missing fields: the first in declared order, and the tag.
      {R"({"type":"stdout","at":"t"})", "missing field `session_id`"},
      {R"({"line":"l","at":"t"})", "missing field `type` at line 1 column"},
      {R"({"type":"completed","session_id":"s","at":"t"})", ""},
      // Wrong types and tags.
      {R"({"type":null,"session_id":"s","at":"t"})", "invalid type: null, expected a string at line 1 column"},
      {R"({"type":"nope","session_id":"s","at":"t"})", "unknown variant `nope`, expected one of `session_started`"},
      {R"({"type":"stdout","session_id":"s","line":["l"],"at":"t"})", "invalid type: sequence, expected a string"},
      {R"({"type":"stdout","session_id":"s","line":{"a":1},"at":"t"})", "invalid type: map, expected a string"},
      {R"({"type":"memory_loaded","session_id":"s","project_memory_present":1,"session_memory_present":true,"at":"t"})",
       "invalid type: integer `1`, expected a boolean"},
      {"[1,2]", "invalid type: sequence, expected internally tagged enum SessionEvent"},
      // Numbers at the edges.
      {R"({"type":"completed","session_id":"s","exit_code":-2147483649,"at":"t"})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"type":"completed","session_id":"s","exit_code":2147483647,"at":"t"})", ""},
      {R"({"type":"completed","session_id":"s","exit_code":1e0,"at":"t"})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"type":"completed","session_id":"s","exit_code":-0,"at":"t"})", ""},
      {R"({"type":"test_result","session_id":"s","passed":true,"command":"c","duration_ms":18446744073709551616,"tail":"","at":"t"})",
       "invalid type: floating point `"},
      {R"({"type":"test_result","session_id":"s","passed":true,"command":"c","duration_ms":-1,"tail":"","at":"t"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"completed","session_id":"s","exit_code":1e400,"at":"t"})", "number out of range at line 1 column"},
      {R"({"type":"tool_call","session_id":"s","tool":"t","args_json":1e-400,"at":"t"})", ""},
      // Syntax faults anywhere win over faults of the content.
      {R"({"type":"stdout","session_id":1,"line":"l","at":"t"} x)", "trailing characters at line 1 column"},
      {R"({"type":"stdout","session_id":1,"line":"\q","at":"t"})", "invalid escape at line 1 column"},
      {"{\"type\":\"stdout\",\"session_id\":\"s\xff\",\"line\":\"l\",\"at\":\"t\"}", "invalid UTF-8 in string at line 1 column"},
      {"{\"type\":\"bogus\",\"line\":\"\xc3\"}", "invalid UTF-8 in string at line 1 column"},
      {R"({"type":"stdout","session_id":"\ud800","line":"l","at":"t"})", "unexpected end of hex escape"},
      {R"({"type":"stdout","session_id":"\udc00","line":"l","at":"t"})", "lone trailing surrogate in hex escape"},
      {R"({"type":"stdout","session_id":"s","line":"l","at":"t",})", "trailing comma at line 1 column"},
      {R"({"type":"stdout","session_id":"s","line":"l","at":"t")", "EOF while parsing an object at line 1 column"},
      {"", "EOF while parsing a value at line 1 column"},
      // Deep nesting: at the limit reads, past it is refused.
      {"{\"type\":\"tool_call\",\"session_id\":\"s\",\"tool\":\"x\",\"args_json\":" + std::string(127, '[') +
           std::string(127, ']') + ",\"at\":\"t\"}",
       ""},
      {"{\"type\":\"tool_call\",\"session_id\":\"s\",\"tool\":\"x\",\"args_json\":" + std::string(128, '[') +
           std::string(128, ']') + ",\"at\":\"t\"}",
       "recursion limit exceeded at line 1 column"},
      {"{\"type\":\"stdout\",\"session_id\":1,\"skip\":" + std::string(200, '[') + "}", "recursion limit exceeded"},
  };
  Tally tally;
  for (const auto& c : cases) {
    expect_same(c.text, SessionEvent::deserialize, SessionEvent::deserialize_via_tree, tally);
    auto r = SessionEvent::deserialize(c.text);
    if (c.error.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not asked of a
      // result that holds a value.
      EXPECT_TRUE(r) << c.text << "\n  got: " << r.error().chain();
    } else {
      ASSERT_FALSE(r) << c.text;
      // rfind with start 0 can match only at the very beginning, so this means "starts with". It
      // lets the rows leave out column numbers and long endings.
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.text << "\n  got: " << r.error().message();
    }
  }
}

TEST(StrictReader, EventVariationsGiveTheTreeReadersAnswers) {
  Tally tally;
  // Starts at a fixed number and moves on by one per event, so each sample is varied with its own
  // seed and every run uses the same seeds.
  std::uint32_t seed = 1;
  for (const auto& event : samples()) {
    const std::string text = event.to_text();
    auto back = SessionEvent::deserialize(text);
    // The unchanged text has to read back to the same event first. If it did not, the variations
    // would start from a broken record and say little about the readers.
    ASSERT_TRUE(back) << text << ": " << back.error().chain();
    EXPECT_EQ(*back, event);
    for (const auto& variant : test::json_mutations(text, 300, seed++)) {
      expect_same(variant, SessionEvent::deserialize, SessionEvent::deserialize_via_tree, tally);
      // Ends the test at the first disagreement on the outcome, instead of repeating it for
      // thousands of variants.
      if (HasFatalFailure()) return;
    }
  }
  // Both answers were met many times.
  EXPECT_GT(tally.read, 1000u);
  // These floors guard the test itself: variations that were too mild or too destructive would
  // push one of the counts down while every comparison still passed.
  EXPECT_GT(tally.refused, 10000u);
}

// A session with most kinds of field filled: numbers including a negative exit code, text with
// quotes and a line break, a non-ASCII path, a map and a list. It is built anew on each call, so
// the test compares against a value that no reader has touched.
Session sample_session() {
  Session s;
  s.id = kReadSid;
  s.runtime_kind = "claude";
  s.runtime_id = "rt-1";
  s.state = SessionState::completed;
  s.workspace_path = "/home/u/w é";
  s.prompt = "do \"it\"\nnow";
  s.started_at = kReadAt;
  s.ended_at = kReadAt;
  s.exit_code = -1;
  s.task_id = "task";
  s.log_path = "/home/u/.korvane/runtime_sessions/x/events.jsonl";
  s.retry_count = 2;
  s.max_retries = 3;
  s.env = {{"A", "1"}, {"PATH", "/usr/bin"}};
  s.args = {"--model", "x"};
  s.post_session = PostSessionSummary{};
  s.post_session_options = PostSessionOptions{};
  s.memory_loaded = true;
  return s;
}

TEST(StrictReader, MetaVariationsGiveTheTreeReadersAnswers) {
  Tally tally;
  // Plays the part that deserialize_via_tree has for events: the same type, read by way of the
  // parsed tree.
  auto via_tree = [](std::string_view text) { return json::from_text_via_tree<Session>(text); };
  const std::string pretty = sample_session().serialize();
  auto back = Session::deserialize(pretty);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, sample_session());
  // Starts from the full session in two written forms, from an object holding just an id, and from
  // a short record whose env repeats the key "a". No answer is fixed for the last two; the readers
  // only have to give the same one.
  for (const auto& text : {pretty, json::to_text(sample_session()), std::string(R"({"id":"a"})"),
                           std::string(R"({"id":"a","runtime_kind":"k","state":"running","workspace_path":"w",)"
                                       R"("prompt":"p","cloud_sync_status":"local","log_path":"l","env":{"a":"1","a":"2"}})")}) {
    for (const auto& variant : test::json_mutations(text, 1500, 7)) {
      expect_same(variant, Session::deserialize, via_tree, tally);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(tally.read, 300u);
  EXPECT_GT(tally.refused, 3000u);
}

TEST(StrictReader, BridgeEnvelopeVariationsGiveTheTreeReadersAnswers) {
  Tally tally;
  // The tree path in two steps. The error from parsing is passed on unchanged, so syntax faults
  // are compared with those of the direct reader and not only faults in the fields.
  auto via_tree = [](std::string_view text) -> Result<BridgeEnvelope> {
    auto node = json::parse(text);
    if (!node) return fail(std::move(node).error());
    return BridgeEnvelope::from_node(*node);
  };
  // Lists, null, numbers of each sign and nested objects, so that variations also fall deep inside
  // the payload and not just on the envelope's own members.
  json::Value payload = {{"session_id", kReadSid}, {"list", {1, -2, 3.5, nullptr, "x"}}, {"deep", {{"a", {{"b", {}}}}}}};
  const std::string text = BridgeEnvelope::native_at("runtime_session", "stdout", payload, {}).to_text();
  for (const auto& variant : test::json_mutations(text, 1500, 11)) {
    expect_same(variant, BridgeEnvelope::from_text, via_tree, tally);
    if (HasFatalFailure()) return;
  }
  // Valid JSON of the wrong shape. The message is compared whole here, not by prefix, so it must
  // name the struct and carry no position.
  auto wrong = BridgeEnvelope::from_text("[1]");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid type: sequence, expected struct BridgeEnvelope");
  EXPECT_GT(tally.read, 100u);
  EXPECT_GT(tally.refused, 1000u);
}

}  // namespace
}  // namespace korvane::events
