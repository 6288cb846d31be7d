/*
 * Settles the tasks the backend still lists as running on this device when a run starts. Recovery
 * skips tasks this application run has reported or still holds, then probes tmux for the rest. A
 * live session gets its slot back, a new bridge and a watcher coroutine that polls until the
 * session ends; a dead one is reported at once through the outbox. Both paths read the same exit
 * code file, and the watcher hands slot and running mark back through the bridge's finish
 * callback.
 */
#include "daemon/orphan_recovery.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/api_client.hpp"
#include "base/async.hpp"
#include "backend/task_bridge.hpp"
#include "backend/task_sink.hpp"
#include "base/logging.hpp"
#include "core/config.hpp"
#include "daemon/daemon.hpp"
#include "runtime/manager.hpp"
#include "runtime/tmux_backend.hpp"
#include "runtime/tmux_task.hpp"

namespace korvane::daemon {

boost::asio::awaitable<bool> tmux_session_alive(std::string task_id) {
  if (!runtime::validate_name_component(task_id)) co_return false;
  auto name = runtime::TmuxBackend::session_name_for(task_id);
  // The name can still be absent after the check above; that counts as not alive, so the caller
  // goes on to the recorded exit code.
  if (!name) co_return false;
  auto presence = co_await runtime::TmuxBackend::has_session(*name);
  co_return presence == runtime::TmuxPresence::alive;
}

events::SessionEvent orphan_final_event(const std::string& task_id, std::optional<std::int32_t> exit_code) {
  std::string at = events::now_rfc3339();
  // This tests whether a code is present, not its value: a recorded 0 passes here and the next
  // line and ends as completed, while a recorded 3 gives "CLI exited with code 3".
  if (!exit_code) return events::Failed{task_id, std::string(kUnknownExitSummary), at};
  if (*exit_code != 0) return events::Failed{task_id, fmt::format("CLI exited with code {}", *exit_code), at};
  return events::Completed{task_id, exit_code, at};
}

// Builds the path only; the file need not exist. The id becomes a folder name without a check
// here, so callers must have passed it through the tmux name check first.
std::optional<std::filesystem::path> orphan_exit_code_path(const std::string& task_id) {
  auto dir = AppConfig::config_dir();
  if (!dir) return std::nullopt;
  return *dir / "runtime_sessions" / task_id / "exit_code.txt";
}

}  // namespace korvane::daemon

// ---------------------------------------------------------------------------
// The recovery step of a run and the watcher of a re-attached task.

namespace korvane {

namespace {
constexpr std::string_view kOrphanTarget = "korvane_lib::daemon";

// Runs detached from recovery, so a terminal that does not open costs a warning and nothing else:
// the watcher and the heartbeat go on.
boost::asio::awaitable<void> attach_terminal(std::string session_name, std::string task_id) {
  auto opened = co_await runtime::tmux_task::open_terminal_attach(std::move(session_name));
  if (!opened) {
    logging::warn(kOrphanTarget, "orphan recovery: open_terminal_attach failed",
                  {{"task_id", task_id}, {"error", opened.error().chain()}});
  }
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}
}  // namespace

// Watches one surviving session by polling, since this process did not start it and has no child
// to wait for. The shared pointers are held by value, so bridge and slot table live as long as the
// watcher does.
boost::asio::awaitable<void> Daemon::reattach_orphaned_task(std::string task_id, std::string project_id,
                                                            std::string agent_id,
                                                            std::shared_ptr<backend::TaskHttpBridge> bridge,
                                                            std::shared_ptr<daemon::SlotTable> slots,
                                                            std::chrono::milliseconds poll,
                                                            std::function<void()> on_end) {
  // The first check comes one poll after the start.
  do {
    co_await sleep_for(poll);
  } while (co_await daemon::tmux_session_alive(task_id));
  // Read only after the session is gone, when the code has had its chance to be written. It stays
  // absent when the configuration folder cannot be resolved or no code can be read.
  std::optional<std::int32_t> code;
  if (auto path = daemon::orphan_exit_code_path(task_id)) code = co_await runtime::tmux_task::read_exit_code(*path);
  auto event = daemon::orphan_final_event(task_id, code);
  // The session is over: the slot is free before the report goes out.
  bridge->set_on_finished([slots, key = daemon::SlotKey{project_id, agent_id}, on_end = std::move(on_end)] {
    // The key must be the same project and agent pair that recovery reserved, or another agent's
    // slot would be freed. The running mark goes after the slot.
    slots->release(key);
    if (on_end) on_end();
  });
  // A failed end reports the exit code it was read from.
  auto job = bridge->handle_final(event, code);  // named before it is awaited (g++ 12)
  co_await std::move(job);
}

// Handles the listed tasks one after another. Watchers are spawned, not awaited, so a long-lived
// session does not hold up the next task or the start of the run.
boost::asio::awaitable<void> Daemon::recover_orphaned_tasks(std::optional<async::CancellationToken> run) {
  std::string device;
  if (config_) {
    auto cfg = co_await config_->read();
    device = cfg->daemon_id;
  }
  if (!api_) co_return;
  // The backend call blocks, so it runs off the coroutine's thread; the job owns copies of the
  // client pointer and the device id.
  auto job = [api = api_, device] { return api->get_running_tasks(device); };  // named: see run_loop.cpp
  auto op = async::run_blocking(std::move(job));
  auto running = co_await std::move(op);
  // A failed query ends recovery but not the run: the caller gets no error and goes on to
  // claiming.
  if (!running) {
    logging::warn(kOrphanTarget, "orphan recovery: get_running_tasks failed",
                  {{"error", running.error().chain()}, {"daemon", device}});
    co_return;
  }
  if (running->empty()) co_return;
  logging::info(kOrphanTarget, "orphan recovery: probing tmux sessions for backend-running tasks",
                {{"daemon", device}, {"count", running->size()}});
  for (const auto& task : *running) {
    // A stopped run takes no further task: the next run's recovery does.
    if (run && run->is_cancelled()) co_return;
    std::string id = task.id;
    // The backend's list may lag behind the reports this app run has made
    // (or keeps): a task is reported once.
    if (outbox_->reported(id)) {
      logging::info(kOrphanTarget, "orphan recovery: task already reported by this app run; left alone",
                    {{"task", logging::outside(id)}});
      continue;
    }
    // Two records are asked because either alone may know the task: the daemon's running marks,
    // which include watched orphans, and the manager's live session handles.
    if (task_running_here(id) || (manager_ && manager_->handles.contains(id))) {
      logging::info(kOrphanTarget, "orphan recovery: task still runs in this application; left alone",
                    {{"task", logging::outside(id)}});
      continue;
    }
    if (co_await daemon::tmux_session_alive(id)) {
      // From here until its watcher has reported its end the task runs here:
      // a later run's recovery leaves it alone, and a claim that offers it
      // again does not start (nor refuse) it.
      if (!claim_running_task(id)) {
        logging::info(kOrphanTarget, "orphan recovery: task still runs in this application; left alone",
                      {{"task", logging::outside(id)}});
        continue;
      }
      logging::info(kOrphanTarget,
                    "orphan recovery: tmux session survived \u2014 reserving local slot and re-attaching watcher",
                    {{"task", id}, {"project", task.project_id}, {"agent", task.agent_id}});
      slots_->reserve({task.project_id, task.agent_id});
      // The two empty arguments are the runtime id and the provider, which a freshly started task
      // takes from its binding; a listed orphan has no binding here.
      auto bridge = backend::TaskHttpBridge::create(executor_, app_, id, "", "", backend::task_sink(api_),
                                                    options_.bridge_limits, outbox_);
      bridge->spawn_heartbeat();
      // The name check passed in tmux_session_alive.
      std::string session_name = runtime::TmuxBackend::session_name_for(id).value_or(std::string("korvane-") + id);
      boost::asio::co_spawn(executor_, attach_terminal(session_name, id), async::logged("terminal attach"));
      // Weak, so that a watcher waiting on a long session does not keep the daemon alive; once the
      // daemon is gone there is no mark left to release.
      std::weak_ptr<Daemon> weak = weak_from_this();
      auto on_end = [weak, id] {
        if (auto d = weak.lock()) d->release_running_task(id);
      };
      boost::asio::co_spawn(executor_,
                            reattach_orphaned_task(id, task.project_id, task.agent_id, bridge, slots_,
                                                   options_.timings.orphan_poll, std::move(on_end)),
                            async::logged("orphaned task"));
    } else {
      // The exit code the session left behind, if any, says how it ended.
      std::optional<std::int32_t> code;
      // An id that fails the tmux name check also counts as not alive and lands in this branch. It
      // must not become part of a path, so it is reported as a lost window without a file lookup.
      if (runtime::validate_name_component(id)) {
        if (auto path = daemon::orphan_exit_code_path(id)) code = co_await runtime::tmux_task::read_exit_code(*path);
      }
      // The default covers an absent code. A recorded 0 turns it into completed with 0; a recorded
      // 137 into failed with "CLI exited with code 137" and 137 as the code.
      backend::TaskReport report{"failed", std::string(daemon::kLostWindowSummary), 1};
      if (code && *code == 0) {
        report = backend::TaskReport{"completed", "ok", 0};
      } else if (code) {
        report = backend::TaskReport{"failed", fmt::format("CLI exited with code {}", *code), *code};
      }
      logging::warn(kOrphanTarget, "orphan recovery: tmux session is dead \u2014 reporting its outcome",
                    {{"task", logging::outside(id)}, {"status", report.status}, {"project", task.project_id},
                     {"agent", task.agent_id}});
      auto job = outbox_->submit(id, std::move(report));  // named before it is awaited (g++ 12)
      auto reported = co_await std::move(job);
      // Kept and refused both mean the backend has not accepted the report; the "kept" field in
      // the log tells them apart. The loop goes on to the next task either way.
      if (reported.delivery == backend::Delivery::kept || reported.delivery == backend::Delivery::refused) {
        logging::warn(kOrphanTarget, "orphan recovery: report(failed) failed",
                      {{"task", id},
                       {"error", reported.error ? reported.error->chain() : std::string()},
                       {"kept", reported.delivery == backend::Delivery::kept}});
      }
    }
  }
}

}  // namespace korvane
