// The real Claude Code CLI, offline against a mock model server on 127.0.0.1:
// the files it writes are what the thread readers read, and a turn sent with
// send_turn lands in the same thread.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "base/ids.hpp"
#include "base/process.hpp"
#include "agents/adapters/claude_threads.hpp"
#include "agents/external_sessions.hpp"
#include "support/mock_model_server.hpp"
#include "support/real_cli.hpp"

namespace claude_threads = korvane::agents::adapters::claude_threads;
namespace fs = std::filesystem;
namespace rc = korvane::testing::real_cli;
using namespace korvane::events;
using namespace korvane::agents;

TEST(ClaudeRealCli, ThreadWrittenByTheToolIsListedReadAndResumed) {
  fs::path bin = rc::npm_bin_dir();
  if (!fs::exists(bin / "claude")) GTEST_SKIP() << "Claude Code CLI not installed in " << bin << " (npm cache)";

  rc::TempHome temp("claude");
  const fs::path& home = temp.path();
  ASSERT_FALSE(home.empty());
  fs::path ws = home / "my_ws";
  fs::create_directories(ws);
  korvane::testing::MockModelServer mock;

  setenv("HOME", home.c_str(), 1);
  setenv("PATH", (bin.string() + ":" + getenv("PATH")).c_str(), 1);
  setenv("ANTHROPIC_BASE_URL", mock.base_url().c_str(), 1);
  setenv("ANTHROPIC_API_KEY", "test-key", 1);
  setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);

  namespace es = external_sessions;
  auto first = es::spawn_cli_oneshot("claude", {"-p", "hello there"}, "test", ws);
  ASSERT_TRUE(first) << first.error().chain();

  auto list = claude_threads::list_threads(ws.string());
  ASSERT_TRUE(list) << list.error().chain();
  ASSERT_EQ(list->size(), 1u);
  const ThreadInfo& info = list->front();
  EXPECT_TRUE(korvane::ids::is_uuid(info.id)) << info.id;
  EXPECT_EQ(info.title, "hello there");
  EXPECT_EQ(info.cwd, ws.string());
  // The tool's first rows carry no timestamp; the thread began with the
  // first one that has.
  ASSERT_TRUE(info.created_at.has_value());
  ASSERT_TRUE(info.updated_at.has_value());
  EXPECT_GE(*info.updated_at, *info.created_at);
  EXPECT_EQ(info.source_path, (home / ".claude" / "projects" / es::claude_encode_project_path(ws) /
                               (info.id + ".jsonl")).string());

  auto sent = claude_threads::send_turn(info.id, ws.string(), {TurnInputItem::InputText{"second question"}});
  ASSERT_TRUE(sent) << sent.error().chain();

  auto items = claude_threads::read_thread(info.id, ws.string());
  ASSERT_TRUE(items) << items.error().chain();
  std::vector<std::string> texts;
  for (const auto& item : *items) {
    if (const auto* m = item.get_if<ThreadItem::Message>()) texts.push_back(m->role + ": " + ContentPart::flatten_text(m->content));
  }
  auto has = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
  EXPECT_TRUE(has("user: hello there")) << ::testing::PrintToString(texts);
  EXPECT_TRUE(has("user: second question")) << ::testing::PrintToString(texts);
  auto replies = std::count_if(texts.begin(), texts.end(),
                               [](const std::string& t) { return t.rfind("assistant: mock reply ", 0) == 0; });
  EXPECT_EQ(replies, 2) << ::testing::PrintToString(texts);
  // The copies of the requests sent to the model are no turns.
  for (const auto& t : texts) EXPECT_EQ(t.find("<system-reminder>"), std::string::npos) << t.substr(0, 200);
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("user: ", 0) == 0; }), 2)
      << ::testing::PrintToString(texts);
  // The two questions and two replies are the whole conversation: nothing
  // the tool wrote on its own is marked as a turn, nothing of the person's
  // as context.
  for (const auto& item : *items) {
    if (const auto* m = item.get_if<ThreadItem::Message>()) {
      EXPECT_FALSE(m->is_context()) << m->role;
    }
  }

}
