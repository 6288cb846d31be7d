/*
 * Turns the backend's answer to a claim into running tasks or into reports that they were not
 * started. A trigger copies the bindings, the error-absorbing wrapper calls the claim iteration,
 * and that puts each task through a fixed series of checks before a detached coroutine runs it.
 * Overlapping iterations meet in the slot table, the set of running task ids and the report
 * outbox. A slot is reserved first and the task id taken second; a task that gets the slot but not
 * the id must give the slot back.
 */
#include "daemon/claim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "backend/api_client.hpp"
#include "base/async.hpp"
#include "backend/task_sink.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"
#include "base/redact.hpp"
#include "backend/task_bridge.hpp"
#include "daemon/task_runner.hpp"

namespace korvane::daemon::claim {

// Tasks without a project share one count per agent, since their key holds the empty text. A limit
// of 3 stays 3, while 0 becomes 1, as a limit of 0 would make `admit` refuse each task of that
// agent.
SlotRule slot_rule(const std::optional<std::string>& project_id, const std::string& agent_id,
                   const std::optional<backend::ClaimedAgent>& agent) {
  SlotRule r;
  r.key = {project_id.value_or(std::string()), agent_id};
  r.limit = agent ? (agent->max_concurrent_tasks == 0 ? 1 : agent->max_concurrent_tasks) : 1;
  return r;
}

// With a limit of 2 and a count of 1, the task is reserved, the count becomes 2 and `current`
// still says 1; the next one finds 2 and gets `slot_full`. The slot is checked before the binding,
// so a full slot is the reason given even when no binding exists. After `reserved` the caller owes
// the table one `release`.
AdmissionResult admit(SlotTable& slots, const BindingList& bindings, const SlotRule& rule,
                      std::string_view runtime_id) {
  return slots.with_lock([&](std::map<SlotKey, std::uint32_t>& counts) {
    AdmissionResult out;
    // Looked up with `find`, because `[]` would enter the key with 0 and the table holds only keys
    // whose count is above zero.
    auto it = counts.find(rule.key);
    out.current = it == counts.end() ? 0 : it->second;
    if (out.current >= rule.limit) {
      out.outcome = Admission::slot_full;
      return out;
    }
    // Null entries are skipped, and the first binding with the runtime id wins.
    for (const auto& b : bindings) {
      if (b && b->runtime_id == runtime_id) {
        out.binding = b;
        break;
      }
    }
    // Returns before the count is raised, so a task without a binding leaves no slot to give back.
    if (!out.binding) {
      out.outcome = Admission::no_binding;
      return out;
    }
    ++counts[rule.key];
    out.outcome = Admission::reserved;
    return out;
  });
}

}  // namespace korvane::daemon::claim

// ---------------------------------------------------------------------------
// The claim iteration and the background task of a claimed task.

namespace korvane {

namespace {

constexpr std::string_view kClaimTarget = "korvane_lib::daemon";

// The background task of one accepted task: the task runner, which reports
// a failed start once; the slot and the task's place among the running ones
// are given back when the task is over (its final report), by `release`.
boost::asio::awaitable<void> run_claimed_task(platform::AppHandle app, daemon::Notifier notifier,
                                              backend::ClaimedTask task, std::shared_ptr<ApiClient> api,
                                              std::shared_ptr<const daemon::RuntimeBinding> binding,
                                              std::shared_ptr<runtime::RuntimeManager> manager,
                                              daemon::task_runner::TaskHooks hooks) {
  // Named before it is awaited: g++ 12 destroys a temporary argument of a
  // coroutine call inside co_await twice.
  auto job = daemon::task_runner::handle_task(app, task, api, binding, manager, std::move(hooks));
  auto started = co_await std::move(job);
  if (started) co_return;
  std::string text = started.error().chain();
  logging::error(kClaimTarget, "task_runner: start_session_with_sink failed; bridge reported failure",
                 {{"task_id", task.id}, {"error", logging::outside(redact::redact_secrets(text))}});
  std::string body = fmt::format("Task {} failed to start: {}. Review logs in Korvane.",
                                 daemon::task_runner::short_task_id(task.id), text);
  // Calls the notifier it was handed rather than `Daemon::notify`: this coroutine holds copies of
  // what it needs and no reference to the daemon, which may be gone by the time a start fails.
  if (notifier) {
    notifier(app, daemon::NoticeKind::task_failed, std::move(body), task.id, binding->runtime_id);
  } else {
    logging::info(kClaimTarget, "daemon notice not shown: no notifier", {{"kind", "task_failed"}});
  }
}

// A task of a claim reply that is not started here, reported so the
// backend can hand it out again. The id goes into the path as one
// percent-encoded segment; "." and ".." cannot, and are only logged.
boost::asio::awaitable<void> report_not_started(std::shared_ptr<backend::ReportOutbox> outbox, std::string task_id,
                                                backend::TaskReport report) {
  auto job = outbox->submit(task_id, std::move(report), backend::ReportKind::refusal);  // named: see above
  auto sent = co_await std::move(job);
  // These two outcomes are logged, and the `kept` field tells them apart; any other ends silently.
  if (sent.delivery == backend::Delivery::kept || sent.delivery == backend::Delivery::refused) {
    logging::warn(kClaimTarget, "device-claim: failed to report a task that was not started",
                  {{"task", logging::outside(task_id)},
                   {"error", logging::outside(sent.error ? sent.error->chain() : std::string())},
                   {"kept", sent.delivery == backend::Delivery::kept}});
  }
}

}  // namespace

// The insertion is both test and taking, under one hold of the lock, so of two claims offering the
// same id just one gets true. That one must see to `release_running_task`.
bool Daemon::claim_running_task(const std::string& task_id) {
  std::lock_guard lock(running_mu_);
  return running_tasks_.insert(task_id).second;
}

void Daemon::release_running_task(const std::string& task_id) {
  std::lock_guard lock(running_mu_);
  running_tasks_.erase(task_id);
}

// The answer can be out of date as soon as the lock is released; `claim_running_task` decides who
// starts a task.
bool Daemon::task_running_here(const std::string& task_id) const {
  std::lock_guard lock(running_mu_);
  return running_tasks_.count(task_id) > 0;
}

// Fails only for a missing client or a failed request. Tasks that are refused are reported one by
// one and leave the result a success.
boost::asio::awaitable<Result<void>> Daemon::claim_device_once(daemon::BindingList bindings,
                                                              std::optional<async::CancellationToken> run) {
  // Without bindings no task could be admitted, so the backend is not asked to hand any out.
  if (bindings.empty()) co_return Result<void>{};
  std::string device;
  if (config_) {
    // `cfg` ends with this block, so the configuration is not held during the request below.
    auto cfg = co_await config_->read();
    device = cfg->daemon_id;
  }
  if (!api_) co_return fail("no backend client");
  auto job = [api = api_, device] { return api->claim_device_tasks(device); };  // named: see run_loop.cpp
  auto op = async::run_blocking(std::move(job));
  auto claimed = co_await std::move(op);
  if (!claimed) {
    if (backend::is_unauthenticated(claimed.error())) {
      bool first = false;
      {
        std::lock_guard lock(lost_session_mu);
        // True only for the first insertion, so repeated polls with a lost session show one notice
        // per device. The notice itself is sent after the lock is released.
        first = lost_session_notified.insert(device).second;
      }
      if (first) notify(daemon::NoticeKind::runtime_needs_auth, "Korvane lost its session. Sign in again to resume task polling.");
    }
    co_return fail(std::move(claimed).error());
  }
  {
    // A successful claim arms the notice again: failure, failure, success, failure shows two
    // notices.
    std::lock_guard lock(lost_session_mu);
    lost_session_notified.erase(device);
  }
  const auto limits = options_.bridge_limits;
  // Reports go out as detached coroutines that own their strings and a share of the outbox, so the
  // loop below does not wait for the backend between tasks.
  auto report_as = [this](std::string id, backend::TaskReport report) {
    boost::asio::co_spawn(executor_, report_not_started(outbox_, std::move(id), std::move(report)),
                          async::logged("task not started report"));
  };
  auto report = [&report_as](std::string id, std::string summary) {
    report_as(std::move(id), backend::TaskReport{"failed", std::move(summary), std::nullopt});
  };
  // An answer that comes after the claiming run was stopped: the backend has
  // handed its tasks to this device all the same. None starts; each is
  // reported cancelled, once, so the backend can hand it out again.
  const bool stopped = run && run->is_cancelled();
  // Entries that could not be read are reported failed, whether or not the run was stopped.
  for (auto& bad : claimed->rejected) {
    logging::warn(kClaimTarget, "device-claim returned a task that does not read",
                  {{"task", logging::outside(bad.id.value_or(""))},
                   {"error", logging::outside(redact::redact_secrets(bad.error))}});
    if (bad.id && !bad.id->empty() && *bad.id != "." && *bad.id != "..") {
      report(*bad.id, "malformed task in the claim reply: " + bad.error);
    }
  }
  // The id check comes first because the later steps use the id as a key and a name.
  for (auto& task : claimed->tasks) {
    // The backend's ids are checked once, here: they name folders, tmux
    // sessions and paths of the later calls.
    if (!ids::is_safe_id(task.id)) {
      logging::warn(kClaimTarget, "device-claim returned a task whose id is refused",
                    {{"task", logging::outside(task.id)}});
      if (!task.id.empty() && task.id != "." && task.id != "..") {
        report(task.id, "task id refused by the device: it cannot name a folder");
      }
      continue;
    }
    // No report is sent here: it would declare a task finished whose session is still going on.
    if (task_running_here(task.id)) {
      logging::info(kClaimTarget, "device-claim offered a task that already runs here; not starting it again",
                    {{"task", task.id}});
      continue;
    }
    if (outbox_->settled(task.id)) {
      logging::info(kClaimTarget, "device-claim offered a task this device has reported already; not starting it again",
                    {{"task", task.id}});
      continue;
    }
    // Comes after the two checks above, so a task that runs here or is already reported is not
    // also reported cancelled, and before `admit`, so no slot is taken for it.
    if (stopped) {
      logging::info(kClaimTarget, "device-claim answered after the daemon was stopped; task reported cancelled",
                    {{"task", task.id}});
      report_as(task.id, backend::TaskReport{"cancelled", std::string(daemon::kStoppedBeforeStartSummary), std::nullopt});
      continue;
    }
    auto rule = daemon::claim::slot_rule(task.project_id, task.agent_id, task.agent);
    auto admitted = daemon::claim::admit(*slots_, bindings, rule, task.runtime_id);
    if (admitted.outcome == daemon::claim::Admission::slot_full) {
      logging::debug(kClaimTarget, "skipping claimed task: (project,agent) slot count reached agent.max_concurrent_tasks",
                     {{"project", rule.key.first}, {"agent", rule.key.second}, {"task", task.id},
                      {"current", admitted.current}, {"max_concurrent", rule.limit}});
      report(task.id, "device slot limit reached");
      continue;
    }
    if (admitted.outcome == daemon::claim::Admission::no_binding) {
      logging::warn(kClaimTarget, "device-claim returned task with no local binding",
                    {{"runtime", logging::outside(task.runtime_id)}, {"task", logging::outside(task.id)}});
      report(task.id, "no local runtime binding for " + task.runtime_id);
      continue;
    }
    // The earlier look at the running tasks did not take the id, so an overlapping claim may have
    // done so since. The slot `admit` reserved is given back, or it would stay counted with no
    // task to release it.
    if (!claim_running_task(task.id)) {
      // Another claim of the same moment took it.
      slots_->release(rule.key);
      continue;
    }
    daemon::task_runner::TaskHooks hooks;
    hooks.limits = limits;
    hooks.outbox = outbox_;
    std::weak_ptr<Daemon> weak = weak_from_this();
    // The weak reference keeps a long task from holding the daemon alive, while the shared slot
    // table lets the slot be released even after the daemon is gone. The id is copied here because
    // `task` is moved away below.
    hooks.on_finished = [weak, slots = slots_, key = rule.key, id = task.id] {
      slots->release(key);
      if (auto d = weak.lock()) d->release_running_task(id);
    };
    // Detached, so the iteration returns without waiting for the task. The coroutine takes its
    // arguments by value, as they must outlast this call.
    boost::asio::co_spawn(executor_,
                          run_claimed_task(app_, options_.notifier, std::move(task), api_, admitted.binding, manager_,
                                           std::move(hooks)),
                          async::logged("claimed task"));
  }
  co_return Result<void>{};
}

// The place where a claim's error stops: the log gets the whole chain and the trigger, the status
// a message. A later success does not clear `last_error` here.
boost::asio::awaitable<void> Daemon::run_device_claim(daemon::BindingList bindings, std::string trigger,
                                                      std::optional<async::CancellationToken> run) {
  auto claiming = claim_device_once(std::move(bindings), std::move(run));  // named: see run_loop.cpp
  auto r = co_await std::move(claiming);
  if (r) co_return;
  logging::warn(kClaimTarget, "device-claim iteration failed", {{"error", r.error().chain()}, {"trigger", trigger}});
  std::string message = r.error().message_with_os_cause();
  update_status([&](daemon::DaemonStatus& s) { s.last_error = message; });
}

// Works on a copy of the bindings, so a registration that replaces them meanwhile affects the next
// claim, not this one.
boost::asio::awaitable<void> Daemon::trigger_claim_now(std::string trigger,
                                                       std::optional<async::CancellationToken> run) {
  auto bindings = bindings_snapshot();
  if (bindings.empty()) {
    logging::debug(kClaimTarget, "trigger_claim_now: no bindings yet, skipping", {{"trigger", trigger}});
    co_return;
  }
  auto claiming = run_device_claim(std::move(bindings), std::move(trigger), std::move(run));  // named: see run_loop.cpp
  co_await std::move(claiming);
}

}  // namespace korvane
