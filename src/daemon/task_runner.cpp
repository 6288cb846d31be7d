/*
 * Turns a claimed task into a running agent session. The entry coroutine makes the bridge that
 * reports to the backend, then runs the preparation: the task's folder, the project root, the
 * environment, an optional isolated worktree, skills, the launch plan and the MCP files, gathered
 * into one session request for the runtime manager. Each step feeds the next, so their order
 * matters. An error or exception on the way becomes one failed report; after a successful start
 * the session's events reach the bridge through a sink.
 */
#include "daemon/task_runner.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "backend/api_client.hpp"
#include "backend/task_bridge.hpp"
#include "backend/task_sink.hpp"
#include "base/async.hpp"
#include "base/fsutil.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"
#include "core/config.hpp"
#include "daemon/mcp.hpp"
#include "runtime/exec.hpp"
#include "runtime/manager.hpp"
#include "runtime/tmux_backend.hpp"
#include "runtime/tmux_task.hpp"
#include "runtime/workdir.hpp"
#include "workspace/git_branches.hpp"
#include "workspace/skills.hpp"

namespace korvane::daemon::task_runner {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTaskRunnerLog = "korvane_lib::task_runner";

// An empty string counts as blank. Only ASCII white space is recognised.
bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}
}  // namespace

// Decides which variables an agent's own settings may not set. The match is by exact case:
// "KORVANE_TASK_ID" and "PATH" are refused, "MYPATH" passes. The "KORVANE_" prefix is kept for the
// runner, which stores the task and runtime ids under it before the agent's entries are applied.
bool is_env_key_blocked(std::string_view key) {
  if (key.size() >= 8 && key.substr(0, 8) == "KORVANE_") return true;
  if (key == "PATH") return true;
  // Every variable of the dynamic loaders (LD_PRELOAD, LD_AUDIT,
  // LD_LIBRARY_PATH, DYLD_INSERT_LIBRARIES, ...) and glibc's tunables: each
  // can load code into the agent tool.
  if (key.starts_with("LD_") || key.starts_with("DYLD_")) return true;
  return key == "GLIBC_TUNABLES";
}

// Best effort: a failed write is dropped, since a task can run without the marker file.
boost::asio::awaitable<void> ensure_gitkeep(fs::path folder) {
  auto job = [folder = std::move(folder)] {
    fs::path keep = folder / ".gitkeep";
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling ".gitkeep" link also counts as
    // present and is not replaced.
    if (fs::exists(fs::symlink_status(keep, ec))) return 0;  // left untouched
    (void)fsutil::write_atomic(keep, "", {0644, false});
    return 0;
  };
  (void)co_await async::run_blocking(std::move(job));
}

boost::asio::awaitable<Result<fs::path>> task_workdir(std::string task_id) {
  auto dir = AppConfig::config_dir();
  if (!dir) co_return fail(std::move(dir).error().context("resolving korvane config dir"));
  // The id comes from the backend; it becomes a folder name.
  if (auto ok = ids::check_safe_id(task_id, "task id"); !ok) co_return fail(std::move(ok).error());
  // check_backend_folder derives the task's own folder from the same parts; the two must stay in
  // step.
  fs::path folder = *dir / "tasks" / task_id;
  // The job takes a copy because the path is still needed afterwards, for the error text, the
  // marker file and the result.
  auto make = [folder] { return fsutil::create_dirs(folder); };
  auto made = co_await async::run_blocking(std::move(make));
  if (!made) co_return fail(std::move(made).error().context("creating task workdir at " + folder.string()));
  co_await ensure_gitkeep(folder);
  co_return folder;
}

// Makes nothing itself. Success means that the path exists, or that it is absent but lies in the
// task's own folder and may be made later; callers must not take it as proof that the folder is
// there.
Result<void> check_backend_folder(const std::string& folder, const std::optional<std::string>& task_id) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) return {};
  // Saved at once, because formatting the message below may change errno.
  const int err = errno;
  const std::string refused = fmt::format(
      "folder {} does not exist on this device; a folder the backend names is only made inside the task's own "
      "folder",
      folder);
  // Only "no such path" goes on to the containment test. Other errors, such as a denied
  // permission, say nothing about existence and are reported as they are.
  if (err != ENOENT && err != ENOTDIR) return fail(Error::from_errno(err).context("examining " + folder));
  if (!task_id || !ids::is_safe_id(*task_id)) return fail(refused);
  auto dir = AppConfig::config_dir();
  if (!dir) return fail(refused);
  std::error_code ec;
  // Resolves links in the part that exists and folds "..", for both paths, so that
  // "<own>/../other" is compared as the place it really names.
  const fs::path own = fs::weakly_canonical(*dir / "tasks" / *task_id, ec);
  if (ec) return fail(refused);
  const fs::path wanted = fs::path(folder);
  // A relative path would be resolved against the daemon's current directory, which has nothing to
  // do with the task.
  if (!wanted.is_absolute()) return fail(refused);
  const fs::path resolved = fs::weakly_canonical(wanted, ec);
  if (ec) return fail(refused);
  // Compares whole path components, not text. With the own folder ".../tasks/t1", the path
  // ".../tasks/t1/src" passes and ".../tasks/t10" is refused, though as a string it starts the
  // same. The own folder itself passes too.
  auto wi = resolved.begin();
  for (auto oi = own.begin(); oi != own.end(); ++oi) {
    // A trailing separator shows up as an empty last component, which has no counterpart to match.
    if (oi->empty()) continue;
    if (wi == resolved.end() || *wi != *oi) return fail(refused);
    ++wi;
  }
  return {};
}

std::string missing_project_root_message(const MissingRootFacts& f) {
  // The label falls back to the daemon id when the backend sent no device description, so the text
  // names a device either way.
  const std::string& label = f.device_info ? *f.device_info : f.daemon_id;
  std::string text = "local_path_not_configured: device \"" + label + "\"";
  text += " (daemon=" + f.daemon_id + ", runtime=" + f.runtime_id + ") has no project root for this task.";
  if (f.project_id) text += " project=" + *f.project_id;
  if (f.issue_id) text += " issue=" + *f.issue_id;
  text += " Open SPA \u2192 Project Settings \u2192 Local Paths, pick the tab for \"" + label +
          "\", and set the project root.";
  return text;
}

// A blank value counts as no root, which makes the task fail with the message above. Otherwise the
// text is returned as it came, untrimmed.
std::optional<std::string> project_root_of(const std::optional<std::string>& prior_work_dir) {
  if (!prior_work_dir || is_blank(*prior_work_dir)) return std::nullopt;
  return *prior_work_dir;
}

std::optional<events::PostSessionOptions> post_session_from_input(const std::optional<json::Value>& input) {
  return events::options_from_task_input(input ? &*input : nullptr);
}

// Two tasks at once already need separate checkouts. A limit of 3 without the agent's setting
// gives wanted, forced and required; the setting with a limit of 1 gives only wanted, so a failed
// worktree may fall back to the project root. "forced" serves the log alone.
Isolation isolation_for(const backend::ClaimedAgent& agent) {
  Isolation i;
  bool many = agent.max_concurrent_tasks >= 2;
  i.wanted = agent.isolated_workdir || many;
  i.forced = many && !agent.isolated_workdir;
  i.required = many;
  return i;
}

// Appends in order and compares exact text. The list is searched afresh for each pattern, so one
// that occurs twice in the input is added once.
void add_allow_patterns(backend::ClaimedAgent& agent, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    bool present = false;
    for (const auto& existing : agent.allowed_tools) {
      if (existing == p) {
        present = true;
        break;
      }
    }
    if (!present) agent.allowed_tools.push_back(p);
  }
}

// Cuts to eight bytes without splitting a UTF-8 character: "3f2a91bc-77" gives "3f2a91bc". If the
// cut would fall inside a character, or the id is shorter, the whole id is returned.
std::string short_task_id(std::string_view task_id) {
  if (task_id.size() < 8) return std::string(task_id);
  // The ninth byte, if any, must begin a character (not a continuation byte).
  if (task_id.size() > 8 && (static_cast<unsigned char>(task_id[8]) & 0xC0) == 0x80) return std::string(task_id);
  return std::string(task_id.substr(0, 8));
}

}  // namespace korvane::daemon::task_runner

// ---------------------------------------------------------------------------
// Preparing and starting a task's session.

namespace korvane::daemon::task_runner {

namespace {

std::string path_text(const fs::path& p) { return json::sanitize_utf8(p.native()); }

// The task's sink: the bridge, and at the session's final event the end of
// the prompt-answering watcher (which otherwise would read pane.log forever).
class TaskSink final : public events::SessionEventSink {
 public:
  TaskSink(std::shared_ptr<backend::TaskHttpBridge> bridge, async::CancellationToken session_end)
      : bridge_(std::move(bridge)), end_(std::move(session_end)) {}
  boost::asio::awaitable<void> handle(const events::SessionEvent& event) override {
    // The bridge gets the event first; the token is cancelled only after it has handled a final
    // one.
    co_await bridge_->handle(event);
    if (event.get_if<events::Completed>() || event.get_if<events::Failed>() || event.get_if<events::Stopped>())
      end_.cancel();
  }

 private:
  std::shared_ptr<backend::TaskHttpBridge> bridge_;
  // A copy of the token given to the prompt responder; cancelling this copy has to reach that one.
  async::CancellationToken end_;
};

// Failure is only logged: the session runs in tmux whether or not a window shows it.
boost::asio::awaitable<void> open_window(std::string session_name, std::string task_id) {
  auto opened = co_await runtime::tmux_task::open_terminal_attach(std::move(session_name));
  if (!opened) {
    logging::warn(kTaskRunnerLog, "open_terminal_attach failed", {{"task_id", task_id}, {"error", opened.error().chain()}});
  }
}

}  // namespace

// Success means that the session has started, not that the work is done; its end arrives later
// through the sink.
boost::asio::awaitable<Result<void>> handle_task(platform::AppHandle app, backend::ClaimedTask task,
                                                 std::shared_ptr<ApiClient> api,
                                                 std::shared_ptr<const RuntimeBinding> binding,
                                                 std::shared_ptr<runtime::RuntimeManager> manager, TaskHooks hooks) {
  // The bridge comes first: whatever step fails, the task is reported
  // through it, once.
  auto executor = co_await boost::asio::this_coro::executor;
  // Made while task and binding are still whole, since both are moved into the preparation below.
  // The finish callback is set before any step can fail, so an early failure reaches it as well.
  auto bridge = backend::TaskHttpBridge::create(executor, app, task.id, binding->runtime_id, binding->provider,
                                                backend::task_sink(api), hooks.limits, hooks.outbox);
  bridge->set_on_finished(std::move(hooks.on_finished));
  Result<void> started;
  try {
    // Named before it is awaited: g++ 12 destroys a temporary argument of a
    // coroutine call inside co_await twice.
    auto job = delegate_to_manager(std::move(app), std::move(task), std::move(api), std::move(binding),
                                   std::move(manager), bridge);
    started = co_await std::move(job);
  } catch (const std::exception& e) {
    // An exception takes the same road as an ordinary error; otherwise it would leave this
    // coroutine before the report below.
    started = fail(std::string("task runner failed: ") + e.what());
  }
  if (!started) {
    // No tool exit code exists for a task that never started, so 1 is sent along with the full
    // error chain.
    auto report = bridge->report_failed(started.error().chain(), 1);
    co_await std::move(report);
  }
  co_return started;
}

// Returns on the first error that makes the run impossible. Skills, MCP files and the terminal are
// extras: without them the task still runs.
boost::asio::awaitable<Result<void>> delegate_to_manager(platform::AppHandle app, backend::ClaimedTask task,
                                                         std::shared_ptr<ApiClient> api,
                                                         std::shared_ptr<const RuntimeBinding> binding,
                                                         std::shared_ptr<runtime::RuntimeManager> manager,
                                                         std::shared_ptr<backend::TaskHttpBridge> bridge) {
  (void)api;
  // 1.
  logging::info(kTaskRunnerLog, "task starting via RuntimeManager::start_session_with_sink",
                {{"task_id", task.id}, {"agent_id", task.agent_id}, {"runtime_id", binding->runtime_id},
                 {"provider", binding->provider}, {"prior_work_dir", task.prior_work_dir.value_or("")}});
  // 2. The task's folder.
  auto folder = co_await task_workdir(task.id);
  if (!folder) co_return fail(std::move(folder).error());
  // 3. The project root.
  auto root = project_root_of(task.prior_work_dir);
  if (!root) {
    co_return fail(missing_project_root_message(
        {task.device_info, task.daemon_id, binding->runtime_id, task.project_id, task.issue_id}));
  }
  // A project root that is not on this machine is not made up here.
  if (auto ok = check_backend_folder(*root, task.id); !ok) co_return fail(std::move(ok).error());
  // 4. Environment.
  std::map<std::string, std::string> env;
  // Later writes to this map win. The agent's variables follow these, then come the terminal and
  // plugin settings, the launch plan's variables and the MCP path, so the plan may replace a value
  // the agent chose.
  env["KORVANE_TASK_ID"] = task.id;
  env["KORVANE_RUNTIME_ID"] = binding->runtime_id;
  if (task.prior_session_id) env["KORVANE_PRIOR_SESSION_ID"] = *task.prior_session_id;
  if (task.agent) {
    for (const auto& [key, value] : task.agent->custom_env) {
      if (is_env_key_blocked(key)) {
        logging::warn(kTaskRunnerLog, "agent.custom_env entry rejected by blocklist",
                      {{"task_id", task.id}, {"env_key", logging::outside(key)}});
        continue;
      }
      env[key] = value;
    }
  }
  // 5. The agent (never changed; the run's agent below is a copy).
  const backend::ClaimedAgent agent = task.agent ? *task.agent : backend::ClaimedAgent{};
  // 6. Working directory.
  std::string workdir = *root;
  auto iso = isolation_for(agent);
  if (iso.forced) {
    logging::info(kTaskRunnerLog, "auto-enabling isolated_workdir because agent.max_concurrent_tasks > 1",
                  {{"task_id", task.id}, {"agent", agent.name}, {"max_concurrent", agent.max_concurrent_tasks}});
  }
  if (iso.wanted) {
    auto prepared = co_await runtime::workdir::prepare(*root, task.id);
    if (prepared) {
      // From here on skills, MCP files and the session all use this folder, not the project root,
      // so that concurrent tasks do not write into one checkout.
      workdir = path_text(*prepared);
    } else if (iso.required) {
      co_return fail(std::move(prepared).error().context(
          "isolated worktree could not be made; an agent that runs tasks concurrently never shares the checkout"));
    } else {
      logging::warn(kTaskRunnerLog, "workdir isolation requested but failed; running in project root",
                    {{"task_id", task.id}, {"error", prepared.error().chain()}});
    }
  }
  // 7.
  if (agent.show_terminal) env["KORVANE_SHOW_TERMINAL"] = "1";
  if (!agent.loaded_plugins.empty()) {
    // Joined with commas and no spaces: plugins "a" and "b" give "a,b".
    std::string joined;
    for (const auto& p : agent.loaded_plugins) joined += (joined.empty() ? "" : ",") + p;
    env["KORVANE_LOAD_PLUGINS"] = joined;
  }
  // 8. Skills, and the run's agent with their allow patterns.
  backend::ClaimedAgent run_agent = agent;
  auto skills = co_await workspace::skills::install_for(workdir, binding->provider, agent.loaded_plugins);
  // Must come before the launch plan, which is built from this copy; patterns added later would
  // not reach the tool's arguments.
  if (skills) add_allow_patterns(run_agent, skills->allow_patterns());
  // 9. Launch plan.
  auto plan = runtime::exec::plan_for(binding->provider, run_agent, task.prompt.value_or(""));
  for (const auto& [key, value] : plan.env) env[key] = value;
  // 10. MCP files, only for a task of a project.
  if (task.project_id) {
    auto scope = McpScope::from_context("", *task.project_id, task.id, task.issue_id, task.mode_id);
    // A failure leaves KORVANE_MCP_CONFIG unset, so the session is not pointed at a file that was
    // not written.
    auto scoped = co_await mcp::write_task_scope_config(scope);
    if (scoped) {
      env["KORVANE_MCP_CONFIG"] = path_text(*scoped);
      logging::info(kTaskRunnerLog, "task_runner: MCP config written for task scope",
                    {{"task_id", task.id}, {"project_id", *task.project_id}, {"mcp_config", path_text(*scoped)}});
    } else {
      logging::warn(kTaskRunnerLog, "task_runner: MCP config write failed; task continues without MCP",
                    {{"task_id", task.id}, {"error", scoped.error().chain()}});
    }
    auto project = co_await mcp::write_project_mcp_json(workdir, scope);
    // The program's files never show as the user's changes.
    if (project) (void)co_await workspace::git_branches::exclude_unless_tracked(workdir, ".mcp.json");
    if (project) {
      logging::info(kTaskRunnerLog, "task_runner: project-level .mcp.json written/merged",
                    {{"task_id", task.id}, {"project_mcp", path_text(*project)}});
    } else {
      logging::warn(kTaskRunnerLog, "task_runner: project .mcp.json write failed",
                    {{"task_id", task.id}, {"error", project.error().chain()}});
    }
    auto discovery = co_await mcp::write_provider_discovery_config(binding->provider, workdir, scope);
    // Two levels are tested: the outer one says whether the call worked, the inner one whether a
    // file was written. Only a written file is excluded from git.
    if (discovery && *discovery) {
      (void)co_await workspace::git_branches::exclude_unless_tracked(workdir, ".cursor/mcp.json");
    }
    if (!discovery) {
      logging::warn(kTaskRunnerLog, "task_runner: MCP discovery file write failed",
                    {{"task_id", task.id}, {"provider", binding->provider}, {"error", discovery.error().chain()}});
    } else if (*discovery) {
      logging::info(kTaskRunnerLog, "task_runner: MCP discovery file written",
                    {{"task_id", task.id}, {"provider", binding->provider}, {"discovery", path_text(**discovery)}});
    } else if (binding->provider != "claude") {
      logging::info(kTaskRunnerLog, "task_runner: MCP discovery for this provider is a Phase 2 item",
                    {{"task_id", task.id}, {"provider", binding->provider}});
    }
  }
  // 11-12. The session request.
  runtime::CreateSessionArgs request;
  request.runtime_kind = binding->provider;
  request.workspace_path = workdir;
  request.prompt = plan.stdin_prompt;
  // The map is moved out here, so a variable added further down would not reach the session.
  request.env = std::move(env);
  request.args = plan.args;
  request.project_id = task.project_id;
  request.issue_id = task.issue_id;
  request.agent_id = task.agent_id;
  request.task_id = task.id;
  request.prior_session_id = task.prior_session_id;
  request.post_session_options = post_session_from_input(task.input);
  // The session bears the task's id. Orphan recovery relies on it: it looks the id up among the
  // manager's handles and in the "runtime_sessions" folders.
  request.session_id_override = task.id;
  request.close_stdin_after_prompt = plan.close_stdin_after_prompt;
  request.tmux = run_agent.show_terminal;
  request.mode_id = task.mode_id;
  // 13. The heartbeat, before the session starts.
  bridge->spawn_heartbeat();
  // 14. The start (a failure is reported by the caller).
  if (!manager) co_return fail("no runtime manager");
  // Shared by the sink, which cancels it, and the prompt responder, which stops on it. It is made
  // before the start because the final event may come at any time after that.
  async::CancellationToken session_end;
  auto sink = std::make_shared<TaskSink>(bridge, session_end);
  auto started = co_await manager->start_session_with_sink(std::move(request), app, sink);
  if (!started) co_return fail(std::move(started).error());
  // 15. The terminal of an agent that shows it.
  if (run_agent.show_terminal) {
    // An agent that skips permission prompts leaves nothing to answer, so no responder is started
    // for it.
    if (!run_agent.dangerously_skip_permissions) {
      auto dir = AppConfig::config_dir();
      auto name = runtime::TmuxBackend::session_name_for(task.id);
      // If either part is absent only the responder is left out; the running session is not failed
      // for it.
      if (dir && name) {
        fs::path pane_log = *dir / "runtime_sessions" / task.id / "pane.log";
        // Ends with the session (its final event cancels the token).
        boost::asio::co_spawn(manager->executor(),
                              runtime::tmux_task::auto_respond_loop(pane_log, *name, run_agent, session_end),
                              async::logged("prompt auto responder"));
      }
    }
    // Spawned on the manager's executor, not awaited, so a slow terminal does not delay the return
    // to the caller.
    if (runtime::validate_name_component(task.id)) {
      auto name = runtime::TmuxBackend::session_name_for(task.id);
      boost::asio::co_spawn(manager->executor(), open_window(name.value_or("korvane-" + task.id), task.id),
                            async::logged("terminal window"));
    }
  }
  // 16.
  co_return Result<void>{};
}

}  // namespace korvane::daemon::task_runner
