// The thread operations that an adapter without a thread store of its own
// answers with. The incremental read and the classification build on the
// adapter's own `read_thread`, which the caller passes in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "events/threads.hpp"

namespace korvane::agents::thread_ops {

inline constexpr std::string_view kSendTurnUnsupported = "adapter does not support sending into an external thread";

// An empty listing; nothing is read.
Result<std::vector<events::ThreadInfo>> default_list_threads(const std::optional<std::string>& workspace);

// An empty thread; nothing is read.
Result<std::vector<events::ThreadItem>> default_read_thread(std::string_view thread_id,
                                                    const std::optional<std::string>& workspace);

// Always fails with `kSendTurnUnsupported`; nothing is sent.
Result<void> default_send_turn(std::string_view thread_id, const std::optional<std::string>& workspace,
                               const std::vector<events::TurnInputItem>& input);

// The whole-thread delta: every item wrapped with its hint, identity
// ("fallback", 0), both offsets 0 and `reset` true.
events::ThreadDelta whole_thread_delta(std::string thread_id, std::vector<events::ThreadItem> items);

// The delta for the result of a `read_thread`; a failed read passes through unchanged.
Result<events::ThreadDelta> delta_from_read(std::string thread_id, Result<std::vector<events::ThreadItem>> read);

// The status for the result of a `read_thread`; a failed read passes through unchanged.
Result<events::ThreadStatus> status_from_read(Result<std::vector<events::ThreadItem>> read);

// Coroutine forms of the default incremental read and classification.
// `read_thread(thread_id, workspace)` must return an awaitable of
// Result<std::vector<ThreadItem>>: the adapter's own read (or the default).
// The identity last seen and the offset are not used: every call reads the
// whole thread again and tells the receiver to replace what it holds.
template <typename ReadThread>
boost::asio::awaitable<Result<events::ThreadDelta>> default_read_thread_delta(ReadThread read_thread, std::string thread_id,
                                                                      std::optional<std::string> workspace,
                                                                      std::optional<events::ThreadIdentity> last_seen,
                                                                      std::uint64_t from_offset) {
  (void)last_seen;
  (void)from_offset;
  Result<std::vector<events::ThreadItem>> read = co_await read_thread(thread_id, workspace);
  co_return delta_from_read(std::move(thread_id), std::move(read));
}

template <typename ReadThread>
boost::asio::awaitable<Result<events::ThreadStatus>> default_classify_thread(ReadThread read_thread, std::string thread_id,
                                                                     std::optional<std::string> workspace) {
  Result<std::vector<events::ThreadItem>> read = co_await read_thread(thread_id, workspace);
  co_return status_from_read(std::move(read));
}

}  // namespace korvane::agents::thread_ops
