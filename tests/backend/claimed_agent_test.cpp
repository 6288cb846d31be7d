#include "backend/claimed_agent.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace korvane::backend {
namespace {

Result<ClaimedAgent> read_agent(const std::string& text) { return json::from_text<ClaimedAgent>(text); }

TEST(ClaimedAgent, EmptyObjectIsTheDefaultAgentThatAsksForPermission) {
  auto a = read_agent("{}");
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(*a, ClaimedAgent{});
  EXPECT_FALSE(a->dangerously_skip_permissions);  // only an explicit true skips the checks
  EXPECT_EQ(a->max_concurrent_tasks, 1u);
  EXPECT_FALSE(a->show_terminal);
  EXPECT_FALSE(a->isolated_workdir);
  EXPECT_FALSE(a->instructions);
}

TEST(ClaimedAgent, ReadsEveryFieldAndDropsUnknownKeys) {
  auto a = read_agent(R"J({"name":"n","instructions":null,"custom_env":{"K":"V"},"custom_args":["--a"],
                    "dangerously_skip_permissions":true,"allowed_tools":["Read"],"disallowed_tools":["Bash(rm*)"],
                    "show_terminal":true,"loaded_plugins":["p"],"isolated_workdir":true,"max_concurrent_tasks":3,
                    "colour":"blue"})J");
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->custom_env.at("K"), "V");
  EXPECT_EQ(a->custom_args, std::vector<std::string>{"--a"});
  EXPECT_TRUE(a->dangerously_skip_permissions);
  EXPECT_EQ(a->allowed_tools, std::vector<std::string>{"Read"});
  EXPECT_EQ(a->disallowed_tools, std::vector<std::string>{"Bash(rm*)"});
  EXPECT_TRUE(a->show_terminal);
  EXPECT_EQ(a->loaded_plugins, std::vector<std::string>{"p"});
  EXPECT_TRUE(a->isolated_workdir);
  EXPECT_EQ(a->max_concurrent_tasks, 3u);
}

TEST(ClaimedAgent, ArrayFormTakesValuesInFieldOrder) {
  auto a = read_agent(R"(["n",null,{},["--x"],true])");
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->custom_args, std::vector<std::string>{"--x"});
  EXPECT_TRUE(a->dangerously_skip_permissions);
  EXPECT_EQ(a->max_concurrent_tasks, 1u);
}

TEST(ClaimedAgent, RefusesWhatIsNotAnAgent) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"allowed_tools":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"max_concurrent_tasks":-1})", ""},
      {R"({"max_concurrent_tasks":4294967296})", ""},
      {R"({"max_concurrent_tasks":1.5})", ""},
      {R"({"dangerously_skip_permissions":"true"})", ""},
      {R"("agent")", "struct ClaimedAgent"},
      {R"(["n",null,{},[],true,[],[],false,[],false,1,"extra"])", "invalid length 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = read_agent(c.text);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().chain().find(c.error), std::string::npos) << a.error().chain();
  }
}

}  // namespace
}  // namespace korvane::backend
