/*
 * Connects the session lifecycle to project memory and to the work done after a session. The hook
 * classes convert arguments and results and leave the work to the memory and workspace modules,
 * with task folders first mapped back to their project. install() puts these implementations into
 * the manager's options where the caller has set none.
 */
#include "runtime/default_hooks.hpp"

#include <utility>

#include "memory/hooks.hpp"
#include "workspace/post_session.hpp"

namespace korvane::runtime::default_hooks {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using events::SessionEvent;

// Maps a task folder to its project: "/home/u/app/.korvane/tasks/t1/" gives "/home/u/app". Other
// paths come back exactly as given, not normalized. The work is purely on the text, so symbolic
// links are not resolved.
std::string memory_project_path(std::string_view workspace_path) {
  fs::path p = fs::path(workspace_path).lexically_normal();
  std::vector<fs::path> parts;
  for (const auto& part : p) {
    if (!part.empty()) parts.push_back(part);  // a trailing separator gives an empty element
  }
  // ... / .korvane / tasks / <task>
  if (parts.size() < 4) return std::string(workspace_path);
  // At least four parts exist here, so n - 3 cannot wrap around and at least one part is left for
  // the root.
  const std::size_t n = parts.size();
  const fs::path& task = parts[n - 1];
  if (parts[n - 3] != ".korvane" || parts[n - 2] != "tasks" || task == "." || task == "..") {
    return std::string(workspace_path);
  }
  fs::path root;
  // Stops before the last three parts: with n = 7, parts 0 to 3 are joined, the first being "/".
  for (std::size_t i = 0; i + 3 < n; ++i) root /= parts[i];
  return root.string();
}

ProjectMemoryHooks::ProjectMemoryHooks(fs::path base_dir) : base_dir_(std::move(base_dir)) {}

asio::awaitable<StartHookResult> ProjectMemoryHooks::on_session_start(std::string kind, agents::SessionContext ctx) {
  // Sessions in different task folders of one project thus share that project's memory.
  ctx.cwd = memory_project_path(ctx.cwd);
  memory::MemoryHooks hooks(base_dir_);
  memory::StartHookResult r = co_await hooks.on_session_start(std::move(kind), std::move(ctx));
  StartHookResult out;
  out.injection = std::move(r.injection);
  out.events = std::move(r.events);
  // An empty slug means there is none, so the field keeps its default.
  if (!r.project_memory_slug.empty()) out.project_memory_slug = std::move(r.project_memory_slug);
  co_return out;
}

// Works on the `base_dir` it is given, not on the member, which serves the start hook only. The
// local hooks object lives in this coroutine's frame until the awaited call is done.
asio::awaitable<std::vector<SessionEvent>> ProjectMemoryHooks::on_session_end(fs::path base_dir,
                                                                             std::string session_id,
                                                                             std::string workspace_path,
                                                                             std::string prompt,
                                                                             fs::path events_file) {
  memory::MemoryHooks hooks(std::move(base_dir));
  std::string project = memory_project_path(workspace_path);
  co_return co_await hooks.on_session_end_log(std::move(session_id), std::move(project), std::move(prompt),
                                              std::move(events_file));
}

asio::awaitable<void> ProjectMemoryHooks::record_last_action(fs::path base_dir, std::string session_id,
                                                             fs::path events_file) {
  memory::MemoryHooks hooks(std::move(base_dir));
  co_await hooks.on_session_end_reduced_log(std::move(session_id), std::move(events_file));
}

// The page emitter comes first here but last in the workspace call, so keep the order in mind when
// adding an argument.
asio::awaitable<events::PostSessionSummary> WorkspacePostSession::run_hooks(
    std::shared_ptr<PageEmitter> app, std::string session_id, std::string runtime_kind, std::string workspace_path,
    std::string prompt, events::PostSessionOptions options, events::logs::LogSender log_tx,
    async::BroadcastSender<SessionEvent> events_tx) {
  fs::path workspace(std::move(workspace_path));
  co_return co_await workspace::post_session::run_hooks(std::move(session_id), std::move(runtime_kind),
                                                        std::move(workspace), std::move(prompt), std::move(options),
                                                        std::move(log_tx), std::move(events_tx), std::move(app));
}

// Each call of the factory makes a new hooks object for the folder it is given.
MemoryHooksFactory memory_hooks_factory() {
  return [](const fs::path& base_dir) -> std::shared_ptr<MemoryHooks> {
    return std::make_shared<ProjectMemoryHooks>(base_dir);
  };
}

std::shared_ptr<PostSessionRunner> post_session_runner() { return std::make_shared<WorkspacePostSession>(); }

// Hooks the caller has already set are kept; only empty ones are filled in, so calling it twice
// changes nothing more.
RuntimeManager::Options install(RuntimeManager::Options options) {
  if (!options.memory_hooks) options.memory_hooks = memory_hooks_factory();
  if (!options.post_session) options.post_session = post_session_runner();
  return options;
}

}  // namespace korvane::runtime::default_hooks
