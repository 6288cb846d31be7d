// The session runtime manager: the one supervisor of agent sessions.
//
// It owns the adapter registry, the live handles and records of every session,
// the custom CLI definitions, the per-kind limits, the open approval requests,
// the run-mode bindings and the claims. Start-up builds it once
// (`new_with_api`); the pages, the daemon and the task runner reach sessions
// through it; quitting calls `shutdown_all`.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/adapter.hpp"
#include "agents/custom_config.hpp"
#include "base/async.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "events/events.hpp"
#include "events/session.hpp"
#include "events/session_handle.hpp"
#include "platform/page_events.hpp"
#include "runtime/session_hooks.hpp"
#include "runtime/session_request.hpp"
#include "runtime/strays.hpp"

namespace korvane {
class ApiClient;
}

namespace korvane::runtime {

using Millis = std::chrono::milliseconds;

// Every duration and bound of the session runtime, with the program's values
// as defaults; tests shrink them.
struct Timings {
  Millis reaper_tick{15000};          // approval reaper period
  Millis approval_timeout{300000};    // a pending request older than this is answered by the reaper
  Millis judge_tick{3000};            // judge loop period
  Millis judge_timeout{45000};        // one AI judge run
  Millis memory_start_limit{500};     // the memory start hook at a launch
  Millis shutdown_wait{600};          // shutdown_all's single wait
  Millis stop_grace{2000};            // a stopped child's time to exit on its own
  Millis term_wait{1000};             // after SIGTERM, before SIGKILL
  Millis log_flush_limit{5000};       // the log writer's flush barrier at a session's end
  Millis send_input_limit{5000};      // send_input: the wait for room in a full stdin queue
  std::size_t max_concurrent_judges = 4;  // AI judge runs at once; more approvals wait their turn
  // The bounds of the tmux helpers (polls, the pane.log tailer, the stall
  // rule) are kept in one record of their own, `TmuxSettings`.
};

// An open approval or elicitation request.
struct PendingApproval {
  std::string session_id;
  std::string kind;
  std::string prompt;
  std::chrono::steady_clock::time_point created_at;
  std::optional<std::chrono::steady_clock::time_point> judge_dispatched_at;
  bool is_elicitation = false;
  // The answers the prompt offered (an approval's); an answer must be one of
  // them when there are any.
  std::vector<events::ApprovalOption> options{};
  // How often the judge had the request, and when it may have it again.
  int judge_attempts = 0;
  std::optional<std::chrono::steady_clock::time_point> judge_retry_at = std::nullopt;
};

// The run mode bound to a session.
struct SessionModeInfo {
  std::string mode_id;
  std::string workspace_path;
  std::optional<std::string> project_id;
};

// The pages' view of a session.
struct SessionPublic {
  std::string id;
  std::string runtime_kind;
  events::SessionState state = events::SessionState::pending;
  std::string workspace_path;
  std::string prompt;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> project_id;
  std::optional<std::string> issue_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> task_id;
  std::string cloud_sync_status;
  std::string log_path;
  std::uint32_t retry_count = 0;
  std::uint32_t max_retries = 0;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> tmux_session_name;  // always null
  std::optional<std::string> sandbox_profile;
  std::optional<events::PostSessionSummary> post_session;
  bool memory_loaded = false;
  std::optional<std::string> project_memory_slug;

  bool operator==(const SessionPublic&) const = default;

  static SessionPublic from(const events::Session& s);
  // As a listing shows it: the prompt cut as `session_started` carries it
  // (`truncate_prompt_for_broadcast`); the whole prompt stays for a fetch of
  // the one session. A listing of every session grows with every prompt
  // ever given, and one 10 MB prompt would make every listing 10 MB.
  static SessionPublic listed(const events::Session& s);

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("runtime_kind", s.runtime_kind);
    f("state", s.state);
    f("workspace_path", s.workspace_path);
    f("prompt", s.prompt);
    f("started_at", s.started_at);
    f("ended_at", s.ended_at);
    f("exit_code", s.exit_code);
    f("project_id", s.project_id);
    f("issue_id", s.issue_id);
    f("agent_id", s.agent_id);
    f("task_id", s.task_id);
    f("cloud_sync_status", s.cloud_sync_status);
    f("log_path", s.log_path);
    f("retry_count", s.retry_count);
    f("max_retries", s.max_retries);
    f("parent_session_id", s.parent_session_id);
    f("tmux_session_name", s.tmux_session_name);
    f("sandbox_profile", s.sandbox_profile);
    f("post_session", s.post_session);
    f("memory_loaded", s.memory_loaded);
    f("project_memory_slug", s.project_memory_slug);
  }
};

// The pages' view of a registered adapter.
struct RuntimeInfo {
  std::string kind;
  std::string display_name;
  std::vector<std::string> capabilities;
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> binary_path;
  std::optional<std::string> account;
  std::optional<std::string> error;
  bool is_custom = false;

  bool operator==(const RuntimeInfo&) const = default;

  static RuntimeInfo make(const agents::RuntimeAdapter& adapter, const agents::RuntimeDetection& detection);

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("kind", s.kind);
    f("display_name", s.display_name);
    f("capabilities", s.capabilities);
    f("available", s.available);
    f("version", s.version);
    f("binary_path", s.binary_path);
    f("account", s.account);
    f("error", s.error);
    f("is_custom", s.is_custom);
  }
};

// The session-id check of every operation that takes an id: the text must be
// a UUID in one of its standard forms; it is used as received.
Result<void> validate_session_id(std::string_view id);

// The prompt of `session_started`: at most 4000 bytes, cut at a character
// boundary, plus "…[truncated]".
std::string truncate_prompt_for_broadcast(std::string_view prompt);

// Whether a direct child's standard input is closed once the prompt is
// written: as the request says, else when the prompt went to standard input —
// a tool that takes its prompt there reads it up to the end of input and
// would otherwise wait for ever.
bool closes_stdin_after_prompt(std::optional<bool> requested, bool prompt_via_stdin);

// A map guarded by a plain mutex held only for each operation; values are
// shared handles cloned out before anyone awaits.
template <class K, class V>
class ConcurrentMap {
 public:
  std::optional<V> get(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const K& key) const {
    std::lock_guard lock(mu_);
    return map_.count(key) != 0;
  }
  void insert_or_assign(const K& key, V value) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }
  // Inserts unless the key is there; true when inserted.
  bool try_insert(const K& key, V value) {
    std::lock_guard lock(mu_);
    return map_.try_emplace(key, std::move(value)).second;
  }
  std::optional<V> erase(const K& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V v = std::move(it->second);
    map_.erase(it);
    return v;
  }
  std::vector<std::pair<K, V>> snapshot() const {
    std::lock_guard lock(mu_);
    return {map_.begin(), map_.end()};
  }
  std::vector<V> values() const {
    std::lock_guard lock(mu_);
    std::vector<V> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(v);
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }
  // Runs `f(map)` under the lock (nothing may be awaited inside).
  template <class F>
  auto with_lock(F&& f) {
    std::lock_guard lock(mu_);
    return f(map_);
  }
  template <class F>
  auto with_lock(F&& f) const {
    std::lock_guard lock(mu_);
    return f(map_);
  }

 private:
  mutable std::mutex mu_;
  std::map<K, V> map_;
};

struct DirectChild;
class LogBarrier;

using SharedSession = std::shared_ptr<async::Locked<events::Session>>;

// What a launch hands over to the continuation that starts the tool.
struct LaunchHandOver {
  std::string session_id;
  agents::LaunchCommand command;
  CreateSessionArgs request;
  agents::AdapterPtr adapter;
  std::string workspace_path;
  std::filesystem::path events_path;
  std::vector<events::SessionEvent> memory_events;
  agents::SessionContext context;
  std::shared_ptr<PageEmitter> app;
  SharedSession session;
  std::shared_ptr<events::SessionEventSink> sink;
};

class RuntimeManager : public std::enable_shared_from_this<RuntimeManager> {
 public:
  // What start-up may plug in; everything defaults to the program's behaviour.
  struct Options {
    Timings timings;
    // Where the manager's own tasks run (default: the constructing task's executor).
    std::optional<boost::asio::any_io_executor> executor;
    // Memory hooks made for the base directory; none: no memory step.
    MemoryHooksFactory memory_hooks;
    // The post-session pipeline; none: no pipeline.
    std::shared_ptr<PostSessionRunner> post_session;
    // Wraps a launch command in the sandbox (command, profile, workspace,
    // session id, base dir) and returns the applied profile's name; none:
    // `sandbox::wrap`.
    std::function<Result<std::string>(agents::LaunchCommand&, const std::string&, const std::string&,
                                      const std::string&, const std::filesystem::path&)>
        sandbox_wrap;
    // Starts a session inside tmux (none: `start_session_via_tmux_inner`).
    std::function<boost::asio::awaitable<Result<SessionPublic>>(std::shared_ptr<RuntimeManager>, LaunchHandOver)>
        tmux_launch;
    // Makes the cloud mirror sink of a session (backend client, session id).
    std::function<std::shared_ptr<events::SessionEventSink>(std::shared_ptr<ApiClient>, const std::string&)>
        cloud_mirror;
    // Looks at a session's folder, environment and arguments before its
    // tool starts (runtime kind, the launch context, shell handle), on the
    // blocking pool; it cannot stop the launch, only tell the user. None:
    // nothing.
    std::function<void(const std::string&, const agents::SessionContext&, const std::shared_ptr<PageEmitter>&)>
        launch_check;
    // The shell's pages, for the sessions of an earlier run the construction
    // takes up again (they reach the pages as a session started now does).
    // Only the construction uses it; the manager keeps no hold of it.
    std::shared_ptr<PageEmitter> pages;
  };

  // base_dir from AppConfig::config_dir (or "."), then new_inner.
  static boost::asio::awaitable<std::shared_ptr<RuntimeManager>> new_with_api(std::shared_ptr<ApiClient> api,
                                                                              Options options = {});
  // Builds the manager: built-ins, custom definitions, stored sessions and
  // their reconciliation, limits, then the reaper and judge loops.
  static boost::asio::awaitable<std::shared_ptr<RuntimeManager>> new_inner(std::filesystem::path base_dir,
                                                                           std::shared_ptr<ApiClient> api,
                                                                           Options options = {});

  RuntimeManager(const RuntimeManager&) = delete;
  RuntimeManager& operator=(const RuntimeManager&) = delete;
  ~RuntimeManager();

  // ---- construction steps
  void register_builtins();
  boost::asio::awaitable<Result<void>> load_custom_configs();
  // Loads and reconciles the stored sessions; those still running in tmux,
  // or ended there while no run followed them, are followed with `pages`.
  boost::asio::awaitable<void> load_persisted_session_meta(std::shared_ptr<PageEmitter> pages = nullptr);
  boost::asio::awaitable<void> load_concurrency_limits();
  void start_approval_reaper();
  void start_judge_loop();

  // Cancels every live session; direct children get SIGTERM to their group at
  // once and SIGKILL after the term wait. Returns at once with none live.
  boost::asio::awaitable<void> shutdown_all();

  // ---- queries and configuration
  boost::asio::awaitable<std::vector<SessionPublic>> list_sessions(std::optional<std::string> kind);
  boost::asio::awaitable<Result<SessionPublic>> get_session(std::string id);
  boost::asio::awaitable<std::vector<RuntimeInfo>> list();
  boost::asio::awaitable<Result<void>> set_concurrency(std::string kind, std::uint32_t limit);
  boost::asio::awaitable<std::vector<agents::CustomCliConfig>> list_custom();
  boost::asio::awaitable<Result<RuntimeInfo>> save_custom(agents::CustomCliConfig config);
  boost::asio::awaitable<Result<void>> delete_custom(std::string kind);
  bool runtime_supports_app_server(std::string_view kind) const;
  boost::asio::awaitable<Result<std::vector<events::ThreadInfo>>> list_threads(std::string kind,
                                                                             std::optional<std::string> cwd);
  boost::asio::awaitable<Result<std::vector<events::ThreadItem>>> read_thread(std::string kind, std::string thread_id,
                                                                            std::optional<std::string> source);
  boost::asio::awaitable<Result<events::ThreadDelta>> read_thread_delta(
      std::string kind, std::string thread_id, std::optional<std::string> source,
      std::optional<events::ThreadIdentity> last_seen, std::uint64_t from_offset);
  boost::asio::awaitable<Result<void>> send_turn(std::string kind, std::string thread_id,
                                                 std::optional<std::string> cwd,
                                                 std::vector<events::TurnInputItem> input);

  // ---- sessions
  boost::asio::awaitable<Result<SessionPublic>> start_session(CreateSessionArgs request,
                                                              std::shared_ptr<PageEmitter> app);
  boost::asio::awaitable<Result<SessionPublic>> start_session_with_sink(
      CreateSessionArgs request, std::shared_ptr<PageEmitter> app, std::shared_ptr<events::SessionEventSink> sink);
  boost::asio::awaitable<Result<SessionPublic>> start_session_inner(CreateSessionArgs request,
                                                                    std::shared_ptr<PageEmitter> app,
                                                                    std::shared_ptr<events::SessionEventSink> sink);
  boost::asio::awaitable<Result<SessionPublic>> stop_session(std::string id);

  // ---- session control: input, claim and release, retry and resume
  // Hands `text` (encoded by the session's adapter) to the child's standard
  // input; succeeds once the bytes are queued.
  boost::asio::awaitable<Result<void>> send_input(std::string id, std::string text);
  // A human drives the session from now on (`driver_changed` human, reason).
  boost::asio::awaitable<Result<void>> claim_session(std::string id, std::string reason);
  // The agent drives the session again (`driver_changed` agent, "manual").
  boost::asio::awaitable<Result<void>> release_session(std::string id);
  // Starts a new session from an earlier record: same tool, workspace,
  // arguments and settings, the earlier id in KORVANE_PRIOR_SESSION_ID.
  boost::asio::awaitable<Result<SessionPublic>> clone_session_for(std::shared_ptr<PageEmitter> app,
                                                                  events::Session earlier,
                                                                  std::optional<std::string> prompt_override,
                                                                  std::uint32_t retry_count,
                                                                  std::uint32_t max_retries);
  // Runs a finished session again with its prompt, within its retry budget.
  boost::asio::awaitable<Result<SessionPublic>> retry_session(std::shared_ptr<PageEmitter> app, std::string id);
  // Continues a finished session, optionally with a new prompt; the retry
  // count starts again at 0.
  boost::asio::awaitable<Result<SessionPublic>> resume_session(std::shared_ptr<PageEmitter> app, std::string id,
                                                               std::optional<std::string> prompt_override);
  // Sessions of `kind` in state pending, running or stopping.
  boost::asio::awaitable<std::uint32_t> count_active_for_kind(std::string kind);
  // One parser result as a session event; approval and elicitation prompts
  // get a fresh request id and a pending entry first.
  // `at`: the time the line behind it was read.
  events::SessionEvent partial_to_event(const std::string& session_id, agents::SessionEventPartial partial,
                                        const std::string& at);

  // ---- approvals, elicitations and the AI judge (approvals.cpp, judge.cpp)
  // Answer a pending approval with one of its options / an elicitation with
  // a value, through the session's adapter and stdin queue.
  boost::asio::awaitable<Result<void>> resolve_approval(std::string session_id, std::string request_id,
                                                        std::string option_id);
  boost::asio::awaitable<Result<void>> resolve_elicitation(std::string session_id, std::string request_id,
                                                           std::string value);
  // Whether an approval or elicitation of the session waits for its answer.
  bool awaits_answer(const std::string& session_id) const;
  // One reaper pass: every request at least `approval_timeout` old is denied
  // (an elicitation gets the empty value).
  boost::asio::awaitable<void> reap_expired_approvals();
  // The reaper's answer to one expired request, already taken out of the map.
  boost::asio::awaitable<void> deny_pending(std::string request_id, PendingApproval record);
  // One judge loop pass: hands each eligible approval to a judge task.
  void judge_pending_approvals();
  boost::asio::awaitable<void> judge_one(std::string request_id, std::string session_id, SessionModeInfo binding);
  // Gives a request back to the loop (it may be judged again after a wait).
  void clear_judge_dispatched(const std::string& request_id);
  boost::asio::awaitable<void> audit_judge_decision(std::shared_ptr<ApiClient> api, std::string project_id,
                                                    std::string request_id, std::string session_id,
                                                    std::string outcome, std::string reason, double confidence);

  // After a session's waiter ended by an exception: a session still live is
  // marked failed with `error` and its final event published; either way it
  // leaves the live maps, so nothing waits for it any longer.
  boost::asio::awaitable<void> end_after_fault(std::string session_id, SharedSession session,
                                               std::shared_ptr<PageEmitter> app,
                                               events::logs::LogSender log_tx,
                                               async::BroadcastSender<events::SessionEvent> events_tx,
                                               std::shared_ptr<events::SessionEventSink> sink, std::string error);

  const Timings& timings() const { return options_.timings; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  const Options& options() const { return options_; }
  // The name of a session's process tree in this instance: its cgroup's and
  // the value of the mark its processes carry (scoped to `base_dir`, so
  // another instance's session of the same id is never touched).
  std::string session_tree(std::string_view session_id) const;

  // ---- the manager's record (names as the rest of the runtime uses them)
  const std::filesystem::path base_dir;
  ConcurrentMap<std::string, agents::AdapterPtr> adapters;
  ConcurrentMap<std::string, std::shared_ptr<events::SessionHandle>> handles;
  ConcurrentMap<std::string, SharedSession> sessions;
  async::Locked<std::vector<agents::CustomCliConfig>> custom_configs;
  // What `custom_configs` holds as of the last load, save or delete: the
  // listing reads it without waiting for the saves in line for the lock.
  std::atomic<std::shared_ptr<const std::vector<agents::CustomCliConfig>>> custom_view{
      std::make_shared<const std::vector<agents::CustomCliConfig>>()};
  async::Locked<std::map<std::string, std::uint32_t>> concurrency_limits;
  ConcurrentMap<std::string, PendingApproval> pending_approvals;
  // The requests whose answer is on its way to the CLI: still pending, but
  // neither answered again nor reaped meanwhile.
  ConcurrentMap<std::string, bool> answers_in_delivery;
  ConcurrentMap<std::string, SessionModeInfo> session_modes;
  ConcurrentMap<std::string, std::string> claims;
  const std::shared_ptr<ApiClient> api;

 private:
  RuntimeManager(std::filesystem::path base_dir, std::shared_ptr<ApiClient> api, Options options,
                 boost::asio::any_io_executor executor);

  boost::asio::awaitable<Result<SessionPublic>> start_direct_child(LaunchHandOver h);
  // The launch of a tmux request: tmux session, handle, first events, tailer
  // and waiter (tmux_launch.cpp). Used when `Options::tmux_launch` is unset.
  boost::asio::awaitable<Result<SessionPublic>> start_session_via_tmux_inner(LaunchHandOver h);
  // A standalone session of an earlier run whose tmux session still runs
  // (or `ended` while no run followed it): handle, pages and mirror as at a
  // launch, the pane.log tail from where the earlier run's log had it, and
  // the waiter (tmux_launch.cpp).
  boost::asio::awaitable<void> reattach_tmux_session(SharedSession session, std::shared_ptr<PageEmitter> pages,
                                                     bool ended);
  // The folder of a tmux session's pane.log and exit_code.txt: that of its
  // events.jsonl.
  std::filesystem::path tmux_log_dir(const events::Session& session) const;
  boost::asio::awaitable<void> wait_child(std::shared_ptr<DirectChild> child, std::string session_id,
                                          std::shared_ptr<PageEmitter> app, SharedSession session,
                                          events::logs::LogSender log_tx,
                                          async::BroadcastSender<events::SessionEvent> events_tx,
                                          async::CancellationToken cancel,
                                          std::shared_ptr<events::SessionEventSink> sink,
                                          std::shared_ptr<async::Receiver<int>> readers_done,
                                          std::shared_ptr<LogBarrier> barrier);
  boost::asio::awaitable<Result<SessionPublic>> fail_registered(SharedSession session, std::string session_id,
                                                               std::filesystem::path events_path,
                                                               std::shared_ptr<PageEmitter> app,
                                                               std::shared_ptr<events::SessionEventSink> sink,
                                                               Error error);

  Options options_;
  boost::asio::any_io_executor executor_;
  // This instance's part of its sessions' tree names (from `base_dir`).
  const std::string tree_scope_;
  // The launch's limit check and registration run under this lock.
  async::Mutex launch_mu_;
  // Process groups of live direct children, for quitting.
  ConcurrentMap<std::string, pid_t> child_groups_;
  // The trees of live direct children as a quit found them before it
  // signalled them (their waiters end them with the rest).
  ConcurrentMap<std::string, std::vector<TreeMember>> quit_trees_;
  // AI judge runs under way (at most `Timings::max_concurrent_judges`).
  std::atomic<int> judges_running_{0};
};

}  // namespace korvane::runtime
