// The device daemon: makes this machine a task device of the backend. One
// per application, shared by everything that drives it (start-up, the tray,
// the desktop commands, its own tasks). It holds the state every part of the
// daemon shares: the status the pages show, the runtime bindings, the slot
// counts per (project, agent), the control channel's command de-duplication
// and the sets that keep notices from repeating. `start` begins one *run*
// (scan and register the agent tools, recover tasks left in tmux, start the
// control channel, then claim and rescan on tickers) and `stop` ends it at
// once: a stopped run takes no further step, and what it started (task
// sessions, heartbeats, watchers, a claim under way) goes on to its own end.
// The final reports of its tasks go through its report outbox, which
// outlives every run.
//
// Locks: `run_token` is taken before `status`, never the other way. Every
// lock here is held only to copy or set a value, never across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/runtime_scanner.hpp"
#include "backend/report_outbox.hpp"
#include "backend/task_bridge.hpp"
#include "base/async.hpp"
#include "base/error.hpp"
#include "core/config.hpp"
#include "core/session.hpp"
#include "platform/shell.hpp"

namespace korvane {

class ApiClient;
namespace runtime {
class RuntimeManager;
}
namespace backend {
struct RegisterRequest;
struct RegisterResponse;
struct ClaimedTask;
}

namespace daemon {

// The folder of the kept final reports in the configuration directory.
inline constexpr std::string_view kReportOutboxDir = "report-outbox";

// The control channel's record of recent command ids (defined with the
// control channel); the daemon's outlives every connection.
class CommandDedup;
inline constexpr std::size_t kDedupCapacity = 1024;

// A backend runtime id bound to a local agent tool; made by a successful
// registration and never changed.
struct RuntimeBinding {
  std::string runtime_id;
  std::string provider;
  std::string binary_path;
  bool operator==(const RuntimeBinding&) const = default;
};
using BindingList = std::vector<std::shared_ptr<const RuntimeBinding>>;

// What the pages show of the daemon.
struct DaemonStatus {
  bool running = false;
  std::optional<std::string> last_error;
  std::vector<agents::DetectedRuntime> runtimes;
  std::vector<std::string> registered_runtime_ids;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("running", s.running);
    f("last_error", s.last_error);
    f("runtimes", s.runtimes);
    f("registered_runtime_ids", s.registered_runtime_ids);
  }
  bool operator==(const DaemonStatus&) const = default;
};

// The slot counts per (project id, agent id). A key is present only while
// its count is above zero. Shared by the claim, its background tasks and the
// orphan watchers; each operation is one short hold of the lock.
using SlotKey = std::pair<std::string, std::string>;
class SlotTable {
 public:
  // Adds 1 to the key's count (entered with 1 when absent), no limit check.
  void reserve(const SlotKey& key);
  // Lowers the key's count by 1 and removes it when the count was 0 or 1; a
  // missing key stays missing.
  void release(const SlotKey& key);
  // The key's count (0 when absent).
  std::uint32_t count(const SlotKey& key) const;
  std::map<SlotKey, std::uint32_t> snapshot() const;
  // Runs `f(counts)` under the lock (nothing may wait inside).
  template <class F>
  auto with_lock(F&& f) {
    std::lock_guard lock(mu_);
    return f(counts_);
  }

 private:
  mutable std::mutex mu_;
  std::map<SlotKey, std::uint32_t> counts_;
};

// The conditions the daemon tells the user about.
enum class NoticeKind { task_failed, runtime_needs_auth, runtime_offline, daemon_error };
std::string_view notice_tag(NoticeKind kind);

// Shows one notice (the desktop shell's notifications, installed by
// start-up). Called with the daemon's optional application handle.
using Notifier = std::function<void(const platform::AppHandle& app, NoticeKind kind, std::string body,
                                    std::optional<std::string> task_id, std::optional<std::string> runtime_id)>;

// Every period of the daemon, with the program's values as defaults; tests
// shrink them.
struct DaemonTimings {
  std::chrono::milliseconds claim_period{60000};
  // The rescan period is max(rescan_floor, rescan_per_poll × poll interval),
  // a poll interval of 0 counting as 1.
  std::chrono::milliseconds rescan_floor{60000};
  std::chrono::milliseconds rescan_per_poll{5000};
  std::chrono::milliseconds orphan_poll{2000};
};

// The rescan period for a poll interval in whole seconds, in whole seconds:
// max(60, 5 × max(poll, 1)).
std::uint64_t rereg_secs(std::uint64_t poll_interval_secs);

}  // namespace daemon

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  // What start-up and tests may plug in; everything defaults to the
  // program's behaviour.
  struct Options {
    // Where the run and the daemon's background tasks run (default: the
    // application's task pool).
    std::optional<boost::asio::any_io_executor> executor;
    // Scans the agent tools (default: the runtime scanner).
    std::function<boost::asio::awaitable<std::vector<agents::DetectedRuntime>>()> scan;
    // Shows a notice; none: the notice is only logged.
    daemon::Notifier notifier;
    // Starts the control channel of a run (daemon, daemon id, the run's
    // token) as a task of its own; none: the WebSocket control channel.
    std::function<void(std::shared_ptr<Daemon>, std::string, async::CancellationToken)> start_control_channel;
    daemon::DaemonTimings timings;
    // The waits of the task bridges the daemon builds.
    backend::TaskBridgeLimits bridge_limits;
    // The gaps between the attempts of a kept final report.
    backend::OutboxLimits outbox_limits;
  };

  // A stopped daemon (no run, status at its initial values); starts nothing,
  // cannot fail.
  static std::shared_ptr<Daemon> create(std::shared_ptr<ApiClient> api, SharedConfig config,
                                        session::SharedSession session, platform::AppHandle app,
                                        std::shared_ptr<runtime::RuntimeManager> runtime, Options options = {});

  // Starts a run unless one is active; never waits for it.
  static void start(const std::shared_ptr<Daemon>& daemon);
  // Cancels the active run, if any, and marks the daemon not running, and
  // returns: it waits for nothing. The stopped run takes no further step
  // (its scan's probes end; a call under way finishes, and what it brings is
  // not acted on, except a claim's tasks, which are reported cancelled). A
  // `start` made after it begins a new run at once.
  static void stop(const std::shared_ptr<Daemon>& daemon);
  // Completes once every run begun before the call has ended.
  [[nodiscard]] static boost::asio::awaitable<void> runs_ended(const std::shared_ptr<Daemon>& daemon);
  // `stop`, then a wait on the calling thread, which must not be one that
  // runs the daemon's executor, for the runs' ends (tests, so nothing of a
  // run outlives its executor).
  static void stop_and_wait(const std::shared_ptr<Daemon>& daemon);

  // The final reports of the daemon's tasks.
  const std::shared_ptr<backend::ReportOutbox>& outbox() const { return outbox_; }
  // Sends the reports an earlier run of the app kept (start-up; the first
  // run does it as well).
  static void resume_reports(const std::shared_ptr<Daemon>& daemon);
  // A sign-in: the reports kept for the lack of one go now.
  void signed_in() const;

  // Whether a run is active (its token is held).
  bool is_running() const;
  // A copy of the status.
  daemon::DaemonStatus status() const;

  // ---- what the run, the claim, the recovery and the control channel share
  const std::shared_ptr<ApiClient>& api() const { return api_; }
  const SharedConfig& config() const { return config_; }
  const session::SharedSession& session() const { return session_; }
  const platform::AppHandle& app() const { return app_; }
  const std::shared_ptr<runtime::RuntimeManager>& manager() const { return manager_; }
  const std::shared_ptr<daemon::SlotTable>& slots() const { return slots_; }
  const std::shared_ptr<daemon::CommandDedup>& dedup() const { return dedup_; }
  const Options& options() const { return options_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // A copy of the current bindings (shared references to the same records).
  daemon::BindingList bindings_snapshot() const;
  void replace_bindings(daemon::BindingList bindings);

  // Shows a notice through the notifier (logged when there is none).
  void notify(daemon::NoticeKind kind, std::string body, std::optional<std::string> task_id = std::nullopt,
              std::optional<std::string> runtime_id = std::nullopt) const;

  // Short writes of the status (each one hold of its lock).
  template <class F>
  void update_status(F&& f) {
    std::lock_guard lock(status_mu_);
    f(status_);
  }

  // ---- the run loop, registration and rescans
  // One run: nothing when its token was cancelled, the error of the first
  // registration otherwise.
  static boost::asio::awaitable<Result<void>> run_loop(std::shared_ptr<Daemon> daemon, async::CancellationToken token);
  // Registers the scanned tools and binds each reply runtime to the first
  // scanned tool of its type that has a path. Error: "registering daemon
  // with server" over the client's error.
  boost::asio::awaitable<Result<daemon::BindingList>> register_runtimes(std::vector<agents::DetectedRuntime> scanned);
  // A runtime_offline notice for each provider that went offline since the
  // last scan.
  void notify_offline_runtimes(const std::vector<agents::DetectedRuntime>& scanned);
  // Scan, notices and registration outside the run; updates the status, never
  // the bindings. Error: "force-rescan register call" over the client's error.
  boost::asio::awaitable<Result<backend::RegisterResponse>> force_rescan();

  // ---- claiming
  // `run` is the token of the run that claims: when the answer comes after
  // that run was stopped, its tasks are not started but reported cancelled.
  // One claim iteration with its error absorbed (logged, last_error set).
  boost::asio::awaitable<void> run_device_claim(daemon::BindingList bindings, std::string trigger,
                                                std::optional<async::CancellationToken> run = std::nullopt);
  // The claim iteration proper.
  boost::asio::awaitable<Result<void>> claim_device_once(daemon::BindingList bindings,
                                                         std::optional<async::CancellationToken> run = std::nullopt);
  // A claim on demand (the control channel's task_available); skipped while
  // there are no bindings.
  boost::asio::awaitable<void> trigger_claim_now(std::string trigger,
                                                 std::optional<async::CancellationToken> run = std::nullopt);

  // ---- the tasks running here (by task id), from claim to final report
  // Takes the id; false when it is already running here.
  bool claim_running_task(const std::string& task_id);
  void release_running_task(const std::string& task_id);
  bool task_running_here(const std::string& task_id) const;

  // ---- recovery of tasks left in tmux (once per run; a stopped run takes no
  // further task)
  boost::asio::awaitable<void> recover_orphaned_tasks(std::optional<async::CancellationToken> run = std::nullopt);
  // The watcher of a re-attached task: polls its tmux session, then hands
  // the synthetic final event (with the recorded exit code) to the bridge,
  // which gives the slot back and runs `on_end` (the task no longer runs
  // here) before the report goes out.
  static boost::asio::awaitable<void> reattach_orphaned_task(std::string task_id, std::string project_id,
                                                             std::string agent_id,
                                                             std::shared_ptr<backend::TaskHttpBridge> bridge,
                                                             std::shared_ptr<daemon::SlotTable> slots,
                                                             std::chrono::milliseconds poll,
                                                             std::function<void()> on_end = {});

 private:
  Daemon() = default;
  // The body of a run: the run loop, then the record of a failed run.
  static boost::asio::awaitable<void> run_task(std::shared_ptr<Daemon> daemon, async::CancellationToken token,
                                               async::CancellationToken ended);
  boost::asio::awaitable<backend::RegisterRequest> build_register_request(
      const std::vector<agents::DetectedRuntime>& scanned) const;
  boost::asio::awaitable<Result<backend::RegisterResponse>> send_registration(
      const std::vector<agents::DetectedRuntime>& scanned) const;

  std::shared_ptr<ApiClient> api_;
  SharedConfig config_;
  session::SharedSession session_;
  platform::AppHandle app_;
  std::shared_ptr<runtime::RuntimeManager> manager_;
  Options options_;
  boost::asio::any_io_executor executor_;

  std::shared_ptr<daemon::SlotTable> slots_ = std::make_shared<daemon::SlotTable>();
  mutable std::mutex bindings_mu_;
  daemon::BindingList bindings_;
  std::shared_ptr<daemon::CommandDedup> dedup_;
  std::shared_ptr<backend::ReportOutbox> outbox_;

  mutable std::mutex run_mu_;  // taken before status_mu_
  std::optional<async::CancellationToken> run_token_;
  // One per run begun and not yet ended (a stopped run may still be
  // ending): cancelled by the run's task when it has ended.
  std::vector<async::CancellationToken> run_ends_;
  mutable std::mutex running_mu_;
  std::set<std::string> running_tasks_;
  mutable std::mutex status_mu_;
  daemon::DaemonStatus status_;

 public:
  // The providers whose runtime was not "online" at the last scan, and the
  // device ids whose lost-session notice has been shown.
  std::mutex offline_mu;
  std::set<std::string> offline_notified;
  std::mutex lost_session_mu;
  std::set<std::string> lost_session_notified;
};

}  // namespace korvane
