/*
 * Drives RwLock through its immediate try_ calls and its awaitable read and write, checking who
 * may hold it together and how the queue is served. Single-threaded tests park coroutines on an
 * io_context, use waiting() to learn that they are queued, then reset a guard to pass the lock on.
 * One test contends from a thread pool, and the last destroys the context before a granted waiter
 * resumes.
 */
#include "base/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace korvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs handlers until the predicate holds (or a generous bound passes).
template <typename P>
void run_until(asio::io_context& io, P pred) {
  // Gives up silently after 10000 rounds, at least one second of sleeping in all, so a caller has
  // to assert the condition again where a timeout matters.
  for (int i = 0; i < 10000 && !pred(); ++i) {
    // A context that runs out of work is stopped, and poll() on a stopped context returns at once,
    // so each round has to restart it.
    io.restart();
    io.poll();
    if (!pred()) std::this_thread::sleep_for(100us);
  }
}

TEST(RwLock, ReadersShareWritersExclude) {
  asio::io_context io;
  RwLock<int> lock(1);
  std::vector<std::string> log;

  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(**r1, 1);
  EXPECT_EQ(lock.readers(), 2u);
  EXPECT_FALSE(lock.try_write());

  // A writer waits for both readers; a reader after it waits for the writer.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto w = co_await lock.write();
    *w = 2;
    log.push_back("write");
  }, asio::detached);
  run_until(io, [&] { return lock.waiting() == 1; });
  EXPECT_FALSE(lock.try_read()) << "a queued writer holds back new readers";
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await lock.read();
    log.push_back("read " + std::to_string(*r));
  }, asio::detached);
  run_until(io, [&] { return lock.waiting() == 2; });
  EXPECT_TRUE(log.empty());

  r1.reset();
  io.restart();
  io.poll();
  EXPECT_TRUE(log.empty()) << "one reader still holds the lock";
  r2.reset();
  run_until(io, [&] { return log.size() == 2; });
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "write");
  EXPECT_EQ(log[1], "read 2");
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.writer_active());
  EXPECT_TRUE(lock.try_write());
}

TEST(RwLock, QueuedReadersAreGrantedTogether) {
  asio::io_context io;
  RwLock<int> lock;
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  std::atomic<int> inside{0};
  int max_inside = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await lock.read();
      max_inside = std::max(max_inside, ++inside);
      // Suspending while the guard is held lets the other readers enter; without it each would
      // leave before the next resumed and the maximum would stay 1.
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      co_await t.async_wait(asio::use_awaitable);
      --inside;
    }, asio::detached);
  }
  run_until(io, [&] { return lock.waiting() == 3; });
  w.reset();
  io.restart();
  io.run();
  EXPECT_EQ(max_inside, 3);
  EXPECT_EQ(lock.readers(), 0u);
}

TEST(RwLock, WritersAreExclusiveAcrossThreads) {
  asio::thread_pool pool(4);
  RwLock<std::pair<long, long>> lock;
  constexpr int kTasks = 64, kRounds = 50;
  std::vector<std::future<void>> done;
  std::atomic<bool> torn{false};
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(pool, [&, t]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        if ((t + i) % 3 == 0) {
          auto r = co_await lock.read();
          if (r->first != r->second) torn = true;
        } else {
          auto w = co_await lock.write();
          ++w->first;
          std::this_thread::yield();
          ++w->second;
        }
        // Let other tasks in between holds.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }, asio::use_future));
  }
  // get() waits for the task and rethrows what it threw, so the checks below run after the last
  // hold has ended.
  for (auto& f : done) f.get();
  auto r = lock.try_read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(torn);
  EXPECT_EQ((*r)->first, (*r)->second);
  // For t = 0 the reads fall on i = 0, 3, ..., 48, which is 17 of 50 rounds, leaving 33 writes; a
  // lost increment makes the totals differ.
  long writes = 0;
  for (int t = 0; t < kTasks; ++t)
    for (int i = 0; i < kRounds; ++i) writes += (t + i) % 3 != 0;
  EXPECT_EQ((*r)->first, writes);
}

TEST(RwLock, DroppedWaiterReleasesItsGrant) {
  RwLock<int> lock;
  {
    asio::io_context io;
    auto w = lock.try_write();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { auto r = co_await lock.read(); }, asio::detached);
    run_until(io, [&] { return lock.waiting() == 1; });
    w.reset();  // grants the reader, whose resumption is posted to io...
  }             // ...and io is destroyed without running it.
  // Destroying io destroys the suspended coroutine, and the grant made to it has to be given back
  // then, or the lock would stay held by a reader that no longer exists.
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace korvane
