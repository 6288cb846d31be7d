// The real Codex CLI, offline against a mock model server on 127.0.0.1: the
// session file it writes is listed and read, and a turn sent through the real
// `codex app-server` lands in the same thread.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/process.hpp"
#include "support/fake_codex.hpp"
#include "support/mock_model_server.hpp"
#include "support/real_cli.hpp"
#include "agents/adapters/codex_threads.hpp"
#include "agents/external_sessions.hpp"

namespace codex_threads = korvane::agents::adapters::codex_threads;
namespace cas = korvane::agents::codex_app_server;
namespace fs = std::filesystem;
namespace rc = korvane::testing::real_cli;
using namespace korvane::events;
using namespace korvane::agents;
using namespace std::chrono_literals;

namespace {


std::vector<std::string> message_texts(const std::vector<ThreadItem>& items, bool with_context = true) {
  std::vector<std::string> texts;
  for (const auto& item : items) {
    const auto* m = item.get_if<ThreadItem::Message>();
    if (m && (with_context || !m->is_context())) texts.push_back(m->role + ": " + ContentPart::flatten_text(m->content));
  }
  return texts;
}

}  // namespace

TEST(CodexRealCli, ThreadWrittenByTheToolIsListedReadAndContinuedThroughTheAppServer) {
  auto bin = korvane::testing::fake_codex::real_agent_cli_dir();
  if (!bin) GTEST_SKIP() << "npm could not install @openai/codex (scripts/agent-clis); real Codex check skipped";

  rc::TempHome temp("codex");
  const fs::path& home = temp.path();
  ASSERT_FALSE(home.empty());
  fs::path ws = home / "ws";
  fs::create_directories(ws);
  fs::create_directories(home / ".codex");
  korvane::testing::MockModelServer mock;
  std::ofstream(home / ".codex" / "config.toml")
      << "model = \"mock-model\"\nmodel_provider = \"mock\"\n[model_providers.mock]\nname = \"mock\"\n"
      << "base_url = \"" << mock.base_url() << "/v1\"\nwire_api = \"responses\"\nenv_key = \"MOCK_API_KEY\"\n";

  setenv("HOME", home.c_str(), 1);
  setenv("MOCK_API_KEY", "test-key", 1);
  auto first = external_sessions::spawn_cli_oneshot((*bin / "codex").string(),
                                                    {"exec", "--skip-git-repo-check", "hello there"}, "test", ws);
  ASSERT_TRUE(first) << first.error().chain();

  auto list = codex_threads::list_threads(ws.string());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const ThreadInfo info = list->front();
  EXPECT_EQ(info.cwd, ws.string());
  EXPECT_EQ(info.runtime_kind, "codex");
  // The title and the last activity come from the tool's state database.
  EXPECT_EQ(info.title, "hello there");
  EXPECT_FALSE(info.archived);
  EXPECT_TRUE(info.created_at.has_value());
  EXPECT_TRUE(info.updated_at.has_value());
  EXPECT_EQ(fs::path(info.source_path).parent_path().parent_path().parent_path().parent_path(), home / ".codex" / "sessions");
  auto other = codex_threads::list_threads((home / "elsewhere").string());
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  auto items = codex_threads::read_thread(info.id, std::nullopt);
  ASSERT_TRUE(items) << items.error().chain();
  auto texts = message_texts(*items);
  auto count = [&](const std::string& t) { return std::count(texts.begin(), texts.end(), t); };
  EXPECT_EQ(count("user: hello there"), 1) << ::testing::PrintToString(texts);
  // What the tool adds on its own (instructions as the developer, the
  // environment) is context: the conversation is the question and replies.
  for (const auto& t : message_texts(*items, false)) {
    EXPECT_TRUE(t == "user: hello there" || t.starts_with("assistant: ")) << t.substr(0, 200);
  }

  // A loaded machine may take long to start the server: the turn must go
  // through it, not fall back for want of time.
  const codex_threads::Limits saved = codex_threads::limits();
  codex_threads::limits().app_server_race = 120s;
  cas::SpawnOptions o;
  o.program = (*bin / "codex").string();
  o.cwd = ws;
  o.err = korvane::process::Stdio::Null;
  auto slot = std::make_shared<cas::ClientSlot>(o);
  auto sent = codex_threads::send_turn(slot, info.id, ws.string(), {TurnInputItem::InputText{"second question"}});
  codex_threads::limits() = saved;
  ASSERT_TRUE(sent) << sent.error().chain();

  // The server runs the turn after accepting it; wait (bounded) for its
  // reply to reach the file.
  auto wait_for = [&](const std::string& question, long replies) {
    std::vector<std::string> texts;
    for (int i = 0; i < 1200; ++i) {
      auto again = codex_threads::read_thread(info.id, std::nullopt);
      if (!again) break;
      texts = message_texts(*again);
      auto got = std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("assistant: mock reply", 0) == 0; });
      if (std::count(texts.begin(), texts.end(), "user: " + question) == 1 && got >= replies) break;
      std::this_thread::sleep_for(100ms);
    }
    return texts;
  };
  std::vector<std::string> after = wait_for("second question", 2);
  EXPECT_EQ(std::count(after.begin(), after.end(), "user: second question"), 1) << ::testing::PrintToString(after);
  EXPECT_GE(std::count_if(after.begin(), after.end(), [](const std::string& t) { return t.rfind("assistant: mock reply", 0) == 0; }), 2)
      << ::testing::PrintToString(after);

  auto client = slot->current();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->is_alive());
  int pid = client->pid();
  client->terminate();
  EXPECT_NE(::kill(pid, 0), 0);

  // A server that cannot start: the turn runs once through the same
  // program (not on PATH here) in the workspace, which is no trusted folder.
  cas::SpawnOptions broken = o;
  broken.args = {"no-such-mode"};
  auto fallback = codex_threads::send_turn(std::make_shared<cas::ClientSlot>(broken), info.id, ws.string(),
                                {TurnInputItem::InputText{"third question"}});
  ASSERT_TRUE(fallback) << fallback.error().chain();
  after = wait_for("third question", 3);
  EXPECT_EQ(std::count(after.begin(), after.end(), "user: third question"), 1) << ::testing::PrintToString(after);
}
