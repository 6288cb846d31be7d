/*
 * Stateless answers for adapters without their own thread store. The listing and the read succeed
 * with nothing, sending fails, and the delta and status helpers turn the result of a read into
 * their own result, handing its error on.
 */
#include "agents/thread_ops.hpp"

#include "events/display_hint.hpp"

namespace korvane::agents::thread_ops {

Result<std::vector<events::ThreadInfo>> default_list_threads(const std::optional<std::string>&) {
  return std::vector<events::ThreadInfo>{};
}

Result<std::vector<events::ThreadItem>> default_read_thread(std::string_view, const std::optional<std::string>&) {
  return std::vector<events::ThreadItem>{};
}

Result<void> default_send_turn(std::string_view, const std::optional<std::string>&,
                               const std::vector<events::TurnInputItem>&) {
  return fail(std::string(kSendTurnUnsupported));
}

events::ThreadDelta whole_thread_delta(std::string thread_id, std::vector<events::ThreadItem> items) {
  events::ThreadDelta delta;
  delta.thread_id = std::move(thread_id);
  // The identity is the same for every thread and every call, so it cannot show that a thread
  // changed; `reset` is what makes the receiver replace its items.
  delta.identity = events::ThreadIdentity{std::string(events::kFallbackFingerprint), 0};
  delta.from_offset = 0;
  delta.new_offset = 0;
  delta.items = wrap_items(std::move(items));
  delta.reset = true;
  return delta;
}

Result<events::ThreadDelta> delta_from_read(std::string thread_id, Result<std::vector<events::ThreadItem>> read) {
  if (!read) return fail(std::move(read).error());
  return whole_thread_delta(std::move(thread_id), std::move(*read));
}

Result<events::ThreadStatus> status_from_read(Result<std::vector<events::ThreadItem>> read) {
  if (!read) return fail(std::move(read).error());
  // An empty thread is a successful read, so it is classified too, not treated as an error.
  return infer_status_from_items(*read);
}

}  // namespace korvane::agents::thread_ops
