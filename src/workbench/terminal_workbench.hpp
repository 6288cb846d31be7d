// The terminal workbench: its registry of live tabs and the saved layout of
// the terminal window.
//
// The registry holds the workbench tabs by their working directory, and the
// directory each agent CLI session was last seen in, so a hook call (which
// names a directory and a CLI session) can be traced to its tab. Created once
// at start-up and shared by the commands and the hook server; every operation
// is safe from any thread. Nothing of it is stored.
//
// The layout (`WorkbenchState`) is the terminal page's own document, kept in
// `terminal-workbench.json` in the configuration directory. This program
// reads it, checks its shape and writes it back; it acts on none of its
// fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "workbench/record_form.hpp"

namespace korvane::workbench {

// ---------------------------------------------------------------------------
// The saved layout.

enum class LaunchKind { Shell, Claude, Custom };
// A tab's own mode, or the workbench-wide one; a tab's "inherit" defers to
// the workbench-wide mode.
enum class AutoIntervention { Auto, Manual, Inherit };
// A registered tab's effective intervention mode: manual sends every tool
// call of the tab to the human. Whoever registers a tab resolves "inherit".
enum class ResolvedAuto { Auto, Manual };

template <>
struct UnitMapEnumTag<LaunchKind> : std::true_type {};
template <>
struct UnitMapEnumTag<AutoIntervention> : std::true_type {};
template <>
struct UnitMapEnumTag<ResolvedAuto> : std::true_type {};

}  // namespace korvane::workbench

template <>
struct korvane::json::EnumNames<korvane::workbench::LaunchKind> {
  static constexpr std::array<std::string_view, 3> names = {"shell", "claude", "custom"};
};
template <>
struct korvane::json::EnumNames<korvane::workbench::AutoIntervention> {
  static constexpr std::array<std::string_view, 3> names = {"auto", "manual", "inherit"};
};
template <>
struct korvane::json::EnumNames<korvane::workbench::ResolvedAuto> {
  static constexpr std::array<std::string_view, 2> names = {"auto", "manual"};
};

namespace korvane::workbench {

struct LocalDir {
  static constexpr std::string_view state_record = "LocalDir";
  std::string name;
  json::PathOrId path;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("path", s.path);
  }
  bool operator==(const LocalDir&) const = default;
};

struct LaunchConfig {
  static constexpr std::string_view state_record = "LaunchConfig";
  LaunchKind kind = LaunchKind::Shell;
  std::optional<json::PathOrId> command;
  std::vector<std::string> args;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("kind", s.kind, json::defaulted);
    f("command", s.command);
    f("args", s.args, json::defaulted);
  }
  bool operator==(const LaunchConfig&) const = default;
};

struct LayoutInfo {
  static constexpr std::string_view state_record = "LayoutInfo";
  std::string group;
  std::string split;
  std::int64_t order = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("group", s.group, json::defaulted);
    f("split", s.split, json::defaulted);
    f("order", s.order, json::defaulted);
  }
  bool operator==(const LayoutInfo&) const = default;
};

// One tab of the workbench.
struct WindowConfig {
  static constexpr std::string_view state_record = "WindowConfig";
  json::PathOrId id;
  std::optional<json::PathOrId> project_id;
  std::optional<std::string> repo_name;
  json::PathOrId cwd;
  std::string title;
  LaunchConfig launch;
  AutoIntervention auto_intervention = AutoIntervention::Auto;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  LayoutInfo layout;
  std::optional<json::PathOrId> last_claude_session_id;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("project_id", s.project_id);
    f("repo_name", s.repo_name);
    f("cwd", s.cwd);
    f("title", s.title, json::defaulted);
    f("launch", s.launch, json::defaulted);
    f("auto_intervention", s.auto_intervention, json::defaulted);
    f("cols", s.cols, json::defaulted);
    f("rows", s.rows, json::defaulted);
    f("layout", s.layout, json::defaulted);
    f("last_claude_session_id", s.last_claude_session_id);
  }
  bool operator==(const WindowConfig&) const = default;
};

// The whole document. Its default (no file yet): version 1, "auto", no
// directories, no windows.
struct WorkbenchState {
  static constexpr std::string_view state_record = "WorkbenchState";
  std::uint32_t version = 1;
  AutoIntervention global_auto_intervention = AutoIntervention::Auto;
  std::vector<LocalDir> local_dirs;
  std::vector<WindowConfig> windows;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("version", s.version, json::defaulted);
    f("global_auto_intervention", s.global_auto_intervention, json::defaulted);
    f("local_dirs", s.local_dirs, json::defaulted);
    f("windows", s.windows, json::defaulted);
  }
  bool operator==(const WorkbenchState&) const = default;
};

inline constexpr std::string_view kStateFileName = "terminal-workbench.json";

// `terminal-workbench.json` directly inside the configuration directory.
std::filesystem::path state_path(const std::filesystem::path& config_dir);

// The document of the file in `config_dir`; the default document when the
// file cannot be examined (it does not exist), creating nothing. Errors:
// "reading <path>" around the I/O error, "parsing <path>" around the
// reader's message (with its line and column). A file that does not read is
// left as it is.
Result<WorkbenchState> load_state(const std::filesystem::path& config_dir);

// Writes the document, pretty-printed, as the whole file in `config_dir`,
// creating missing folders first. Errors: "creating <dir>", "writing <path>",
// each around the I/O error. The file is replaced in one step: a failed save
// leaves the earlier content.
Result<void> save_state(const std::filesystem::path& config_dir, const WorkbenchState& state);

// ---------------------------------------------------------------------------
// The registry of live tabs.

// One registered tab, as the hook gate receives it.
struct TabEntry {
  std::string window_id;  // the workbench tab's id (`WindowConfig::id`)
  std::string pty_id;
  std::optional<std::string> project_id;  // the backend project the tab is bound to
  ResolvedAuto auto_mode = ResolvedAuto::Auto;

  bool operator==(const TabEntry&) const = default;
};

// The canonical absolute form of `path` (links resolved, invalid UTF-8
// replaced), or `path` unchanged when it cannot be canonicalised (it does not
// exist, cannot be searched, or is empty).
std::string canonical_cwd(std::string_view path);

// A hash map split into shards, each behind its own read-write lock; keys
// are hashed with a per-map random seed.
template <typename V>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 16;

  ShardedMap();

  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V> map;
  };

  Shard& shard_for(std::string_view key) { return shards_[index(key)]; }
  const Shard& shard_for(std::string_view key) const { return shards_[index(key)]; }
  std::array<Shard, kShards>& shards() { return shards_; }
  const std::array<Shard, kShards>& shards() const { return shards_; }

 private:
  std::size_t index(std::string_view key) const;

  std::uint64_t seed_;
  std::array<Shard, kShards> shards_;
};

class WorkbenchRegistry {
 public:
  // An empty registry; cannot fail.
  static std::shared_ptr<WorkbenchRegistry> create() { return std::make_shared<WorkbenchRegistry>(); }

  // Remembers the canonical form of `cwd` for the CLI session `session_id`
  // (replacing an earlier one); an empty id is ignored.
  void note_session(std::string_view session_id, std::string_view cwd);

  // The tab of the session's remembered directory when the id is known and a
  // tab is registered there; otherwise the tab of the canonical form of
  // `cwd`; otherwise none. Of several tabs in one folder: the latest manual
  // one while any is open, else the latest. Returns a copy.
  std::optional<TabEntry> resolve(std::string_view cwd, std::string_view session_id) const;

  // The two above, for a caller that has the directory's canonical form
  // already (`canonical_cwd` of it): no look-up of the folder.
  void note_session_in(std::string_view session_id, std::string canonical_dir);
  std::optional<TabEntry> resolve_in(const std::string& canonical_dir, std::string_view session_id) const;

  // Registers `tab` under the canonical form of `cwd`, beside the other tabs
  // of that folder (one registered there before with the same window id is
  // replaced).
  void register_tab(std::string_view cwd, TabEntry tab);
  // Drops every registration of the tab with this window id, shard by shard
  // (a lookup running meanwhile may still find one of them). The sessions
  // are kept.
  void remove_tab(std::string_view window_id);

  // Registered tabs plus noted sessions.
  std::size_t size() const;

 private:
  static std::optional<TabEntry> folder_tab(const std::vector<TabEntry>& tabs);

  ShardedMap<std::vector<TabEntry>> tabs_;  // canonical cwd → its tabs, oldest first
  ShardedMap<std::string> sessions_;  // CLI session id → canonical cwd
};

}  // namespace korvane::workbench
