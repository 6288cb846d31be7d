/*
 * Checks how a bridge envelope is built, written as text, read back and delivered to pages. The
 * envelope tests use native_at with a fixed time to compare exact text, and run from_text over a
 * table of accepted and refused inputs. The delivery tests hand emit_native a fake PageEmitter:
 * one fake overrides only emit and sees the envelope as a JSON tree, the other also takes
 * emit_text and sees the finished text. A refused delivery shows up in the captured log.
 */
#include "core/bridge.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

using namespace korvane;

namespace {
struct RecordingEmitter : PageEmitter {
  std::vector<std::pair<std::string, json::Value>> sent;
  // Stays set once raised: each later emit is refused until the test clears it, and a refused call
  // leaves nothing in sent.
  bool fail_next = false;
  Result<void> emit(std::string_view event, const json::Value& payload) override {
    if (fail_next) return korvane::fail("window gone");
    sent.emplace_back(std::string(event), payload);
    return {};
  }
};
}  // namespace

TEST(BridgeEnvelopeTest, NativeEnvelopeKeepsKeyOrderAndSortsPayload) {
  json::Value payload = json::Value::object();
  payload["workspace_id"] = "w1";
  payload["user_id"] = "u1";
  // The instant is 1700000000123.999999 milliseconds, so the expected 1700000000123 shows that the
  // fraction is cut off; rounding would give 1700000000124.
  auto e = BridgeEnvelope::native_at("auth", "complete", payload,
                                     std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'999'999)));
  EXPECT_EQ(e.to_text(),
            R"({"version":1,"source":"korvane-native","topic":"auth","action":"complete","timestamp":1700000000123,)"
            R"("payload":{"user_id":"u1","workspace_id":"w1"}})");
  // Before 1970 the timestamp is 0, not an error.
  auto old = BridgeEnvelope::native_at("t", "a", nullptr, std::chrono::system_clock::time_point(-std::chrono::hours(24)));
  EXPECT_EQ(old.timestamp, 0u);
  auto now = BridgeEnvelope::native("t", "a", nullptr);
  // The bound is a moment in November 2023 in milliseconds; a clock read in seconds would be a
  // thousand times smaller and fail here.
  EXPECT_GT(now.timestamp, 1'700'000'000'000u);
}

TEST(BridgeEnvelopeTest, ReaderIsStrict) {
  struct Case {
    const char* text;
    // An empty text means refused with any message; other text must equal message() exactly.
    const char* error;  // nullptr: accepted
  };
  // A null payload counts as present while an absent one is an error, and an unknown key is passed
  // over. Version 256 is one more than eight unsigned bits can hold.
  const Case cases[] = {
      {R"({"version":1,"source":"frontend","topic":"t","action":"a","timestamp":5,"payload":{"x":1},"extra":true})", nullptr},
      {R"({"version":1,"source":"frontend","topic":"t","action":"a","timestamp":5,"payload":null})", nullptr},
      {R"({"version":1,"source":"frontend","topic":"t","action":"a","timestamp":5})", "missing field `payload`"},
      {R"({"version":1,"source":"frontend","action":"a","payload":1})", "missing field `topic`"},
      {R"({"version":1,"version":1,"source":"f","topic":"t","action":"a","timestamp":5,"payload":1})",
       "duplicate field `version`"},
      {R"({"version":256,"source":"f","topic":"t","action":"a","timestamp":5,"payload":1})", ""},
      {R"({"version":-1,"source":"f","topic":"t","action":"a","timestamp":5,"payload":1})", ""},
      {R"({"version":1,"source":"f","topic":"t","action":"a","timestamp":-5,"payload":1})", ""},
      {R"({"version":1,"source":7,"topic":"t","action":"a","timestamp":5,"payload":1})", ""},
      {R"([1,"f","t","a",5,null])", ""},
  };
  for (const auto& c : cases) {
    auto r = BridgeEnvelope::from_text(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().chain();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      if (*c.error) {
        EXPECT_EQ(r.error().message(), c.error) << c.text;
      }
    }
  }
  auto ok = BridgeEnvelope::from_text(R"({"version":1,"source":"frontend","topic":"t","action":"a","timestamp":5,"payload":{"x":1}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->source, "frontend");
  EXPECT_EQ(ok->payload, json::Value({{"x", 1}}));
}

TEST(BridgeEmitTest, SendsTheEnvelopeAndOnlyWarnsOnFailure) {
  RecordingEmitter app;
  bridge::emit_native(app, "page", "navigate-settings", json::Value({{"route", "/settings"}}));
  ASSERT_EQ(app.sent.size(), 1u);
  EXPECT_EQ(app.sent[0].first, "korvane://bridge");
  const auto& v = app.sent[0].second;
  EXPECT_EQ(v["version"], 1);
  EXPECT_EQ(v["source"], "korvane-native");
  EXPECT_EQ(v["topic"], "page");
  EXPECT_EQ(v["action"], "navigate-settings");
  EXPECT_EQ(v["payload"]["route"], "/settings");

  // Capture starts after the successful send, so the single line expected below belongs to the
  // refused one.
  korvane::testing::LogCapture logs;
  app.fail_next = true;
  bridge::emit_native(app, "page", "navigate-settings", nullptr);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0], "warning korvane_lib::bridge: bridge emit failed error=\"window gone\" topic=page action=navigate-settings");
}

namespace korvane {
namespace {
// Keeps the text the pages would get.
struct TextEmitter : PageEmitter {
  std::vector<std::pair<std::string, std::string>> sent;
  // Refusing here proves the route: had emit_native used the tree form, nothing would be stored
  // and the size check would fail.
  Result<void> emit(std::string_view, const json::Value&) override {
    return korvane::fail("the tree form is not used for envelopes");
  }
  Result<void> emit_text(std::string_view event, std::string_view text) override {
    sent.emplace_back(std::string(event), std::string(text));
    return {};
  }
};
}  // namespace

TEST(BridgeEmitTest, TheEnvelopeReachesThePagesAsTextInDeclaredOrder) {
  TextEmitter pages;
  json::Value payload = json::Value::object();
  payload["workspace_id"] = nullptr;
  payload["user_id"] = "u1";
  bridge::emit_native(pages, "auth", "complete", payload);
  ASSERT_EQ(pages.sent.size(), 1u);
  EXPECT_EQ(pages.sent[0].first, "korvane://bridge");
  const std::string& text = pages.sent[0].second;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // live timestamp digits follow, which is why the text is checked in two pieces.
  EXPECT_EQ(text.rfind(R"({"version":1,"source":"korvane-native","topic":"auth","action":"complete","timestamp":)", 0),
            0u)
      << text;
  EXPECT_NE(text.find(R"(,"payload":{"user_id":"u1","workspace_id":null}})"), std::string::npos) << text;
}

}  // namespace korvane
