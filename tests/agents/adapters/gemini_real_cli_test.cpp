// The real Gemini CLI, offline against a mock model server on 127.0.0.1: the
// folders it creates under ~/.gemini are the ones the chat reader walks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "base/process.hpp"
#include "agents/adapters/gemini_threads.hpp"
#include "agents/external_sessions.hpp"
#include "support/mock_model_server.hpp"
#include "support/real_cli.hpp"

namespace gt = korvane::agents::adapters::gemini_threads;
namespace fs = std::filesystem;
namespace rc = korvane::testing::real_cli;
using namespace korvane::events;
using namespace korvane::agents;

TEST(GeminiRealCli, FoldersWrittenByTheToolAreWalked) {
  fs::path bin = rc::npm_bin_dir();
  if (!fs::exists(bin / "gemini")) GTEST_SKIP() << "Gemini CLI not installed in " << bin << " (npm cache)";

  rc::TempHome temp("gemini");
  const fs::path& home = temp.path();
  ASSERT_FALSE(home.empty());
  fs::path ws = home / "my_ws";
  fs::create_directories(ws);
  fs::create_directories(home / ".gemini");
  std::ofstream(home / ".gemini" / "settings.json")
      << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"selectedAuthType":"gemini-api-key"})";
  korvane::testing::MockModelServer mock;

  setenv("HOME", home.c_str(), 1);
  setenv("PATH", (bin.string() + ":" + getenv("PATH")).c_str(), 1);
  setenv("GEMINI_API_KEY", "test-key", 1);
  setenv("GOOGLE_GEMINI_BASE_URL", mock.base_url().c_str(), 1);
  setenv("GEMINI_CLI_TRUST_WORKSPACE", "true", 1);

  namespace es = external_sessions;
  auto run = es::spawn_cli_oneshot("gemini", {"-m", "gemini-2.5-flash", "-p", "hello there"}, "test", ws);
  ASSERT_TRUE(run) << run.error().chain();

  // The tool's own layout: <root>/<project folder>/chats/session-*, with the
  // workspace recorded in <project folder>/.project_root.
  std::vector<fs::path> sessions;
  for (const auto& entry : fs::recursive_directory_iterator(home / ".gemini" / "tmp")) {
    const fs::path& p = entry.path();
    if (entry.is_regular_file() && p.parent_path().filename() == "chats" &&
        p.filename().native().starts_with("session-"))
      sessions.push_back(p);
  }
  ASSERT_FALSE(sessions.empty()) << "the tool wrote no chat file under " << home / ".gemini" / "tmp";

  std::size_t documents = 0;
  for (const fs::path& file : sessions) {
    EXPECT_EQ(gt::project_root_for_session(file), ws.string()) << file;
    if (file.extension() == ".json") ++documents;
    else std::cout << "note: the tool wrote " << file.filename() << ", not a one-document chat file\n";
  }
  // Listing and reading walk the tool's folders without trouble; chats in the
  // one-document form are listed with their first question.
  auto threads = gt::list_threads(ws.string());
  EXPECT_EQ(threads.size(), documents);
  EXPECT_EQ(gt::chat_files().size(), documents);
  for (const auto& t : threads) {
    EXPECT_EQ(t.cwd, ws.string());
    EXPECT_EQ(t.title, "hello there");
    auto items = gt::read_thread(t.id, ws.string());
    EXPECT_FALSE(items.empty());
  }
  EXPECT_TRUE(gt::read_thread("no-such-chat", ws.string()).empty());
}
