/*
 * Works out how to start the MCP server and writes that into JSON configuration files.
 * McpScope::from_context takes the backend folder and launcher from the process environment, and
 * build_stdio_spec turns the scope into a command, its arguments and its variables. The per-task
 * file is written whole, while the project and Cursor files may hold other entries and are merged.
 * The coroutines build the spec first and pass the file work to async::run_blocking as a job that
 * owns its data.
 */
#include "daemon/mcp.hpp"

#include <cstdlib>
#include <system_error>

#include "base/async.hpp"
#include "base/fsutil.hpp"
#include "base/ids.hpp"
#include "base/process.hpp"

namespace korvane::daemon {

namespace fs = std::filesystem;

namespace {

// A variable that is unset or not valid UTF-8 counts as absent, so the caller uses its default.
// One set to the empty text counts as present.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied at once, because the memory getenv points to can change when the environment is
  // modified.
  std::string text(v);
  if (!json::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// For messages and JSON text, which need UTF-8, while a path's native bytes may be anything. File
// operations use the path itself, not this text.
std::string path_text(const fs::path& p) { return json::sanitize_utf8(p.native()); }

}  // namespace

McpScope McpScope::from_context(std::string user_id, std::string project_id, std::string task_id,
                                std::optional<std::string> issue_id, std::optional<std::string> mode_id) {
  McpScope s;
  if (auto dir = env_text("KORVANE_BACKEND_DIR")) {
    s.backend_dir = *dir;
  } else {
    const char* home = std::getenv("HOME");
    // Without HOME the default is relative to the current directory. write_task_scope_config fails
    // in the same case.
    s.backend_dir = fs::path(home ? home : ".") / "workspaces/korvane/backend";
  }
  if (auto launcher = env_text("KORVANE_MCP_LAUNCHER")) {
    s.launcher = *launcher;
  } else {
    const char* path = std::getenv("PATH");
    // The choice is made once, when the scope is built: "uv" if it is found on PATH, else
    // "python3". An unset PATH is searched as an empty one.
    s.launcher = process::find_executable("uv", path ? path : "") ? "uv" : "python3";
  }
  s.user_id = std::move(user_id);
  s.project_id = std::move(project_id);
  s.task_id = std::move(task_id);
  s.issue_id = std::move(issue_id);
  // An empty mode id is treated as none, so its variable is later left out.
  if (mode_id && !mode_id->empty()) s.mode_id = std::move(mode_id);
  return s;
}

json::Value StdioServerSpec::to_value() const {
  json::Value v = json::Value::object();
  v["args"] = args;
  v["command"] = command;
  // "cwd" is left out when unset, whereas "env" is written even when it is empty.
  if (cwd) v["cwd"] = *cwd;
  json::Value e = json::Value::object();
  for (const auto& [k, val] : env) e[k] = val;
  v["env"] = std::move(e);
  return v;
}

namespace mcp {

StdioServerSpec build_stdio_spec(const McpScope& scope) {
  StdioServerSpec spec;
  // Just the exact text "uv" gets the longer form. Any other launcher is taken as a Python
  // interpreter, so "python3" becomes python3 -m app.mcp.
  if (scope.launcher == "uv") {
    spec.command = "uv";
    spec.args = {"run", "--no-sync", "python", "-m", "app.mcp"};
  } else {
    spec.command = scope.launcher;
    spec.args = {"-m", "app.mcp"};
  }
  // Python's -m option looks for modules in the working directory, so app.mcp is found when the
  // server starts in the backend folder.
  spec.cwd = path_text(scope.backend_dir);
  // The project id is set even when empty. Empty user and task ids and unset issue and mode ids
  // get no variable, which write_project_mcp_json relies on to leave the task out.
  spec.env["KORVANE_MCP_PROJECT_ID"] = scope.project_id;
  if (!scope.user_id.empty()) spec.env["KORVANE_MCP_USER_ID"] = scope.user_id;
  if (!scope.task_id.empty()) spec.env["KORVANE_MCP_TASK_ID"] = scope.task_id;
  if (scope.issue_id) spec.env["KORVANE_MCP_ISSUE_ID"] = *scope.issue_id;
  if (scope.mode_id) spec.env["KORVANE_MCP_MODE_ID"] = *scope.mode_id;
  return spec;
}

namespace {

// Gives {"mcpServers": {name: spec}}, the same nesting that merge_entry_sync updates in an
// existing file.
json::Value document_of(const StdioServerSpec& spec) {
  json::Value servers = json::Value::object();
  servers[std::string(kServerName)] = spec.to_value();
  json::Value doc = json::Value::object();
  doc["mcpServers"] = std::move(servers);
  return doc;
}

// Writes a fresh document without reading the old one, so anything else in the file is lost. Files
// shared with other tools go through merge_entry_sync.
Result<void> write_config_sync(const fs::path& path, const StdioServerSpec& spec) {
  if (path.has_parent_path()) {
    // A bare file name has no parent path, and then there is no folder to create.
    if (auto made = fsutil::create_dirs(path.parent_path()); !made)
      return fail(std::move(made).error().context("create_dir_all " + path_text(path.parent_path())));
  }
  if (auto w = fsutil::write_atomic(path, json::dump_pretty(document_of(spec))); !w)
    return fail(std::move(w).error().context("write " + path_text(path)));
  return {};
}

}  // namespace

// Reads the document, changes one entry and writes it back, so other servers and top-level keys
// survive. The write is the last step: a file that cannot be read, parsed or merged is reported
// and stays as it was.
Result<void> merge_entry_sync(const fs::path& path, const StdioServerSpec& spec) {
  json::Value doc = json::Value::object();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto existing = fsutil::read_file(path);
    if (!existing) return fail(std::move(existing).error().context("reading " + path_text(path)));
    auto node = json::parse(*existing);
    if (!node) return fail(std::move(node).error().context("parsing " + path_text(path)));
    doc = json::to_tree(*node);
    // Valid JSON is not enough: a file holding [] parses but has no place for the entry.
    if (!doc.is_object()) return failf("{} does not hold a JSON object; left unchanged", path_text(path));
  }
  auto servers = doc.find("mcpServers");
  if (servers == doc.end()) {
    doc["mcpServers"] = json::Value::object();
  } else if (!servers->is_object()) {
    return failf("{}: \"mcpServers\" is not a JSON object; left unchanged", path_text(path));
  }
  // Replaces our entry as a whole, including anything added to it by hand. {"mcpServers":{"a":{}}}
  // keeps "a" and gains ours beside it.
  doc["mcpServers"][std::string(kServerName)] = spec.to_value();
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);  // the write below reports a failure
  }
  if (auto w = fsutil::write_atomic(path, json::dump_pretty(doc), {0644, false}); !w)
    return fail(std::move(w).error().context("write " + path_text(path)));
  return {};
}

boost::asio::awaitable<Result<void>> write_mcp_config(fs::path path, StdioServerSpec spec) {
  // Path and spec move into the job, so it does not refer to this coroutine's parameters.
  auto job = [path = std::move(path), spec = std::move(spec)] { return write_config_sync(path, spec); };
  co_return co_await async::run_blocking(std::move(job));
}

boost::asio::awaitable<Result<fs::path>> write_task_scope_config(McpScope scope) {
  const char* home = std::getenv("HOME");
  if (!home) co_return fail("HOME not set");
  // The task id comes from the backend: it must be one plain path part.
  if (auto ok = ids::check_safe_id(scope.task_id, "task id"); !ok) co_return fail(std::move(ok).error());
  // The task id becomes a folder name here, so the check above has to come first.
  fs::path path = fs::path(home) / ".korvane/tasks" / scope.task_id / "mcp.json";
  auto written = co_await write_mcp_config(path, build_stdio_spec(scope));
  if (!written) co_return fail(std::move(written).error());
  co_return path;
}

boost::asio::awaitable<Result<fs::path>> write_project_mcp_json(fs::path dir, McpScope scope) {
  fs::path path = dir / ".mcp.json";
  McpScope project = scope;
  // The project file is not tied to one task, so the task, issue and mode ids are removed from a
  // copy of the scope. The user and project ids stay.
  project.task_id.clear();
  project.issue_id.reset();
  project.mode_id.reset();
  // The path is copied, not moved, because it is returned once the job is done.
  auto job = [dir, path, spec = build_stdio_spec(project)]() -> Result<void> {
    // The working directory is the user's repository: nothing goes through
    // a committed link out of it.
    if (auto inside = fsutil::confined_path(dir, ".mcp.json"); !inside) {
      return fail(std::move(inside).error().context("write " + path_text(path)));
    }
    return merge_entry_sync(path, spec);
  };
  auto merged = co_await async::run_blocking(std::move(job));
  if (!merged) co_return fail(std::move(merged).error());
  co_return path;
}

boost::asio::awaitable<Result<std::optional<fs::path>>> write_provider_discovery_config(std::string provider,
                                                                                        fs::path dir,
                                                                                        McpScope scope) {
  // For other providers nothing is written, and the result is a success holding no path, which
  // callers must tell apart from an error.
  if (provider != "cursor") co_return std::optional<fs::path>{};
  fs::path path = dir / ".cursor" / "mcp.json";
  // Unlike the project file, this one gets the full scope, with the task, issue and mode ids.
  auto job = [dir, path, spec = build_stdio_spec(scope)]() -> Result<void> {
    // Checked before the merge, which would otherwise create the .cursor folder and write through
    // a link that leads out of dir. The relative path here must match the one in path.
    if (auto inside = fsutil::confined_path(dir, fs::path(".cursor") / "mcp.json"); !inside) {
      return fail(std::move(inside).error().context("write " + path_text(path)));
    }
    return merge_entry_sync(path, spec);
  };
  auto merged = co_await async::run_blocking(std::move(job));
  if (!merged) co_return fail(std::move(merged).error());
  co_return std::optional<fs::path>(path);
}

}  // namespace mcp
}  // namespace korvane::daemon
