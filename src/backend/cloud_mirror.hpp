// The cloud mirror: copies the events of one session to the backend's mirror
// endpoint in batches. Every text of an event is redacted, an event is held
// under a size cap (its longest texts cut first, then replaced by a small
// elision record), and each mirrored event carries a per-mirror sequence
// number `local_id`. A flusher task posts the buffer every period, and at
// once when 50 events wait; the session's final event posts what is left
// and ends the flusher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/task_sink.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "events/events.hpp"
#include "events/session_handle.hpp"

namespace korvane::backend {

inline constexpr std::size_t kMirrorEventCap = 131072;      // bytes of compact JSON
inline constexpr std::size_t kMirrorLongestUncut = 8192;    // bytes
inline constexpr std::string_view kMirrorCutMarker = "...[truncated]";
inline constexpr std::size_t kMirrorFlushAt = 50;           // buffered events
inline constexpr std::size_t kMirrorSignalCapacity = 64;
inline constexpr int kMirrorPostAttempts = 3;
// Output lines waiting to be posted, at most; past either bound further
// lines are left out of the mirror (counted and logged) until a post has
// taken what waits. Every other event is kept.
inline constexpr std::size_t kMirrorMaxPendingLines = 20000;
inline constexpr std::size_t kMirrorMaxPendingBytes = 8u << 20;

// The mirror's waits; tests shrink them.
struct MirrorLimits {
  std::chrono::milliseconds period{500};
  std::chrono::milliseconds first_retry_wait{200};
  std::chrono::milliseconds second_retry_wait{800};
  std::chrono::milliseconds final_wait{2000};
};

enum class FlushSignal { Flush, Shutdown };

// One step from an event's root to one of its texts.
using PathSeg = std::variant<std::string, std::size_t>;
using JsonPath = std::vector<PathSeg>;

// The value through the shared secret redaction (`redact::redact_value`).
json::Value redact_value(json::Value value);
// The value held within the size cap (see the header comment).
json::Value cap_event_size(json::Value value, const std::string& client_session_id);
// The byte length of the longest text inside the value and the path to it
// (depth first, object members in key order; the first of equal ones wins).
std::pair<std::size_t, JsonPath> find_longest_string(const json::Value& value, JsonPath path = {});

// One thing waiting to be posted: an event made ready (redacted, capped,
// numbered), or output lines kept as they were read and made ready when they
// are posted, so that the session's reader never waits for the redaction of
// every line.
struct MirrorEntry {
  json::Value value;
  std::shared_ptr<const events::LineRun> lines;
  std::uint64_t first_local_id = 0;
};

struct MirrorBuffer {
  std::vector<MirrorEntry> entries;
  std::size_t events = 0;  // events waiting, lines included
  std::size_t lines = 0;   // output lines waiting
  std::size_t bytes = 0;   // their bytes
  std::uint64_t left_out = 0;  // lines left out since the last post
};

// What the mirror and its flusher share.
struct MirrorState {
  std::string client_session_id;
  std::shared_ptr<MirrorHttpSink> sink;
  async::Locked<MirrorBuffer> buffer;
  MirrorLimits limits;
  // Set before the final Shutdown is sent, so a flusher that woke for another
  // reason at the same moment ends too.
  std::atomic<bool> shutdown{false};
  // Set while the backend answers that no one is signed in: output lines are
  // left out (a post of them could only fail), state events are still tried
  // once each, and the first post that goes through clears it.
  std::atomic<bool> signed_out{false};

  // Whether output lines are kept for a post: not while no login is held or
  // the backend says no one is signed in.
  bool wants_lines() const { return !signed_out.load() && sink->holds_login(); }
};

// Posts whatever the buffer holds, with up to three attempts (one when no
// one is signed in); a batch that still fails is dropped. `abort` (optional) cuts the waits short and drops
// the batch.
boost::asio::awaitable<void> flush_batch(std::shared_ptr<MirrorState> state,
                                         std::optional<async::CancellationToken> abort = std::nullopt);

// The flusher task's handle: abort it, or wait for it to end.
struct FlusherTask {
  async::CancellationToken abort;
  async::CancellationToken done;  // cancelled when the task has ended
  std::shared_ptr<std::pair<std::mutex, std::optional<std::string>>> failure;  // the task's failure, if any
};

// Optional, behind an async mutex; whoever takes the task out owns its end.
// Dropped with the task still in it, it aborts the task.
class FlusherHandle {
 public:
  explicit FlusherHandle(std::optional<FlusherTask> task) : slot_(std::move(task)) {}
  FlusherHandle(const FlusherHandle&) = delete;
  FlusherHandle& operator=(const FlusherHandle&) = delete;
  ~FlusherHandle();
  boost::asio::awaitable<std::optional<FlusherTask>> take();

 private:
  async::Locked<std::optional<FlusherTask>> slot_;
};

class CloudMirrorClient final : public events::SessionEventSink {
 public:
  // The mirror with the 500 ms period; the flusher runs on `executor`.
  static std::shared_ptr<CloudMirrorClient> create(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<MirrorHttpSink> sink,
                                                   std::string client_session_id);
  static std::shared_ptr<CloudMirrorClient> with_interval(boost::asio::any_io_executor executor,
                                                          std::shared_ptr<MirrorHttpSink> sink,
                                                          std::string client_session_id,
                                                          std::chrono::milliseconds period);
  static std::shared_ptr<CloudMirrorClient> with_limits(boost::asio::any_io_executor executor,
                                                        std::shared_ptr<MirrorHttpSink> sink,
                                                        std::string client_session_id, MirrorLimits limits);

  CloudMirrorClient(const CloudMirrorClient&) = delete;
  CloudMirrorClient& operator=(const CloudMirrorClient&) = delete;
  ~CloudMirrorClient() override;

  // push, then finalize for a completed, failed or stopped event.
  boost::asio::awaitable<void> handle(const events::SessionEvent& event) override;
  // Redacts, caps, numbers and buffers the event; wakes the flusher when 50
  // or more wait. An output line past the bounds is left out.
  boost::asio::awaitable<void> push(const events::SessionEvent& event);
  // A run of output lines: kept as it is (within the bounds), made ready
  // when it is posted.
  boost::asio::awaitable<void> handle_lines(const events::LineRun& run) override;
  // The final post, then the flusher's end (waited for at most the final
  // wait, then aborted).
  boost::asio::awaitable<void> finalize();

  const std::string& client_session_id() const { return state_->client_session_id; }

 private:
  CloudMirrorClient(std::shared_ptr<MirrorState> state, async::Sender<FlushSignal> signals,
                    std::optional<FlusherTask> task);

  std::shared_ptr<MirrorState> state_;
  async::Sender<FlushSignal> signals_;
  FlusherHandle flusher_;  // after signals_: dropped first, so a drop aborts rather than flushes
  std::atomic<std::uint64_t> next_local_id_;
};

}  // namespace korvane::backend
