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
#include "support/real_cli.hpp"
#include "agents/adapters/codex_threads.hpp"
#include "agents/external_sessions.hpp"

namespace ct = korvane::agents::adapters::codex_threads;
namespace cas = korvane::agents::codex_app_server;
namespace fs = std::filesystem;
namespace rc = korvane::testing::real_cli;
using namespace korvane::events;
using namespace korvane::agents;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMockServer = R"PY(
import json, http.server, socketserver, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        n = int(self.headers.get("content-length", 0))
        body = json.loads(self.rfile.read(n) or b"{}")
        count = sum(1 for i in body.get("input", []) if i.get("role") == "user")
        text = "mock reply %d" % count
        item = {"type": "message", "role": "assistant", "id": "msg_1", "content": [{"type": "output_text", "text": text, "annotations": []}]}
        evs = [
          {"type": "response.created", "response": {"id": "resp_1"}},
          {"type": "response.output_item.added", "output_index": 0, "item": item},
          {"type": "response.output_text.delta", "output_index": 0, "content_index": 0, "delta": text, "item_id": "msg_1"},
          {"type": "response.output_item.done", "output_index": 0, "item": item},
          {"type": "response.completed", "response": {"id": "resp_1", "usage": {"input_tokens": 1, "input_tokens_details": None, "output_tokens": 1, "output_tokens_details": None, "total_tokens": 2}}},
        ]
        data = "".join("event: %s\ndata: %s\n\n" % (e["type"], json.dumps(e)) for e in evs).encode()
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.send_response(404); self.send_header("content-length", "0"); self.end_headers()
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = S(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";


std::vector<std::string> message_texts(const std::vector<ThreadItem>& items) {
  std::vector<std::string> texts;
  for (const auto& item : items) {
    if (const auto* m = item.get_if<ThreadItem::Message>()) texts.push_back(m->role + ": " + ContentPart::flatten_text(m->content));
  }
  return texts;
}

}  // namespace

TEST(CodexRealCli, ThreadWrittenByTheToolIsListedReadAndContinuedThroughTheAppServer) {
  auto bin = korvane::testing::fake_codex::real_agent_cli_dir();
  if (!bin) GTEST_SKIP() << "npm could not install @openai/codex (scripts/agent-clis); real Codex check skipped";
  if (!rc::have_python()) GTEST_SKIP() << "no /usr/bin/python3 for the mock model server";

  rc::TempHome temp("codex");
  const fs::path& home = temp.path();
  ASSERT_FALSE(home.empty());
  fs::path ws = home / "ws";
  fs::create_directories(ws);
  fs::create_directories(home / ".codex");
  auto mock = rc::MockServer::start(home, kMockServer);
  ASSERT_TRUE(mock) << mock.error().chain();
  std::ofstream(home / ".codex" / "config.toml")
      << "model = \"mock-model\"\nmodel_provider = \"mock\"\n[model_providers.mock]\nname = \"mock\"\n"
      << "base_url = \"" << mock->base_url() << "/v1\"\nwire_api = \"responses\"\nenv_key = \"MOCK_API_KEY\"\n";

  setenv("HOME", home.c_str(), 1);
  setenv("MOCK_API_KEY", "test-key", 1);
  auto first = external_sessions::spawn_cli_oneshot((*bin / "codex").string(),
                                                    {"exec", "--skip-git-repo-check", "hello there"}, "test", ws);
  ASSERT_TRUE(first) << first.error().chain();

  auto list = ct::list_threads(ws.string());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const ThreadInfo info = list->front();
  EXPECT_EQ(info.cwd, ws.string());
  EXPECT_EQ(info.runtime_kind, "codex");
  EXPECT_TRUE(info.created_at.has_value());
  EXPECT_EQ(fs::path(info.source_path).parent_path().parent_path().parent_path().parent_path(), home / ".codex" / "sessions");
  auto other = ct::list_threads((home / "elsewhere").string());
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  auto items = ct::read_thread(info.id, std::nullopt);
  ASSERT_TRUE(items) << items.error().chain();
  auto texts = message_texts(*items);
  auto count = [&](const std::string& t) { return std::count(texts.begin(), texts.end(), t); };
  EXPECT_EQ(count("user: hello there"), 1) << ::testing::PrintToString(texts);

  cas::SpawnOptions o;
  o.program = (*bin / "codex").string();
  o.cwd = ws;
  o.err = korvane::process::Stdio::Null;
  auto slot = std::make_shared<cas::ClientSlot>(o);
  auto sent = ct::send_turn(slot, info.id, ws.string(), {TurnInputItem::InputText{"second question"}});
  ASSERT_TRUE(sent) << sent.error().chain();

  // The server runs the turn after accepting it; wait (bounded) for its reply.
  std::vector<std::string> after;
  for (int i = 0; i < 150; ++i) {
    auto again = ct::read_thread(info.id, std::nullopt);
    ASSERT_TRUE(again);
    after = message_texts(*again);
    auto replies = std::count_if(after.begin(), after.end(), [](const std::string& t) { return t.rfind("assistant: mock reply", 0) == 0; });
    if (std::count(after.begin(), after.end(), "user: second question") == 1 && replies >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(std::count(after.begin(), after.end(), "user: second question"), 1) << ::testing::PrintToString(after);
  EXPECT_GE(std::count_if(after.begin(), after.end(), [](const std::string& t) { return t.rfind("assistant: mock reply", 0) == 0; }), 2)
      << ::testing::PrintToString(after);

  auto client = slot->current();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->is_alive());
  int pid = client->pid();
  client->terminate();
  EXPECT_NE(::kill(pid, 0), 0);
  mock->stop();
}
