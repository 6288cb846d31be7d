/*
 * Builds the session manager, brings stored sessions back after a restart, answers queries about
 * sessions and adapters, and ends live sessions at shutdown. Construction goes through new_inner,
 * which fills the adapter, session and limit tables in a fixed order before it starts the
 * background loops. File work runs through async::run_blocking, off the coroutine's executor, and
 * its results are then put into the shared tables. Settings changes go to disk first and into
 * memory after, so a failed save leaves the running state as it was. Sessions sit behind their own
 * locks, so lists and counts are gathered one session at a time. Shutdown asks for cancellation,
 * signals the child process groups and then watches the handles table to learn when the ends are
 * recorded.
 */
#include "runtime/manager.hpp"

#include "runtime/strays.hpp"
#include "runtime/tmux_backend.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/adapters/custom_cli.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"
#include "core/config.hpp"
#include "events/logs.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::awaitable;
using events::Session;
using events::SessionState;

namespace {

constexpr std::string_view kManagerLog = "korvane_lib::runtime";
// Writers of reconciled records at once.
constexpr std::size_t kRecordWriters = 8;

// A session that is stopping still counts as active: it takes up a place in count_active_for_kind,
// and after a restart it is reconciled like a running one.
bool is_active(SessionState s) {
  return s == SessionState::pending || s == SessionState::running || s == SessionState::stopping;
}

fs::path config_file(const fs::path& base_dir) { return base_dir / "config.json"; }

}  // namespace

// ---------------------------------------------------------------------------
// Views and helpers

namespace {

// The prompt comes in as an argument and s.prompt is not read here, so the caller decides between
// the full text and a shortened one. A new public field has to be added here to reach both kinds
// of view.
SessionPublic view_of(const Session& s, std::string prompt) {
  SessionPublic p;
  p.id = s.id;
  p.runtime_kind = s.runtime_kind;
  p.state = s.state;
  p.workspace_path = s.workspace_path;
  p.prompt = std::move(prompt);
  p.started_at = s.started_at;
  p.ended_at = s.ended_at;
  p.exit_code = s.exit_code;
  p.project_id = s.project_id;
  p.issue_id = s.issue_id;
  p.agent_id = s.agent_id;
  p.task_id = s.task_id;
  p.cloud_sync_status = s.cloud_sync_status;
  p.log_path = s.log_path;
  p.retry_count = s.retry_count;
  p.max_retries = s.max_retries;
  p.parent_session_id = s.parent_session_id;
  p.sandbox_profile = s.sandbox_profile;
  p.post_session = s.post_session;
  p.memory_loaded = s.memory_loaded;
  p.project_memory_slug = s.project_memory_slug;
  return p;
}

}  // namespace

// Carries the whole prompt, for get_session, where one session is returned.
SessionPublic SessionPublic::from(const Session& s) { return view_of(s, s.prompt); }

// Cuts a long prompt, so the size of a list does not grow with the full text of every session's
// prompt.
SessionPublic SessionPublic::listed(const Session& s) { return view_of(s, truncate_prompt_for_broadcast(s.prompt)); }

// Identity and capabilities come from the adapter, the rest from one detection run. A runtime that
// was not found still gets an entry, with available and error taken from the detection.
RuntimeInfo RuntimeInfo::make(const agents::RuntimeAdapter& adapter, const agents::RuntimeDetection& d) {
  RuntimeInfo info;
  info.kind = adapter.kind();
  info.display_name = adapter.display_name();
  info.capabilities = adapter.capabilities();
  info.available = d.available;
  info.version = d.version;
  info.binary_path = d.binary_path;
  info.account = d.account;
  info.error = d.error;
  info.is_custom = adapter.is_custom();
  return info;
}

Result<void> validate_session_id(std::string_view id) { return ids::validate_session_id(id); }

// An explicit request wins, including an explicit false. With no request, stdin is closed exactly
// when the prompt went through it.
bool closes_stdin_after_prompt(std::optional<bool> requested, bool prompt_via_stdin) {
  return requested.value_or(prompt_via_stdin);
}

// The limit counts bytes, not characters, and the marker is added on top: 4000 bytes come back
// unchanged, while 4001 bytes of ASCII become 4000 plus the 14 bytes of the ellipsis and
// "[truncated]".
std::string truncate_prompt_for_broadcast(std::string_view prompt) {
  constexpr std::size_t kMax = 4000;
  if (prompt.size() <= kMax) return std::string(prompt);
  // The cut must not split a UTF-8 character, so it moves back while the byte at the cut is a
  // continuation byte. With a three-byte character at 3999 to 4001, byte 4000 is a continuation
  // and byte 3999 a lead byte, so n ends at 3999 and the whole character is dropped. Reading
  // prompt[4000] is in range because the size is above 4000 here.
  std::size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(prompt[n]) & 0xC0) == 0x80) --n;
  std::string out(prompt.substr(0, n));
  out += "\xE2\x80\xA6[truncated]";
  return out;
}

// ---------------------------------------------------------------------------
// Construction

RuntimeManager::RuntimeManager(fs::path base, std::shared_ptr<ApiClient> client, Options options,
                               asio::any_io_executor executor)
    : base_dir(std::move(base)),
      api(std::move(client)),
      options_(std::move(options)),
      executor_(std::move(executor)),
      tree_scope_(tree_scope(base_dir)) {}

// The name depends on both the base directory's scope and the session id. Reconciling after a
// restart builds the same name again to find what an earlier run's session left, so the inputs
// must stay stable between runs.
std::string RuntimeManager::session_tree(std::string_view session_id) const {
  return tree_name(tree_scope_, session_id);
}

RuntimeManager::~RuntimeManager() = default;

awaitable<std::shared_ptr<RuntimeManager>> RuntimeManager::new_with_api(std::shared_ptr<ApiClient> client,
                                                                        Options options) {
  // Without a config directory the manager works in the current directory.
  fs::path base = ".";
  if (auto dir = AppConfig::config_dir()) base = *dir;
  co_return co_await new_inner(std::move(base), std::move(client), std::move(options));
}

awaitable<std::shared_ptr<RuntimeManager>> RuntimeManager::new_inner(fs::path base, std::shared_ptr<ApiClient> client,
                                                                     Options options) {
  // Falls back to the executor of the coroutine that constructs the manager. It is picked before
  // options is moved into the constructor below.
  asio::any_io_executor ex = options.executor ? *options.executor : co_await asio::this_coro::executor;
  // The pages go to the sessions the construction takes up again; the
  // manager keeps no hold of the shell that holds it.
  std::shared_ptr<PageEmitter> pages = std::move(options.pages);
  options.pages = nullptr;
  std::shared_ptr<RuntimeManager> manager(
      new RuntimeManager(std::move(base), std::move(client), std::move(options), std::move(ex)));
  // What a session's child leaves behind outside its group comes back to
  // this process when its parent dies, so the session's end can end it.
  become_subreaper();
  // Built-in adapters go in before the custom ones. Both use insert_or_assign, so for an equal
  // kind the later entry would replace the earlier.
  manager->register_builtins();
  // A custom config file that cannot be read is logged and does not stop construction: the
  // built-in adapters are already registered.
  if (auto loaded = co_await manager->load_custom_configs(); !loaded) {
    logging::warn(kManagerLog, "runtime: failed to load custom configs", {{"error", loaded.error().chain()}});
  }
  co_await manager->load_persisted_session_meta(std::move(pages));
  co_await manager->load_concurrency_limits();
  // The loops start last, when the stored sessions and the limits have been loaded.
  manager->start_approval_reaper();
  manager->start_judge_loop();
  co_return manager;
}

void RuntimeManager::register_builtins() {
  for (auto& adapter : agents::builtin_adapters()) adapters.insert_or_assign(adapter->kind(), adapter);
}

awaitable<Result<void>> RuntimeManager::load_custom_configs() {
  fs::path dir = base_dir;
  auto read = [dir] { return agents::load_configs(dir); };
  // A failed read returns before the lock is taken, so the list, the published view and the
  // adapters stay untouched.
  Result<std::vector<agents::CustomCliConfig>> loaded = co_await async::run_blocking(std::move(read));
  if (!loaded) co_return fail(std::move(loaded).error());
  auto list = co_await custom_configs.lock();
  list->clear();
  for (auto& config : *loaded) {
    // Normalizing comes first because config.kind is the adapter's key on the next line. The
    // adapter is also made before config is moved into the list, which would leave it nothing to
    // read.
    config.normalize();
    adapters.insert_or_assign(config.kind, agents::adapters::CustomCliAdapter::make(config));
    list->push_back(std::move(config));
  }
  // Publishes an immutable copy for list_custom, which reads it without the lock. Every change to
  // the list must be followed by such a store, or readers keep seeing the old one.
  custom_view.store(std::make_shared<const std::vector<agents::CustomCliConfig>>(*list));
  co_return Result<void>{};
}

awaitable<void> RuntimeManager::load_persisted_session_meta(std::shared_ptr<PageEmitter> pages) {
  fs::path dir = base_dir;
  auto load = [dir] { return events::logs::load_persisted_sessions(dir); };
  std::vector<Session> stored = co_await async::run_blocking(std::move(load));

  // A standalone session left active by an earlier run is still running in
  // its tmux session (followed again), ended in tmux while the app was away
  // (its exit status is there: finished from what tmux left), or orphaned.
  // One question to tmux and one look at the machine's processes serve all.
  std::vector<std::size_t> active;
  // Sessions that belong to a task are passed over: they keep their stored state, even an active
  // one, and are not followed again here.
  for (std::size_t i = 0; i < stored.size(); ++i)
    if (is_active(stored[i].state) && !stored[i].task_id) active.push_back(i);
  // When tmux gives no list the set stays empty, and each active session is then judged by its
  // exit file alone.
  std::set<std::string> in_tmux;
  if (!active.empty()) {
    if (auto listed = co_await TmuxBackend::list_sessions()) in_tmux.insert(listed->begin(), listed->end());
  }
  enum class Left { as_stored, running_in_tmux, ended_in_tmux, orphaned };
  // Runs parallel to stored, index by index. Sessions outside active keep as_stored.
  std::vector<Left> left(stored.size(), Left::as_stored);
  const std::chrono::milliseconds term_wait = options_.timings.term_wait;
  // Runs on a blocking thread and refers to locals of this coroutine. That holds because the
  // coroutine is suspended until the work is done, and neither vector changes size meanwhile.
  auto reconcile = [this, dir, &stored, &active, &in_tmux, &left, term_wait] {
    std::vector<std::size_t> orphaned, swept;
    std::vector<std::string> trees;
    for (std::size_t i : active) {
      const Session& s = stored[i];
      auto name = TmuxBackend::session_name_for(s.id);
      std::error_code ec;
      // The continue skips the sweep below: a session still alive in tmux must keep its process
      // tree.
      if (name && in_tmux.count(*name)) {
        left[i] = Left::running_in_tmux;
        continue;
      }
      // With the error_code form a failing check does not throw. It counts as no exit file, and
      // the session is treated as orphaned.
      if (name && fs::exists(tmux_log_dir(s) / "exit_code.txt", ec)) {
        left[i] = Left::ended_in_tmux;
      } else {
        left[i] = Left::orphaned;
        orphaned.push_back(i);
      }
      // A run that was killed left the session's tree running on: it ends
      // before the session is marked failed or finished.
      swept.push_back(i);
      // trees and swept grow together, so counts[k] below belongs to the session stored[swept[k]].
      trees.push_back(session_tree(s.id));
    }
    std::vector<std::size_t> counts = end_left_session_trees(trees, term_wait);
    for (std::size_t k = 0; k < swept.size(); ++k) {
      if (counts[k] == 0) continue;
      logging::info(kManagerLog, "reconcile: ended processes an earlier run's session left",
                    {{"session_id", stored[swept[k]].id}, {"count", counts[k]}});
    }
    // Each record waits for its syncs, and a busy disk serves several
    // writers at once about as fast as one: the records go out a few at a
    // time (their order never mattered).
    std::atomic<std::size_t> next{0}, written{0};
    auto write_some = [&] {
      // fetch_add gives each index to exactly one thread, so no two writers touch the same
      // Session. A thread stops when it draws an index past the end.
      for (std::size_t k; (k = next.fetch_add(1)) < orphaned.size();) {
        Session& s = stored[orphaned[k]];
        s.state = SessionState::failed;
        // An end time that was already recorded is kept; the restart time only fills a gap.
        if (!s.ended_at) s.ended_at = events::now_rfc3339();
        // If the write fails, the session is still failed in memory, while its record on disk
        // keeps the earlier state.
        if (auto w = events::logs::write_meta(dir, s); !w) {
          logging::warn(kManagerLog, "reconcile: persisting orphaned session failed",
                        {{"session_id", s.id}, {"error", w.error().chain()}});
        } else {
          logging::info(kManagerLog, "reconcile: marked orphaned standalone session failed (app restarted)",
                        {{"session_id", s.id}});
          written.fetch_add(1);
        }
      }
    };
    std::vector<std::thread> helpers;
    // Counting starts at 1 because the current thread writes too: 3 orphans give 2 helpers, 20
    // give 7, and 0 or 1 give none.
    for (std::size_t n = 1; n < std::min(kRecordWriters, orphaned.size()); ++n) {
      try {
        helpers.emplace_back(write_some);
      } catch (const std::system_error&) {
        break;  // this thread writes the rest
      }
    }
    write_some();
    // The helpers use next, written and orphaned by reference, so they must have ended before this
    // function returns.
    for (auto& helper : helpers) helper.join();
    return written.load();
  };
  if (!active.empty()) co_await async::run_blocking(std::move(reconcile));

  std::vector<std::pair<SharedSession, bool>> take_up;  // the session, whether it has ended
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // The id is copied first, since the next line moves the session out of stored.
    std::string id = stored[i].id;
    auto shared = std::make_shared<async::Locked<Session>>(std::move(stored[i]));
    const bool follow = left[i] == Left::running_in_tmux || left[i] == Left::ended_in_tmux;
    // try_insert has to stand before follow: with the operands swapped, the sessions that are not
    // followed would never enter the table. An id that is already there keeps its entry, and the
    // duplicate is not taken up.
    if (sessions.try_insert(id, shared) && follow) {
      take_up.emplace_back(shared, left[i] == Left::ended_in_tmux);
    }
  }
  // A separate pass, so that every stored session is in the table before the first one is
  // reattached.
  for (auto& [shared, ended] : take_up) co_await reattach_tmux_session(shared, pages, ended);
}

awaitable<void> RuntimeManager::load_concurrency_limits() {
  fs::path path = config_file(base_dir);
  auto read = [path] { return AppConfig::load_from_sync(path); };
  Result<AppConfig> config = co_await async::run_blocking(std::move(read));
  // An unreadable config is not an error here: the limits stay as they are.
  if (!config) co_return;
  auto limits = co_await concurrency_limits.lock();
  *limits = config->max_concurrent_sessions_per_kind;
}

// ---------------------------------------------------------------------------
// Queries

awaitable<std::vector<SessionPublic>> RuntimeManager::list_sessions(std::optional<std::string> kind) {
  // Works on a copy of the table, then locks one session at a time. The result is not a picture of
  // one instant, as a session may change after its turn.
  std::vector<SharedSession> all = sessions.values();
  std::vector<SessionPublic> out;
  out.reserve(all.size());
  for (auto& shared : all) {
    auto s = co_await shared->lock();
    if (!kind || s->runtime_kind == *kind) out.push_back(SessionPublic::listed(*s));
  }
  // Newest start first, and sessions without a start time last: none, 09:00, 10:00 comes out as
  // 10:00, 09:00, none. Two without a start time compare as equal and keep their order.
  std::stable_sort(out.begin(), out.end(), [](const SessionPublic& a, const SessionPublic& b) {
    if (a.started_at && b.started_at) return *a.started_at > *b.started_at;
    return a.started_at.has_value() && !b.started_at.has_value();
  });
  co_return out;
}

awaitable<Result<SessionPublic>> RuntimeManager::get_session(std::string id) {
  if (auto v = validate_session_id(id); !v) co_return fail(std::move(v).error());
  auto shared = sessions.get(id);
  if (!shared) co_return failf("session {} not found", id);
  auto s = co_await (*shared)->lock();
  co_return SessionPublic::from(*s);
}

awaitable<std::vector<RuntimeInfo>> RuntimeManager::list() {
  std::vector<agents::AdapterPtr> all = adapters.values();
  std::vector<RuntimeInfo> out;
  out.reserve(all.size());
  for (auto& adapter : all) {
    // Detections run one after another, so the time for the list is the sum of them all.
    agents::RuntimeDetection d = co_await adapter->detect();
    out.push_back(RuntimeInfo::make(*adapter, d));
  }
  std::stable_sort(out.begin(), out.end(), [](const RuntimeInfo& a, const RuntimeInfo& b) { return a.kind < b.kind; });
  co_return out;
}

awaitable<Result<void>> RuntimeManager::set_concurrency(std::string kind, std::uint32_t limit) {
  // A custom kind may get a limit before its adapter exists; any other kind must be registered.
  if (!kind.starts_with(agents::kCustomKindPrefix) && !adapters.contains(kind)) {
    co_return failf("unknown runtime kind: {}", excerpt(kind));
  }
  fs::path path = config_file(base_dir);
  // Reads the file afresh and changes one entry, which keeps the other settings. If it cannot be
  // loaded, nothing is saved over it.
  auto update = [path, kind, limit]() -> Result<void> {
    auto config = AppConfig::load_from_sync(path);
    if (!config) return fail(std::move(config).error());
    config->max_concurrent_sessions_per_kind.insert_or_assign(kind, limit);
    return AppConfig::save_to_sync(*config, path);
  };
  Result<void> saved = co_await async::run_blocking(std::move(update));
  if (!saved) co_return saved;
  // Only a limit that reached config.json takes effect.
  auto limits = co_await concurrency_limits.lock();
  limits->insert_or_assign(kind, limit);
  co_return Result<void>{};
}

// Takes the published copy, so it does not wait for a save that holds the list's lock.
awaitable<std::vector<agents::CustomCliConfig>> RuntimeManager::list_custom() { co_return *custom_view.load(); }

awaitable<Result<RuntimeInfo>> RuntimeManager::save_custom(agents::CustomCliConfig config) {
  // Normalizing before validating means that the check, the search by kind and the saved file all
  // see the same form.
  config.normalize();
  if (auto message = config.validate()) co_return fail(*message);
  agents::AdapterPtr adapter;
  {
    auto list = co_await custom_configs.lock();
    // The edit is made on a copy that replaces the list only after the write succeeds. A config
    // with a known kind is replaced in its place, a new one goes to the end.
    std::vector<agents::CustomCliConfig> next = *list;
    auto it = std::find_if(next.begin(), next.end(), [&](const auto& c) { return c.kind == config.kind; });
    if (it != next.end()) *it = config;
    else next.push_back(config);
    fs::path dir = base_dir;
    auto write = [dir, &next] { return agents::save_configs(dir, next); };
    // The list stays locked across the write so two saves never interleave.
    Result<void> saved = co_await async::run_blocking(std::move(write));
    if (!saved) co_return fail(std::move(saved).error());
    *list = std::move(next);
    custom_view.store(std::make_shared<const std::vector<agents::CustomCliConfig>>(*list));
    adapter = agents::adapters::CustomCliAdapter::make(config);
    adapters.insert_or_assign(config.kind, adapter);
  }
  // Detection runs after the lock is released, so a slow one does not hold up other saves or
  // deletes.
  agents::RuntimeDetection d = co_await adapter->detect();
  co_return RuntimeInfo::make(*adapter, d);
}

awaitable<Result<void>> RuntimeManager::delete_custom(std::string kind) {
  // The prefix check keeps built-in adapters from being removed through this call.
  if (!kind.starts_with(agents::kCustomKindPrefix)) co_return fail("kind must be a custom:* adapter");
  auto list = co_await custom_configs.lock();
  std::vector<agents::CustomCliConfig> next = *list;
  // An unknown custom kind is no error: nothing is removed, the same list is written again and the
  // call succeeds.
  std::erase_if(next, [&](const auto& c) { return c.kind == kind; });
  fs::path dir = base_dir;
  auto write = [dir, &next] { return agents::save_configs(dir, next); };
  Result<void> saved = co_await async::run_blocking(std::move(write));
  if (!saved) co_return saved;
  *list = std::move(next);
  custom_view.store(std::make_shared<const std::vector<agents::CustomCliConfig>>(*list));
  // Still under the list's lock, so a save of the same kind cannot slip in between the list update
  // and this erase.
  adapters.erase(kind);
  co_return Result<void>{};
}

bool RuntimeManager::runtime_supports_app_server(std::string_view kind) const {
  auto adapter = adapters.get(std::string(kind));
  // An unregistered kind gives false, the same answer as an adapter without the feature.
  return adapter && (*adapter)->supports_app_server();
}

awaitable<Result<std::vector<events::ThreadInfo>>> RuntimeManager::list_threads(std::string kind,
                                                                               std::optional<std::string> cwd) {
  auto adapter = adapters.get(kind);
  if (!adapter) co_return failf("adapter {} not registered", kind);
  // The coroutine's own copy of the pointer lasts through the wait below, during which
  // delete_custom or save_custom may change the table entry. The calls that follow do the same.
  agents::AdapterPtr a = *adapter;
  co_return co_await a->list_threads(std::move(cwd));
}

awaitable<Result<std::vector<events::ThreadItem>>> RuntimeManager::read_thread(std::string kind, std::string thread_id,
                                                                              std::optional<std::string> source) {
  auto adapter = adapters.get(kind);
  if (!adapter) co_return failf("adapter {} not registered", kind);
  agents::AdapterPtr a = *adapter;
  co_return co_await a->read_thread(std::move(thread_id), std::move(source));
}

awaitable<Result<events::ThreadDelta>> RuntimeManager::read_thread_delta(std::string kind, std::string thread_id,
                                                                         std::optional<std::string> source,
                                                                         std::optional<events::ThreadIdentity> last_seen,
                                                                         std::uint64_t from_offset) {
  auto adapter = adapters.get(kind);
  if (!adapter) co_return failf("adapter {} not registered", kind);
  agents::AdapterPtr a = *adapter;
  co_return co_await a->read_thread_delta(std::move(thread_id), std::move(source), std::move(last_seen), from_offset);
}

awaitable<Result<void>> RuntimeManager::send_turn(std::string kind, std::string thread_id,
                                                  std::optional<std::string> cwd,
                                                  std::vector<events::TurnInputItem> input) {
  auto adapter = adapters.get(kind);
  if (!adapter) co_return failf("adapter {} not registered", kind);
  agents::AdapterPtr a = *adapter;
  // Refused here, before the turn's input is handed to the adapter.
  if (!a->supports_app_server()) co_return failf("adapter {} does not support app-server send", kind);
  co_return co_await a->send_turn(std::move(thread_id), std::move(cwd), std::move(input));
}

// The count may be out of date when it returns, since each session is unlocked again after its
// turn.
awaitable<std::uint32_t> RuntimeManager::count_active_for_kind(std::string kind) {
  std::vector<SharedSession> all = sessions.values();
  std::uint32_t n = 0;
  for (auto& shared : all) {
    auto s = co_await shared->lock();
    if (s->runtime_kind == kind && is_active(s->state)) ++n;
  }
  co_return n;
}

// ---------------------------------------------------------------------------
// Shutdown

awaitable<void> RuntimeManager::shutdown_all() {
  std::vector<std::shared_ptr<events::SessionHandle>> live = handles.values();
  if (live.empty()) co_return;
  logging::info(kManagerLog, "runtime: shutting down live sessions", {{"count", live.size()}});
  // Every session is told to cancel before the first signal goes out.
  for (auto& h : live) h->cancel.cancel();
  // Direct children are not left to finish their grace period: the app is
  // going away, so their groups get SIGTERM now and SIGKILL after the wait.
  auto groups = child_groups_.values();
  {
    // The trees are taken while the children still live: once a parent dies, its descendants get a
    // new parent and can no longer be found below its pid. That is why this step has to come
    // before SIGTERM.
    auto take = [children = child_groups_.snapshot()] {
      std::vector<std::pair<std::string, std::vector<TreeMember>>> trees;
      for (const auto& [id, pid] : children) trees.emplace_back(id, tree_below(pid));
      return trees;
    };
    auto trees = co_await async::run_blocking(std::move(take));
    for (auto& [id, tree] : trees) quit_trees_.insert_or_assign(id, std::move(tree));
  }
  // A negative pid addresses the whole process group, so each stored pid must be the leader of its
  // own group.
  for (pid_t g : groups) ::kill(-g, SIGTERM);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // With no child groups there is nothing to signal or watch, so the cancelled sessions just get a
  // fixed time to wind down.
  if (groups.empty()) {
    timer.expires_after(options_.timings.shutdown_wait);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  // The longer of the two waits applies: 500 ms and 2000 ms give 2000 ms. The loop leaves earlier
  // once the groups and the handles are gone.
  auto deadline = std::chrono::steady_clock::now() + std::max(options_.timings.term_wait, options_.timings.shutdown_wait);
  std::vector<std::string> ids;
  for (auto& [id, pid] : child_groups_.snapshot()) ids.push_back(id);
  for (;;) {
    bool any = false;
    // Signal 0 delivers nothing and only asks whether the group still has a member. After the
    // first hit the remaining groups are not asked.
    for (pid_t g : groups) any = any || ::kill(-g, 0) == 0;
    // ... and until their waiters have recorded the end.
    for (const auto& id : ids) any = any || handles.contains(id);
    if (!any || std::chrono::steady_clock::now() >= deadline) break;
    timer.expires_after(Millis(10));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  // The killed children's waiters record their end before the app goes. A
  // waiter first ends what the session left (its cgroup and marked strays get
  // SIGTERM, the term wait, then SIGKILL and another wait) and gives the output
  // readers a term wait: room for all of it, or a stray that ignores SIGTERM
  // outlives the app.
  auto kill_deadline = std::chrono::steady_clock::now() + 4 * options_.timings.term_wait;
  // A session whose entry has left handles counts as recorded.
  auto recorded = [&] {
    return std::none_of(ids.begin(), ids.end(), [&](const std::string& id) { return handles.contains(id); });
  };
  // Ends as soon as the last waiter is done, or at the limit: a term wait of 500 ms allows 2000
  // ms. After that shutdown returns even if some ends are not recorded.
  while (!recorded() && std::chrono::steady_clock::now() < kill_deadline) {
    timer.expires_after(Millis(10));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace korvane::runtime
