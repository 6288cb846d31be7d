/*
 * Pins the JSON form of a session record in both directions, down to key order and the wording of
 * read errors. One short record text is the base: it is read and written out in full, and most
 * rows of the error table splice a single member into it so that one thing varies at a time. A
 * second path starts from a filled struct, goes through text and must come back equal. The last
 * test covers the order, finality and display name of session states.
 */
#include "events/session.hpp"

#include <gtest/gtest.h>

namespace korvane::events {
namespace {

// Must end in the closing brace and hold "local" with its quotes, because with() cuts in before
// the last character and the null status check further down searches for that word.
const std::string kRequired =
    R"({"id":"i","runtime_kind":"claude","state":"running","workspace_path":"/w","prompt":"p","cloud_sync_status":"local","log_path":"/l/events.jsonl"})";

// Takes the member as "key":value without a comma. Naming a key that kRequired already has, such
// as state, gives a duplicate and not a changed value.
std::string with(const std::string& member) {
  std::string s = kRequired;
  // size() - 1 is the index of the closing brace, so ,"exit_code":-1 lands after log_path and the
  // brace still ends the object.
  s.insert(s.size() - 1, "," + member);
  return s;
}

// What the short record leaves out gets a default on reading, and the writer names it all the
// same: null for the optionals, and 0, false, {} or [] for the rest.
TEST(SessionRecord, RequiredKeysOnlyThenWrittenInFull) {
  auto s = korvane::events::Session::deserialize(kRequired);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->state, korvane::events::SessionState::running);
  EXPECT_EQ(s->retry_count, 0u);
  EXPECT_TRUE(s->env.empty());
  EXPECT_FALSE(s->memory_loaded);
  // Compared as one whole string, so a moved key, an indent other than two spaces or a final line
  // end fails here.
  EXPECT_EQ(s->serialize(),
            "{\n"
            "  \"id\": \"i\",\n"
            "  \"runtime_kind\": \"claude\",\n"
            "  \"runtime_id\": null,\n"
            "  \"state\": \"running\",\n"
            "  \"workspace_path\": \"/w\",\n"
            "  \"prompt\": \"p\",\n"
            "  \"started_at\": null,\n"
            "  \"ended_at\": null,\n"
            "  \"exit_code\": null,\n"
            "  \"project_id\": null,\n"
            "  \"issue_id\": null,\n"
            "  \"agent_id\": null,\n"
            "  \"task_id\": null,\n"
            "  \"cloud_sync_status\": \"local\",\n"
            "  \"log_path\": \"/l/events.jsonl\",\n"
            "  \"retry_count\": 0,\n"
            "  \"max_retries\": 0,\n"
            "  \"parent_session_id\": null,\n"
            "  \"env\": {},\n"
            "  \"args\": [],\n"
            "  \"post_session\": null,\n"
            "  \"post_session_options\": null,\n"
            "  \"sandbox_profile\": null,\n"
            "  \"memory_loaded\": false,\n"
            "  \"project_memory_slug\": null\n"
            "}");
}

// The members left unset take part in the round trip too, since the last comparison is of whole
// records.
TEST(SessionRecord, FullRecordRoundTrips) {
  korvane::events::Session s;
  s.id = "i";
  s.runtime_kind = "codex";
  s.state = korvane::events::SessionState::completed;
  s.exit_code = -1;
  s.env = {{"A", "1"}, {"B", "2"}};
  s.args = {"--x"};
  s.post_session_options = korvane::events::PostSessionOptions{};
  s.post_session = korvane::events::PostSessionSummary{korvane::events::StepResult{true, "ok"}, std::nullopt, std::nullopt};
  // The largest unsigned 32-bit value, 2^32 - 1. It would not survive a detour through a signed
  // 32-bit integer.
  s.retry_count = 4294967295u;
  std::string text = s.serialize();
  // Indentation grows by two spaces per level, so the members of this nested object stand at four.
  EXPECT_NE(text.find("\"post_session_options\": {\n    \"auto_test\": false,\n    \"auto_commit\": false,\n"
                      "    \"auto_pr\": false,\n    \"test_cmd_override\": null,"),
            std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto back = korvane::events::Session::deserialize(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

// Null is taken for exit_code and runtime_id but refused for retry_count, which may be absent yet
// not null. The integer rows step just past the limits: 2147483648 is one above the largest i32,
// 4294967296 one above the largest u32. The first row lacks log_path as well as id, and the error
// names id.
TEST(SessionRecord, BadInputGetsExactErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"runtime_kind":"c","state":"running","workspace_path":"/w","prompt":"p","cloud_sync_status":"local"})",
       "missing field `id`"},
      {R"({"id":"i","runtime_kind":"c","state":"running","workspace_path":"/w","prompt":"p","log_path":"l"})",
       "missing field `cloud_sync_status`"},
      {with(R"("state":"running")"), "duplicate field `state`"},
      {R"({"id":"i","runtime_kind":"c","state":"Running","workspace_path":"/w","prompt":"p","cloud_sync_status":"local","log_path":"l"})",
       "unknown variant `Running`, expected one of `pending`, `running`, `stopping`, `completed`, `failed`, `stopped`"},
      {with(R"("exit_code":-1)"), ""},
      {with(R"("exit_code":null)"), ""},
      {with(R"("exit_code":2147483648)"), "invalid value: integer `2147483648`, expected i32"},
      {with(R"("retry_count":null)"), "invalid type: null, expected u32"},
      {with(R"("retry_count":4294967295)"), ""},
      {with(R"("retry_count":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"("retry_count":-1)"), "invalid value: integer `-1`, expected u32"},
      {with(R"("runtime_id":null)"), ""},
      {with(R"("some_projection_key":[1,{"a":2}])"), ""},
      {with(R"("env":{"A":1})"), "invalid type: integer `1`, expected a string"},
      {with(R"("memory_loaded":1)"), "invalid type: integer `1`, expected a boolean"},
      {with(R"("post_session":{"test":{"passed":true}})"), "missing field `message`"},
      {with(R"("post_session_options":{"auto_pr":true,"auto_pr":true})"), "duplicate field `auto_pr`"},
      {with(R"("post_session":{"test":null,"commit":{"passed":false,"message":"m","x":1}})"), ""},
      {kRequired + " x", "trailing characters at line 1 column"},
      {"[]", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto r = korvane::events::Session::deserialize(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
      if (r) {
        // Unknown keys are accepted on reading but not kept, so writing the record again must not
        // bring this one back.
        EXPECT_EQ(r->serialize().find("some_projection_key"), std::string::npos);
      }
    } else {
      ASSERT_FALSE(r) << c.text;
      // rfind from position 0 can match only at the start, which makes this a prefix test. The row
      // with trailing characters needs that, because its expected text stops before the column
      // number.
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.text << "\n  got: " << r.error().message();
    }
  }
  // cloud_sync_status null is refused.
  std::string null_status = kRequired;
  // 7 is the length of "local" with its quotes. Replacing the quotes too leaves a JSON null and
  // not the string "null".
  null_status.replace(null_status.find("\"local\""), 7, "null");
  EXPECT_FALSE(korvane::events::Session::deserialize(null_status));
}

// The states compare by their declared order, yet a later state need not be final: stopping comes
// after running and still counts as unfinished. Display names are capitalised, while the JSON
// reader refuses Running.
TEST(SessionState, OrderAndNames) {
  EXPECT_FALSE(korvane::events::is_final(korvane::events::SessionState::stopping));
  EXPECT_TRUE(korvane::events::is_final(korvane::events::SessionState::completed));
  EXPECT_TRUE(korvane::events::is_final(korvane::events::SessionState::stopped));
  EXPECT_LT(korvane::events::SessionState::running, korvane::events::SessionState::stopping);
  EXPECT_EQ(korvane::events::display_name(korvane::events::SessionState::stopping), "Stopping");
}

}  // namespace
}  // namespace korvane::events
