#include "daemon/claim.hpp"

// Asio allocates coroutine frames with aligned_alloc and frees them with free;
// GCC 12 cannot see the pairing once the frame allocator is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "backend/api_client.hpp"
#include "base/async.hpp"
#include "backend/task_sink.hpp"
#include "base/logging.hpp"
#include "daemon/task_runner.hpp"

namespace korvane::daemon::claim {

SlotRule slot_rule(const std::optional<std::string>& project_id, const std::string& agent_id,
                   const std::optional<backend::ClaimedAgent>& agent) {
  SlotRule r;
  r.key = {project_id.value_or(std::string()), agent_id};
  r.limit = agent ? (agent->max_concurrent_tasks == 0 ? 1 : agent->max_concurrent_tasks) : 1;
  return r;
}

AdmissionResult admit(SlotTable& slots, const BindingList& bindings, const SlotRule& rule,
                      std::string_view runtime_id) {
  return slots.with_lock([&](std::map<SlotKey, std::uint32_t>& counts) {
    AdmissionResult out;
    auto it = counts.find(rule.key);
    out.current = it == counts.end() ? 0 : it->second;
    if (out.current >= rule.limit) {
      out.outcome = Admission::slot_full;
      return out;
    }
    for (const auto& b : bindings) {
      if (b && b->runtime_id == runtime_id) {
        out.binding = b;
        break;
      }
    }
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

// The background task of one accepted task: the task runner, the failure
// report when it fails, and the slot given back in every case.
boost::asio::awaitable<void> run_claimed_task(platform::AppHandle app, daemon::Notifier notifier,
                                              backend::ClaimedTask task, std::shared_ptr<ApiClient> api,
                                              std::shared_ptr<const daemon::RuntimeBinding> binding,
                                              std::shared_ptr<runtime::RuntimeManager> manager,
                                              std::shared_ptr<daemon::SlotTable> slots, daemon::SlotKey key) {
  Result<void> started;
  try {
    started = co_await daemon::task_runner::handle_task(app, task, api, binding, manager);
  } catch (const std::exception& e) {
    started = fail(std::string("task runner failed: ") + e.what());
  }
  if (!started) {
    std::string text = started.error().chain();
    logging::error(kClaimTarget, "task_runner: start_session_with_sink failed; bridge reported failure",
                   {{"task_id", task.id}, {"error", text}});
    std::string body = fmt::format("Task {} failed to start: {}. Review logs in Korvane.",
                                   daemon::task_runner::short_task_id(task.id), text);
    if (notifier) {
      notifier(app, daemon::NoticeKind::task_failed, std::move(body), task.id, binding->runtime_id);
    } else {
      logging::info(kClaimTarget, "daemon notice not shown: no notifier", {{"kind", "task_failed"}});
    }
    backend::TaskReport report{"failed", text, 1};
    // (g++ 12 mishandles a co_await inside a conditional expression.)
    Result<void> reported = fail("no backend client");
    if (api) reported = co_await backend::task_sink(api)->report(task.id, std::move(report));
    if (!reported) {
      logging::warn(kClaimTarget, "task_runner: failed to report task failure to backend",
                    {{"task_id", task.id}, {"error", reported.error().chain()}});
    }
  }
  slots->release(key);
}

}  // namespace

boost::asio::awaitable<Result<void>> Daemon::claim_device_once(daemon::BindingList bindings) {
  if (bindings.empty()) co_return Result<void>{};
  std::string device;
  if (config_) {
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
        first = lost_session_notified.insert(device).second;
      }
      if (first) notify(daemon::NoticeKind::runtime_needs_auth, "Korvane lost its session. Sign in again to resume task polling.");
    }
    co_return fail(std::move(claimed).error());
  }
  {
    std::lock_guard lock(lost_session_mu);
    lost_session_notified.erase(device);
  }
  for (auto& task : *claimed) {
    auto rule = daemon::claim::slot_rule(task.project_id, task.agent_id, task.agent);
    auto admitted = daemon::claim::admit(*slots_, bindings, rule, task.runtime_id);
    if (admitted.outcome == daemon::claim::Admission::slot_full) {
      logging::debug(kClaimTarget, "skipping claimed task: (project,agent) slot count reached agent.max_concurrent_tasks",
                     {{"project", rule.key.first}, {"agent", rule.key.second}, {"task", task.id},
                      {"current", admitted.current}, {"max_concurrent", rule.limit}});
      continue;
    }
    if (admitted.outcome == daemon::claim::Admission::no_binding) {
      logging::warn(kClaimTarget, "device-claim returned task with no local binding",
                    {{"runtime", logging::outside(task.runtime_id)}, {"task", logging::outside(task.id)}});
      continue;
    }
    boost::asio::co_spawn(executor_,
                          run_claimed_task(app_, options_.notifier, std::move(task), api_, admitted.binding, manager_,
                                           slots_, rule.key),
                          boost::asio::detached);
  }
  co_return Result<void>{};
}

boost::asio::awaitable<void> Daemon::run_device_claim(daemon::BindingList bindings, std::string trigger) {
  auto r = co_await claim_device_once(std::move(bindings));
  if (r) co_return;
  logging::warn(kClaimTarget, "device-claim iteration failed", {{"error", r.error().chain()}, {"trigger", trigger}});
  std::string message = r.error().message();
  update_status([&](daemon::DaemonStatus& s) { s.last_error = message; });
}

boost::asio::awaitable<void> Daemon::trigger_claim_now(std::string trigger) {
  auto bindings = bindings_snapshot();
  if (bindings.empty()) {
    logging::debug(kClaimTarget, "trigger_claim_now: no bindings yet, skipping", {{"trigger", trigger}});
    co_return;
  }
  co_await run_device_claim(std::move(bindings), std::move(trigger));
}

}  // namespace korvane
