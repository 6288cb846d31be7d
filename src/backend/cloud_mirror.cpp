/*
 * Mirrors session events to the backend in batches. Events and runs of output lines go into a
 * shared buffer under its lock, and a background flusher takes the whole buffer and posts it on a
 * periodic tick or when enough events wait. Client and flusher share a MirrorState, which also
 * holds the shutdown and signed-out flags; a signal queue wakes the flusher early. A terminal
 * event leads to finalize, which posts the rest and then waits a limited time for the flusher to
 * end.
 */
#include "backend/cloud_mirror.hpp"

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/api_error.hpp"
#include "base/logging.hpp"
#include "base/redact.hpp"

namespace korvane::backend {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kCloudMirrorLog = "korvane_lib::backend";

// Compact JSON size; none when the value cannot be written.
std::optional<std::size_t> json_size(const json::Value& value) {
  try {
    return json::dump(value).size();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The path must come from find_longest_string on the same value. Cutting a string changes no key
// and no index, so paths found earlier stay valid.
json::Value* at_path(json::Value& root, const JsonPath& path) {
  json::Value* v = &root;
  for (const auto& seg : path) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      v = &(*v)[*key];
    } else {
      v = &(*v)[std::get<std::size_t>(seg)];
    }
  }
  return v;
}

// The longest prefix of at most `limit` bytes that ends at a character
// boundary, with the cut marker.
std::string cut_text(const std::string& text) {
  std::size_t n = std::min(text.size(), kMirrorLongestUncut);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::string out = text.substr(0, n);
  out += kMirrorCutMarker;
  return out;
}

// Stands in for an event that cutting could not bring under the cap. `size` is the last size
// measured, after any cuts. A value that is not an object leaves just the three elision fields.
json::Value elision_record(const json::Value& value, std::size_t size) {
  json::Value out = json::Value::object();
  if (value.is_object()) {
    for (const char* key : {"type", "session_id", "at"}) {
      if (auto it = value.find(key); it != value.end()) out[key] = *it;
    }
  }
  out["elided"] = true;
  out["elided_reason"] = "event exceeded mirror size cap";
  out["elided_bytes"] = size;
  return out;
}

std::uint64_t now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 would give a negative count, which the cast would turn into a huge
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Sleeps; true when `abort` fired first.
awaitable<bool> sleep_or_abort(std::chrono::milliseconds d, const std::optional<async::CancellationToken>& abort) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  if (!abort) {
    co_await timer.async_wait(use_awaitable);
    co_return false;
  }
  // Checked before the wait, so a token that is already cancelled ends the sleep at once.
  if (abort->is_cancelled()) co_return true;
  auto r = co_await async::on_strand(timer.async_wait(use_awaitable) || abort->async_wait());
  // Index 0 is the timer and index 1 the token, in the order of the operands above.
  co_return r.index() == 1;
}

// The arguments are taken by value because the coroutine outlives the call that spawns it; its own
// shared pointer keeps the state alive after the client is gone.
awaitable<void> run_flusher(std::shared_ptr<MirrorState> state, async::Receiver<FlushSignal> signals,
                            async::CancellationToken abort) {
  const auto period = state->limits.period;
  boost::asio::steady_timer ticker(co_await boost::asio::this_coro::executor);
  // The first tick is due at once and is consumed here: the first periodic
  // post comes one period after creation.
  auto deadline = std::chrono::steady_clock::now() + period;
  for (;;) {
    ticker.expires_at(deadline);
    auto woke = co_await async::on_strand(ticker.async_wait(use_awaitable) || signals.recv() || abort.async_wait());
    // The indexes follow the operands: 0 the tick, 1 a signal, 2 the abort. An abort that fired
    // together with another wake-up still wins, and nothing more is posted.
    if (woke.index() == 2 || abort.is_cancelled()) co_return;
    bool end = false;
    // With a 2 s period, a tick due at 10 s that is handled at 27 s first moves to 12 s, which has
    // passed, so the next one is due at 29 s. A signal leaves the deadline alone.
    if (woke.index() == 0) {
      // A late tick is followed by a full period, never by a burst.
      deadline += period;
      if (const auto now = std::chrono::steady_clock::now(); deadline < now) deadline = now + period;
    } else {
      const auto& signal = std::get<1>(woke);
      // A receive that yields no signal ends the loop just as Shutdown does.
      end = !signal || *signal == FlushSignal::Shutdown;
    }
    // Posts before the end is tested, so a shutdown still sends what has gathered. The flag tested
    // next also ends the loop when a tick wakes it ahead of the queued Shutdown.
    co_await flush_batch(state, abort);
    if (end || state->shutdown.load() || abort.is_cancelled()) co_return;
  }
}

}  // namespace

json::Value redact_value(json::Value value) { return redact::redact_value(value); }

// Lengths are in bytes and keys are not measured. For {"a":["x","yyy"]} the result is 3 with the
// path "a", 1. The strict comparison keeps the first of equally long strings, and a value without
// a non-empty string gives 0 and an empty path.
std::pair<std::size_t, JsonPath> find_longest_string(const json::Value& value, JsonPath path) {
  if (value.is_string()) return {value.get_ref<const std::string&>().size(), std::move(path)};
  std::pair<std::size_t, JsonPath> best{0, {}};
  auto consider = [&best](std::pair<std::size_t, JsonPath> found) {
    if (found.first > best.first) best = std::move(found);
  };
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      JsonPath next = path;
      next.emplace_back(i);
      consider(find_longest_string(value[i], std::move(next)));
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {  // ascending key order
      JsonPath next = path;
      next.emplace_back(key);
      consider(find_longest_string(member, std::move(next)));
    }
  }
  return best;
}

// Cuts one string at a time, the longest first, and measures again after each cut, so no more text
// is lost than the cap demands. A value that cannot be measured is returned as it is.
json::Value cap_event_size(json::Value value, const std::string& client_session_id) {
  auto size = json_size(value);
  if (!size || *size <= kMirrorEventCap) return value;
  // The marker can leave a cut string longer than kMirrorLongestUncut, so it could be found again.
  // Remembering its path ends the loop instead of cutting it forever.
  std::set<JsonPath> cut;
  for (;;) {
    auto [longest, path] = find_longest_string(value);
    if (longest <= kMirrorLongestUncut || cut.contains(path)) break;
    json::Value* text = at_path(value, path);
    *text = cut_text(text->get_ref<const std::string&>());
    cut.insert(std::move(path));
    size = json_size(value);
    if (!size) return value;
    if (*size <= kMirrorEventCap) return value;
  }
  logging::warn(kCloudMirrorLog, "cloud_mirror: event over cap after truncation; mirrored as elision marker",
                {{"client_session_id", client_session_id}, {"size", *size}, {"cap", kMirrorEventCap}});
  return elision_record(value, *size);
}

// Can run in the flusher and in finalize at the same time: each call posts only what it took from
// the buffer itself, so no entry is sent by both. A batch that is given up is not put back.
awaitable<void> flush_batch(std::shared_ptr<MirrorState> state, std::optional<async::CancellationToken> abort) {
  MirrorBuffer taken;
  {
    auto guard = co_await state->buffer.lock();
    // The swap also resets the counters, so the bounds apply to what arrives from now on. The lock
    // is released before the slow work, and new events can gather during the post.
    std::swap(taken, *guard);
  }
  if (taken.left_out > 0) {
    logging::warn(kCloudMirrorLog, "cloud_mirror: output lines left out while the posts fell behind",
                  {{"client_session_id", state->client_session_id}, {"count", taken.left_out}});
  }
  // Lines kept before the mirror learnt that no one is signed in are not made
  // ready (redacted, capped) for a post that could only be refused.
  const bool lines_wanted = state->wants_lines();
  std::vector<json::Value> batch;
  batch.reserve(taken.events);
  for (auto& entry : taken.entries) {
    // An entry without lines holds a single event that push has already redacted and capped.
    if (!entry.lines) {
      batch.push_back(std::move(entry.value));
      continue;
    }
    if (!lines_wanted) continue;
    for (std::size_t i = 0; i < entry.lines->size(); ++i) {
      // Redacted before it is capped, since a cut could split a secret so that it is no longer
      // recognised.
      json::Value value = cap_event_size(redact_value(entry.lines->event(i).to_value()), state->client_session_id);
      // Set after the capping, so an elision record carries its id too. With a first id of 100,
      // the third line of the run gets 102.
      value["local_id"] = entry.first_local_id + i;
      batch.push_back(std::move(value));
    }
  }
  // Releases the kept lines before the posts and their waits.
  taken = MirrorBuffer{};
  if (batch.empty()) co_return;
  for (int attempt = 1;; ++attempt) {
    auto posted = co_await state->sink->post_events(state->client_session_id, batch);
    if (posted) {
      // Lets output lines in again. Other events are buffered even while signed out, so there are
      // still posts that can clear the flag.
      state->signed_out.store(false);
      co_return;
    }
    const std::string error = logging::outside(posted.error().chain());
    if (is_unauthenticated(posted.error())) {
      // Nothing changes in a moment: no retry, and no lines until a post
      // goes through.
      if (!state->signed_out.exchange(true)) {
        logging::warn(kCloudMirrorLog, "cloud_mirror: not signed in; output lines are not mirrored until a post goes through",
                      {{"client_session_id", state->client_session_id}, {"error", error}, {"count", batch.size()}});
      }
      co_return;
    }
    if (attempt == kMirrorPostAttempts) {
      logging::warn(kCloudMirrorLog, "cloud_mirror: giving up on batch after retries",
                    {{"client_session_id", state->client_session_id}, {"error", error}, {"count", batch.size()}});
      co_return;
    }
    logging::warn(kCloudMirrorLog, "cloud_mirror: POST failed, retrying",
                  {{"client_session_id", state->client_session_id}, {"attempt", attempt}, {"error", error}});
    auto wait = attempt == 1 ? state->limits.first_retry_wait : state->limits.second_retry_wait;
    // An abort during the wait drops the batch. finalize passes no token, so its retries wait
    // their full time.
    if (co_await sleep_or_abort(wait, abort)) co_return;
  }
}

FlusherHandle::~FlusherHandle() {
  // A destructor cannot await the lock, so it only tries it. Once take has emptied the slot there
  // is nothing to cancel here, and stopping the flusher is up to the taker.
  if (auto guard = slot_.try_lock(); guard && (**guard).has_value()) (**guard)->abort.cancel();
}

awaitable<std::optional<FlusherTask>> FlusherHandle::take() {
  auto guard = co_await slot_.lock();
  // Leaves the slot empty, so a second caller gets nothing.
  co_return std::exchange(*guard, std::nullopt);
}

CloudMirrorClient::CloudMirrorClient(std::shared_ptr<MirrorState> state, async::Sender<FlushSignal> signals,
                                     std::optional<FlusherTask> task)
    : state_(std::move(state)), signals_(std::move(signals)), flusher_(std::move(task)), next_local_id_(now_millis()) {}

CloudMirrorClient::~CloudMirrorClient() = default;

std::shared_ptr<CloudMirrorClient> CloudMirrorClient::create(boost::asio::any_io_executor executor,
                                                             std::shared_ptr<MirrorHttpSink> sink,
                                                             std::string client_session_id) {
  return with_limits(std::move(executor), std::move(sink), std::move(client_session_id), MirrorLimits{});
}

std::shared_ptr<CloudMirrorClient> CloudMirrorClient::with_interval(boost::asio::any_io_executor executor,
                                                                    std::shared_ptr<MirrorHttpSink> sink,
                                                                    std::string client_session_id,
                                                                    std::chrono::milliseconds period) {
  MirrorLimits limits;
  limits.period = period;
  return with_limits(std::move(executor), std::move(sink), std::move(client_session_id), limits);
}

std::shared_ptr<CloudMirrorClient> CloudMirrorClient::with_limits(boost::asio::any_io_executor executor,
                                                                  std::shared_ptr<MirrorHttpSink> sink,
                                                                  std::string client_session_id,
                                                                  MirrorLimits limits) {
  auto state = std::make_shared<MirrorState>();
  state->client_session_id = std::move(client_session_id);
  state->sink = std::move(sink);
  state->limits = limits;
  auto [tx, rx] = async::bounded<FlushSignal>(kMirrorSignalCapacity);
  FlusherTask task;
  task.failure = std::make_shared<std::pair<std::mutex, std::optional<std::string>>>();
  // The coroutine holds the state and not the client, so a running flusher does not keep the
  // client alive.
  boost::asio::co_spawn(executor, run_flusher(state, std::move(rx), task.abort),
                        [done = task.done, failure = task.failure](std::exception_ptr e) {
                          if (e) {
                            std::string what = "unknown failure";
                            try {
                              std::rethrow_exception(e);
                            } catch (const std::exception& x) {
                              what = x.what();
                            } catch (...) {
                            }
                            std::lock_guard lock(failure->first);
                            failure->second = std::move(what);
                          }
                          // `done` serves as the finished mark. It fires after the failure is
                          // stored, because finalize reads the failure as soon as it wakes.
                          done.cancel();
                        });
  return std::shared_ptr<CloudMirrorClient>(new CloudMirrorClient(std::move(state), std::move(tx), std::move(task)));
}

awaitable<void> CloudMirrorClient::handle(const events::SessionEvent& event) {
  // Pushed before finalize, so the terminal event itself is part of the last post.
  co_await push(event);
  if (event.get_if<events::Completed>() || event.get_if<events::Failed>() || event.get_if<events::Stopped>()) {
    co_await finalize();
  }
}

awaitable<void> CloudMirrorClient::push(const events::SessionEvent& event) {
  const auto* out = event.get_if<events::Stdout>();
  const auto* err = event.get_if<events::Stderr>();
  // Only output lines count against the bounds and can be left out; other events are buffered
  // however far the posts have fallen behind.
  if (out || err) {
    const std::size_t bytes = out ? out->line.size() : err->line.size();
    if (!state_->wants_lines()) co_return;
    // This lock ends with the block, so serializing and redacting below do not hold up other users
    // of the buffer.
    auto guard = co_await state_->buffer.lock();
    if (guard->lines + 1 > kMirrorMaxPendingLines || guard->bytes + bytes > kMirrorMaxPendingBytes) {
      ++guard->left_out;
      co_return;
    }
    guard->lines += 1;
    guard->bytes += bytes;
  }
  json::Value value;
  try {
    value = event.to_value();
  } catch (const std::exception&) {
    logging::warn(kCloudMirrorLog, "cloud_mirror: failed to serialize event; dropped",
                  {{"client_session_id", state_->client_session_id}});
    co_return;
  }
  value = cap_event_size(redact_value(std::move(value)), state_->client_session_id);
  value["local_id"] = next_local_id_.fetch_add(1);
  std::size_t waiting = 0;
  {
    auto guard = co_await state_->buffer.lock();
    guard->entries.push_back(MirrorEntry{std::move(value), nullptr, 0});
    waiting = ++guard->events;
  }
  // A full queue or a flusher that has ended drops the signal; the next tick posts.
  if (waiting >= kMirrorFlushAt) (void)signals_.try_send(FlushSignal::Flush);
}

// Keeps a run as raw text under one entry; turning it into events, redacting and capping wait
// until flush_batch.
awaitable<void> CloudMirrorClient::handle_lines(const events::LineRun& run) {
  if (!state_->wants_lines()) co_return;
  std::size_t waiting = 0;
  {
    auto guard = co_await state_->buffer.lock();
    // As many lines as the bounds leave room for, from the first.
    std::size_t take = 0;
    std::size_t bytes = 0;
    while (take < run.size() && guard->lines + take < kMirrorMaxPendingLines) {
      // ends[k] is the offset just past line k. Ends of 3, 8 and 10 mean lengths of 3, 5 and 2; if
      // two lines fit, the first 8 bytes and the ends 3 and 8 are kept.
      const std::size_t next = run.ends[take] - (take == 0 ? 0 : run.ends[take - 1]);
      // Stops at the first line that does not fit, even if a later one would, so the kept lines
      // are an unbroken start of the run.
      if (guard->bytes + bytes + next > kMirrorMaxPendingBytes) break;
      bytes += next;
      ++take;
    }
    guard->left_out += run.size() - take;
    if (take > 0) {
      auto kept = std::make_shared<events::LineRun>();
      kept->is_stderr = run.is_stderr;
      kept->session_id = run.session_id;
      kept->at = run.at;
      kept->text.assign(run.text, 0, run.ends[take - 1]);
      kept->ends.assign(run.ends.begin(), run.ends.begin() + static_cast<std::ptrdiff_t>(take));
      // Reserves a block of ids, one per kept line: with take 3 and a first id of 500, the lines
      // get 500 to 502 and the next event 503.
      const std::uint64_t first = next_local_id_.fetch_add(take);
      guard->entries.push_back(MirrorEntry{json::Value(), std::move(kept), first});
      guard->lines += take;
      guard->bytes += bytes;
      guard->events += take;
    }
    waiting = guard->events;
  }
  if (waiting >= kMirrorFlushAt) (void)signals_.try_send(FlushSignal::Flush);
}

// The order matters: post what is buffered, set the flag, then wake the flusher, so that it finds
// the flag set whatever woke it.
awaitable<void> CloudMirrorClient::finalize() {
  co_await flush_batch(state_);
  state_->shutdown.store(true);
  if (!signals_.is_closed()) (void)co_await signals_.send(FlushSignal::Shutdown);
  auto task = co_await flusher_.take();
  // Another finalize has already taken the task, and this call does not wait for the flusher.
  if (!task) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, state_->limits.final_wait);
  auto woke = co_await async::on_strand(task->done.async_wait() || timer.async_wait(use_awaitable));
  if (woke.index() == 0) {
    // The completion handler fills this in from the flusher's side, under the same mutex.
    std::lock_guard lock(task->failure->first);
    if (task->failure->second) {
      logging::warn(kCloudMirrorLog, "cloud_mirror: flusher join error",
                    {{"client_session_id", state_->client_session_id}, {"error", *task->failure->second}});
    }
    co_return;
  }
  logging::warn(kCloudMirrorLog, "cloud_mirror: flusher did not exit within 2s; aborting",
                {{"client_session_id", state_->client_session_id}});
  // Asks the flusher to stop but does not wait for it; it keeps its own hold on the state until it
  // ends.
  task->abort.cancel();
}

}  // namespace korvane::backend
