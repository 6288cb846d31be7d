#include "backend/claimed_task.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using backend::ClaimedTask;

constexpr std::string_view kRequired = R"("id":"t1","agent_id":"a1","runtime_id":"r1","daemon_id":"d1")";

Result<ClaimedTask> read_task(std::string_view members) {
  return json::from_text<ClaimedTask>("{" + std::string(kRequired) + std::string(members) + "}");
}

TEST(ClaimedTask, TheFourRequiredKeysMakeACompleteTask) {
  auto task = read_task("");
  ASSERT_TRUE(task) << task.error().chain();
  EXPECT_EQ(task->id, "t1");
  EXPECT_EQ(task->daemon_id, "d1");
  EXPECT_FALSE(task->project_id || task->prompt || task->input || task->agent);
  EXPECT_TRUE(task->extra.empty());

  auto full = read_task(R"(,"device_info":"mac","project_id":"","issue_id":"i","prompt":"p","prior_session_id":"s",)"
                   R"("prior_work_dir":"/w","mode_id":"m","input":{"auto_commit":true},"agent":{"show_terminal":true},)"
                   R"("priority":3,"labels":["x"],"priority":4)");
  ASSERT_TRUE(full) << full.error().chain();
  EXPECT_EQ(full->project_id, std::optional<std::string>(""));
  EXPECT_EQ(full->prior_work_dir, "/w");
  EXPECT_EQ((*full->input)["auto_commit"], true);
  ASSERT_TRUE(full->agent);
  EXPECT_TRUE(full->agent->show_terminal);
  EXPECT_EQ(full->agent->max_concurrent_tasks, 1u);
  EXPECT_EQ(full->extra.size(), 2u);
  EXPECT_EQ(full->extra.at("priority"), 4);  // the later one wins
  EXPECT_EQ(full->extra.at("labels"), json::Value::array({"x"}));

  auto nulls = read_task(R"(,"input":null,"agent":null,"prompt":null)");
  ASSERT_TRUE(nulls) << nulls.error().chain();
  EXPECT_FALSE(nulls->input || nulls->agent || nulls->prompt);
}

TEST(ClaimedTask, ReadErrors) {
  struct Case {
    std::string text;
    std::string error;  // the innermost message
  };
  const Case cases[] = {
      {R"({"id":"t","agent_id":"a","daemon_id":"d"})", "missing field `runtime_id`"},
      {R"({"agent_id":"a","runtime_id":"r"})", "missing field `id`"},
      {"{" + std::string(kRequired) + R"(,"prompt":"a","prompt":"b"})", "duplicate field `prompt`"},
      {"{" + std::string(kRequired) + R"(,"agent":null,"agent":{}})", "duplicate field `agent`"},
      {"{" + std::string(kRequired) + R"(,"agent":{"allowed_tools":null}})", ""},
      {R"({"id":7,"agent_id":"a","runtime_id":"r","daemon_id":"d"})", ""},
      {R"(["t","a","r","d"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = json::from_text<ClaimedTask>(c.text);
    ASSERT_FALSE(got);
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().root(), c.error);
    }
  }
  auto array = json::from_text<ClaimedTask>("[]");
  EXPECT_NE(array.error().chain().find("struct ClaimedTask"), std::string::npos) << array.error().chain();
}

}  // namespace
}  // namespace korvane
