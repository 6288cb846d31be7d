// The MCP server entry of a task run: how an agent tool starts the backend's
// own MCP server (a Python module of a local backend checkout, spoken to over
// its standard streams), and the three files it is written to: the task's own
// "mcp.json" (its path goes to the session as KORVANE_MCP_CONFIG), the
// project's ".mcp.json" (merged, other servers stay) and the Cursor agent's
// ".cursor/mcp.json". Every file holds the entry under the name "korvane";
// keys are written in ascending byte order, pretty, without a final line feed.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"

namespace korvane::daemon {

// The context of one entry.
struct McpScope {
  std::string user_id;
  std::string project_id;
  std::string task_id;                    // empty in the project file
  std::filesystem::path backend_dir;      // where the server module runs
  std::string launcher;                   // the program that starts it
  std::optional<std::string> issue_id;    // absent in the project file
  std::optional<std::string> mode_id;     // never present and empty

  // Backend folder: KORVANE_BACKEND_DIR, else $HOME (or ".") joined with
  // "workspaces/korvane/backend". Launcher: KORVANE_MCP_LAUNCHER, else "uv"
  // when uv is on PATH, else "python3". An empty mode id becomes absent.
  static McpScope from_context(std::string user_id, std::string project_id, std::string task_id,
                               std::optional<std::string> issue_id, std::optional<std::string> mode_id);
};

// One MCP server started over standard streams.
struct StdioServerSpec {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;

  // {"args", "command", "cwd" (when present), "env"}.
  json::Value to_value() const;
  bool operator==(const StdioServerSpec&) const = default;
};

namespace mcp {

inline constexpr std::string_view kServerName = "korvane";

StdioServerSpec build_stdio_spec(const McpScope& scope);

// Writes a file that holds only the entry. Errors: "create_dir_all {parent}",
// "write {path}".
boost::asio::awaitable<Result<void>> write_mcp_config(std::filesystem::path path, StdioServerSpec spec);

// $HOME/.korvane/tasks/<task id>/mcp.json. Errors: "HOME not set", the task id
// refused as a path part, and those of `write_mcp_config`.
boost::asio::awaitable<Result<std::filesystem::path>> write_task_scope_config(McpScope scope);

// Merges the project entry (no task, issue or mode) into <dir>/.mcp.json.
// An existing file that cannot be read or whose content is not a JSON object
// with an object "mcpServers" is left untouched and the merge fails naming it.
boost::asio::awaitable<Result<std::filesystem::path>> write_project_mcp_json(std::filesystem::path dir,
                                                                             McpScope scope);

// "cursor": merges the full entry into <dir>/.cursor/mcp.json and returns its
// path; any other provider: none, nothing written.
boost::asio::awaitable<Result<std::optional<std::filesystem::path>>> write_provider_discovery_config(
    std::string provider, std::filesystem::path dir, McpScope scope);

// The merge itself (blocking): reads `path` (absent: {}), sets
// mcpServers.korvane to `spec`, writes the file.
Result<void> merge_entry_sync(const std::filesystem::path& path, const StdioServerSpec& spec);

}  // namespace mcp
}  // namespace korvane::daemon
