// The real Gemini CLI, offline against a mock model server on 127.0.0.1: the
// chat it writes under its home is listed with its question as the title and
// read back with its tool call paired to its output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "base/process.hpp"
#include "agents/adapters/gemini_threads.hpp"
#include "agents/external_sessions.hpp"
#include "support/git_fixture.hpp"
#include "support/mock_model_server.hpp"
#include "support/real_cli.hpp"

namespace gt = korvane::agents::adapters::gemini_threads;
namespace fs = std::filesystem;
namespace rc = korvane::testing::real_cli;
using korvane::testing::ModelReply;
using korvane::testing::ScopedEnv;
using namespace korvane::events;
using namespace korvane::agents;

TEST(GeminiRealCli, ChatWrittenByTheToolIsListedWithItsTitleAndRead) {
  fs::path bin = rc::npm_bin_dir();
  if (!fs::exists(bin / "gemini")) GTEST_SKIP() << "Gemini CLI not installed in " << bin << " (npm cache)";

  rc::TempHome temp("gemini");
  const fs::path& home = temp.path();
  ASSERT_FALSE(home.empty());
  fs::path ws = home / "my_ws";
  fs::create_directories(ws);
  std::ofstream(ws / "a.txt") << "x";
  // The tool's home moved away from HOME: GEMINI_CLI_HOME holds ".gemini".
  fs::path tool_home = home / "tool-home";
  fs::create_directories(tool_home / ".gemini");
  std::ofstream(tool_home / ".gemini" / "settings.json")
      << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"selectedAuthType":"gemini-api-key"})";
  korvane::testing::MockModelServer mock;
  mock.script({ModelReply::call("list_directory", {{"dir_path", "."}}), ModelReply::say("done")});

  // Put back when the test ends: a later test of this process must not
  // run under a HOME that is about to be removed.
  ScopedEnv env_home("HOME", home.string());
  ScopedEnv env_tool_home("GEMINI_CLI_HOME", tool_home.string());
  ScopedEnv env_path("PATH", bin.string() + ":" + getenv("PATH"));
  ScopedEnv env_key("GEMINI_API_KEY", "test-key");
  ScopedEnv env_base("GOOGLE_GEMINI_BASE_URL", mock.base_url());
  ScopedEnv env_trust("GEMINI_CLI_TRUST_WORKSPACE", "true");

  namespace es = external_sessions;
  auto run = es::spawn_cli_oneshot("gemini", {"-m", "gemini-2.5-flash", "-p", "hello there"}, "test", ws);
  unsetenv("GEMINI_CLI_HOME");
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_FALSE(fs::exists(home / ".gemini"));
  setenv("GEMINI_CLI_HOME", tool_home.c_str(), 1);

  auto threads = gt::list_threads(ws.string());
  ASSERT_EQ(threads.size(), 1u) << "chat files: " << ::testing::PrintToString(gt::chat_files());
  const ThreadInfo& t = threads.front();
  if (!t.source_path.ends_with(".jsonl")) std::cout << "note: the tool wrote " << t.source_path << "\n";
  EXPECT_EQ(t.title, "hello there");
  EXPECT_EQ(t.cwd, ws.string());
  EXPECT_TRUE(t.created_at.has_value());
  EXPECT_TRUE(t.updated_at.has_value());
  EXPECT_GE(*t.updated_at, *t.created_at);
  EXPECT_TRUE(gt::list_threads((home / "elsewhere").string()).empty());

  auto items = gt::read_thread(t.id, ws.string());
  std::vector<std::string> texts;
  const ThreadItem::FunctionCall* call = nullptr;
  const ThreadItem::FunctionCallOutput* output = nullptr;
  for (const auto& item : items) {
    if (const auto* m = item.get_if<ThreadItem::Message>()) {
      const std::string text = ContentPart::flatten_text(m->content);
      // The session's context the tool puts first is no question.
      EXPECT_EQ(m->is_context(), text.starts_with("<session_context>")) << text.substr(0, 200);
      if (!m->is_context()) texts.push_back(m->role + ": " + text);
    }
    if (const auto* c = item.get_if<ThreadItem::FunctionCall>()) call = c;
    if (const auto* o = item.get_if<ThreadItem::FunctionCallOutput>()) output = o;
  }
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "user: hello there"), 1) << ::testing::PrintToString(texts);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "assistant: done"), 1) << ::testing::PrintToString(texts);
  ASSERT_NE(call, nullptr);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(call->name, "list_directory");
  ASSERT_TRUE(call->call_id.has_value());
  EXPECT_EQ(output->call_id, *call->call_id);
  EXPECT_NE(output->output.find("a.txt"), std::string::npos) << output->output;
  EXPECT_TRUE(gt::read_thread("no-such-chat", ws.string()).empty());
}
