/*
 * Checks the default thread operations, where listing and reading give nothing, sending is
 * refused, and both the delta and the status are derived from one full read of the thread. That
 * read is passed in as a callable; FakeRead plays it with a preset answer and notes its arguments,
 * while run drives each coroutine to its end. The deltas checked here carry the "fallback"
 * identity and reset set to true whatever the caller passed, and a failed read comes back with its
 * error unchanged.
 */
#include "agents/thread_ops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "events/display_hint.hpp"

namespace korvane::agents {
namespace {

namespace asio = boost::asio;
using Msg = korvane::events::ThreadItem::Message;
using Call = korvane::events::ThreadItem::FunctionCall;
using Out = korvane::events::ThreadItem::FunctionCallOutput;

// Runs a coroutine to its end on the calling thread. co_spawn only queues it, and io.run() returns
// once no work is left, so the future is ready when get() is called. Calling get() first would
// wait for ever, as nothing else runs this io_context. An exception thrown in the task comes out
// of get().
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

// A stand-in for an adapter's own `read_thread`: records its arguments and
// answers after a trip through the executor.
struct FakeRead {
  Result<std::vector<korvane::events::ThreadItem>> answer;
  // Owned by the test and must outlive the reads. Going through a pointer lets the const call
  // operator record, and copies of a FakeRead write to the same list.
  std::vector<std::pair<std::string, std::optional<std::string>>>* calls;

  asio::awaitable<Result<std::vector<korvane::events::ThreadItem>>> operator()(const std::string& id,
                                                              const std::optional<std::string>& ws) const {
    calls->emplace_back(id, ws);
    // Suspends here and goes on from the executor's queue, so the operations are tested with a
    // read that does not finish in one step. The reference parameters are used only before this
    // point; afterwards only the member answer is needed, so the FakeRead must live until the
    // coroutine ends.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return answer;
  }
};

TEST(DefaultThreadOps, ListReadAndSend) {
  for (const auto& ws : {std::optional<std::string>{}, std::optional<std::string>{"/w"}}) {
    auto list = thread_ops::default_list_threads(ws);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    auto items = thread_ops::default_read_thread("any-id", ws);
    ASSERT_TRUE(items);
    EXPECT_TRUE(items->empty());
    auto sent = thread_ops::default_send_turn("any-id", ws, {korvane::events::TurnInputItem::InputText{"hi"}});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().chain(), "adapter does not support sending into an external thread");
  }
}

TEST(DefaultThreadOps, DeltaOfAnEmptyThread) {
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;
  // The default read supplies the answer, an empty success, so this test joins the defaults
  // together.
  FakeRead read{thread_ops::default_read_thread("x", std::nullopt), &calls};
  auto delta = run(thread_ops::default_read_thread_delta(read, "no-such-thread", std::nullopt, std::nullopt, 0));
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->thread_id, "no-such-thread");
  EXPECT_TRUE(delta->items.empty());
  EXPECT_EQ(delta->identity, (korvane::events::ThreadIdentity{"fallback", 0}));
  EXPECT_EQ(delta->from_offset, 0u);
  EXPECT_EQ(delta->new_offset, 0u);
  // reset is true even though there are no items.
  EXPECT_TRUE(delta->reset);
  EXPECT_EQ(json::dump(json::to_value(*delta)),
            R"({"from_offset":0,"identity":{"fingerprint":"fallback","size":0},"items":[],"new_offset":0,)"
            R"("reset":true,"thread_id":"no-such-thread"})");

  auto status = run(thread_ops::default_classify_thread(read, "no-such-thread", std::nullopt));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, korvane::events::ThreadStatus::waiting);
}

TEST(DefaultThreadOps, DeltaWrapsTheAdaptersOwnReadIgnoringIdentityAndOffset) {
  // A complete exchange: a request, a tool call, its output under the same id c1, and the
  // assistant's reply.
  std::vector<korvane::events::ThreadItem> thread = {
      Msg{"user", {korvane::events::ContentPart::InputText{"list files"}}, "2026-01-01T00:00:00Z"},
      Call{"Bash", json::Value{{"command", "ls"}}, "c1", std::nullopt},
      Out{"c1", "a\nb\n", std::nullopt},
      Msg{"assistant", {korvane::events::ContentPart::OutputText{"two files"}}, std::nullopt},
  };
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;
  FakeRead read{thread, &calls};

  auto plain = run(thread_ops::default_read_thread_delta(read, "th-1", std::optional<std::string>{"/w"},
                                                         std::nullopt, 0));
  // An identity and an offset of 99, far past the four items, must not cut anything off: the
  // result equals the one from offset 0.
  auto with_identity = run(thread_ops::default_read_thread_delta(
      read, "th-1", std::optional<std::string>{"/w"}, korvane::events::ThreadIdentity{"abc", 1234}, 99));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(with_identity);
  EXPECT_EQ(*plain, *with_identity);
  // One read of the thread for each delta.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::optional<std::string>>{"th-1", "/w"}));

  ASSERT_EQ(plain->items.size(), thread.size());
  for (std::size_t i = 0; i < thread.size(); ++i) {
    EXPECT_EQ(plain->items[i].item, thread[i]);
    EXPECT_EQ(plain->items[i].display, korvane::events::DisplayHint::infer_for(thread[i]));
  }
  EXPECT_EQ(plain->items[1].display.summary, "▸ Bash · ls");
  EXPECT_EQ(plain->identity, (korvane::events::ThreadIdentity{"fallback", 0}));
  EXPECT_TRUE(plain->reset);

  auto status = run(thread_ops::default_classify_thread(read, "th-1", std::nullopt));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, korvane::events::ThreadStatus::waiting);
  // Dropping the reply and the output leaves the call c1 last and unanswered, which turns the
  // status from waiting to executing.
  thread.pop_back();
  thread.pop_back();
  // FakeRead holds its own copy of the thread, so the shortened one has to be assigned again.
  read.answer = thread;
  status = run(thread_ops::default_classify_thread(read, "th-1", std::nullopt));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, korvane::events::ThreadStatus::executing);
}

TEST(DefaultThreadOps, AFailedReadPassesThroughUnchanged) {
  Error err("No such file or directory");
  // The context goes in front of the message, joined by a colon, as the chain() check below spells
  // out.
  err.context("read /h/.claude/projects/x/th.jsonl");
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;
  FakeRead read{tl::unexpected(err), &calls};

  auto delta = run(thread_ops::default_read_thread_delta(read, "th", std::nullopt, std::nullopt, 0));
  ASSERT_FALSE(delta);
  EXPECT_EQ(delta.error(), err);
  EXPECT_EQ(delta.error().chain(), "read /h/.claude/projects/x/th.jsonl: No such file or directory");

  auto status = run(thread_ops::default_classify_thread(read, "th", std::nullopt));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), err);

  // The plain forms behave the same.
  auto d = thread_ops::delta_from_read("th", tl::unexpected(err));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), err);
  // delta_from_read and status_from_read take a finished read result, so no coroutine has to be
  // run here.
  auto s = thread_ops::status_from_read(tl::unexpected(err));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), err);
}

}  // namespace
}  // namespace korvane::agents
