// The run loop of one daemon run: scan and register the agent tools, recover
// tasks left in tmux, start the control channel, store the bindings, then
// claim every claim period and rescan every rescan period until the run's
// token is cancelled.
#include "daemon/daemon.hpp"

#include <unistd.h>

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/api_client.hpp"
#include "base/async.hpp"
#include "base/logging.hpp"
#include "core/startup_state.hpp"
#include "daemon/daemon_ws.hpp"

namespace korvane {

namespace {

constexpr std::string_view kRunLoopLog = "korvane_lib::daemon";
using Clock = std::chrono::steady_clock;

std::string device_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "desktop";
  return json::sanitize_utf8(buf);
}

boost::asio::awaitable<std::vector<agents::DetectedRuntime>> scan(const Daemon& d) {
  if (d.options().scan) co_return co_await d.options().scan();
  co_return co_await agents::scan_runtimes();
}

// A scan that gives way to the run's cancellation (none then).
boost::asio::awaitable<std::optional<std::vector<agents::DetectedRuntime>>> cancellable_scan(
    const Daemon& d, async::CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return std::nullopt;
  auto scanning = scan(d);
  auto waiting = token.cancelled();
  auto first = co_await async::on_strand(std::move(scanning) || std::move(waiting));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

std::vector<std::string> ids_of(const daemon::BindingList& bindings) {
  std::vector<std::string> out;
  out.reserve(bindings.size());
  for (const auto& b : bindings) out.push_back(b->runtime_id);
  return out;
}

// The WebSocket control channel of a run, on the run's token.
void start_ws_channel(const std::shared_ptr<Daemon>& d, std::string daemon_id, async::CancellationToken token) {
  daemon::ControlDaemon control;
  control.dedup = d->dedup();
  std::weak_ptr<Daemon> weak = d;
  control.trigger_claim_now = [weak, token](std::string trigger) -> boost::asio::awaitable<void> {
    if (auto held = weak.lock()) co_await held->trigger_claim_now(std::move(trigger), token);
  };
  control.force_rescan = [weak]() -> boost::asio::awaitable<Result<daemon::RescanReply>> {
    auto held = weak.lock();
    if (!held) co_return fail("daemon is gone");
    auto reply = co_await held->force_rescan();
    if (!reply) co_return fail(std::move(reply).error());
    daemon::RescanReply out;
    out.daemon_id = reply->daemon_id;
    for (const auto& rt : reply->runtimes) out.runtimes.push_back({rt.id, rt.name, rt.type});
    co_return out;
  };
  daemon::DaemonControlChannel channel{std::move(daemon_id), d->api(), d->manager(), std::move(control), d->app(),
                                       std::move(token)};
  daemon::start_control_channel(d->executor(), std::move(channel));
}

}  // namespace

boost::asio::awaitable<backend::RegisterRequest> Daemon::build_register_request(
    const std::vector<agents::DetectedRuntime>& scanned) const {
  backend::RegisterRequest req;
  if (config_) {
    auto cfg = co_await config_->read();
    req.daemon_id = cfg->clone().daemon_id;
  }
  if (session_) {
    auto s = co_await session_->read();
    req.workspace_id = s->workspace_id;
  }
  req.device_name = device_name();
  req.platform = "linux";
  for (const auto& rt : scanned) {
    backend::RegisterRuntime r;
    r.name = rt.name;
    r.type = rt.provider;
    r.version = rt.version;
    r.status = std::string(json::enum_name(rt.status));
    r.path = rt.path;
    r.account = rt.account;
    req.runtimes.push_back(std::move(r));
  }
  co_return req;
}

boost::asio::awaitable<Result<backend::RegisterResponse>> Daemon::send_registration(
    const std::vector<agents::DetectedRuntime>& scanned) const {
  auto req = co_await build_register_request(scanned);
  if (!api_) co_return fail("no backend client");
  // The job is a named local: g++ 12 destroys the captures of a lambda
  // made inside a co_await expression twice.
  auto job = [api = api_, req = std::move(req)] { return api->register_runtimes(req); };
  auto op = async::run_blocking(std::move(job));
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<daemon::BindingList>> Daemon::register_runtimes(
    std::vector<agents::DetectedRuntime> scanned) {
  auto reply = co_await send_registration(scanned);
  if (!reply) co_return fail(std::move(reply).error().context("registering daemon with server"));
  daemon::BindingList bindings;
  for (const auto& rt : reply->runtimes) {
    const agents::DetectedRuntime* local = nullptr;
    for (const auto& s : scanned) {
      if (s.provider == rt.type && !s.path.empty()) {
        local = &s;
        break;
      }
    }
    if (!local) {
      logging::warn(kRunLoopLog, "registered runtime has no local binary", {{"provider", logging::outside(rt.type)}});
      continue;
    }
    bindings.push_back(std::make_shared<const daemon::RuntimeBinding>(
        daemon::RuntimeBinding{rt.id, rt.type, local->path}));
  }
  co_return bindings;
}

void Daemon::notify_offline_runtimes(const std::vector<agents::DetectedRuntime>& scanned) {
  std::lock_guard lock(offline_mu);
  std::set<std::string> offline;
  for (const auto& rt : scanned) {
    if (rt.status != agents::RuntimeStatus::online) offline.insert(rt.provider);
  }
  for (const auto& provider : offline) {
    if (offline_notified.count(provider)) continue;
    std::string label;
    for (const auto& rt : scanned) {
      if (rt.provider == provider) {
        label = rt.name;
        break;
      }
    }
    notify(daemon::NoticeKind::runtime_offline,
           fmt::format("Runtime '{}' is offline (binary not found or --version failed). Install the CLI or sign in "
                       "to re-enable.",
                       label));
  }
  offline_notified = std::move(offline);
}

boost::asio::awaitable<Result<backend::RegisterResponse>> Daemon::force_rescan() {
  auto scanned = co_await scan(*this);
  update_status([&](daemon::DaemonStatus& s) { s.runtimes = scanned; });
  notify_offline_runtimes(scanned);
  auto reply = co_await send_registration(scanned);
  if (!reply) co_return fail(std::move(reply).error().context("force-rescan register call"));
  std::vector<std::string> ids;
  for (const auto& rt : reply->runtimes) ids.push_back(rt.id);
  update_status([&](daemon::DaemonStatus& s) { s.registered_runtime_ids = std::move(ids); });
  co_return std::move(*reply);
}

boost::asio::awaitable<Result<void>> Daemon::run_loop(std::shared_ptr<Daemon> d, async::CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  // 1-3. Running, and the first scan. A `stop` that came first wins: the
  // run never marks itself running once its token is cancelled.
  {
    std::lock_guard lock(d->run_mu_);
    if (!d->run_token_ || !(*d->run_token_ == token)) co_return Result<void>{};
    std::lock_guard status(d->status_mu_);
    d->status_.running = true;
    d->status_.last_error.reset();
  }
  // The reports an earlier app run kept: known before recovery and claims
  // ask whether a task was reported.
  auto loading = d->outbox_->load();
  co_await std::move(loading);
  // Each start-up step ends where a stop came during it: the stopped run
  // takes no further one, so it never overlaps the next run.
  auto first_scan = cancellable_scan(*d, token);
  auto scanned_or_cancelled = co_await std::move(first_scan);
  if (!scanned_or_cancelled || token.is_cancelled()) co_return Result<void>{};
  auto scanned = std::move(*scanned_or_cancelled);
  d->update_status([&](daemon::DaemonStatus& s) { s.runtimes = scanned; });
  // 4-6. Offline notices and the first registration, the only failure of a run.
  d->notify_offline_runtimes(scanned);
  auto registered = co_await d->register_runtimes(scanned);
  if (token.is_cancelled()) co_return Result<void>{};
  if (!registered) co_return fail(std::move(registered).error());
  daemon::BindingList bindings = std::move(*registered);
  d->update_status([&](daemon::DaemonStatus& s) { s.registered_runtime_ids = ids_of(bindings); });
  // 7. Tasks that survived a restart in tmux.
  auto recovering = d->recover_orphaned_tasks(token);
  co_await std::move(recovering);
  if (token.is_cancelled()) co_return Result<void>{};
  // 8. The bindings used for claiming, stored before the control channel
  // can ask for a claim.
  d->replace_bindings(bindings);
  // 9. The control channel, on the same token.
  std::string daemon_id;
  std::uint64_t poll = 0;  // read once per run, for the tickers of step 10
  if (d->config_) {
    auto cfg = co_await d->config_->read();
    daemon_id = cfg->daemon_id;
    poll = cfg->poll_interval_secs;
  }
  if (token.is_cancelled()) co_return Result<void>{};
  if (d->options_.start_control_channel) {
    d->options_.start_control_channel(d, daemon_id, token);
  } else {
    start_ws_channel(d, daemon_id, token);
  }
  // 10. Tickers: the rescan's first tick is taken now, the claim's is due at once.
  const auto& t = d->options_.timings;
  std::uint64_t rereg = daemon::rereg_secs(poll);
  auto rescan_period =
      std::max<std::chrono::milliseconds>(t.rescan_floor, t.rescan_per_poll * static_cast<std::int64_t>(poll == 0 ? 1 : poll));
  auto claim_period = t.claim_period;
  auto now = Clock::now();
  auto next_rescan = now + rescan_period;
  auto next_claim = now;
  std::mt19937 pick(std::random_device{}());

  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    // 11. Wait for the first of: cancellation, a rescan tick, a claim tick.
    auto due = std::min(next_rescan, next_claim);
    if (!token.is_cancelled() && Clock::now() < due) {
      boost::asio::steady_timer timer(executor, due);
      co_await async::on_strand(token.cancelled() || timer.async_wait(boost::asio::use_awaitable));
    }
    now = Clock::now();
    enum Ready { cancelled, rescan, claim };
    std::vector<Ready> ready;
    if (token.is_cancelled()) ready.push_back(cancelled);
    if (now >= next_rescan) ready.push_back(rescan);
    if (now >= next_claim) ready.push_back(claim);
    if (ready.empty()) continue;
    Ready chosen = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(pick)];
    if (chosen == cancelled) {
      logging::info(kRunLoopLog, "daemon cancellation requested");
      co_return Result<void>{};
    }
    if (chosen == rescan) {
      logging::info(kRunLoopLog, "re-scanning runtimes for hot-reload", {{"rereg_secs", rereg}});
      auto rescan = cancellable_scan(*d, token);
      auto fresh_or_cancelled = co_await std::move(rescan);
      if (!fresh_or_cancelled) continue;  // the next turn sees the cancellation
      auto fresh = std::move(*fresh_or_cancelled);
      d->update_status([&](daemon::DaemonStatus& s) { s.runtimes = fresh; });
      d->notify_offline_runtimes(fresh);
      auto again = co_await d->register_runtimes(fresh);
      if (!again) {
        logging::warn(kRunLoopLog, "hot-reload re-register failed, keeping old bindings",
                      {{"error", again.error().chain()}});
      } else {
        logging::info(kRunLoopLog, "hot-reload: updated runtime bindings", {{"count", again->size()}});
        d->update_status([&](daemon::DaemonStatus& s) { s.registered_runtime_ids = ids_of(*again); });
        d->replace_bindings(std::move(*again));
      }
      next_rescan = now + rescan_period;  // delay mode: one period after the tick as taken
      continue;
    }
    next_claim = now + claim_period;
    auto claiming = d->run_device_claim(d->bindings_snapshot(), "fallback_ticker", token);
    co_await std::move(claiming);
  }
}

}  // namespace korvane
