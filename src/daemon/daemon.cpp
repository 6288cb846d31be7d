#include "daemon/daemon.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/api_client.hpp"
#include "backend/task_sink.hpp"
#include "base/logging.hpp"
#include "core/startup_state.hpp"
#include "daemon/daemon_ws.hpp"

namespace korvane {

namespace daemon {

namespace {
constexpr std::string_view kDaemonLog = "korvane_lib::daemon";
}

void SlotTable::reserve(const SlotKey& key) {
  std::lock_guard lock(mu_);
  ++counts_[key];
}

void SlotTable::release(const SlotKey& key) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  if (it->second <= 1) {
    counts_.erase(it);
  } else {
    --it->second;
  }
}

std::uint32_t SlotTable::count(const SlotKey& key) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

std::map<SlotKey, std::uint32_t> SlotTable::snapshot() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::string_view notice_tag(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::task_failed: return "task_failed";
    case NoticeKind::runtime_needs_auth: return "runtime_needs_auth";
    case NoticeKind::runtime_offline: return "runtime_offline";
    case NoticeKind::daemon_error: return "daemon_error";
  }
  return "daemon_error";
}

std::uint64_t rereg_secs(std::uint64_t poll_interval_secs) {
  std::uint64_t poll = poll_interval_secs == 0 ? 1 : poll_interval_secs;
  // Saturates instead of wrapping for absurd intervals.
  std::uint64_t scaled = poll > UINT64_MAX / 5 ? UINT64_MAX : poll * 5;
  return scaled < 60 ? 60 : scaled;
}

}  // namespace daemon

using daemon::kDaemonLog;

std::shared_ptr<Daemon> Daemon::create(std::shared_ptr<ApiClient> api, SharedConfig config,
                                       session::SharedSession session, platform::AppHandle app,
                                       std::shared_ptr<runtime::RuntimeManager> runtime, Options options) {
  std::shared_ptr<Daemon> d(new Daemon());
  d->api_ = std::move(api);
  d->config_ = std::move(config);
  d->session_ = std::move(session);
  d->app_ = std::move(app);
  d->manager_ = std::move(runtime);
  d->executor_ = options.executor ? *options.executor : boost::asio::any_io_executor(startup::tasks().get_executor());
  d->dedup_ = std::make_shared<daemon::CommandDedup>(daemon::kDedupCapacity);
  // The kept reports live in the configuration directory: they outlive the
  // app run that made them.
  std::optional<std::filesystem::path> folder;
  if (auto dir = AppConfig::config_dir()) folder = *dir / daemon::kReportOutboxDir;
  std::function<std::string()> server;
  if (d->api_) server = [api = d->api_] { return api->base_url(); };
  d->outbox_ = backend::ReportOutbox::create(d->executor_, d->api_ ? backend::task_sink(d->api_) : nullptr,
                                             std::move(folder), std::move(server), options.outbox_limits);
  d->options_ = std::move(options);
  return d;
}

void Daemon::start(const std::shared_ptr<Daemon>& daemon) {
  async::CancellationToken run_handle;
  async::CancellationToken ended;
  {
    std::lock_guard lock(daemon->run_mu_);
    if (daemon->run_token_) return;
    async::CancellationToken token;
    daemon->run_token_ = token;
    run_handle = token;  // the same token: cancelling either cancels both
    daemon->run_ends_.push_back(ended);
  }
  auto run = run_task(daemon, std::move(run_handle), std::move(ended));
  boost::asio::co_spawn(daemon->executor_, std::move(run), async::logged("daemon run"));
}

namespace {

// Waits until each of the runs has ended.
boost::asio::awaitable<void> await_ends(std::vector<async::CancellationToken> ends) {
  for (const auto& end : ends) co_await end.cancelled();
}

// Whether the calling thread runs the executor's io_context: the run could
// never go on while it waits.
bool on_executor_thread(const boost::asio::any_io_executor& ex) {
  if (auto* ioc = ex.target<boost::asio::io_context::executor_type>()) return ioc->running_in_this_thread();
  return false;
}

}  // namespace

void Daemon::stop(const std::shared_ptr<Daemon>& daemon) {
  std::lock_guard lock(daemon->run_mu_);
  std::optional<async::CancellationToken> token = std::exchange(daemon->run_token_, std::nullopt);
  if (token) token->cancel();
  std::lock_guard status(daemon->status_mu_);
  daemon->status_.running = false;
}

boost::asio::awaitable<void> Daemon::runs_ended(const std::shared_ptr<Daemon>& daemon) {
  // Not a coroutine itself: the runs waited for are those begun before the
  // call, not before the result is first resumed.
  std::vector<async::CancellationToken> ends;
  {
    std::lock_guard lock(daemon->run_mu_);
    ends = daemon->run_ends_;
  }
  return await_ends(std::move(ends));
}

void Daemon::resume_reports(const std::shared_ptr<Daemon>& daemon) {
  boost::asio::co_spawn(daemon->executor_, daemon->outbox_->load(), async::logged("kept reports"));
}

void Daemon::signed_in() const { outbox_->wake(); }

void Daemon::stop_and_wait(const std::shared_ptr<Daemon>& daemon) {
  stop(daemon);
  auto waiting = runs_ended(daemon);
  // On the only thread of the daemon's io_context the runs could never end
  // while it waits: they are cancelled and end once the thread goes on.
  if (on_executor_thread(daemon->executor_)) return;
  boost::asio::co_spawn(daemon->executor_, std::move(waiting), boost::asio::use_future).get();
}

bool Daemon::is_running() const {
  std::lock_guard lock(run_mu_);
  return run_token_.has_value();
}

daemon::DaemonStatus Daemon::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

daemon::BindingList Daemon::bindings_snapshot() const {
  std::lock_guard lock(bindings_mu_);
  return bindings_;
}

void Daemon::replace_bindings(daemon::BindingList bindings) {
  std::lock_guard lock(bindings_mu_);
  bindings_ = std::move(bindings);
}

void Daemon::notify(daemon::NoticeKind kind, std::string body, std::optional<std::string> task_id,
                    std::optional<std::string> runtime_id) const {
  if (!options_.notifier) {
    logging::info(kDaemonLog, "daemon notice not shown: no notifier",
                  {{"kind", daemon::notice_tag(kind)}, {"body", logging::outside(body)}});
    return;
  }
  options_.notifier(app_, kind, std::move(body), std::move(task_id), std::move(runtime_id));
}

boost::asio::awaitable<void> Daemon::run_task(std::shared_ptr<Daemon> daemon, async::CancellationToken token,
                                              async::CancellationToken ended) {
  // However the task ends (also when its frame is destroyed unfinished), the
  // run is over then: the stops waiting for it may go on.
  struct EndOfRun {
    std::shared_ptr<Daemon> daemon;
    async::CancellationToken ended;
    ~EndOfRun() {
      {
        std::lock_guard lock(daemon->run_mu_);
        auto& ends = daemon->run_ends_;
        ends.erase(std::remove(ends.begin(), ends.end(), ended), ends.end());
      }
      ended.cancel();
    }
  } end_of_run{daemon, std::move(ended)};
  Result<void> outcome;
  try {
    outcome = co_await run_loop(daemon, token);
  } catch (const std::exception& e) {
    outcome = fail(std::string("daemon run loop failed: ") + e.what());
  }
  if (!outcome && !token.is_cancelled()) {
    logging::error(kDaemonLog, "daemon run loop exited with error", {{"error", outcome.error().chain()}});
    // The notice names what failed; the status keeps why as well (the
    // settings page shows it: "registering daemon with server: not
    // authenticated").
    std::string message = outcome.error().message_with_os_cause();
    std::string cause = outcome.error().chain();
    bool current = false;
    {
      std::lock_guard lock(daemon->run_mu_);
      current = daemon->run_token_ && *daemon->run_token_ == token;
      if (current) daemon->run_token_.reset();
      std::lock_guard status(daemon->status_mu_);
      if (current) daemon->status_.running = false;
      daemon->status_.last_error = cause;
    }
    daemon->notify(daemon::NoticeKind::daemon_error,
                   fmt::format("Daemon stopped: {}. Open Korvane to review.", message));
  }
  // Cancelled: `stop` has already marked the daemon stopped.
}

}  // namespace korvane
