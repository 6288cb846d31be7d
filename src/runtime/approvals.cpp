/*
 * Ends pending approvals and elicitations, either with an answer or by time-out. Both resolve
 * functions build their checks and an encoder and hand them to one delivery coroutine, which
 * queues the bytes for the session's stdin, drops the request and then emits the resolved event.
 * The reaper periodically takes requests that are too old and denies them without waiting for
 * queue room. The two sides meet in `answers_in_delivery`: a request marked there is left alone by
 * the reaper and by a second answer.
 */
#include "runtime/approvals.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ids.hpp"
#include "base/logging.hpp"

namespace korvane::runtime {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kApprovalsLog = "korvane_lib::runtime";

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, which a plain char can hold for
  // bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool is_offered(const PendingApproval& request, std::string_view option_id) {
  if (request.options.empty()) return true;
  return std::any_of(request.options.begin(), request.options.end(),
                     [&](const events::ApprovalOption& o) { return o.id == option_id; });
}

std::optional<std::string> offered_option_for(const PendingApproval& request, std::string_view verdict) {
  if (request.options.empty()) return std::string(verdict);
  // Exact ids get a full pass first, so an option with the id "approve" wins even when a "yes"
  // option stands before it.
  for (const auto& o : request.options) {
    if (o.id == verdict) return o.id;
  }
  static constexpr std::array<std::string_view, 4> yes = {"y", "yes", "allow", "accept"};
  static constexpr std::array<std::string_view, 5> no = {"n", "no", "reject", "decline", "cancel"};
  // Any verdict other than "approve" is looked up in the no list.
  const bool approve = verdict == "approve";
  for (const auto& o : request.options) {
    const std::string id = lower(o.id), label = lower(o.label);
    auto matches = [&](std::string_view w) { return id == w || label == w; };
    // Whole words are compared, not prefixes. With the verdict "deny", an option with id "2" and
    // label "No" gives "2", while the label "No, thanks" does not match. The id is returned in its
    // offered spelling, not lowered.
    if (approve ? std::any_of(yes.begin(), yes.end(), matches) : std::any_of(no.begin(), no.end(), matches)) {
      return o.id;
    }
  }
  return std::nullopt;
}

namespace {

using AnswerCheck = std::function<std::optional<Error>(const PendingApproval&)>;

// The answer's way to the CLI: the request stays pending until its bytes are
// in the session's stdin queue, and waits for room there at most `limit`;
// an answer that is not delivered leaves the request pending, for another
// answer or the reaper.
awaitable<Result<void>> deliver_answer(RuntimeManager& manager, std::string session_id, std::string request_id,
                                       std::string what, AnswerCheck check_kind, AnswerCheck check_option,
                                       std::function<std::string(const agents::RuntimeAdapter&, const PendingApproval&)> encode,
                                       events::SessionEvent resolved, Millis limit) {
  auto record = manager.pending_approvals.get(request_id);
  if (!record) co_return failf("{} request_id {} not found or already resolved", what, excerpt(request_id));
  if (auto refused = check_kind(*record)) co_return fail(std::move(*refused));
  if (record->session_id != session_id) {
    co_return failf("request_id {} does not belong to session {}", excerpt(request_id), session_id);
  }
  // Elicitations pass no option check, since their answer is free text; the empty function tests
  // false.
  if (check_option) {
    if (auto refused = check_option(*record)) co_return fail(std::move(*refused));
  }
  auto handle = manager.handles.get(session_id);
  if (!handle || !*handle) co_return failf("session {} is not running", session_id);
  std::string kind;
  {
    // Only the runtime kind is needed, so the session lock ends with this block and is not held
    // during the send, which may wait up to `limit`.
    auto s = co_await (*handle)->session->lock();
    kind = s->runtime_kind;
  }
  auto adapter = manager.adapters.get(kind);
  if (!adapter || !*adapter) co_return failf("adapter {} not registered", kind);
  // Encoding comes before the request is marked, so an exception from the encoder leaves no mark
  // behind.
  std::string bytes = encode(**adapter, *record);
  // One answer at a time; a second one, or one after the reaper took the
  // request, finds it gone.
  if (!manager.answers_in_delivery.try_insert(request_id, true)) {
    co_return failf("{} request_id {} not found or already resolved", what, excerpt(request_id));
  }
  // Waiting for the session lock may have let another answer or the reaper finish this request
  // since the record was read, so look again now that the mark is set. Each return below clears
  // the mark; one left behind would make the reaper skip the request and refuse later answers.
  if (!manager.pending_approvals.contains(request_id)) {
    manager.answers_in_delivery.erase(request_id);
    co_return failf("{} request_id {} not found or already resolved", what, excerpt(request_id));
  }
  auto stdin_tx = (*handle)->stdin_tx;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto sending = stdin_tx.send(std::move(bytes));
  // Index 0 carries the result of the send, index 1 means the timer ran out first.
  auto raced = co_await async::on_strand(std::move(sending) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) {
    manager.answers_in_delivery.erase(request_id);
    co_return failf("stdin of session {} is not being read: answer not delivered after {} ms", session_id,
                    limit.count());
  }
  // A false result means the channel is closed; the request stays pending here as well.
  if (!std::get<0>(raced)) {
    manager.answers_in_delivery.erase(request_id);
    co_return failf("stdin channel closed for session {}", session_id);
  }
  (void)manager.pending_approvals.erase(request_id);
  // The mark goes after the request itself. In the other order, a second answer could find the
  // request still pending and unmarked, and be sent too.
  manager.answers_in_delivery.erase(request_id);
  // Emitted last, so whoever reacts to the event finds the request already gone.
  co_await (*handle)->emit_full(std::move(resolved));
  co_return Result<void>{};
}

}  // namespace

awaitable<Result<void>> RuntimeManager::resolve_approval(std::string session_id, std::string request_id,
                                                         std::string option_id) {
  if (auto valid = validate_session_id(session_id); !valid) co_return fail(std::move(valid).error());
  // The two kinds are encoded by different adapter calls, so an elicitation must not be answered
  // through this path.
  AnswerCheck check_kind = [request_id](const PendingApproval& record) -> std::optional<Error> {
    if (!record.is_elicitation) return std::nullopt;
    return Error(fmt::format("request_id {} is an elicitation; use resolve_elicitation", request_id));
  };
  AnswerCheck check_option = [request_id, option_id](const PendingApproval& record) -> std::optional<Error> {
    if (is_offered(record, option_id)) return std::nullopt;
    return Error(fmt::format("option_id {} was not offered by request_id {}", option_id, request_id));
  };
  // The adapter gets the request's own kind beside the option id, because the id alone does not
  // tell which sort of prompt it answers.
  auto encode = [option_id](const agents::RuntimeAdapter& adapter, const PendingApproval& record) {
    return adapter.encode_approval_response(record.kind, option_id);
  };
  // Named first: g++ 12 destroys a converted temporary in a co_await twice.
  events::SessionEvent resolved = events::ApprovalResolved{session_id, request_id, option_id, events::now_rfc3339()};
  auto delivered = deliver_answer(*this, session_id, request_id, "approval", std::move(check_kind),
                                  std::move(check_option), std::move(encode),
                                  std::move(resolved), options_.timings.send_input_limit);
  co_return co_await std::move(delivered);
}

awaitable<Result<void>> RuntimeManager::resolve_elicitation(std::string session_id, std::string request_id,
                                                            std::string value) {
  if (auto valid = validate_session_id(session_id); !valid) co_return fail(std::move(valid).error());
  AnswerCheck check_kind = [request_id](const PendingApproval& record) -> std::optional<Error> {
    if (record.is_elicitation) return std::nullopt;
    return Error(fmt::format("request_id {} is an approval; use resolve_approval", request_id));
  };
  // The value is passed on as ordinary session input; the record is not needed for that.
  auto encode = [value](const agents::RuntimeAdapter& adapter, const PendingApproval&) {
    return adapter.encode_input(value);
  };
  events::SessionEvent resolved = events::ElicitationResolved{session_id, request_id, value, events::now_rfc3339()};
  auto delivered = deliver_answer(*this, session_id, request_id, "elicitation", std::move(check_kind), nullptr,
                                  std::move(encode),
                                  std::move(resolved), options_.timings.send_input_limit);
  co_return co_await std::move(delivered);
}

// Stays true while an answer is on its way, because a request leaves the map only once its bytes
// are queued.
bool RuntimeManager::awaits_answer(const std::string& session_id) const {
  return pending_approvals.with_lock([&](const auto& map) {
    return std::any_of(map.begin(), map.end(), [&](const auto& entry) { return entry.second.session_id == session_id; });
  });
}

awaitable<void> RuntimeManager::reap_expired_approvals() {
  const auto now = std::chrono::steady_clock::now();
  const auto limit = options_.timings.approval_timeout;
  // Only ids are gathered under the map's lock. Denying a request suspends the coroutine, which
  // must not happen while that lock is held.
  std::vector<std::string> expired = pending_approvals.with_lock([&](auto& map) {
    std::vector<std::string> ids;
    for (const auto& [id, record] : map) {
      // An answer on its way decides first; undelivered, it is reaped later.
      if (answers_in_delivery.contains(id)) continue;
      // A request created after `now` was read counts as age zero instead of giving a negative
      // duration. An age equal to the limit is already expired.
      const auto age = now > record.created_at ? now - record.created_at : std::chrono::steady_clock::duration{};
      if (age >= limit) ids.push_back(id);
    }
    return ids;
  });
  for (auto& id : expired) {
    // Denying an earlier id may have suspended this loop long enough for an answer to this one to
    // start.
    if (answers_in_delivery.contains(id)) continue;
    // Erasing hands over the record, so only the side that removed the request goes on to deny it.
    auto record = pending_approvals.erase(id);
    if (!record) continue;  // answered meanwhile
    co_await deny_pending(std::move(id), std::move(*record));
  }
}

// The caller has already removed the request, so it ends here whether or not the CLI gets the
// bytes. When no offered option means no, the literal "deny" is sent; an elicitation is answered
// with an empty value.
awaitable<void> RuntimeManager::deny_pending(std::string request_id, PendingApproval record) {
  logging::warn(kApprovalsLog, "approval timed out — default-DENY",
                {{"request_id", request_id}, {"session_id", record.session_id}});
  // The deny in the prompt's own words: its "no" option for a y/n prompt.
  const std::string option = record.is_elicitation ? std::string()
                                                   : offered_option_for(record, "deny").value_or("deny");
  if (auto handle = handles.get(record.session_id)) {
    std::string kind;
    {
      auto s = co_await (*handle)->session->lock();
      kind = s->runtime_kind;
    }
    if (auto adapter = adapters.get(kind)) {
      std::string bytes = record.is_elicitation ? (*adapter)->encode_input("")
                                                : (*adapter)->encode_approval_response(record.kind, option);
      // Never wait here: a CLI that stopped reading must not hold up the pass.
      if ((*handle)->stdin_tx.try_send(std::move(bytes)) == async::TrySend::full) {
        logging::warn(kApprovalsLog, "approval reaper: stdin queue full, answer not delivered",
                      {{"request_id", request_id}, {"session_id", record.session_id}});
      }
    }
  }
  // Looked up afresh, since the session may have ended while its lock was awaited above.
  if (auto handle = handles.get(record.session_id)) {
    const std::string at = events::now_rfc3339();
    events::SessionEvent resolved;
    if (record.is_elicitation) {
      resolved = events::ElicitationResolved{record.session_id, request_id, "", at};
    } else {
      resolved = events::ApprovalResolved{record.session_id, request_id, option, at};
    }
    // Sent even when the queue was full, so that listeners learn the request is over.
    co_await (*handle)->emit_full(std::move(resolved));
  }
}

namespace {

// Holds the manager strongly only during a pass. While the timer waits, the manager can be
// destroyed, and the loop ends at its next wake-up.
awaitable<void> reaper_loop(std::weak_ptr<RuntimeManager> weak, Millis period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      auto manager = weak.lock();
      if (!manager) co_return;
      co_await manager->reap_expired_approvals();
    }
    // The period counts from the end of a pass: with a 5 s period, a pass of 1 s puts the starts 6
    // s apart. The first pass runs at once.
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

// The manager must already be owned by a shared_ptr; otherwise the weak pointer is empty and the
// loop ends at its first check.
void RuntimeManager::start_approval_reaper() {
  asio::co_spawn(executor_, reaper_loop(weak_from_this(), options_.timings.reaper_tick),
                 async::logged("approval reaper"));
}

}  // namespace korvane::runtime
