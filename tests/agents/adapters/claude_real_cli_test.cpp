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
#include "support/real_cli.hpp"

namespace ct = korvane::agents::adapters::claude_threads;
namespace fs = std::filesystem;
namespace rc = korvane::testing::real_cli;
using namespace korvane::events;
using namespace korvane::agents;

namespace {

constexpr const char* kMockServer = R"PY(
import json, http.server, socketserver
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, ctype, data):
        self.send_response(200)
        self.send_header("content-type", ctype)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("content-length", 0))) or b"{}")
        if not self.path.startswith("/v1/messages") or "count_tokens" in self.path:
            return self.reply("application/json", json.dumps({"input_tokens": 1}).encode())
        model = body.get("model", "m")
        text = "mock reply %d" % len(body.get("messages", []))
        if body.get("stream"):
            ev = [("message_start", {"type": "message_start", "message": {"id": "msg_1", "type": "message", "role": "assistant", "model": model, "content": [], "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 1}}}),
                  ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
                  ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": text}}),
                  ("content_block_stop", {"type": "content_block_stop", "index": 0}),
                  ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None}, "usage": {"output_tokens": 2}}),
                  ("message_stop", {"type": "message_stop"})]
            self.reply("text/event-stream", "".join("event: %s\ndata: %s\n\n" % (n, json.dumps(d)) for n, d in ev).encode())
        else:
            self.reply("application/json", json.dumps({"id": "msg_1", "type": "message", "role": "assistant", "model": model, "content": [{"type": "text", "text": text}], "stop_reason": "end_turn", "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 2}}).encode())
    def do_GET(self):
        self.send_response(404)
        self.send_header("content-length", "0")
        self.end_headers()
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = S(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

}  // namespace

TEST(ClaudeRealCli, ThreadWrittenByTheToolIsListedReadAndResumed) {
  fs::path bin = rc::npm_bin_dir();
  if (!fs::exists(bin / "claude")) GTEST_SKIP() << "Claude Code CLI not installed in " << bin << " (npm cache)";
  if (!rc::have_python()) GTEST_SKIP() << "no /usr/bin/python3 for the mock model server";

  rc::TempHome temp("claude");
  const fs::path& home = temp.path();
  ASSERT_FALSE(home.empty());
  fs::path ws = home / "my_ws";
  fs::create_directories(ws);
  auto mock = rc::MockServer::start(home, kMockServer);
  ASSERT_TRUE(mock) << mock.error().chain();

  setenv("HOME", home.c_str(), 1);
  setenv("PATH", (bin.string() + ":" + getenv("PATH")).c_str(), 1);
  setenv("ANTHROPIC_BASE_URL", mock->base_url().c_str(), 1);
  setenv("ANTHROPIC_API_KEY", "test-key", 1);
  setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);

  namespace es = external_sessions;
  auto first = es::spawn_cli_oneshot("claude", {"-p", "hello there"}, "test", ws);
  ASSERT_TRUE(first) << first.error().chain();

  auto list = ct::list_threads(ws.string());
  ASSERT_TRUE(list) << list.error().chain();
  ASSERT_EQ(list->size(), 1u);
  const ThreadInfo& info = list->front();
  EXPECT_TRUE(korvane::ids::is_uuid(info.id)) << info.id;
  EXPECT_EQ(info.title, "hello there");
  EXPECT_EQ(info.cwd, ws.string());
  // The tool's first row carries no timestamp, so only `updated_at` is set.
  EXPECT_TRUE(info.updated_at.has_value());
  EXPECT_EQ(info.source_path, (home / ".claude" / "projects" / es::claude_encode_project_path(ws) /
                               (info.id + ".jsonl")).string());

  auto sent = ct::send_turn(info.id, ws.string(), {TurnInputItem::InputText{"second question"}});
  ASSERT_TRUE(sent) << sent.error().chain();

  auto items = ct::read_thread(info.id, ws.string());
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

  mock->stop();
}
