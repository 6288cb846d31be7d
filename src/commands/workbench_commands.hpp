// The commands of the terminal window: the tab registry, the saved layout,
// the pseudo-terminals, the file explorer, the folder picker, the terminal
// window, the backend's local workspaces and the IDE launcher. Each body takes
// its arguments already read and answers one value or one error; which part
// of the error's chain the page sees is the dispatcher's rule for the
// command.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/account_endpoints.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_seq.hpp"
#include "commands/commands.hpp"
#include "platform/shell.hpp"
#include "workbench/fs_explorer.hpp"
#include "workbench/ide_launcher.hpp"
#include "workbench/pty_terminal.hpp"
#include "workbench/terminal_workbench.hpp"

namespace korvane::commands {

// ---------------------------------------------------------------------------
// Argument and result records.

struct RegisterTabArgs {
  static constexpr std::string_view struct_name = "RegisterTabArgs";
  json::PathOrId window_id;
  json::PathOrId pty_id;
  json::PathOrId cwd;
  workbench::ResolvedAuto auto_mode = workbench::ResolvedAuto::Auto;
  std::optional<json::PathOrId> project_id;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("window_id", s.window_id);
    f("pty_id", s.pty_id);
    f("cwd", s.cwd);
    f("auto", s.auto_mode);
    f("project_id", s.project_id);
  }
};

struct UnregisterTabArgs {
  static constexpr std::string_view struct_name = "UnregisterTabArgs";
  json::PathOrId window_id;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("window_id", s.window_id);
  }
};

struct PtySpawnArgs {
  static constexpr std::string_view struct_name = "PtySpawnArgs";
  std::optional<json::PathOrId> shell;
  json::PathOrId cwd;
  std::map<std::string, std::string> env;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("shell", s.shell);
    f("cwd", s.cwd, json::defaulted);
    f("env", s.env, json::defaulted);
  }
};

struct PtySpawnResult {
  std::string pty_id;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("pty_id", s.pty_id);
  }
};

struct PtyWriteArgs {
  static constexpr std::string_view struct_name = "PtyWriteArgs";
  json::PathOrId pty_id;
  std::string data;  // standard base64 with padding

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("pty_id", s.pty_id);
    f("data", s.data);
  }
};

struct PtyResizeArgs {
  static constexpr std::string_view struct_name = "PtyResizeArgs";
  json::PathOrId pty_id;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("pty_id", s.pty_id);
    f("rows", s.rows);
    f("cols", s.cols);
  }
};

struct PtyKillArgs {
  static constexpr std::string_view struct_name = "PtyKillArgs";
  json::PathOrId pty_id;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("pty_id", s.pty_id);
  }
};

struct FsPathArgs {
  static constexpr std::string_view struct_name = "FsPathArgs";
  json::PathOrId path;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("path", s.path);
  }
};

struct FsWriteFileArgs {
  static constexpr std::string_view struct_name = "FsWriteFileArgs";
  json::PathOrId path;
  std::string content;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("path", s.path);
    f("content", s.content);
  }
};

struct FsCreateEntryArgs {
  static constexpr std::string_view struct_name = "FsCreateEntryArgs";
  json::PathOrId parent;
  json::PathOrId name;
  bool is_dir = false;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("parent", s.parent);
    f("name", s.name);
    f("is_dir", s.is_dir);
  }
};

struct FsRenameEntryArgs {
  static constexpr std::string_view struct_name = "FsRenameEntryArgs";
  json::PathOrId path;
  json::PathOrId new_name;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("path", s.path);
    f("new_name", s.new_name);
  }
};

struct FsDeleteEntryArgs {
  static constexpr std::string_view struct_name = "FsDeleteEntryArgs";
  json::PathOrId path;
  bool recursive = false;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("path", s.path);
    f("recursive", s.recursive);
  }
};

struct BindLocalPathArgs {
  static constexpr std::string_view struct_name = "BindLocalPathArgs";
  json::PathOrId project_id;
  std::optional<json::PathOrId> root_path;
  std::vector<backend::WorkspaceRepo> repos;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("project_id", s.project_id);
    f("root_path", s.root_path);
    f("repos", s.repos, json::defaulted);
  }
};

// ---------------------------------------------------------------------------
// Tab registry.

void terminal_register_tab(workbench::WorkbenchRegistry& registry, RegisterTabArgs args);
void terminal_unregister_tab(workbench::WorkbenchRegistry& registry, const UnregisterTabArgs& args);

// ---------------------------------------------------------------------------
// The saved layout (in `config_dir`, `AppConfig::config_dir` when none is
// given). Errors as `workbench::load_state` / `save_state`, and
// "unable to resolve $HOME for config dir".

boost::asio::awaitable<Result<workbench::WorkbenchState>> terminal_workbench_load(
    std::optional<std::filesystem::path> config_dir = std::nullopt);
boost::asio::awaitable<Result<void>> terminal_workbench_save(
    workbench::WorkbenchState workbench, std::optional<std::filesystem::path> config_dir = std::nullopt);

// ---------------------------------------------------------------------------
// Pseudo-terminals. The operations block; they run on the blocking pool.

boost::asio::awaitable<Result<PtySpawnResult>> pty_spawn(std::shared_ptr<PageEmitter> app,
                                                         std::shared_ptr<workbench::PtyManager> manager,
                                                         PtySpawnArgs args);
// Errors: "invalid base64 pty payload: <fault>" (nothing written), then the
// manager's.
boost::asio::awaitable<Result<void>> pty_write(std::shared_ptr<workbench::PtyManager> manager, PtyWriteArgs args);
boost::asio::awaitable<Result<void>> pty_resize(std::shared_ptr<workbench::PtyManager> manager, PtyResizeArgs args);
boost::asio::awaitable<Result<void>> pty_kill(std::shared_ptr<workbench::PtyManager> manager, PtyKillArgs args);

// ---------------------------------------------------------------------------
// File explorer.

boost::asio::awaitable<Result<std::vector<workbench::fs_explorer::FsEntry>>> fs_read_dir(FsPathArgs args);
boost::asio::awaitable<Result<std::string>> fs_read_file(FsPathArgs args);
boost::asio::awaitable<Result<void>> fs_write_file(FsWriteFileArgs args);
boost::asio::awaitable<Result<void>> fs_create_entry(FsCreateEntryArgs args);
boost::asio::awaitable<Result<void>> fs_rename_entry(FsRenameEntryArgs args);
boost::asio::awaitable<Result<void>> fs_delete_entry(FsDeleteEntryArgs args);
boost::asio::awaitable<Result<void>> fs_reveal_in_finder(FsPathArgs args);

// ---------------------------------------------------------------------------
// Terminal window, folder picker, backend workspaces.

// The shell's folder dialog with its defaults: the chosen folder (invalid
// UTF-8 replaced), none when the user cancelled. Fails with "channel closed"
// when the dialog ends without answering, and with the shell's text when the
// dialog failed.
boost::asio::awaitable<Result<std::optional<std::string>>> terminal_pick_directory(platform::AppHandle app);

// How the terminal window is brought forward or created (start-up hands the
// desktop's own implementation to the commands).
using TerminalWindowOpener = std::function<Result<void>(const platform::AppHandle&)>;
// The command finds the desktop's one through the window operations that
// start-up registers (`WindowOps::open_terminal`).
boost::asio::awaitable<Result<void>> open_terminal_window(platform::AppHandle app, TerminalWindowOpener opener);

// The user's projects with their paths on this device. Errors: "no
// daemon_id configured for this device", then those of
// `ApiClient::list_local_workspaces`.
boost::asio::awaitable<Result<std::vector<backend::LocalWorkspaceProject>>> terminal_list_workspaces(
    std::shared_ptr<AppState> state);
// Tells the backend where the project and its repositories live on this
// device. Errors: "no daemon_id configured for this device", then those of
// `ApiClient::upsert_local_path`.
boost::asio::awaitable<Result<void>> terminal_bind_local_path(std::shared_ptr<AppState> state, BindLocalPathArgs args);

// ---------------------------------------------------------------------------
// IDEs.

// The installed IDEs, in table order (synchronous: it runs in the dispatcher).
std::vector<workbench::ide_launcher::IdeInfo> ide_detect();
boost::asio::awaitable<Result<void>> ide_open(std::string ide_id, std::string path);
// The stored default IDE, else the first installed one, else none. Errors:
// those of loading the configuration file.
boost::asio::awaitable<Result<std::optional<std::string>>> get_default_ide();
// Stores the default IDE (none clears it) in the configuration file; with
// `state` the shared configuration takes the same value, so that a later save
// of it keeps the choice. Errors: those of loading and saving the file.
boost::asio::awaitable<Result<void>> set_default_ide(std::optional<std::string> ide_id,
                                                     std::shared_ptr<AppState> state = nullptr);

// ---------------------------------------------------------------------------
// Registration of the 23 commands above with the dispatcher's table.
void register_workbench_commands(CommandTable& table);

}  // namespace korvane::commands
