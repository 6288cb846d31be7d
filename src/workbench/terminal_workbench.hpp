// Layer workbench: the terminal workbench registry, PTY terminals, the file explorer and the IDE
// launcher. Uses the layers up to backend.
//
// The terminal workbench registry: the workbench tabs by their working
// directory, and the directory each agent CLI session was last seen in, so a
// hook call (which names a directory and a CLI session) can be traced to its
// tab. Created once at start-up and shared; every operation is safe from any
// thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::workbench {

// A tab's effective intervention mode: manual sends every tool call of the
// tab to the human.
enum class ResolvedAuto { Auto, Manual };

struct TabEntry {
  std::string window_id;  // the workbench tab's id
  std::string pty_id;
  std::optional<std::string> project_id;  // the backend project the tab is bound to
  ResolvedAuto auto_mode = ResolvedAuto::Auto;

  bool operator==(const TabEntry&) const = default;
};

// The canonical absolute form of `path` (invalid UTF-8 replaced), or `path`
// unchanged when it cannot be canonicalised (it does not exist, for one).
std::string canonical_cwd(std::string_view path);

class WorkbenchRegistry {
 public:
  // An empty registry; cannot fail.
  static std::shared_ptr<WorkbenchRegistry> create() { return std::make_shared<WorkbenchRegistry>(); }

  // Remembers the canonical form of `cwd` for the CLI session `session_id`
  // (replacing an earlier one); an empty id is ignored.
  void note_session(std::string_view session_id, std::string_view cwd);

  // The tab of the session's remembered directory when the id is known and a
  // tab is registered there; otherwise the tab registered under the
  // canonical form of `cwd`; otherwise none. Returns a copy.
  std::optional<TabEntry> resolve(std::string_view cwd, std::string_view session_id) const;

  // Registers `tab` under the canonical form of `cwd`, replacing the tab
  // registered there before.
  void register_tab(std::string_view cwd, TabEntry tab);
  // Drops every registration of the tab with this window id.
  void remove_tab(std::string_view window_id);

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return tabs_.size() + sessions_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, TabEntry, std::less<>> tabs_;        // canonical cwd → tab
  std::map<std::string, std::string, std::less<>> sessions_;  // CLI session id → canonical cwd
};

}  // namespace korvane::workbench
