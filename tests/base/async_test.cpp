#include "base/async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/log_capture.hpp"
#include "support/run_co.hpp"
#include "base/shared_run.hpp"

using namespace korvane;
using namespace korvane::async;
using korvane::testing::run_co;
using korvane::testing::sleep_for;
using boost::asio::awaitable;
using namespace std::chrono_literals;

TEST(BoundedQueue, BufferedValuesArriveBeforeEndOfStream) {
  boost::asio::io_context ioc;
  auto got = run_co(ioc, []() -> awaitable<std::vector<int>> {
    auto [tx, rx] = bounded<int>(8);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE((co_await tx.send(i)).has_value());
    { auto drop = std::move(tx); }  // last sender gone
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    // End of stream is sticky.
    EXPECT_FALSE((co_await rx.recv()).has_value());
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(BoundedQueue, SendWaitsForRoomAndBlockedSendersKeepTheirOrder) {
  boost::asio::io_context ioc;
  auto [tx, rx] = bounded<int>(2);
  std::vector<int> completed;
  auto producer = [&completed](Sender<int> s, int v) -> awaitable<void> {
    EXPECT_TRUE((co_await s.send(v)).has_value());
    completed.push_back(v);
  };
  for (int v : {1, 2, 3, 4}) boost::asio::co_spawn(ioc, producer(tx, v), boost::asio::detached);
  { auto drop = std::move(tx); }
  ioc.poll();
  EXPECT_EQ(completed, (std::vector<int>{1, 2}));  // 3 and 4 wait for room
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.try_recv(), 1);
  ioc.poll();
  EXPECT_EQ(completed, (std::vector<int>{1, 2, 3}));
  std::vector<int> rest;
  while (auto v = rx.try_recv()) rest.push_back(*v);
  ioc.poll();
  while (auto v = rx.try_recv()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(completed, (std::vector<int>{1, 2, 3, 4}));
}

namespace weighed {
// A value that packs `weight` others, as a run of lines does.
struct Pack {
  int id = 0;
  std::size_t weight = 1;
};
std::size_t queue_weight(const Pack& p) { return p.weight; }
}  // namespace weighed

TEST(BoundedQueue, AValueTakesItsWeightOfTheCapacity) {
  using weighed::Pack;
  boost::asio::io_context ioc;
  auto [tx, rx] = bounded<Pack>(8);
  auto ids = [&rx = rx] {
    std::vector<int> out;
    while (auto v = rx.try_recv()) out.push_back(v->id);
    return out;
  };
  // Values go in while they fit; one that does not waits, and so does
  // everything behind it, however light.
  EXPECT_EQ(tx.try_send(Pack{1, 5}), TrySend::ok);
  EXPECT_EQ(tx.try_send(Pack{2, 4}), TrySend::full);
  EXPECT_EQ(tx.try_send(Pack{3, 3}), TrySend::ok);
  std::vector<int> completed;
  auto producer = [&completed](Sender<Pack> s, Pack p) -> awaitable<void> {
    EXPECT_TRUE((co_await s.send(p)).has_value());
    completed.push_back(p.id);
  };
  boost::asio::co_spawn(ioc, producer(tx, Pack{4, 6}), boost::asio::detached);
  boost::asio::co_spawn(ioc, producer(tx, Pack{5, 1}), boost::asio::detached);
  ioc.poll();
  EXPECT_TRUE(completed.empty());
  // Taking 1 leaves 3 of 8: 4 (6) still does not fit, and 5 stays behind it,
  // as does a light value tried now.
  EXPECT_EQ(rx.try_recv()->id, 1);
  ioc.poll();
  EXPECT_TRUE(completed.empty());
  EXPECT_EQ(tx.try_send(Pack{6, 1}), TrySend::full);
  EXPECT_EQ(rx.try_recv()->id, 3);
  ioc.poll();
  EXPECT_EQ(completed, (std::vector<int>{4, 5}));
  EXPECT_EQ(ids(), (std::vector<int>{4, 5}));

  // A value heavier than the whole capacity goes in alone, into an empty
  // queue; a bulk send then waits behind it for room.
  EXPECT_EQ(tx.try_send(Pack{7, 20}), TrySend::ok);
  EXPECT_EQ(tx.try_send(Pack{8, 1}), TrySend::full);
  std::vector<Pack> bulk = {Pack{9, 2}, Pack{10, 7}, Pack{11, 1}};
  bool bulk_done = false;
  ioc.restart();  // it ran out of work above
  boost::asio::co_spawn(
      ioc,
      [](Sender<Pack> s, std::vector<Pack>& b, bool& done) -> awaitable<void> {
        EXPECT_TRUE((co_await s.send_all(std::span<Pack>(b))).has_value());
        done = true;
      }(tx, bulk, bulk_done),
      boost::asio::detached);
  ioc.poll();
  EXPECT_FALSE(bulk_done);
  EXPECT_EQ(rx.try_recv()->id, 7);
  // 9 (2) goes in; 10 (7) would make 9 of 8 and waits until 9 is taken.
  ioc.poll();
  EXPECT_FALSE(bulk_done);
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_recv()->id, 9);
  ioc.poll();
  EXPECT_TRUE(bulk_done);
  EXPECT_EQ(ids(), (std::vector<int>{10, 11}));
}

TEST(BoundedQueue, ManyProducersOnThreadsLoseNothingAndKeepPerProducerOrder) {
  boost::asio::thread_pool pool(4);
  constexpr int kProducers = 4, kEach = 5000;
  auto [tx, rx] = bounded<std::pair<int, int>>(16);
  for (int p = 0; p < kProducers; ++p) {
    boost::asio::co_spawn(pool, [](Sender<std::pair<int, int>> s, int p) -> awaitable<void> {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE((co_await s.send({p, i})).has_value());
    }(tx, p), boost::asio::detached);
  }
  { auto drop = std::move(tx); }
  auto done = boost::asio::co_spawn(pool, [](Receiver<std::pair<int, int>> r) -> awaitable<int> {
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto v = co_await r.recv()) {
      EXPECT_EQ(v->second, next[v->first]) << "producer " << v->first;
      next[v->first] = v->second + 1;
      ++total;
    }
    co_return total;
  }(std::move(rx)), boost::asio::use_future);
  EXPECT_EQ(done.get(), kProducers * kEach);
  pool.join();
}

TEST(BoundedQueue, AReceiverWaitsAwakeForAValueAtMostAsLongAsItIsTold) {
  auto [tx, rx] = bounded<int>(4);
  if (!detail::several_processors()) {
    // Waiting awake would keep the sender out: it only looks.
    EXPECT_FALSE(rx.wait_awake(std::chrono::hours(1)));
  } else {
    // Nothing comes: false, and not before the time is up.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rx.wait_awake(2ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2ms);
    // A value sent from another thread while it waits ends the wait.
    std::atomic<bool> waiting{false};
    std::thread sender([&, tx = tx]() mutable {
      while (!waiting.load()) std::this_thread::yield();
      EXPECT_EQ(tx.try_send(7), TrySend::ok);
    });
    waiting.store(true);
    EXPECT_TRUE(rx.wait_awake(std::chrono::seconds(60)));
    sender.join();
  }
  // A buffered value needs no wait, and is still there to take.
  EXPECT_EQ(tx.try_send(8), TrySend::ok);
  EXPECT_TRUE(rx.wait_awake(0ms));
  if (detail::several_processors()) {
    EXPECT_EQ(rx.try_recv(), std::optional<int>(7));
  }
  EXPECT_EQ(rx.try_recv(), std::optional<int>(8));
  EXPECT_FALSE(rx.wait_awake(0ms));
}

TEST(BriefMutex, ATakerThatFindsItHeldLongerThanItsSpinWaitsForTheRelease) {
  detail::BriefMutex mu;
  std::atomic<bool> taken{false};
  mu.lock();
  std::thread taker([&] {
    std::lock_guard lock(mu);
    taken.store(true);
  });
  std::this_thread::sleep_for(5ms);  // well past its awake spin
  EXPECT_FALSE(taken.load());
  mu.unlock();
  taker.join();
  EXPECT_TRUE(taken.load());
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(BoundedQueue, BulkSendsWaitForRoomInLineAndBulkTakesLetBlockedSendersIn) {
  boost::asio::io_context ioc;
  // A poll that runs out of work stops the context: each one starts it again.
  auto poll = [&ioc] {
    ioc.restart();
    ioc.poll();
  };
  auto [tx, rx] = bounded<int>(4);
  bool bulk_done = false, single_done = false;
  // A single sender already waits when the burst comes: the burst queues
  // behind it, not past it.
  ASSERT_EQ(tx.try_send(0), TrySend::ok);
  ASSERT_EQ(tx.try_send(1), TrySend::ok);
  ASSERT_EQ(tx.try_send(2), TrySend::ok);
  ASSERT_EQ(tx.try_send(3), TrySend::ok);
  // Coroutine lambdas without captures: what they use comes as parameters.
  boost::asio::co_spawn(ioc, [](Sender<int> s, bool& done) -> awaitable<void> {
    EXPECT_TRUE((co_await s.send(4)).has_value());
    done = true;
  }(tx, single_done), boost::asio::detached);
  poll();
  std::vector<int> burst = {5, 6, 7, 8, 9, 10, 11};
  boost::asio::co_spawn(ioc, [](Sender<int> s, std::vector<int>& values, bool& done) -> awaitable<void> {
    EXPECT_TRUE((co_await s.send_all(values)).has_value());
    done = true;
  }(tx, burst, bulk_done), boost::asio::detached);
  poll();
  EXPECT_FALSE(single_done);
  EXPECT_FALSE(bulk_done);
  std::vector<int> got;
  for (int round = 0; round < 10 && !bulk_done; ++round) {
    // Never more than the capacity is buffered, and a take makes room for
    // the waiting senders at once.
    EXPECT_LE(rx.size(), 4u);
    rx.try_recv_all(got, 3);
    poll();
  }
  EXPECT_TRUE(single_done);
  EXPECT_TRUE(bulk_done);
  // Copies leave the values where they were.
  const std::vector<int> copies = {12, 13};
  bool copies_done = false;
  boost::asio::co_spawn(ioc, [](Sender<int> s, const std::vector<int>& values, bool& done) -> awaitable<void> {
    EXPECT_TRUE((co_await s.send_copies(values)).has_value());
    done = true;
  }(std::move(tx), copies, copies_done), boost::asio::detached);
  for (int round = 0; round < 10 && !copies_done; ++round) {
    rx.try_recv_all(got);
    poll();
  }
  EXPECT_TRUE(copies_done);
  while (rx.try_recv_all(got) > 0) poll();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(copies, (std::vector<int>{12, 13}));
  auto end = run_co(ioc, [](Receiver<int>& r) -> awaitable<bool> { co_return (co_await r.recv()).has_value(); }(rx));
  EXPECT_FALSE(end);
}

TEST(BoundedQueue, ABatchTakesEverythingAndItsSlotsAreReusedByTheNextCopies) {
  boost::asio::io_context ioc;
  auto [tx, rx] = bounded<std::string>(8);
  auto start_send = [&](const std::vector<std::string>& values, std::optional<Result<void>>& sent) {
    boost::asio::co_spawn(ioc, [](Sender<std::string>& s, const std::vector<std::string>& v,
                                  std::optional<Result<void>>& out) -> awaitable<void> {
      out = co_await s.send_copies(v);
    }(tx, values, sent), boost::asio::detached);
    ioc.restart();
    ioc.poll();
  };
  auto send = [&](const std::vector<std::string>& values) {
    std::optional<Result<void>> sent;
    start_send(values, sent);
    return sent && sent->has_value();
  };
  auto texts = [](char c, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(std::string(100, c) + std::to_string(i));
    return out;
  };
  auto values_of = [](Receiver<std::string>::Batch& b) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < b.count; ++i) out.push_back(b[i]);
    return out;
  };
  Receiver<std::string>::Batch batch;
  EXPECT_EQ(rx.try_recv_batch(batch), 0u);

  // A batch starts where the queue's first value is, wherever that is in its
  // ring, and holds the values in order.
  const auto first = texts('a', 3);
  ASSERT_TRUE(send(first));
  auto one = run_co(ioc, [](Receiver<std::string>& r) -> awaitable<std::optional<std::string>> {
    co_return co_await r.recv();
  }(rx));
  EXPECT_EQ(one, first[0]);
  const auto more = texts('b', 2);
  ASSERT_TRUE(send(more));
  ASSERT_EQ(rx.try_recv_batch(batch), 4u);
  EXPECT_EQ(values_of(batch), (std::vector<std::string>{first[1], first[2], more[0], more[1]}));

  // A full batch's slots go back to the queue with the next batch; the copies
  // after that are made into the storage of the values it held, except the
  // one let go.
  ASSERT_TRUE(send(texts('c', 8)));
  ASSERT_EQ(rx.try_recv_batch(batch), 8u);
  EXPECT_EQ(values_of(batch), texts('c', 8));
  std::vector<const char*> kept;
  for (std::size_t i = 0; i < batch.count; ++i)
    if (i != 3) kept.push_back(batch[i].data());
  batch.slot(3).reset();
  ASSERT_TRUE(send(texts('d', 8)));
  ASSERT_EQ(rx.try_recv_batch(batch), 8u);
  EXPECT_EQ(values_of(batch), texts('d', 8));
  ASSERT_TRUE(send(texts('e', 8)));
  ASSERT_EQ(rx.try_recv_batch(batch), 8u);
  EXPECT_EQ(values_of(batch), texts('e', 8));
  std::size_t reused = 0;
  for (std::size_t i = 0; i < batch.count; ++i)
    reused += std::find(kept.begin(), kept.end(), batch[i].data()) != kept.end();
  EXPECT_EQ(reused, kept.size());

  // A sender that waited for room gets in behind a batch, and goes on.
  const auto many = texts('f', 12);
  std::optional<Result<void>> sent;
  start_send(many, sent);
  EXPECT_FALSE(sent.has_value());
  std::vector<std::string> got;
  for (int round = 0; round < 10 && got.size() < many.size(); ++round) {
    rx.try_recv_batch(batch);
    for (auto& v : values_of(batch)) got.push_back(v);
    ioc.restart();
    ioc.poll();
  }
  EXPECT_EQ(got, many);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->has_value());
}

// Whatever the capacity, bulk sends, single takes and batch takes in any mix
// keep every value in order as the queue's ring wraps, grows and trades its
// slots with a batch.
TEST(BoundedQueue, AnyCapacityKeepsOrderAcrossWrapsAndBatches) {
  for (std::size_t capacity : {1u, 3u, 5u, 37u, 512u}) {
    SCOPED_TRACE(capacity);
    boost::asio::io_context ioc;
    auto [tx, rx] = bounded<std::string>(capacity);
    Receiver<std::string>::Batch batch;
    std::vector<std::string> sent, got;
    unsigned seed = 11;
    auto random = [&](unsigned below) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % below;
    };
    int next = 0;
    for (int round = 0; round < 300; ++round) {
      std::vector<std::string> values;
      for (unsigned n = random(static_cast<unsigned>(2 * capacity + 3)); n > 0; --n)
        values.push_back(std::to_string(next++));
      sent.insert(sent.end(), values.begin(), values.end());
      std::optional<Result<void>> done;
      boost::asio::co_spawn(ioc, [](Sender<std::string>& s, std::vector<std::string> v,
                                    std::optional<Result<void>>& out) -> awaitable<void> {
        out = co_await s.send_copies(v);
      }(tx, std::move(values), done), boost::asio::detached);
      // Take in either way until the send has gone in whole.
      for (int turn = 0; turn < 10000 && !done; ++turn) {
        ioc.restart();
        ioc.poll();
        if (random(2) == 0) {
          if (auto one = rx.try_recv()) got.push_back(*one);
        } else if (rx.try_recv_batch(batch) > 0) {
          for (std::size_t i = 0; i < batch.count; ++i) got.push_back(batch[i]);
        }
      }
      ASSERT_TRUE(done && done->has_value());
    }
    while (rx.try_recv_batch(batch) > 0)
      for (std::size_t i = 0; i < batch.count; ++i) got.push_back(batch[i]);
    EXPECT_EQ(got, sent);
  }
}

TEST(BoundedQueue, ABulkSendToAGoneReceiverFailsAndDropsTheRest) {
  boost::asio::io_context ioc;
  auto poll = [&ioc] {
    ioc.restart();
    ioc.poll();
  };
  auto [tx, rx] = bounded<int>(2);
  std::optional<Result<void>> sent;
  std::vector<int> burst = {1, 2, 3, 4};
  boost::asio::co_spawn(ioc, [](Sender<int>& s, std::vector<int>& values, std::optional<Result<void>>& out) -> awaitable<void> {
    out = co_await s.send_all(values);
  }(tx, burst, sent), boost::asio::detached);
  poll();
  EXPECT_FALSE(sent.has_value());
  EXPECT_EQ(rx.size(), 2u);
  { auto drop = std::move(rx); }
  poll();
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->has_value());
  EXPECT_EQ(sent->error().message(), "channel closed");
}

TEST(BoundedQueue, GoneReceiverFailsWaitingAndLaterSends) {
  boost::asio::io_context ioc;
  auto [tx, rx] = bounded<int>(1);
  std::optional<Result<void>> blocked;
  ASSERT_EQ(tx.try_send(1), TrySend::ok);
  EXPECT_EQ(tx.try_send(2), TrySend::full);
  boost::asio::co_spawn(ioc, [&]() -> awaitable<void> { blocked = co_await tx.send(2); }, boost::asio::detached);
  ioc.poll();
  EXPECT_FALSE(blocked.has_value());
  { auto drop = std::move(rx); }
  ioc.poll();
  ASSERT_TRUE(blocked.has_value());
  ASSERT_FALSE(blocked->has_value());
  EXPECT_EQ(blocked->error().message(), "channel closed");
  EXPECT_EQ(tx.try_send(3), TrySend::closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedQueue, CloseRefusesSendsButKeepsBufferedValues) {
  boost::asio::io_context ioc;
  auto [tx, rx] = bounded<int>(4);
  ASSERT_EQ(tx.try_send(7), TrySend::ok);
  rx.close();
  EXPECT_EQ(tx.try_send(8), TrySend::closed);
  auto got = run_co(ioc, [](Receiver<int>& r) -> awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await r.recv()) out.push_back(*v);
    co_return out;
  }(rx));
  EXPECT_EQ(got, std::vector<int>{7});
}

TEST(BoundedQueue, WaitingReceiveCanBeCancelled) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context ioc;
  auto [tx, rx] = bounded<int>(4);
  auto which = run_co(ioc, [](Receiver<int>& r) -> awaitable<std::size_t> {
    auto res = co_await (r.recv() || sleep_for(20ms));
    co_return res.index();
  }(rx));
  EXPECT_EQ(which, 1u);  // the timer won and the receive was cancelled
  // The queue still works after the cancelled wait.
  ASSERT_EQ(tx.try_send(5), TrySend::ok);
  EXPECT_EQ(rx.try_recv(), 5);
}

TEST(Broadcast, NoReceiverFailsAndLaggingReceiverSkipsAhead) {
  auto [tx, rx0] = broadcast<int>(4);
  { auto drop = std::move(rx0); }
  EXPECT_FALSE(tx.send(1).has_value());  // nobody listens

  auto rx = tx.subscribe();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i).has_value());
  auto first = rx.try_recv();
  ASSERT_TRUE(first && !first->has_value());
  EXPECT_EQ(first->error().kind, BroadcastError::Kind::lagged);
  EXPECT_EQ(first->error().skipped, 6u);
  std::vector<int> got;
  while (auto r = rx.try_recv()) got.push_back(r->value());
  EXPECT_EQ(got, (std::vector<int>{6, 7, 8, 9}));

  boost::asio::io_context ioc;
  auto late = tx.subscribe();  // sees only what comes after it subscribed
  ASSERT_EQ(*tx.send(42), 2u);
  { auto drop = std::move(tx); }
  auto rest = run_co(ioc, [](BroadcastReceiver<int>& r) -> awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto v = co_await r.recv();
      if (!v) {
        EXPECT_EQ(v.error().kind, BroadcastError::Kind::closed);
        break;
      }
      out.push_back(*v);
    }
    co_return out;
  }(late));
  EXPECT_EQ(rest, std::vector<int>{42});
}

TEST(Broadcast, ABurstReachesEveryReceiverInOrderAndLagsAsSingleSends) {
  auto [tx, first] = broadcast<int>(3);
  auto second = tx.subscribe();
  const std::vector<int> burst = {1, 2, 3, 4, 5};
  auto sent = tx.send_all(burst);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 2u);
  for (auto* r : {&first, &second}) {
    auto lag = r->try_recv();
    ASSERT_TRUE(lag.has_value());
    ASSERT_FALSE(lag->has_value());
    EXPECT_EQ(lag->error().kind, BroadcastError::Kind::lagged);
    EXPECT_EQ(lag->error().skipped, 2u);
    std::vector<int> got;
    while (auto v = r->try_recv()) got.push_back(**v);
    EXPECT_EQ(got, (std::vector<int>{3, 4, 5}));
  }
  { auto gone = std::move(first); }
  { auto gone = std::move(second); }
  EXPECT_FALSE(tx.send_all(burst).has_value());
}

TEST(Broadcast, WaitingReceiverWakesOnSend) {
  boost::asio::io_context ioc;
  auto [tx, rx] = broadcast<std::string>(8);
  std::string got;
  boost::asio::co_spawn(ioc, [&]() -> awaitable<void> { got = (co_await rx.recv()).value(); }, boost::asio::detached);
  ioc.poll();
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(tx.send("hello").has_value());
  ioc.poll();
  EXPECT_EQ(got, "hello");
}

TEST(CancellationTokenTest, CancelWakesWaitersAndChildrenButNotParents) {
  boost::asio::io_context ioc;
  CancellationToken parent;
  auto child = parent.child_token();
  auto grandchild = child.child_token();
  auto lone = parent.child_token();
  int woke = 0;
  for (auto* t : {&parent, &child, &grandchild}) {
    boost::asio::co_spawn(ioc, [](CancellationToken tok, int& n) -> awaitable<void> {
      co_await tok.cancelled();
      ++n;
    }(*t, woke), boost::asio::detached);
  }
  ioc.poll();
  EXPECT_EQ(woke, 0);
  lone.cancel();
  EXPECT_TRUE(lone.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  { CancellationToken copy = child; }  // dropping a copy does not cancel
  EXPECT_FALSE(child.is_cancelled());
  parent.cancel();
  ioc.run();
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child_token().is_cancelled());  // born cancelled
  ioc.restart();
  run_co(ioc, [](CancellationToken t) -> awaitable<void> { co_await t.cancelled(); }(parent));  // returns at once
}

TEST(MutexTest, ExcludesAcrossThreadsAndSuspensions) {
  boost::asio::thread_pool pool(4);
  Locked<std::pair<int, int>> shared;  // (inside, total)
  std::atomic<int> overlaps = 0;
  std::vector<std::future<void>> done;
  for (int t = 0; t < 8; ++t) {
    done.push_back(boost::asio::co_spawn(pool, [&]() -> awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto g = co_await shared.lock();
        if (g->first++ != 0) ++overlaps;
        if (i % 16 == 0) co_await sleep_for(0ms);  // suspend while holding the lock
        ++g->second;
        --g->first;
      }
    }, boost::asio::use_future));
  }
  for (auto& f : done) f.get();
  pool.join();
  EXPECT_EQ(overlaps.load(), 0);
  auto g = shared.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->second, 8 * 200);
  EXPECT_FALSE(shared.try_lock().has_value());
}

TEST(MutexTest, WaitersGetTheLockInArrivalOrder) {
  boost::asio::io_context ioc;
  Mutex m;
  auto first = m.try_lock();
  ASSERT_TRUE(first.has_value());
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(ioc, [&, i]() -> awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
    }, boost::asio::detached);
  }
  ioc.poll();
  EXPECT_TRUE(order.empty());
  first->unlock();
  ioc.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(m.is_locked());
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersThread) {
  boost::asio::io_context ioc;
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  auto r = korvane::testing::run_co(ioc, [&]() -> awaitable<std::pair<int, std::thread::id>> {
    auto job = [&] {
      ran_on = std::this_thread::get_id();
      return 42;
    };
    int v = co_await run_blocking(std::move(job));
    co_return std::pair{v, std::this_thread::get_id()};
  }());
  EXPECT_EQ(r.first, 42);
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(r.second, caller);

  // An exception of the function reaches the awaiting coroutine.
  auto thrown = korvane::testing::run_co(ioc, []() -> awaitable<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(thrown, "boom");
}

// A lane of width 2 with 8 jobs held: the first two hold pool threads, six
// wait, and the pool still runs other work meanwhile; released, all end,
// a failing one included.
TEST(RunBlocking, ALaneHoldsAtMostItsWidthOfThePoolAndKeepsTheRestWaitingInTurn) {
  boost::asio::io_context ioc;
  BlockingLane lane(2);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::mutex mu;
  std::vector<int> started;
  std::atomic<int> inside{0}, most{0}, ended{0};
  for (int i = 0; i < 8; ++i) {
    boost::asio::co_spawn(
        ioc,
        [&, i]() -> awaitable<void> {
          auto job = [&, i] {
            {
              std::lock_guard lock(mu);
              started.push_back(i);
            }
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            gate.wait();
            --inside;
            if (i == 3) throw std::runtime_error("a failing job frees its place");
            return i;
          };
          try {
            co_await run_blocking(lane, std::move(job));
          } catch (const std::runtime_error&) {
          }
          ++ended;
        },
        boost::asio::detached);
  }
  std::thread loop([&] { ioc.run(); });
  for (int i = 0; i < 500 && lane.waiting() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(lane.running(), 2u);
  EXPECT_EQ(lane.waiting(), 6u);
  // Other work on the pool is not held behind the lane's.
  std::promise<int> other;
  auto other_done = other.get_future();
  boost::asio::post(blocking_pool(), [&] { other.set_value(7); });
  ASSERT_EQ(other_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ended.load(), 0);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::set<int>(started.begin(), started.end()), (std::set<int>{0, 1}));  // the first two in
  }
  open.set_value();
  loop.join();
  EXPECT_EQ(ended.load(), 8);
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(std::set<int>(started.begin(), started.end()).size(), 8u);
  EXPECT_EQ(lane.running(), 0u);
  EXPECT_EQ(lane.waiting(), 0u);
}

// Many waits for "a timer or a token" at once on a thread pool, each token
// cancelled from another thread just as its timer runs out, so both sides
// often end at the same moment: every wait ends, whichever side wins. (Off a
// strand, the loser's cancellation touched a freed timer operation.)
awaitable<int> race_many(boost::asio::thread_pool& pool, int rounds) {
  using namespace boost::asio::experimental::awaitable_operators;
  int token_won = 0;
  for (int i = 0; i < rounds; ++i) {
    CancellationToken token;
    boost::asio::post(pool, [token] { token.cancel(); });
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::microseconds(i % 4 * 20));
    auto op = timer.async_wait(boost::asio::use_awaitable) || token.async_wait();
    auto r = co_await on_strand(std::move(op));
    token_won += r.index() == 1;
  }
  co_return token_won;
}

// Each pinned executor runs its work on one thread; those handed out in turn
// spread over a few threads and come back to the first.
TEST(PinnedExecutor, KeepsItsWorkOnOneThreadAndHandsOutThreadsInTurn) {
  auto thread_of = [](const boost::asio::any_io_executor& ex) {
    std::promise<std::thread::id> id;
    boost::asio::post(ex, [&id] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  };
  std::vector<boost::asio::any_io_executor> handed;
  for (int i = 0; i < 5; ++i) handed.push_back(korvane::async::pinned_executor());
  std::set<std::thread::id> threads;
  for (int i = 0; i < 4; ++i) {
    const auto id = thread_of(handed[static_cast<std::size_t>(i)]);
    EXPECT_NE(id, std::this_thread::get_id());
    for (int again = 0; again < 3; ++again) EXPECT_EQ(thread_of(handed[static_cast<std::size_t>(i)]), id);
    threads.insert(id);
  }
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(thread_of(handed[4]), thread_of(handed[0]));
}

TEST(OnStrand, RacesOnAThreadPoolAllEnd) {
  boost::asio::thread_pool pool(4);
  std::vector<std::future<int>> done;
  for (int i = 0; i < 32; ++i) {
    done.push_back(boost::asio::co_spawn(pool, race_many(pool, 300), boost::asio::use_future));
  }
  int token_won = 0;
  for (auto& d : done) {
    ASSERT_EQ(d.wait_for(120s), std::future_status::ready) << "a race never ended";
    token_won += d.get();
  }
  EXPECT_GT(token_won, 0);
  pool.join();
}

// A task started on its own that ends by an exception says so in the log,
// under its name; one that ends by cancellation, or normally, says nothing.
TEST(FaultOf, GivesTheErrorOfATaskAndPassesCancellationOn) {
  auto throws = []() -> awaitable<void> {
    co_await boost::asio::post(boost::asio::use_awaitable);
    throw std::runtime_error("the hook broke");
  };
  auto ends = []() -> awaitable<void> { co_return; };
  auto aborted = []() -> awaitable<void> {
    co_await boost::asio::post(boost::asio::use_awaitable);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  };
  boost::asio::io_context ioc;
  EXPECT_EQ(run_co(ioc, async::fault_of(throws())), std::optional<std::string>("the hook broke"));
  EXPECT_EQ(run_co(ioc, async::fault_of(ends())), std::nullopt);
  EXPECT_THROW(run_co(ioc, async::fault_of(aborted())), boost::system::system_error);
}

TEST(Logged, ATaskEndedByAnExceptionIsLogged) {
  korvane::testing::LogCapture log;
  boost::asio::thread_pool pool(2);
  auto throws = []() -> awaitable<void> {
    co_await boost::asio::post(boost::asio::use_awaitable);
    throw std::runtime_error("the file went away");
  };
  auto aborted = []() -> awaitable<int> {
    co_await boost::asio::post(boost::asio::use_awaitable);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  };
  auto ends = []() -> awaitable<int> { co_return 1; };
  boost::asio::co_spawn(pool, throws(), async::logged("pane reader"));
  boost::asio::co_spawn(pool, aborted(), async::logged("cancelled task"));
  boost::asio::co_spawn(pool, ends(), async::logged("plain task"));
  pool.join();
  const auto lines = log.matching("task ended by an exception");
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_NE(lines[0].find("pane reader"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("the file went away"), std::string::npos) << lines[0];
}

// Overlapping calls of one key share one run and its value; a call after
// the run ended starts a new one, and other keys run on their own.
TEST(SharedRun, OverlappingCallsOfOneKeyShareOneRun) {
  boost::asio::io_context ioc;
  SharedRun<int, int> runs;
  int started = 0;
  auto make = [&](int value) {
    return [&started, value]() -> awaitable<int> {
      ++started;
      co_await sleep_for(20ms);
      co_return value;
    };
  };
  std::vector<int> got;
  auto one = [&](int key, int value) -> awaitable<void> { got.push_back(co_await runs.run(key, make(value))); };
  for (int i = 0; i < 5; ++i) boost::asio::co_spawn(ioc, one(1, 10 + i), boost::asio::detached);
  boost::asio::co_spawn(ioc, one(2, 99), boost::asio::detached);
  ioc.run();
  EXPECT_EQ(started, 2);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{10, 10, 10, 10, 10, 99}));
  EXPECT_EQ(run_co(ioc, runs.run(1, make(7))), 7);  // the earlier run has ended
  EXPECT_EQ(started, 3);
}
