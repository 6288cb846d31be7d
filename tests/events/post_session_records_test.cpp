/*
 * Pins how the post-session records are read from and written to JSON, and how options are built
 * from a create-session payload or from a task's input. Reading starts from text and gives either
 * a record or an error whose message is compared in full, so the wording itself is under test.
 * Records are compared as whole values, which makes a field that should have stayed at its default
 * show up as well. The override cases layer a parsed payload over a request's options, and the
 * task cases decide whether there are options at all.
 */
#include "events/post_session.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace korvane::events {
namespace {

// The arguments follow the field order of PostSessionOptions, since the aggregate is filled by
// position. Neighbouring fields share a type, so a swapped pair would still compile.
PostSessionOptions opts(bool test, bool commit, bool pr, std::optional<std::string> cmd = std::nullopt,
                        std::optional<std::string> message = std::nullopt,
                        std::optional<std::string> title = std::nullopt,
                        std::optional<std::string> body = std::nullopt) {
  return PostSessionOptions{test, commit, pr, std::move(cmd), std::move(message), std::move(title), std::move(body)};
}

TEST(PostSessionRecords, OptionsReadWriteAndRoundTrip) {
  EXPECT_EQ(*json::from_text<PostSessionOptions>("{}"), PostSessionOptions{});
  // A key the record does not know is skipped, so the misspelt one leaves auto_test false. Null is
  // accepted for an optional string and reads as none.
  EXPECT_EQ(*json::from_text<PostSessionOptions>(R"({"auto_tset":true,"test_cmd_override":null})"),
            PostSessionOptions{});
  // An empty template and an absent one are different values: "" is written as "" while none is
  // written as null, and both must survive the round trip.
  PostSessionOptions o{true, false, true, "make test", "", std::nullopt, "body {session_id}"};
  const std::string text = json::to_text(o);
  EXPECT_EQ(text,
            R"({"auto_test":true,"auto_commit":false,"auto_pr":true,"test_cmd_override":"make test",)"
            R"("commit_message_template":"","pr_title_template":null,"pr_body_template":"body {session_id}"})");
  EXPECT_EQ(*json::from_text<PostSessionOptions>(text), o);
  EXPECT_EQ(*json::from_text<PostSessionOptions>(json::to_pretty(o)), o);
  // The array form: values in field order, missing trailing ones defaulted.
  EXPECT_EQ(*json::from_text<PostSessionOptions>(R"([true,false,true,"make test","",null,"body {session_id}"])"), o);
  EXPECT_EQ(*json::from_text<PostSessionOptions>("[false,true]"), (opts(false, true, false)));
}

TEST(PostSessionRecords, SummaryReadWrite) {
  PostSessionSummary s{StepResult{true, "make exited Some(0)"}, std::nullopt, std::nullopt};
  // The text holds a parenthesis followed by a quote, after Some(0), which would end a plain raw
  // string early; hence the j delimiter.
  EXPECT_EQ(json::to_text(s), R"j({"test":{"passed":true,"message":"make exited Some(0)"},"commit":null,"pr":null})j");
  EXPECT_EQ(*json::from_text<PostSessionSummary>(json::to_text(s)), s);
  // Steps left out read as none, and a nested record may use the array form too.
  EXPECT_EQ(*json::from_text<PostSessionSummary>(R"({"pr":[false,"x"]})"),
            (PostSessionSummary{std::nullopt, std::nullopt, StepResult{false, "x"}}));
  EXPECT_EQ(*json::from_text<StepResult>(R"({"passed":true,"message":"m","extra":[1]})"), (StepResult{true, "m"}));
}

TEST(PostSessionRecords, ReaderErrors) {
  struct Case {
    std::string_view text, message;
  };
  // Null is refused for a boolean though an optional string takes it. The array case has eight
  // values for seven fields, and the error gives the length found.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"auto_test":null})", "invalid type: null, expected a boolean"},
           {R"({"auto_pr":true,"auto_pr":false})", "duplicate field `auto_pr`"},
           {R"({"test_cmd_override":3})", "invalid type: integer `3`, expected a string"},
           {R"("x")", "invalid type: string \"x\", expected struct PostSessionOptions"},
           {R"([true,true,true,null,null,null,null,1])", "invalid length 8, expected fewer elements in array"},
       }) {
    auto r = json::from_text<PostSessionOptions>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // StepResult has no defaults to fall back on: both the object and the array form must supply
  // both fields.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"passed":true})", "missing field `message`"},
           {R"([true])", "invalid length 1, expected struct StepResult with 2 elements"},
           {"7", "invalid type: integer `7`, expected struct StepResult"},
       }) {
    auto r = json::from_text<StepResult>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // An error inside a nested record comes out with the inner message unchanged; it does not say
  // that the step was "commit".
  auto nested = json::from_text<PostSessionSummary>(R"({"commit":{"passed":false}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "missing field `message`");
  auto not_record = json::from_text<PostSessionSummary>("true");
  ASSERT_FALSE(not_record);
  EXPECT_EQ(not_record.error().message(), "invalid type: boolean `true`, expected struct PostSessionSummary");
}

TEST(PostSessionRecords, CreateSessionOverrides) {
  auto read = [](std::string_view payload) { return *json::from_text<PostSessionOverrides>(payload); };
  // No override: the request's options stay as they are (none stays none).
  EXPECT_EQ(apply_post_session_overrides(std::nullopt, read(R"({"prompt":"p"})")), std::nullopt);
  // Both a command and a commit template are set, so the cases below can tell a replaced field
  // from one that was kept.
  PostSessionOptions request = opts(true, false, false, "old cmd", "tmpl");
  EXPECT_EQ(apply_post_session_overrides(request, read("{}")), request);
  // "auto_commit" over a request without options.
  EXPECT_EQ(apply_post_session_overrides(std::nullopt, read(R"({"auto_commit":true})")),
            (opts(false, true, false)));
  // "test_cmd" wins over the request's override, other fields stay; false
  // replaces true.
  EXPECT_EQ(apply_post_session_overrides(request, read(R"({"test_cmd":"new cmd","auto_test":false})")),
            (opts(false, false, false, "new cmd", "tmpl")));
  // An empty title counts as given: it is stored as "" and, like any one of these fields, is
  // enough to create options where the request had none.
  EXPECT_EQ(apply_post_session_overrides(std::nullopt, read(R"({"pr_title_template":"","pr_body_template":"b",)"
                                                            R"("commit_message_template":"c"})")),
            (opts(false, false, false, std::nullopt, "c", "", "b")));
  // A repeated key is an error even when both values agree.
  auto dup = json::from_text<PostSessionOverrides>(R"({"auto_pr":true,"auto_pr":true})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `auto_pr`");
}

TEST(PostSessionRecords, TaskInput) {
  // The parsed value lives only for the duration of this call, so its address must not be needed
  // by the result.
  auto from = [](std::string_view text) {
    json::Value v = json::Value::parse(text);
    return options_from_task_input(&v);
  };
  EXPECT_EQ(options_from_task_input(nullptr), std::nullopt);
  EXPECT_EQ(from(R"("text")"), std::nullopt);
  EXPECT_EQ(from(R"({"auto_commit":false,"auto_pr":false})"), std::nullopt);
  // auto_test alone does not bring options into being; a true auto_commit or auto_pr is needed.
  EXPECT_EQ(from(R"({"auto_test":true})"), std::nullopt);
  EXPECT_EQ(from(R"({"auto_pr":true})"), (opts(false, false, true)));
  // The string "yes" does not count as true, and auto_test and test_cmd are not carried over even
  // when auto_commit does create options.
  EXPECT_EQ(from(R"({"auto_commit":true,"auto_pr":"yes","auto_test":true,"test_cmd":"x"})"),
            (opts(false, true, false)));
}

}  // namespace
}  // namespace korvane::events
