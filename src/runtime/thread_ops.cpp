/*
 * Fallback thread operations that list and read nothing and refuse to send, plus helpers that turn
 * one full read of a thread into a delta or a status.
 */
#include "runtime/thread_ops.hpp"

#include "runtime/display_hint.hpp"

namespace korvane::runtime::thread_ops {

Result<std::vector<ThreadInfo>> default_list_threads(const std::optional<std::string>&) {
  return std::vector<ThreadInfo>{};
}

Result<std::vector<ThreadItem>> default_read_thread(std::string_view, const std::optional<std::string>&) {
  return std::vector<ThreadItem>{};
}

Result<void> default_send_turn(std::string_view, const std::optional<std::string>&,
                               const std::vector<TurnInputItem>&) {
  // An error, not an empty success as in the two reads above: the turn goes nowhere, and the
  // caller has to learn that.
  return fail(std::string(kSendTurnUnsupported));
}

ThreadDelta whole_thread_delta(std::string thread_id, std::vector<ThreadItem> items) {
  ThreadDelta delta;
  delta.thread_id = std::move(thread_id);
  // The same identity for every thread and content, so comparing it can't reveal a change.
  delta.identity = ThreadIdentity{std::string(kFallbackFingerprint), 0};
  delta.from_offset = 0;
  delta.new_offset = 0;
  delta.items = wrap_items(std::move(items));
  delta.reset = true;
  return delta;
}

Result<ThreadDelta> delta_from_read(std::string thread_id, Result<std::vector<ThreadItem>> read) {
  // Only a failed read ends here; an empty thread still gives a reset delta.
  if (!read) return fail(std::move(read).error());
  return whole_thread_delta(std::move(thread_id), std::move(*read));
}

Result<ThreadStatus> status_from_read(Result<std::vector<ThreadItem>> read) {
  if (!read) return fail(std::move(read).error());
  return infer_status_from_items(*read);
}

}  // namespace korvane::runtime::thread_ops
