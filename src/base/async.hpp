// Asynchronous primitives on Boost.Asio and C++20 coroutines, shared by the
// whole program: a bounded multi-producer queue, a broadcast channel with
// lagging receivers, a cancellation token and an async mutex.
//
// All of them are thread-safe and may be used from coroutines running on a
// multi-threaded io_context. A suspended operation completes on its own
// executor (never inline in the caller that woke it) and supports per-operation
// cancellation (so `a || b` from awaitable_operators works). A cancelled wait
// throws boost::system::system_error(operation_aborted) from the awaitable
// forms, like every Asio operation awaited with use_awaitable.
//
// Waits keep outstanding work on their executor, so an io_context does not run
// out of work while a coroutine waits on a primitive fed from another thread.
// Destroy or finish the primitives' users before their io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace korvane::async {

using boost::asio::awaitable;
using error_code = boost::system::error_code;

// Error codes of the channels.
enum class errc { channel_closed = 1 };
const boost::system::error_category& category();
inline error_code make_error_code(errc e) { return {static_cast<int>(e), category()}; }

namespace detail {

// A type-erased completion handler of void(error_code) that is posted to the
// handler's associated executor and keeps work outstanding there until then.
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler&& h) : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

  explicit operator bool() const { return static_cast<bool>(impl_); }
  void post(error_code ec) {
    auto impl = std::move(impl_);
    if (impl) impl->post(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(error_code ec) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& handler)
        : h(std::move(handler)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                   boost::asio::execution::outstanding_work.tracked)) {}
    void post(error_code ec) override {
      auto ex = work;
      boost::asio::post(ex, [h = std::move(h), ec]() mutable {
        boost::asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
      });
    }
    Handler h;
    decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                 boost::asio::execution::outstanding_work.tracked)) work;
  };
  std::unique_ptr<Base> impl_;
};

// Waiters of one kind, each with an optional payload (a value a blocked sender
// hands over). Guarded by the owner's mutex.
template <class Payload = std::monostate>
class WaitSet {
 public:
  struct Entry {
    std::uint64_t id;
    Completion done;
    Payload payload;
  };
  std::uint64_t add(Completion c, Payload p = {}) {
    std::uint64_t id = ++next_;
    entries_.push_back(Entry{id, std::move(c), std::move(p)});
    return id;
  }
  std::optional<Entry> remove(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        Entry e = std::move(*it);
        entries_.erase(it);
        return e;
      }
    }
    return std::nullopt;
  }
  Entry* front() { return entries_.empty() ? nullptr : &entries_.front(); }
  std::optional<Entry> pop_front() {
    if (entries_.empty()) return std::nullopt;
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
  }
  std::deque<Entry> take_all() { return std::exchange(entries_, {}); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<Entry> entries_;
  std::uint64_t next_ = 0;
};

// Starts a wait on `state`. Under the state's lock, `ready()` either finishes
// the operation at once (returns the code) or returns nullopt, and then
// `enqueue(Completion)` stores the completion and returns its id in `set`.
// A cancellation removes the entry (if still waiting) and completes it with
// operation_aborted; `on_cancel(payload)` runs under the lock with what it held.
template <class State, class Payload, class Token, class Ready, class Enqueue>
auto initiate_wait(std::shared_ptr<State> state, WaitSet<Payload> State::*set, Token&& token, Ready ready,
                   Enqueue enqueue) {
  return boost::asio::async_initiate<Token, void(error_code)>(
      [state, set, ready = std::move(ready), enqueue = std::move(enqueue)](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        Completion c(std::move(handler));
        std::unique_lock lock(state->mu);
        if (std::optional<error_code> now = ready()) {
          lock.unlock();
          c.post(*now);
          return;
        }
        std::uint64_t id = enqueue(std::move(c));
        if (slot.is_connected()) {
          std::weak_ptr<State> weak = state;
          slot.assign([weak, set, id](boost::asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            std::unique_lock l(s->mu);
            auto entry = ((*s).*set).remove(id);
            l.unlock();
            if (entry) entry->done.post(boost::asio::error::operation_aborted);
          });
        }
      },
      token);
}

inline void post_all(std::vector<Completion>& list, error_code ec) {
  for (auto& c : list) c.post(ec);
  list.clear();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Bounded multi-producer, single-consumer queue.
//
// `send` waits while the queue holds `capacity` values (blocked senders are
// served in arrival order). A value counts as its weight (`queue_weight`,
// one unless its type packs several): it waits until it fits, or until the
// queue is empty should it be heavier than the whole capacity. `send` fails
// with "channel closed" once the receiver is gone or closed. When the last
// Sender copy is gone, the receiver still gets every buffered value, then end
// of stream (nullopt). Nothing is ever dropped because the queue is full.

enum class TrySend { ok, full, closed };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
// How a queue copies a value into a slot that still holds an older one. A
// type may have a `copy_into` of its own, found by argument-dependent lookup.
template <class T>
void copy_into(T& slot, const T& value) {
  slot = value;
}

// How much of a queue's capacity a value takes: one. A type whose value
// packs several (a run of lines) may have a `queue_weight` of its own, found
// by argument-dependent lookup, of at least one.
template <class T>
std::size_t queue_weight(const T&) {
  return 1;
}
// The weight of a value, by its type's own `queue_weight` where it has one.
template <class T>
std::size_t weight_of(const T& value) {
  return queue_weight(value);
}

// A first-in, first-out ring that grows by doubling and never shrinks: a
// queue that stays below its capacity allocates nothing once it has been full.
// A free slot may still hold a spent value (given back by `take_all`): a value
// pushed into it is copied or moved there, reusing that value's storage.
// Besides its values it counts their load, the sum of their weights
// (`queue_weight`).
template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t load() const { return load_; }
  // The load as of the last change, readable without the lock (a hint for a
  // side that waits awake; the lock decides).
  std::size_t seen_load() const { return seen_.load(std::memory_order_acquire); }
  // Moves the first value out.
  T take_front() {
    const std::size_t weight = weight_of(*slots_[head_]);
    T out(std::move(*slots_[head_]));
    slots_[head_].reset();
    advance(weight);
    return out;
  }
  void push_back(T&& v) {
    push_back_unpublished(std::move(v));
    publish();
  }
  void push_back_copy(const T& v) {
    push_back_copy_unpublished(v);
    publish();
  }
  // As the two above, leaving the size that waiting sides see as it was: a
  // bulk of pushes under one lock then publishes it once (`publish`), so a
  // side that watches it is not made to read it again after every push.
  void push_back_unpublished(T&& v) {
    load_ += weight_of(v);
    auto& slot = end_slot();
    if (slot) {
      *slot = std::move(v);
    } else {
      slot.emplace(std::move(v));
    }
    ++size_;
  }
  void push_back_copy_unpublished(const T& v) {
    load_ += weight_of(v);
    auto& slot = end_slot();
    if (slot) {
      copy_into(*slot, v);
    } else {
      slot.emplace(v);
    }
    ++size_;
  }
  void publish() { seen_.store(load_, std::memory_order_release); }
  void pop_front() {
    const std::size_t weight = weight_of(*slots_[head_]);
    slots_[head_].reset();
    advance(weight);
  }
  void clear() {
    while (!empty()) pop_front();
  }
  // Takes every value at once: `slots` gets the ring's slots, with the values
  // at `head` on for `count`, and the ring gets the slots `slots` held, as
  // free ones (whatever values they hold are spent, to be reused).
  void take_all(std::vector<std::optional<T>>& slots, std::size_t& head, std::size_t& count) {
    // Both rings' sizes stay powers of two, so a position is a mask away.
    slots.resize(std::bit_ceil(std::max(slots.size(), slots_.size())));
    std::swap(slots, slots_);
    head = head_;
    count = size_;
    head_ = 0;
    size_ = 0;
    load_ = 0;
    publish();
  }

 private:
  std::optional<T>& end_slot() {
    if (size_ == slots_.size()) grow();
    return slots_[(head_ + size_) & (slots_.size() - 1)];
  }
  void advance(std::size_t weight) {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    load_ -= weight;
    publish();
  }
  void grow() {
    std::vector<std::optional<T>> bigger(std::max<std::size_t>(8, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t load_ = 0;
  std::atomic<std::size_t> seen_{0};
};

// Whether this process may run on more than one processor. With only one, a
// side waiting awake keeps the side it waits for from running.
bool several_processors();

// Waits awake, for at most `limit`, until `ready()`; whether it was. With one
// processor it only asks once.
template <class Ready>
bool spin_until(Ready ready, std::chrono::nanoseconds limit) {
  if (!several_processors()) return ready();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

// A mutex that is tried awake for a few microseconds before its taker
// sleeps: a queue's lock is held for a moment, and a taker put to sleep
// costs the holder a wake-up call on its release.
class BriefMutex {
 public:
  void lock() {
    // While it is held, the spin only reads: a try would take the lock's
    // memory from its holder each time.
    if (spin_until([this] { return !held_.load(std::memory_order_relaxed) && try_lock(); },
                   std::chrono::microseconds(20)))
      return;
    mu_.lock();
    held_.store(true, std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    held_.store(true, std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    held_.store(false, std::memory_order_relaxed);
    mu_.unlock();
  }

 private:
  std::mutex mu_;
  std::atomic<bool> held_{false};  // a hint for the spin; the mutex decides
};

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  BriefMutex mu;
  std::size_t capacity;
  Ring<T> items;
  std::size_t senders = 0;
  bool receiver_closed = false;
  WaitSet<std::optional<T>> blocked_senders;  // each holds the value it sends
  WaitSet<> receiver_wait;

  // Whether a value of `weight` goes in now: when it fits in what the
  // values queued leave of the capacity, or when nothing is queued (a value
  // heavier than the capacity goes in alone).
  bool has_room(std::size_t weight) const { return items.empty() || items.load() + weight <= capacity; }
  // The same without the lock, from the load last published: a hint.
  static bool seen_room(std::size_t seen_load, std::size_t weight, std::size_t capacity) {
    return seen_load == 0 || seen_load + weight <= capacity;
  }

  // Under the lock: moves blocked senders' values into the buffer, in their
  // order, while the first one has room.
  void admit_blocked(std::vector<Completion>& wake) {
    while (auto* first = blocked_senders.front()) {
      if (!has_room(weight_of(*first->payload))) return;
      auto e = blocked_senders.pop_front();
      items.push_back(std::move(*e->payload));
      wake.push_back(std::move(e->done));
    }
  }
  void wake_receiver(std::vector<Completion>& wake) {
    if (auto e = receiver_wait.pop_front()) wake.push_back(std::move(e->done));
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { acquire(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return static_cast<bool>(st_); }

  // Raw operation: completes with success once the value is queued, or with
  // errc::channel_closed (the value is dropped).
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_send(T value, Token&& token = {}) {
    auto st = st_;
    auto box = std::make_shared<std::optional<T>>(std::move(value));
    return detail::initiate_wait(
        st, &State::blocked_senders, std::forward<Token>(token),
        [st, box]() -> std::optional<error_code> {
          if (st->receiver_closed) return make_error_code(errc::channel_closed);
          if (st->blocked_senders.empty() && st->has_room(detail::weight_of(**box))) {
            st->items.push_back(std::move(**box));
            std::vector<detail::Completion> wake;
            st->wake_receiver(wake);
            detail::post_all(wake, {});
            return error_code{};
          }
          return std::nullopt;
        },
        [st, box](detail::Completion c) { return st->blocked_senders.add(std::move(c), std::move(*box)); });
  }

  // Waits for room; fails with "channel closed" when nobody will receive.
  awaitable<Result<void>> send(T value) {
    switch (try_send_ref(value)) {
      case TrySend::ok: co_return Result<void>{};
      case TrySend::closed: co_return fail(make_error_code(errc::channel_closed).message());
      case TrySend::full: break;
    }
    auto op = async_send(std::move(value), boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec] = co_await std::move(op);
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
  }

  // Sends every value in order, waiting for room as `send` does. Whatever
  // fits goes in under one lock with one wake of the receiver, so a burst
  // costs one hand-over, not one per value. Fails (the rest is dropped) as
  // `send` does. `send_all` moves from the values, `send_copies` copies them.
  awaitable<Result<void>> send_all(std::span<T> values) {
    auto take = [values](std::size_t i) -> T&& { return std::move(values[i]); };
    co_return co_await send_each(values.size(), take);
  }
  awaitable<Result<void>> send_copies(std::span<const T> values) {
    auto copy = [values](std::size_t i) -> const T& { return values[i]; };
    co_return co_await send_each(values.size(), copy);
  }

  // How long a sender that found no room waits awake for some.
  static constexpr std::chrono::microseconds kAwakeWait{50};

  // Never waits.
  TrySend try_send(T value) { return try_send_ref(value); }

  // Never waits; moves from `value` only when it was queued.
  TrySend try_send_ref(T& value) {
    std::unique_lock lock(st_->mu);
    if (st_->receiver_closed) return TrySend::closed;
    if (!st_->blocked_senders.empty() || !st_->has_room(detail::weight_of(value))) return TrySend::full;
    st_->items.push_back(std::move(value));
    std::vector<detail::Completion> wake;
    st_->wake_receiver(wake);
    lock.unlock();
    detail::post_all(wake, {});
    return TrySend::ok;
  }

  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->receiver_closed;
  }

 private:
  // `value(i)` gives the i-th value to send, to move or copy from.
  template <class Get>
  awaitable<Result<void>> send_each(std::size_t count, Get value) {
    std::size_t next = 0;
    bool may_wait_awake = true;
    while (next < count) {
      std::vector<detail::Completion> wake;
      const std::size_t before = next;
      {
        std::unique_lock lock(st_->mu);
        if (st_->receiver_closed) co_return fail(make_error_code(errc::channel_closed).message());
        if (st_->blocked_senders.empty()) {
          while (next < count && st_->has_room(detail::weight_of(value(next)))) {
            if constexpr (std::is_lvalue_reference_v<decltype(value(next))>) {
              st_->items.push_back_copy_unpublished(value(next++));
            } else {
              st_->items.push_back_unpublished(value(next++));
            }
          }
          st_->items.publish();
          if (next > before) st_->wake_receiver(wake);
        }
      }
      detail::post_all(wake, {});
      if (next == count) break;
      // No room. The receiver usually makes room within a write or two: wait
      // awake for that a short while, since sleeping costs a wake-up on both
      // sides. Then wait in line with the other blocked senders for one
      // value's worth, and go on in bulk. (Room that a round after a wait
      // could not use is for the senders in line: no second wait then.)
      if (next > before) may_wait_awake = true;
      const auto& items = st_->items;
      const std::size_t capacity = st_->capacity;
      const std::size_t weight = detail::weight_of(value(next));
      auto room = [&] { return State::seen_room(items.seen_load(), weight, capacity); };
      if (may_wait_awake && detail::spin_until(room, kAwakeWait)) {
        may_wait_awake = false;
        continue;
      }
      T one(value(next));
      if (auto sent = co_await send(std::move(one)); !sent) co_return sent;
      ++next;
    }
    co_return Result<void>{};
  }

  using State = detail::QueueState<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t);
  explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) { acquire(); }
  void acquire() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    std::vector<detail::Completion> wake;
    {
      std::lock_guard lock(st_->mu);
      if (--st_->senders == 0) st_->wake_receiver(wake);
    }
    detail::post_all(wake, {});
    st_.reset();
  }
  std::shared_ptr<State> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      shut();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { shut(); }

  explicit operator bool() const { return static_cast<bool>(st_); }

  // The next value; nullopt once every sender is gone and the buffer is empty
  // (or after close() and the buffer is empty).
  awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_take()) co_return std::move(*v);
      if (finished()) co_return std::nullopt;
      co_await wait_ready();
    }
  }

  // A buffered value, if any. Never waits.
  std::optional<T> try_recv() { return try_take(); }

  // Moves up to `max` buffered values to the end of `out` under one lock and
  // lets blocked senders in behind them; never waits. Returns how many.
  std::size_t try_recv_all(std::vector<T>& out, std::size_t max = static_cast<std::size_t>(-1)) {
    std::vector<detail::Completion> wake;
    std::size_t n = 0;
    {
      std::lock_guard lock(st_->mu);
      while (n < max && !st_->items.empty()) {
        out.push_back(st_->items.take_front());
        ++n;
        if (st_->items.empty()) st_->admit_blocked(wake);
      }
      st_->admit_blocked(wake);
    }
    detail::post_all(wake, {});
    return n;
  }

  // What `try_recv_batch` takes: the values at `head` on for `count`, in a
  // ring of slots that the next batch hands back to the queue.
  struct Batch {
    std::vector<std::optional<T>> slots;
    std::size_t head = 0;
    std::size_t count = 0;
    // `slots` holds a power of two of them, as the queue's ring does.
    std::optional<T>& slot(std::size_t i) { return slots[(head + i) & (slots.size() - 1)]; }
    T& operator[](std::size_t i) { return *slot(i); }
  };
  // Takes every buffered value at once, in the time of a swap, and lets
  // blocked senders in behind them; never waits. The slots of `batch` go back
  // to the queue, whose next values are copied into the spent values they
  // hold: drop (reset) any that should not be reused first. Returns how many.
  std::size_t try_recv_batch(Batch& batch) {
    std::vector<detail::Completion> wake;
    {
      std::lock_guard lock(st_->mu);
      batch.head = 0;
      batch.count = 0;
      if (!st_->items.empty()) st_->items.take_all(batch.slots, batch.head, batch.count);
      st_->admit_blocked(wake);
    }
    detail::post_all(wake, {});
    return batch.count;
  }

  // Waits awake, for at most `limit`, until a value is buffered; whether one
  // is (it may still be taken by the time a take comes: the take decides).
  // For a receiver whose sender is usually a moment away, where going to
  // sleep and being woken would cost more than the wait.
  bool wait_awake(std::chrono::nanoseconds limit) const {
    const auto& items = st_->items;
    return detail::spin_until([&] { return items.seen_load() > 0; }, limit);
  }

  // Refuses further sends (blocked senders fail); buffered values can still be
  // received.
  void close() {
    if (!st_) return;
    std::vector<detail::Completion> fail_list;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_closed = true;
      for (auto& e : st_->blocked_senders.take_all()) fail_list.push_back(std::move(e.done));
    }
    detail::post_all(fail_list, make_error_code(errc::channel_closed));
  }

  std::size_t size() const {
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }

 private:
  using State = detail::QueueState<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t);
  explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

  // Completes once a value is buffered or the stream has ended.
  awaitable<void> wait_ready() {
    auto st = st_;
    return detail::initiate_wait(
        st, &State::receiver_wait, boost::asio::use_awaitable,
        [st]() -> std::optional<error_code> {
          if (!st->items.empty() || st->senders == 0 || st->receiver_closed) return error_code{};
          return std::nullopt;
        },
        [st](detail::Completion c) { return st->receiver_wait.add(std::move(c)); });
  }

  std::optional<T> try_take() {
    std::vector<detail::Completion> wake;
    std::optional<T> out;
    {
      std::lock_guard lock(st_->mu);
      if (st_->items.empty()) return std::nullopt;
      out.emplace(st_->items.take_front());
      st_->admit_blocked(wake);
    }
    detail::post_all(wake, {});
    return out;
  }
  bool finished() {
    std::lock_guard lock(st_->mu);
    return st_->items.empty() && (st_->senders == 0 || st_->receiver_closed);
  }
  void shut() {
    if (!st_) return;
    close();
    std::lock_guard lock(st_->mu);
    st_->items.clear();
  }
  std::shared_ptr<State> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto st = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// ---------------------------------------------------------------------------
// Broadcast channel: every receiver sees every value sent after it subscribed.
// The channel keeps the last `capacity` values; a receiver that falls further
// behind gets a `lagged` error with the number of values it missed, then goes
// on with the oldest value still kept. `send` never waits; with no receiver it
// fails and the value is discarded.

struct BroadcastError {
  enum class Kind { closed, lagged } kind = Kind::closed;
  std::uint64_t skipped = 0;
  std::string message() const;
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::size_t capacity;
  std::deque<T> ring;
  std::uint64_t first_seq = 0;  // sequence number of ring.front()
  std::uint64_t next_seq = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitSet<> waiting;
};
}  // namespace detail

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) { acquire(); }
  BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  explicit operator bool() const { return static_cast<bool>(st_); }

  // Number of receivers that got the value; an error when there is none.
  Result<std::size_t> send(T value) {
    return put(1, [&value](std::size_t) -> T&& { return std::move(value); });
  }

  // Sends copies of `values` in order under one lock with one wake of the
  // waiting receivers; nothing is copied when nobody listens. The number of
  // receivers, or an error when there is none.
  Result<std::size_t> send_all(std::span<const T> values) {
    return put(values.size(), [values](std::size_t i) -> const T& { return values[i]; });
  }

  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }

 private:
  // `value(i)` gives the i-th value to send, to move or copy from.
  template <class Get>
  Result<std::size_t> put(std::size_t count, Get value) {
    std::vector<detail::Completion> wake;
    std::size_t n;
    {
      std::lock_guard lock(st_->mu);
      if (st_->receivers == 0) return fail("channel closed");
      for (std::size_t i = 0; i < count; ++i) {
        st_->ring.push_back(value(i));
        ++st_->next_seq;
        if (st_->ring.size() > st_->capacity) {
          st_->ring.pop_front();
          ++st_->first_seq;
        }
      }
      for (auto& e : st_->waiting.take_all()) wake.push_back(std::move(e.done));
      n = st_->receivers;
    }
    detail::post_all(wake, {});
    return n;
  }
  using State = detail::BroadcastState<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<State> st) : st_(std::move(st)) { acquire(); }
  void acquire() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    std::vector<detail::Completion> wake;
    {
      std::lock_guard lock(st_->mu);
      if (--st_->senders == 0)
        for (auto& e : st_->waiting.take_all()) wake.push_back(std::move(e.done));
    }
    detail::post_all(wake, {});
    st_.reset();
  }
  std::shared_ptr<State> st_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  using RecvResult = tl::expected<T, BroadcastError>;

  // Never waits; nullopt when nothing new has been sent (and senders remain).
  std::optional<RecvResult> try_recv() {
    std::lock_guard lock(st_->mu);
    return take_locked();
  }

  awaitable<RecvResult> recv() {
    for (;;) {
      if (auto r = try_recv()) co_return std::move(*r);
      co_await wait_ready();
    }
  }

 private:
  using State = detail::BroadcastState<T>;
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  BroadcastReceiver(std::shared_ptr<State> st, std::uint64_t next) : st_(std::move(st)), next_(next) {
    ++st_->receivers;  // caller holds the lock
  }
  awaitable<void> wait_ready() {
    auto st = st_;
    std::uint64_t next = next_;
    return detail::initiate_wait(
        st, &State::waiting, boost::asio::use_awaitable,
        [st, next]() -> std::optional<error_code> {
          if (next < st->next_seq || st->senders == 0) return error_code{};
          return std::nullopt;
        },
        [st](detail::Completion c) { return st->waiting.add(std::move(c)); });
  }
  std::optional<RecvResult> take_locked() {
    if (next_ < st_->first_seq) {
      std::uint64_t skipped = st_->first_seq - next_;
      next_ = st_->first_seq;
      return RecvResult(tl::unexpect, BroadcastError{BroadcastError::Kind::lagged, skipped});
    }
    if (next_ < st_->next_seq) {
      T v = st_->ring[static_cast<std::size_t>(next_ - st_->first_seq)];
      ++next_;
      return RecvResult(std::move(v));
    }
    if (st_->senders == 0) return RecvResult(tl::unexpect, BroadcastError{BroadcastError::Kind::closed, 0});
    return std::nullopt;
  }
  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    --st_->receivers;
    st_.reset();
  }
  std::shared_ptr<State> st_;
  std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(st_->mu);
  return BroadcastReceiver<T>(st_, st_->next_seq);
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(st);
  std::lock_guard lock(st->mu);
  BroadcastReceiver<T> rx(st, 0);
  return {std::move(tx), std::move(rx)};
}

// ---------------------------------------------------------------------------
// Cancellation token: shared by copy; cancel() is sticky and wakes every wait.
// Dropping a token does not cancel it. A child token is cancelled with its
// parent (and may be cancelled alone).

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  CancellationToken child_token() const;

  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) const {
    auto st = st_;
    return detail::initiate_wait(
        st, &State::waiting, std::forward<Token>(token),
        [st]() -> std::optional<error_code> {
          if (st->cancelled) return error_code{};
          return std::nullopt;
        },
        [st](detail::Completion c) { return st->waiting.add(std::move(c)); });
  }
  // Returns once the token is cancelled.
  awaitable<void> cancelled() const { co_await async_wait(); }

  bool operator==(const CancellationToken& o) const { return st_ == o.st_; }

 private:
  struct State {
    std::mutex mu;
    bool cancelled = false;
    detail::WaitSet<> waiting;
    std::vector<std::weak_ptr<State>> children;
  };
  static void cancel_state(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_;
};

// ---------------------------------------------------------------------------
// Async mutex: lock() waits without blocking a thread; waiters get the lock in
// arrival order. The guard unlocks when destroyed.

class Mutex;

class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&& o) noexcept : st_(std::move(o.st_)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~MutexGuard() { unlock(); }
  explicit operator bool() const { return static_cast<bool>(st_); }
  void unlock();

 private:
  friend class Mutex;
  struct State;
  explicit MutexGuard(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

struct MutexGuard::State {
  std::mutex mu;
  bool locked = false;
  detail::WaitSet<> waiting;
};

class Mutex {
 public:
  Mutex() : st_(std::make_shared<MutexGuard::State>()) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  awaitable<MutexGuard> lock() {
    co_await acquire();
    co_return MutexGuard(st_);
  }
  std::optional<MutexGuard> try_lock();
  bool is_locked() const;

 private:
  // Completes once this caller owns the lock.
  awaitable<void> acquire() {
    auto st = st_;
    return detail::initiate_wait(
        st, &MutexGuard::State::waiting, boost::asio::use_awaitable,
        [st]() -> std::optional<error_code> {
          if (!st->locked) {
            st->locked = true;
            return error_code{};
          }
          return std::nullopt;
        },
        [st](detail::Completion c) { return st->waiting.add(std::move(c)); });
  }
  std::shared_ptr<MutexGuard::State> st_;
};

// A value behind an async mutex.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class Locked;
    Guard(MutexGuard g, T* v) : guard_(std::move(g)), value_(v) {}
    MutexGuard guard_;
    T* value_;
  };

  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}

  awaitable<Guard> lock() {
    MutexGuard g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }
  std::optional<Guard> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }

 private:
  Mutex mutex_;
  T value_;
};

// The completion of a task started on its own (in place of `detached`): an
// exception that ends the task is logged as "task ended by an exception",
// with the task's name and the error, rather than dropped without a word
// while whatever waits on the task waits on. A task ended by cancellation
// is not logged. The name must outlive the task: a string literal.
class Logged {
 public:
  explicit Logged(std::string_view task) : task_(task) {}
  void operator()(std::exception_ptr e) const;
  template <class T>
  void operator()(std::exception_ptr e, T&&) const {
    (*this)(e);
  }

 private:
  std::string_view task_;
};
inline Logged logged(std::string_view task) { return Logged(task); }

// Awaits `op` on a strand of its own. The awaitable operators (`a || b`,
// `a && b`) start each branch as a coroutine on the executor they run on, and
// cancel the losers from the thread where the winner ended. On a thread pool
// a loser may at that moment be running on another thread: its cancellation
// then reaches an operation that is already gone (a freed timer wait), or
// none at all. On a strand no two branches run at once. Every `||` and `&&`
// of awaitables goes through here: `co_await async::on_strand(a || b)`.
template <class T>
awaitable<T> on_strand(awaitable<T> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(ex);
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(strand, std::move(op), boost::asio::use_awaitable);
  } else {
    co_return co_await boost::asio::co_spawn(strand, std::move(op), boost::asio::use_awaitable);
  }
}

namespace detail {

// The operation of `run_blocking`: `post(job)` hands the job (a move-only
// callable) to whatever runs it on another thread; the job runs `f` and
// resumes the caller on its own executor.
template <class Post, class F>
awaitable<std::invoke_result_t<F>> blocking_call(Post post, F f) {
  using R = std::invoke_result_t<F>;
  static_assert(std::is_default_constructible_v<R>, "run_blocking needs a default-constructible result");
  // A plain initiation rather than a coroutine around `f`: the function and
  // its captures live in one place only, the job posted to the pool.
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      [post = std::move(post), fn = std::move(f)](auto handler) mutable {
        auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        post([handler = std::move(handler), work = std::move(work), fn = std::move(fn)]() mutable {
          std::exception_ptr error;
          std::optional<R> out;
          try {
            out.emplace(fn());
          } catch (...) {
            error = std::current_exception();
          }
          // The copy used to post is untracked: the tracked one travels in
          // the handler and ends on the caller's executor, so nothing here
          // touches that executor once the caller may have resumed and gone.
          auto resume_on = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
          boost::asio::post(
              resume_on, [handler = std::move(handler), work = std::move(work), error, out = std::move(out)]() mutable {
                std::move(handler)(error, out ? std::move(*out) : R{});
              });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace detail

// Runs a blocking function on `pool` (a thread pool for file walks, whole-file
// reads and process waits) and resumes the caller on its own executor.
// An exception thrown by `f` is rethrown in the caller. Inside a coroutine, do
// not write the lambda as a temporary in the co_await expression itself
// (g++ 12 destroys such a temporary twice): name it first, or return this
// awaitable from a plain function. The result type must
// be default-constructible.
template <class Executor, class F>
awaitable<std::invoke_result_t<F>> run_blocking(Executor pool, F f) {
  auto post = [pool = std::move(pool)](auto job) { boost::asio::post(pool, std::move(job)); };
  return detail::blocking_call(std::move(post), std::move(f));
}

// The process-wide pool for blocking work (file walks, database reads, waits
// for one-shot tool runs), kept apart from the task threads so that such work
// never stalls them. Created on first use and never destroyed: work still
// running at exit must not hold the process.
boost::asio::thread_pool& blocking_pool();

// Runs `task` to its end; the text of the exception that ended it, if one
// did. A cancellation (operation aborted) is passed on: it ends the caller
// as well.
awaitable<std::optional<std::string>> fault_of(awaitable<void> task);

// Threads for long-lived tasks that do short blocking work, such as a
// session's log writer: each executor handed out runs on a thread of its own
// (the next one of a few, in turn), so such a task keeps to one thread and
// its caches, and never waits in line behind the blocking pool. Whatever may
// block for long goes to the blocking pool still. Created on first use and
// never destroyed, as the blocking pool.
boost::asio::any_io_executor pinned_executor();

// `run_blocking` on the process-wide blocking pool.
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  return run_blocking(blocking_pool().get_executor(), std::move(f));
}

// A bound on one kind of blocking work (terminal starts, git runs): at most
// `width` of its jobs hold threads of the blocking pool at once, the others
// wait here in turn, without a place in the pool's own queue. A flood of one
// kind then leaves the rest of the pool to every other kind, and a call that
// is refused at once is not held behind it. Make each lane once and keep it
// for the life of the process, as the pool.
class BlockingLane {
 public:
  explicit BlockingLane(std::size_t width) : width_(std::max<std::size_t>(width, 1)) {}
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  // Runs `job` on the blocking pool once fewer than `width` jobs of the lane
  // run. What `job` throws is dropped (`run_blocking`'s jobs throw nothing).
  template <class Job>
  void post(Job job) {
    auto work = std::make_unique<Work<Job>>(std::move(job));
    {
      std::lock_guard lock(mutex_);
      if (running_ == width_) {
        waiting_.push_back(std::move(work));
        return;
      }
      ++running_;
    }
    start(std::move(work));
  }

  // How many of the lane's jobs hold a thread now, and how many wait.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <class J>
  struct Work final : Job {
    explicit Work(J j) : job(std::move(j)) {}
    void run() override { job(); }
    J job;
  };
  // Posts `job` to the pool; once it has run, the next waiting job takes its
  // thread's place.
  void start(std::unique_ptr<Job> job);

  mutable std::mutex mutex_;
  const std::size_t width_;
  std::size_t running_ = 0;
  std::deque<std::unique_ptr<Job>> waiting_;
};

// `run_blocking` on the blocking pool, within `lane`'s bound.
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(BlockingLane& lane, F f) {
  auto post = [&lane](auto job) { lane.post(std::move(job)); };
  return detail::blocking_call(std::move(post), std::move(f));
}

// As `run_blocking`, for a function that takes a `std::stop_token`. When the
// caller gives up on the operation (it loses a race of `||`, or its
// cancellation slot is emitted) the token is stopped; the function is
// expected to notice, end what it started (a child process, say) and return
// soon. The caller resumes only after it has returned.
template <class Executor, class F>
awaitable<std::invoke_result_t<F, std::stop_token>> run_blocking_stoppable(Executor pool, F f) {
  using R = std::invoke_result_t<F, std::stop_token>;
  static_assert(std::is_default_constructible_v<R>, "run_blocking_stoppable needs a default-constructible result");
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      [pool = std::move(pool), fn = std::move(f)](auto handler) mutable {
        auto stop = std::make_shared<std::stop_source>();
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([stop](boost::asio::cancellation_type) { stop->request_stop(); });
        auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(pool, [handler = std::move(handler), work = std::move(work), fn = std::move(fn),
                                 stop]() mutable {
          std::exception_ptr error;
          std::optional<R> out;
          try {
            out.emplace(fn(stop->get_token()));
          } catch (...) {
            error = std::current_exception();
          }
          // The copy used to post is untracked: the tracked one travels in
          // the handler and ends on the caller's executor, so nothing here
          // touches that executor once the caller may have resumed and gone.
          auto resume_on = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
          boost::asio::post(
              resume_on, [handler = std::move(handler), work = std::move(work), error, out = std::move(out)]() mutable {
                boost::asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(error, out ? std::move(*out) : R{});
              });
        });
      },
      boost::asio::use_awaitable);
}

// `run_blocking_stoppable` on the process-wide blocking pool.
template <class F>
awaitable<std::invoke_result_t<F, std::stop_token>> run_blocking_stoppable(F f) {
  return run_blocking_stoppable(blocking_pool().get_executor(), std::move(f));
}

}  // namespace korvane::async

template <>
struct boost::system::is_error_code_enum<korvane::async::errc> : std::true_type {};
