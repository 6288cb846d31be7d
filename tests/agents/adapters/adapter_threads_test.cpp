// The thread operations of the adapters with a thread store of their own,
// reached through the adapter interface as the control channel reaches them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/adapters/claude_gate.hpp"
#include "agents/external_sessions.hpp"
#include "agents/thread_ops.hpp"
#include "support/async_run.hpp"
#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

namespace es = korvane::agents::external_sessions;
namespace fs = std::filesystem;
namespace claude_gate = korvane::agents::adapters::claude_gate;
using korvane::test::run_sync;
using korvane::testing::TestDb;
using namespace korvane::events;
using namespace korvane::agents;

namespace {

using korvane::testing::write_file;


using korvane::testing::read_text;

// One adapter with a store: how to lay down its fixture thread under a HOME,
// the thread's id and items, and the program a turn runs (none when the
// adapter cannot send turns).
struct StoreCase {
  std::string kind;
  std::string thread_id;
  std::function<void(const fs::path& home)> fixture;
  std::vector<ThreadItem> items;
  std::optional<std::string> program;
  std::string want_args;  // argv[1..] the turn "continue" gives, one "[arg]" a line
};

std::vector<StoreCase> store_cases() {
  return {
      {"claude",
       "c-1",
       [](const fs::path& home) {
         write_file(
             home / ".claude" / "projects" / "-ws-claude" / "c-1.jsonl",
             R"({"type":"user","timestamp":"T1","cwd":"/ws/claude","message":{"role":"user","content":"hello claude"}})"
             "\n");
       },
       {ThreadItem::Message{"user", {ContentPart::InputText{"hello claude"}}, "T1"}},
       "claude",
       "[--settings]\n[" + claude_gate::with_gate_settings({}, "", {})[1] + "]\n[--resume]\n[c-1]\n[-p]\n[--]\n[continue]\n"},
      {"cursor",
       "k-1",
       [](const fs::path& home) {
         write_file(home / ".cursor" / "projects" / "ws-cursor" / "agent-transcripts" / "k-1" / "k-1.jsonl",
               R"({"role":"user","message":{"content":"hello cursor"}})"
               "\n");
       },
       {ThreadItem::Message{"user", {ContentPart::InputText{"hello cursor"}}, std::nullopt}},
       "agent",
       "[-p]\n[--resume=k-1]\n[-f]\n[--]\n[continue]\n"},
      {"opencode",
       "ses_1",
       [](const fs::path& home) {
         TestDb db(home / ".local" / "share" / "opencode" / "opencode.db");
         db.exec(
             "create table project (id text primary key, worktree text, name text);"
             "create table session (id text primary key, project_id text, title text, directory text,"
             " time_created integer, time_updated integer, time_archived integer);"
             "create table message (id text primary key, session_id text, time_created integer, data text);"
             "create table part (id text primary key, message_id text, session_id text, time_created integer,"
             " data text);"
             "insert into session values ('ses_1', null, 'Opencode thread', '/ws/opencode', 1, 2, null);"
             "insert into message values ('m1', 'ses_1', 1, "
             "'{\"role\":\"user\",\"time\":{\"created\":1700000000000}}');"
             "insert into part values ('p1', 'm1', 'ses_1', 1, '{\"type\":\"text\",\"text\":\"hello opencode\"}');");
       },
       {ThreadItem::Message{"user", {ContentPart::InputText{"hello opencode"}}, "2023-11-14T22:13:20+00:00"}},
       "opencode",
       "[run]\n[--session]\n[ses_1]\n[--]\n[continue]\n"},
      {"gemini",
       "g-1",
       [](const fs::path& home) {
         fs::path project = home / ".gemini" / "tmp" / "p1";
         write_file(project / ".project_root", "/ws/gemini\n");
         write_file(project / "chats" / "session-g1.json",
               R"({"sessionId":"g-1","lastUpdated":"2025-01-01T00:00:00Z","messages":[)"
               R"({"type":"user","timestamp":"T1","content":"hello gemini"}]})");
       },
       {ThreadItem::Message{"user", {ContentPart::InputText{"hello gemini"}}, "T1"}},
       std::nullopt,
       ""},
      {"copilot",
       "cp-1",
       [](const fs::path& home) {
         fs::path dir = home / ".copilot" / "session-state" / "cp-1";
         write_file(dir / "workspace.yaml", "id: cp-1\ncwd: /ws/copilot\nsummary: Copilot thread\n");
         write_file(dir / "events.jsonl", R"({"type":"user.message","timestamp":"T1","data":{"content":"hello copilot"}})"
                                     "\n");
       },
       {ThreadItem::Message{"user", {ContentPart::InputText{"hello copilot"}}, "T1"}},
       std::nullopt,
       ""},
  };
}

// A temporary HOME holding every case's store, and a private PATH folder
// first on PATH.
class AdapterThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-adapter-threads-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    for (const char* name : {"HOME", "PATH", "XDG_CONFIG_HOME", "CURSOR_AGENT_MODEL", "OPENCODE_DATA_DIR"}) {
      const char* v = getenv(name);
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("CURSOR_AGENT_MODEL");
    unsetenv("OPENCODE_DATA_DIR");
    bin_ = home_ / "bin";
    fs::create_directories(bin_);
    const char* path = getenv("PATH");
    setenv("PATH", (bin_.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    saved_limits_ = es::oneshot_limits();
    for (const auto& c : store_cases()) c.fixture(home_);
  }
  void TearDown() override {
    es::oneshot_limits() = saved_limits_;
    for (const auto& [name, v] : saved_env_) {
      if (v)
        setenv(name.c_str(), v->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // A fake tool that records its working folder and arguments in
  // <home>/<name>.rec, then runs `tail`.
  void fake_tool(const std::string& name, std::string_view tail) {
    fs::path rec = home_ / (name + ".rec");
    fs::path p = bin_ / name;
    write_file(p, "#!/bin/sh\npwd > \"" + rec.string() + "\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> \"" +
                 rec.string() + "\"\n" + std::string(tail));
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path record_of(const std::string& name) const { return home_ / (name + ".rec"); }

  static AdapterPtr adapter(const std::string& kind) {
    AdapterPtr a = AdapterRegistry::with_builtins().get(kind);
    EXPECT_TRUE(a) << kind;
    return a;
  }

  fs::path home_, bin_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  es::OneshotLimits saved_limits_;
};

std::vector<TurnInputItem> turn() { return {TurnInputItem::InputText{"continue"}}; }

}  // namespace

TEST_F(AdapterThreads, EachAdapterListsAndReadsItsOwnStore) {
  for (const StoreCase& c : store_cases()) {
    SCOPED_TRACE(c.kind);
    AdapterPtr a = adapter(c.kind);
    ASSERT_TRUE(a);

    auto list = run_sync(a->list_threads(std::nullopt));
    ASSERT_TRUE(list) << list.error().chain();
    ASSERT_EQ(list->size(), 1u);  // only its own store: the other tools' fixtures are not listed
    EXPECT_EQ((*list)[0].id, c.thread_id);
    EXPECT_EQ((*list)[0].runtime_kind, c.kind);

    // The workspace reaches the store: a folder that holds none of the
    // fixtures lists nothing.
    auto elsewhere = run_sync(a->list_threads(std::string("/nowhere/else")));
    ASSERT_TRUE(elsewhere) << elsewhere.error().chain();
    EXPECT_TRUE(elsewhere->empty());

    auto items = run_sync(a->read_thread(c.thread_id, std::nullopt));
    ASSERT_TRUE(items) << items.error().chain();
    EXPECT_EQ(*items, c.items);
    auto missing = run_sync(a->read_thread("no-such-thread", std::nullopt));
    ASSERT_TRUE(missing) << missing.error().chain();
    EXPECT_TRUE(missing->empty());

    // The incremental read is the whole thread again, whatever the caller saw.
    auto delta = run_sync(a->read_thread_delta(c.thread_id, std::nullopt, ThreadIdentity{"seen", 9}, 5));
    ASSERT_TRUE(delta) << delta.error().chain();
    EXPECT_EQ(*delta, thread_ops::whole_thread_delta(c.thread_id, c.items));
    auto status = run_sync(a->classify_thread(c.thread_id, std::nullopt));
    ASSERT_TRUE(status) << status.error().chain();
    EXPECT_EQ(*status, *thread_ops::status_from_read(c.items));
  }
}

TEST_F(AdapterThreads, SendTurnRunsTheToolOnlyWhereTheAdapterCanSend) {
  fs::path ws = home_ / "ws";
  fs::create_directories(ws);
  // Fakes for every kind, the tools that cannot continue a thread included,
  // so that a run where none belongs would show.
  for (const char* name : {"claude", "agent", "opencode", "gemini", "copilot"}) fake_tool(name, "exit 0\n");

  for (const StoreCase& c : store_cases()) {
    SCOPED_TRACE(c.kind);
    AdapterPtr a = adapter(c.kind);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->supports_app_server(), c.program.has_value());
    auto sent = run_sync(a->send_turn(c.thread_id, ws.string(), turn()));
    if (!c.program) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), thread_ops::kSendTurnUnsupported);
      EXPECT_FALSE(fs::exists(record_of(c.kind)));
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().chain();
    EXPECT_EQ(read_text(record_of(*c.program)), fs::canonical(ws).string() + "\n" + c.want_args);

    // The tool's failure is the turn's failure.
    fake_tool(*c.program, "echo 'no such thread' >&2; exit 3\n");
    auto failed = run_sync(a->send_turn(c.thread_id, std::nullopt, turn()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.kind + ".send_turn: `" + *c.program + "` exited 3: no such thread");
  }
}

// A turn waits for its tool off the caller's thread: on a loop with a single
// thread, a timer still fires while the tool runs, and the tool waits for
// what that timer does.
TEST_F(AdapterThreads, TurnWaitsOnTheBlockingPoolNotOnTheCallersThread) {
  es::oneshot_limits().timeout = std::chrono::seconds(10);
  fs::path go = home_ / "go";
  fake_tool("claude",
            "i=0\nuntil [ -e \"" + go.string() + "\" ]; do i=$((i+1)); [ $i -gt 200 ] && exit 9; sleep 0.05; done\n");
  AdapterPtr a = adapter("claude");
  ASSERT_TRUE(a);

  boost::asio::io_context io;
  auto sent = boost::asio::co_spawn(io, a->send_turn("c-1", std::nullopt, turn()), boost::asio::use_future);
  auto released = boost::asio::co_spawn(
      io,
      [go]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await t.async_wait(boost::asio::use_awaitable);
        write_file(go, "");
      },
      boost::asio::use_future);
  io.run();
  released.get();
  auto r = sent.get();
  EXPECT_TRUE(r) << r.error().chain();
}

// The turn text goes after "--": a text that looks like an option is the
// prompt, not a flag of the tool.
TEST_F(AdapterThreads, TurnTextThatLooksLikeAnOptionComesAfterTheSeparator) {
  fake_tool("claude", "exit 0\n");
  AdapterPtr a = adapter("claude");
  ASSERT_TRUE(a);
  auto sent = run_sync(a->send_turn("c-1", std::nullopt, {TurnInputItem::InputText{"--help me"}}));
  ASSERT_TRUE(sent) << sent.error().chain();
  const std::string rec = read_text(record_of("claude"));
  EXPECT_EQ(rec.substr(rec.find('\n') + 1), "[--settings]\n[" + claude_gate::with_gate_settings({}, "", {})[1] +
                                                "]\n[--resume]\n[c-1]\n[-p]\n[--]\n[--help me]\n");
}

namespace {
bool process_group_gone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }
}  // namespace

// A caller that gives up on a turn (here: a one-second timer wins the race)
// leaves no process of the tool behind, its children included.
TEST_F(AdapterThreads, AnAbandonedTurnLeavesNoProcess) {
  using namespace boost::asio::experimental::awaitable_operators;
  fs::path pid_file = home_ / "tool.pid";
  for (const char* kind : {"claude", "cursor", "opencode", "codex"}) {
    SCOPED_TRACE(kind);
    const std::string program = std::string(kind) == "cursor" ? "agent" : kind;
    fs::remove(pid_file);
    // The tool and a worker of its own; both would run for a minute. The
    // codex fake answers no app-server, so the turn falls back to the tool.
    fake_tool(program, "if [ \"$1\" = app-server ]; then exit 1; fi\n"
                       "sleep 60 & echo $$ > \"" + pid_file.string() + ".tmp\"; mv \"" + pid_file.string() +
                       ".tmp\" \"" + pid_file.string() + "\"\nwait\n");
    AdapterPtr a = adapter(kind);
    ASSERT_TRUE(a);
    boost::asio::io_context io;
    auto raced = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<bool> {
          // The caller gives up after a second, once the tool has started
          // (a loaded machine may take longer to start it).
          auto give_up = [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
            co_await t.async_wait(boost::asio::use_awaitable);
            for (int i = 0; i < 1200 && !fs::exists(pid_file); ++i) {
              t.expires_after(std::chrono::milliseconds(50));
              co_await t.async_wait(boost::asio::use_awaitable);
            }
          };
          auto turn_ = a->send_turn("t-1", std::nullopt, turn());
          auto r = co_await (std::move(turn_) || give_up());
          co_return r.index() == 1;  // the caller gave up first
        },
        boost::asio::use_future);
    io.run();
    ASSERT_TRUE(raced.get()) << "the turn ended before the caller gave up";
    ASSERT_TRUE(fs::exists(pid_file)) << "the tool never started";
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    // The caller resumed only after the tool was stopped and reaped; its
    // worker, in the same group, got the SIGKILL as well.
    EXPECT_NE(::kill(pid, 0), 0) << "the tool still runs";
    for (int i = 0; i < 500 && !process_group_gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(process_group_gone(pid)) << "a process of the tool's group still runs";
  }
}

// The Codex store is read off the caller's executor: a FIFO in place of the
// index file blocks only a thread of the blocking pool, and a timer on the
// caller's single-threaded loop still fires meanwhile.
TEST_F(AdapterThreads, CodexStoreReadsDoNotStallTheCallersExecutor) {
  fs::path index = home_ / ".codex" / "session_index.jsonl";
  fs::create_directories(index.parent_path());
  fs::remove(index);
  ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
  AdapterPtr a = adapter("codex");
  ASSERT_TRUE(a);
  boost::asio::io_context io;
  bool timer_fired = false;
  bool listed = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto r = co_await a->list_threads(std::nullopt);
        listed = static_cast<bool>(r);
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(boost::asio::use_awaitable);
        timer_fired = true;
        // The FIFO is read as no index at all: the listing ends by itself.
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(timer_fired);
  EXPECT_TRUE(listed);
}
