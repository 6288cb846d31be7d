#include "daemon/task_runner.hpp"

// Asio allocates coroutine frames with aligned_alloc and frees them with free;
// GCC 12 cannot see the pairing once the frame allocator is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <system_error>

#include "base/async.hpp"
#include "base/fsutil.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"
#include "core/config.hpp"

namespace korvane::daemon::task_runner {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "korvane_lib::task_runner";

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}
}  // namespace

bool is_env_key_blocked(std::string_view key) {
  if (key.size() >= 8 && key.substr(0, 8) == "KORVANE_") return true;
  static constexpr std::array<std::string_view, 6> kBlocked = {
      "PATH", "LD_PRELOAD", "LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES", "DYLD_FALLBACK_LIBRARY_PATH"};
  for (auto b : kBlocked) {
    if (key == b) return true;
  }
  return false;
}

boost::asio::awaitable<void> ensure_gitkeep(fs::path folder) {
  auto job = [folder = std::move(folder)] {
    fs::path keep = folder / ".gitkeep";
    std::error_code ec;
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
  fs::path folder = *dir / "tasks" / task_id;
  auto make = [folder] { return fsutil::create_dirs(folder); };
  auto made = co_await async::run_blocking(std::move(make));
  if (!made) co_return fail(std::move(made).error().context("creating task workdir at " + folder.string()));
  co_await ensure_gitkeep(folder);
  co_return folder;
}

std::string missing_project_root_message(const MissingRootFacts& f) {
  const std::string& label = f.device_info ? *f.device_info : f.daemon_id;
  std::string text = "local_path_not_configured: device \"" + label + "\"";
  text += " (daemon=" + f.daemon_id + ", runtime=" + f.runtime_id + ") has no project root for this task.";
  if (f.project_id) text += " project=" + *f.project_id;
  if (f.issue_id) text += " issue=" + *f.issue_id;
  text += " Open SPA \u2192 Project Settings \u2192 Local Paths, pick the tab for \"" + label +
          "\", and set the project root.";
  return text;
}

std::optional<std::string> project_root_of(const std::optional<std::string>& prior_work_dir) {
  if (!prior_work_dir || is_blank(*prior_work_dir)) return std::nullopt;
  return *prior_work_dir;
}

std::optional<events::PostSessionOptions> post_session_from_input(const std::optional<json::Value>& input) {
  if (!input || !input->is_object()) return std::nullopt;
  auto on = [&](const char* key) {
    auto it = input->find(key);
    return it != input->end() && it->is_boolean() && it->get<bool>();
  };
  bool commit = on("auto_commit");
  bool pr = on("auto_pr");
  if (!commit && !pr) return std::nullopt;
  events::PostSessionOptions o;
  o.auto_test = false;
  o.auto_commit = commit;
  o.auto_pr = pr;
  return o;
}

Isolation isolation_for(const backend::ClaimedAgent& agent) {
  Isolation i;
  bool many = agent.max_concurrent_tasks >= 2;
  i.wanted = agent.isolated_workdir || many;
  i.forced = many && !agent.isolated_workdir;
  return i;
}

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

std::string short_task_id(std::string_view task_id) {
  if (task_id.size() < 8) return std::string(task_id);
  // The ninth byte, if any, must begin a character (not a continuation byte).
  if (task_id.size() > 8 && (static_cast<unsigned char>(task_id[8]) & 0xC0) == 0x80) return std::string(task_id);
  return std::string(task_id.substr(0, 8));
}

}  // namespace korvane::daemon::task_runner
