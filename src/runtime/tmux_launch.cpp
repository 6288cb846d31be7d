// The tmux launch path: the launch, the pane-log tailer and the waiter.
#include "runtime/tmux_launch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/logging.hpp"
#include "events/logs.hpp"
#include "runtime/emission.hpp"
#include "runtime/log_barrier.hpp"
#include "runtime/manager.hpp"
#include "runtime/strays.hpp"
#include "runtime/tmux_backend.hpp"
#include "runtime/tmux_task.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::awaitable;
using events::SessionEvent;
using events::SessionState;
using namespace asio::experimental::awaitable_operators;

std::uint32_t tmux_stall_threshold(std::string_view kind) {
  const TmuxSettings& s = tmux_settings();
  return kind == "codex" ? s.stall_threshold_codex : s.stall_threshold;
}

bool tmux_types_prompt(const agents::RuntimeAdapter& adapter, const agents::LaunchCommand& command,
                       std::string_view prompt) {
  if (prompt.empty() || !adapter.feeds_prompt_via_stdin()) return false;
  for (const auto& arg : command.args) {
    std::string_view a(arg);
    if (a == prompt) return false;
    if (a.size() > prompt.size() && a.ends_with(prompt) && a[a.size() - prompt.size() - 1] == '=') return false;
  }
  return true;
}

TmuxOutcome tmux_outcome(const std::string& session_id, TmuxEnd end, std::optional<std::int32_t> exit_code,
                         std::string at) {
  TmuxOutcome out;
  out.exit_code = exit_code;
  auto failed = [&] {
    out.state = SessionState::failed;
    out.event = events::Failed{session_id,
                               "exited with code " + format_exit_code(exit_code.has_value(), exit_code.value_or(0)),
                               std::move(at)};
  };
  if (end == TmuxEnd::stalled) {
    failed();
  } else if (exit_code && *exit_code != 0) {
    failed();
  } else if (exit_code || end == TmuxEnd::gone) {
    out.state = SessionState::completed;
    out.event = events::Completed{session_id, exit_code, std::move(at)};
  } else {
    out.state = SessionState::stopped;
    out.event = events::Stopped{session_id, "user_request", std::move(at)};
  }
  return out;
}

namespace {

constexpr std::string_view kTmuxLaunchLog = "korvane_lib::runtime";

using LogTx = events::logs::LogSender;
using EventsTx = async::BroadcastSender<SessionEvent>;

// What the tailer and the waiter publish through; each task holds its own.
struct Outlet {
  std::string session_id;
  std::shared_ptr<PageEmitter> app;
  LogTx log_tx;
  EventsTx events_tx;
  std::shared_ptr<events::SessionEventSink> sink;
};

awaitable<void> emit_line(std::shared_ptr<Outlet> out, std::string line) {
  SessionEvent e = events::Stdout{out->session_id, std::move(line), events::now_rfc3339()};
  co_await emit_event_with_sink(std::move(e), out->app, out->log_tx, out->events_tx, out->sink);
}

// One pane line after the other as a `stdout` event, and behind them in the
// log queue how far pane.log was handed over, for a later run to go on
// there; the waiter learns of the end when `done` is dropped.
awaitable<void> tailer(fs::path pane_log, std::shared_ptr<Outlet> out, async::CancellationToken stop,
                       async::CancellationToken finished, async::Sender<int> done, std::uintmax_t from_offset) {
  tmux_task::PaneLineHandler on_line = [out](std::string line) { return emit_line(out, std::move(line)); };
  tmux_task::PaneProgressHandler on_progress = [out](std::uintmax_t offset) -> awaitable<void> {
    (void)co_await out->log_tx.send(events::logs::SourceMark{offset});
  };
  co_await tmux_task::tail_pane_log(std::move(pane_log), std::move(stop), std::move(finished), std::move(on_line),
                                    from_offset, std::move(on_progress));
  // Our senders go before `done` does, so the log writer can close once the
  // waiter has gone too.
  out.reset();
  { auto drop = std::move(done); }
}

struct WaiterInput {
  std::shared_ptr<RuntimeManager> manager;
  SharedSession session;
  async::CancellationToken cancel;
  std::shared_ptr<Outlet> out;
  std::string tmux_name;
  std::string tree;  // the session's tree name (the pane's mark, its cgroup's name)
  fs::path exit_code_file;
  fs::path pane_log;
  std::uint32_t stall_threshold = 0;
  async::CancellationToken tailer_stop;
  async::CancellationToken tailer_finished;
  std::shared_ptr<async::Receiver<int>> tailer_done;
  std::shared_ptr<LogBarrier> barrier;  // the log writer's flush barrier
  std::chrono::milliseconds log_flush_limit{5000};
  // The tmux session ended while no run followed it; what it left of its
  // tree was ended at start-up.
  bool ended = false;
};

awaitable<void> follow_to_the_end(WaiterInput in) {
  const std::string id = in.out->session_id;
  auto awaits_answer = [manager = in.manager, id] { return manager->awaits_answer(id); };
  bool stalled = false;
  if (!in.ended) {
    stalled = co_await tmux_task::wait_with_stall_detection(in.tmux_name, in.pane_log, in.cancel,
                                                            in.stall_threshold, std::move(awaits_answer));
  }
  TmuxEnd end = stalled ? TmuxEnd::stalled : TmuxEnd::gone;
  if (!stalled && in.cancel.is_cancelled()) {
    // A stop request marks the session stopping before it fires the token;
    // anything else that fires it is the app quitting.
    bool stop_requested = false;
    {
      auto guard = co_await in.session->lock();
      stop_requested = guard->state == SessionState::stopping;
    }
    if (!stop_requested) {
      // Quitting: the tmux session keeps running and its record stays as it
      // is, so a later start can pick it up where the log has it: the tailer
      // stops, and what it handed over reaches the log, with how far that
      // went, before the session lets go.
      in.tailer_stop.cancel();
      {
        asio::steady_timer timer(co_await asio::this_coro::executor, in.log_flush_limit);
        (void)co_await async::on_strand(in.tailer_done->recv() || timer.async_wait(asio::use_awaitable));
      }
      (void)co_await in.barrier->flush(in.out->log_tx, in.log_flush_limit);
      in.manager->handles.erase(id);
      in.manager->session_modes.erase(id);
      co_return;
    }
    co_await TmuxBackend::stop(in.tmux_name);
    end = TmuxEnd::stopped;
  }
  // What the pane's command left (a new session, a double fork) ends with it.
  if (!in.ended) {
    co_await end_session_tree(in.tree, find_session_cgroup(in.tree), tmux_settings().term_wait, TreeReach::machine);
  }

  // The tailer hands over the pane's last lines before the final event.
  in.tailer_finished.cancel();
  {
    asio::steady_timer timer(co_await asio::this_coro::executor, tmux_settings().tail_end_limit);
    auto drained = co_await async::on_strand(in.tailer_done->recv() || timer.async_wait(asio::use_awaitable));
    if (drained.index() == 1) in.tailer_stop.cancel();
  }

  // As for a direct child: every line is in events.jsonl before the session
  // is said to have ended.
  (void)co_await in.barrier->flush(in.out->log_tx, in.log_flush_limit);
  std::optional<std::int32_t> code = co_await tmux_task::read_exit_code(in.exit_code_file);
  TmuxOutcome outcome = tmux_outcome(id, end, code, events::now_rfc3339());
  {
    auto guard = co_await in.session->lock();
    guard->state = outcome.state;
    guard->ended_at = events::now_rfc3339();
    guard->exit_code = outcome.exit_code;
  }
  {
    auto guard = co_await in.session->lock();
    (void)events::logs::write_meta(in.manager->base_dir, *guard);
  }
  co_await emit_event_with_sink(std::move(outcome.event), in.out->app, in.out->log_tx, in.out->events_tx,
                                in.out->sink);
  // Whoever sees the session gone finds its final event in events.jsonl.
  (void)co_await in.barrier->flush(in.out->log_tx, in.log_flush_limit);
  in.manager->handles.erase(id);
  in.manager->session_modes.erase(id);
  // Dropping the last senders closes the log writer.
}

// The waiter: a fault that ends it fails a session still live, whose tmux
// session then goes too, as nothing follows it any more.
awaitable<void> waiter(WaiterInput in) {
  std::optional<std::string> fault = co_await async::fault_of(follow_to_the_end(in));
  if (!fault) co_return;
  in.tailer_stop.cancel();
  bool live = false;
  {
    auto guard = co_await in.session->lock();
    live = !events::is_final(guard->state);
  }
  if (live) {
    try {
      co_await TmuxBackend::stop(in.tmux_name);
      co_await end_session_tree(in.tree, find_session_cgroup(in.tree), tmux_settings().term_wait,
                                TreeReach::machine);
    } catch (const std::exception& e) {
      logging::warn(kTmuxLaunchLog, "tmux: stop after a fault failed", {{"session", in.tmux_name}, {"error", e.what()}});
    }
  }
  const auto& out = *in.out;
  co_await in.manager->end_after_fault(out.session_id, in.session, out.app, out.log_tx, out.events_tx, out.sink,
                                       *fault);
}

// What follows a tmux session once it has a handle: the pane.log tailer
// (from `from_offset`) and the waiter. The tailer ends at once on its stop
// token (quitting) and drains the pane's last output on its finished token
// (the session has ended).
struct Follow {
  std::shared_ptr<RuntimeManager> manager;
  asio::any_io_executor executor;
  SharedSession session;
  std::shared_ptr<events::SessionHandle> handle;
  std::shared_ptr<PageEmitter> app;
  std::shared_ptr<events::SessionEventSink> sink;
  std::string session_id, kind, tmux_name;
  fs::path pane_log, exit_code_file;
  std::shared_ptr<LogBarrier> barrier;
  std::chrono::milliseconds log_flush_limit{5000};
  std::uintmax_t from_offset = 0;
  bool ended = false;  // see `WaiterInput::ended`
};

void follow_tmux_session(Follow f) {
  auto outlet = [&] {
    return std::make_shared<Outlet>(Outlet{f.session_id, f.app, f.handle->log_tx, f.handle->events_tx, f.sink});
  };
  async::CancellationToken tailer_stop;
  async::CancellationToken tailer_finished;
  auto [done_tx, done_rx] = async::bounded<int>(1);
  asio::co_spawn(f.executor,
                 tailer(f.pane_log, outlet(), tailer_stop, tailer_finished, std::move(done_tx), f.from_offset),
                 async::logged("pane log tailer"));

  WaiterInput in;
  in.manager = f.manager;
  in.session = f.session;
  in.cancel = f.handle->cancel;
  in.out = outlet();
  in.tmux_name = f.tmux_name;
  in.tree = f.manager->session_tree(f.session_id);
  in.exit_code_file = f.exit_code_file;
  in.pane_log = f.pane_log;
  in.stall_threshold = tmux_stall_threshold(f.kind);
  in.barrier = f.barrier;
  in.log_flush_limit = f.log_flush_limit;
  in.ended = f.ended;
  in.tailer_stop = tailer_stop;
  in.tailer_finished = tailer_finished;
  in.tailer_done = std::make_shared<async::Receiver<int>>(std::move(done_rx));
  asio::co_spawn(f.executor, waiter(std::move(in)), async::logged("tmux session waiter"));
}

}  // namespace

awaitable<Result<SessionPublic>> RuntimeManager::start_session_via_tmux_inner(LaunchHandOver h) {
  const std::string kind = h.adapter->kind();
  const std::string context = fmt::format("spawning tmux runtime {}", kind);

  // 1.-4. The tmux session; nothing is registered when it cannot start.
  fs::path log_dir = h.events_path.has_parent_path() ? h.events_path.parent_path() : base_dir;
  auto probe = [] { return TmuxBackend::is_available(); };
  bool available = co_await async::run_blocking(std::move(probe));
  if (!available) {
    co_return fail(Error("tmux is required for show_terminal mode but was not found on PATH").context(context));
  }
  // The pane's tree carries the session's mark and, where the system allows
  // it, lives in the session's cgroup: both find it at the session's end.
  std::map<std::string, std::string> env = h.context.env;
  const std::string tree = session_tree(h.session_id);
  env[std::string(kSessionTreeEnv)] = tree;
  std::optional<fs::path> group = make_session_cgroup(tree);
  // pane.log starts empty: no earlier offset into it holds.
  events::logs::remove_source_offset(h.events_path);
  Result<TmuxSpawn> spawned =
      co_await TmuxBackend::spawn(h.session_id, h.command, std::move(env), fs::path(h.workspace_path), log_dir, group);
  if (!spawned && group) {
    auto drop = [tree] { return end_left_session_tree(tree, tmux_settings().term_wait); };
    (void)co_await async::run_blocking(std::move(drop));
  }
  if (!spawned) co_return fail(std::move(spawned).error().context(context));

  // 5.-7. Queues, log writer and handle. Nothing reads the input queue: a
  // tmux session takes input only through its terminal.
  auto barrier = std::make_shared<LogBarrier>(h.events_path);
  events::BuiltHandle built = events::make_session_handle(async::pinned_executor(), h.events_path,
                                                          h.session, h.app, h.sink, LogBarrier::file_layer());
  { auto drop = std::move(built.stdin_rx); }
  std::shared_ptr<events::SessionHandle> handle = built.handle;
  handles.insert_or_assign(h.session_id, handle);

  // 8. Run mode.
  if (h.request.mode_id) {
    session_modes.insert_or_assign(h.session_id,
                                   SessionModeInfo{*h.request.mode_id, h.request.workspace_path, h.request.project_id});
  }

  // 9.-10. Running (a stop request that came in meanwhile keeps its mark).
  {
    auto guard = co_await h.session->lock();
    if (guard->state != SessionState::stopping) guard->state = SessionState::running;
    guard->started_at = events::now_rfc3339();
  }
  {
    auto guard = co_await h.session->lock();
    (void)events::logs::write_meta(base_dir, *guard);
  }

  // 11.-12. session_started, then the memory events.
  auto outlet = [&] {
    return std::make_shared<Outlet>(Outlet{h.session_id, h.app, handle->log_tx, handle->events_tx, h.sink});
  };
  std::shared_ptr<Outlet> first = outlet();
  SessionEvent started = events::SessionStarted{h.session_id, "", kind, h.workspace_path,
                                                truncate_prompt_for_broadcast(h.request.prompt), events::now_rfc3339()};
  co_await emit_event_with_sink(std::move(started), first->app, first->log_tx, first->events_tx, first->sink);
  for (auto& e : h.memory_events) {
    co_await emit_event_with_sink(std::move(e), first->app, first->log_tx, first->events_tx, first->sink);
  }
  first.reset();

  // 13. The prompt, for a tool that reads it from its terminal.
  if (tmux_types_prompt(*h.adapter, h.command, h.context.prompt)) {
    (void)co_await TmuxBackend::send_keys(spawned->session_name, h.context.prompt);
  }

  // 14.-15. Tailer and waiter.
  follow_tmux_session(Follow{shared_from_this(), executor_, h.session, handle, h.app, h.sink, h.session_id, kind,
                             spawned->session_name, spawned->pane_log, spawned->exit_code_file, barrier,
                             options_.timings.log_flush_limit, 0, false});

  // 16. Result.
  auto guard = co_await h.session->lock();
  co_return SessionPublic::from(*guard);
}

fs::path RuntimeManager::tmux_log_dir(const events::Session& session) const {
  fs::path events_path = session.log_path;
  if (events_path.empty()) {
    auto path = events::logs::events_path(base_dir, session.id);
    if (path) events_path = *path;
  }
  return events_path.has_parent_path() ? events_path.parent_path() : base_dir;
}

namespace {

// Where a tail taken up again starts: where the earlier run's log had the
// pane's output up to, or the start when it recorded nothing (or pane.log is
// shorter than that: then it is not the file the offset was taken of).
std::uintmax_t resume_offset(const fs::path& events_path, const fs::path& pane_log) {
  std::optional<std::uint64_t> recorded = events::logs::read_source_offset(events_path);
  if (!recorded) return 0;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(pane_log, ec);
  return ec || *recorded > size ? 0 : *recorded;
}

}  // namespace

awaitable<void> RuntimeManager::reattach_tmux_session(SharedSession session, std::shared_ptr<PageEmitter> pages,
                                                      bool ended) {
  std::string id, kind;
  fs::path log_dir;
  bool task = false;
  {
    auto guard = co_await session->lock();
    id = guard->id;
    kind = guard->runtime_kind;
    log_dir = tmux_log_dir(*guard);
    task = guard->task_id.has_value();
  }
  auto name = TmuxBackend::session_name_for(id);
  if (!name) co_return;
  const fs::path events_path = log_dir / "events.jsonl";
  const fs::path pane_log = log_dir / "pane.log";

  // The pages and the mirror as a launch gives them (the record does not
  // keep whether the request turned the mirror off: as for a retry, it is
  // allowed). A new mirror's ids start at its creation time, so they go on
  // rising from the earlier run's.
  std::shared_ptr<events::SessionEventSink> mirror;
  if (!task && api && options_.cloud_mirror) mirror = options_.cloud_mirror(api, id);

  // The handle, the tailer and the waiter, as at the launch.
  auto barrier = std::make_shared<LogBarrier>(events_path);
  events::BuiltHandle built = events::make_session_handle(async::pinned_executor(), events_path, session, pages,
                                                          mirror, LogBarrier::file_layer());
  { auto drop = std::move(built.stdin_rx); }
  std::shared_ptr<events::SessionHandle> handle = built.handle;
  handles.insert_or_assign(id, handle);

  auto offset_job = [events_path, pane_log] { return resume_offset(events_path, pane_log); };
  const std::uintmax_t offset = co_await async::run_blocking(std::move(offset_job));
  follow_tmux_session(Follow{shared_from_this(), executor_, session, handle, pages, mirror, id, kind, *name, pane_log,
                             log_dir / "exit_code.txt", barrier, options_.timings.log_flush_limit, offset, ended});
  if (ended) {
    logging::info("korvane_lib::runtime",
                  "reconcile: a standalone tmux session ended while the app was away; reading the rest of its output",
                  {{"session_id", id}, {"from_offset", offset}});
  } else {
    logging::info("korvane_lib::runtime", "reconcile: re-attached a standalone tmux session that is still running",
                  {{"session_id", id}, {"from_offset", offset}});
  }
}

}  // namespace korvane::runtime
