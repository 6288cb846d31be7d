// The task runner: turns one claimed task into a running agent session. It
// prepares the task's folder, the project root, the session's environment,
// the working directory (the project root or an isolated git worktree), the
// plugin skills, the tool's launch plan and the MCP files, then starts the
// session through the runtime manager with a task bridge as its only sink,
// and returns once the session has started. For an agent that shows its
// terminal it also opens a terminal window on the task's tmux session and,
// unless the agent skips permissions, answers the tool's yes/no prompts.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "backend/claimed_agent.hpp"
#include "backend/task_bridge.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "daemon/daemon.hpp"
#include "events/post_session.hpp"
#include "platform/shell.hpp"

namespace korvane::daemon::task_runner {

// What a task's run is given beside the task: the bridge's limits;
// `on_finished`, run once the task's session is over and before its final
// report (or the report of a failed start) goes out, where the owner gives
// back the task's slot; and the outbox its report goes through.
struct TaskHooks {
  backend::TaskBridgeLimits limits;
  std::function<void()> on_finished;
  // Where the task's final report goes (the daemon's); none: the bridge's own.
  std::shared_ptr<backend::ReportOutbox> outbox;
};

// Prepares the task and starts its session (`delegate_to_manager`). Success
// once the session has started; the error of the first step that failed
// otherwise, which has then been reported (once, failed with exit code 1)
// through the task's bridge, and `on_finished` has run.
boost::asio::awaitable<Result<void>> handle_task(platform::AppHandle app, backend::ClaimedTask task,
                                                 std::shared_ptr<ApiClient> api,
                                                 std::shared_ptr<const RuntimeBinding> binding,
                                                 std::shared_ptr<runtime::RuntimeManager> manager,
                                                 TaskHooks hooks = {});
boost::asio::awaitable<Result<void>> delegate_to_manager(platform::AppHandle app, backend::ClaimedTask task,
                                                         std::shared_ptr<ApiClient> api,
                                                         std::shared_ptr<const RuntimeBinding> binding,
                                                         std::shared_ptr<runtime::RuntimeManager> manager,
                                                         std::shared_ptr<backend::TaskHttpBridge> bridge);

// Whether an agent's custom_env may not set `key`: every key that begins
// with "KORVANE_" ("KORVANE_" itself included), PATH and the dynamic loader's
// variables. Compared exactly (no case folding, no trimming).
bool is_env_key_blocked(std::string_view key);

// The folder <config dir>/tasks/<task id> with an empty ".gitkeep". Errors:
// "resolving korvane config dir", "creating task workdir at {}", and the task
// id refused as a path part.
boost::asio::awaitable<Result<std::filesystem::path>> task_workdir(std::string task_id);
// Writes an empty ".gitkeep" in `folder` unless one is there; never fails.
boost::asio::awaitable<void> ensure_gitkeep(std::filesystem::path folder);

// Whether a session the backend asks for may run in `folder`: a folder that
// exists is used as it is (the user bound it as the project's local path);
// one that does not is made only inside the task's own folder
// (<config dir>/tasks/<task id>). Anything else is refused: a backend-named
// path is never created elsewhere on the machine.
Result<void> check_backend_folder(const std::string& folder, const std::optional<std::string>& task_id);

// The text of the error for a task without a project root.
struct MissingRootFacts {
  std::optional<std::string> device_info;
  std::string daemon_id;
  std::string runtime_id;
  std::optional<std::string> project_id;
  std::optional<std::string> issue_id;
};
std::string missing_project_root_message(const MissingRootFacts& facts);

// The project root of a task: its prior_work_dir unless that is absent or
// blank after trimming (then none). The text is used untrimmed.
std::optional<std::string> project_root_of(const std::optional<std::string>& prior_work_dir);

// The post-session options a task's input turns on: "auto_commit" and
// "auto_pr" count only as the JSON literal true in an object; none when both
// are off.
std::optional<events::PostSessionOptions> post_session_from_input(const std::optional<json::Value>& input);

// Whether the agent's working directory is isolated; whether that was forced
// by its concurrency alone (max_concurrent_tasks of 2 or more, isolated_workdir
// off: the info log); and whether the isolation is required: an agent that
// may run two tasks at once needs it, asked for or not, so a worktree that
// cannot be made fails the task instead of letting two runs share the
// checkout.
struct Isolation {
  bool wanted = false;
  bool forced = false;
  bool required = false;
};
Isolation isolation_for(const backend::ClaimedAgent& agent);

// Appends each pattern to the agent's allowed_tools unless exactly present.
void add_allow_patterns(backend::ClaimedAgent& agent, const std::vector<std::string>& patterns);

// The first 8 bytes of a task id when they end on a character boundary,
// else the whole id.
std::string short_task_id(std::string_view task_id);

}  // namespace korvane::daemon::task_runner
