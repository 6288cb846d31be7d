/*
 * Loads and saves the terminal page's layout document and keeps an in-memory registry that traces
 * a hook call to a live tab. Saving and loading share one strict reader, so both agree on what a
 * valid file is. The registry keeps two sharded maps that work as a chain: a session id leads to a
 * canonical directory, and a directory leads to its tabs. Directories are canonicalised before a
 * lock is taken, and where both maps are needed at once, the session shard is locked first.
 */
#include "workbench/terminal_workbench.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/logging.hpp"

namespace korvane::workbench {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTerminalWorkbenchLog = "terminal_workbench";

std::uint64_t random_seed() {
  std::string hex = fsutil::random_hex(8);
  return std::stoull(hex, nullptr, 16);
}

// Each step can be undone (xor with a right shift, multiplication by an odd number), so different
// inputs stay different. High bits are spread into the low ones, which pick the shard.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}
}  // namespace

// ---------------------------------------------------------------------------
// Reading rules.

Error single_key_map_error() { return Error("invalid value: map, expected map with a single key"); }

// `given` is the index of the first missing required field: for LocalDir the array ["x"] lacks
// field 1, which gives "invalid length 1, expected struct LocalDir with 2 elements".
Error struct_length_error(std::size_t given, std::string_view name, std::size_t count) {
  return Error::format("invalid length {}, expected struct {} with {} element{}", given, name, count,
                       count == 1 ? "" : "s");
}

Error at_position(Error e, std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  // Only the first message gets the position; the others are put back around it as context, in
  // their order.
  std::vector<std::string> messages = e.messages();
  messages.front() = fmt::format("{} at line {} column {}", messages.front(), line, col);
  Error out(messages.front());
  for (std::size_t i = 1; i < messages.size(); ++i) out.context(messages[i]);
  return out;
}

// ---------------------------------------------------------------------------
// The layout file.

fs::path state_path(const fs::path& config_dir) { return config_dir / kStateFileName; }

Result<WorkbenchState> load_state(const fs::path& config_dir) {
  const fs::path path = state_path(config_dir);
  struct stat st {};
  // A path that cannot be examined yields the default document, while a file that exists but fails
  // to read or parse is an error.
  if (::stat(path.c_str(), &st) != 0) return WorkbenchState{};
  auto text = fsutil::read_file(path);
  if (!text) return fail(std::move(text).error().context("reading " + path.string()));
  auto state = read_document<WorkbenchState>(*text);
  if (!state) return fail(std::move(state).error().context("parsing " + path.string()));
  return std::move(*state);
}


Result<void> save_state(const fs::path& config_dir, const WorkbenchState& state) {
  const fs::path path = state_path(config_dir);
  const fs::path dir = path.parent_path();
  if (auto made = fsutil::create_dirs(dir); !made) {
    return fail(std::move(made).error().context("creating " + dir.string()));
  }
  const std::string text = json::to_pretty(state);
  // Has to come before the atomic write, which replaces whatever is at the path. The callback
  // drops the parsed document, as only success or failure matters here.
  auto kept = fsutil::move_aside_unparsed(path, "workbench state", kTerminalWorkbenchLog,
                                         [](std::string_view existing) {
                                           return read_document<WorkbenchState>(existing).map([](auto&&) {});
                                         });
  if (!kept) return fail(std::move(kept).error().context("writing " + path.string()));
  if (auto written = fsutil::write_atomic(path, text); !written) {
    return fail(std::move(written).error().context("writing " + path.string()));
  }
  return {};
}

// ---------------------------------------------------------------------------
// The registry.

std::string canonical_cwd(std::string_view path) {
  if (path.empty()) return std::string(path);
  // realpath: one look-up per name, where std::filesystem::canonical makes several.
  char buf[PATH_MAX];
  if (!::realpath(std::string(path).c_str(), buf)) return std::string(path);
  // The result serves as a map key, so different spellings of one existing folder meet in the same
  // entry.
  return json::sanitize_utf8(buf);
}

template <typename V>
ShardedMap<V>::ShardedMap() : seed_(random_seed()) {}

template <typename V>
std::size_t ShardedMap<V>::index(std::string_view key) const {
  // The seed is set once in the constructor, so a key keeps its shard for the life of the map.
  return static_cast<std::size_t>(mix(std::hash<std::string_view>{}(key) ^ seed_) % kShards);
}

// The constructor and `index` are defined in this source file, so a map with another value type
// needs its own line here.
template class ShardedMap<std::vector<TabEntry>>;
template class ShardedMap<std::string>;

void WorkbenchRegistry::note_session(std::string_view session_id, std::string_view cwd) {
  if (session_id.empty()) return;
  note_session_in(session_id, canonical_cwd(cwd));
}

void WorkbenchRegistry::note_session_in(std::string_view session_id, std::string canonical_dir) {
  if (session_id.empty()) return;
  auto& shard = sessions_.shard_for(session_id);
  std::unique_lock lock(shard.mu);
  shard.map.insert_or_assign(std::string(session_id), std::move(canonical_dir));
}

std::optional<TabEntry> WorkbenchRegistry::resolve(std::string_view cwd, std::string_view session_id) const {
  // Canonicalising touches the file system: before any lock.
  return resolve_in(canonical_cwd(cwd), session_id);
}

std::optional<TabEntry> WorkbenchRegistry::resolve_in(const std::string& dir, std::string_view session_id) const {
  if (!session_id.empty()) {
    const auto& session_shard = sessions_.shard_for(session_id);
    std::shared_lock session_lock(session_shard.mu);
    // The session lock stays held during the tab look-up because `s->second` refers into the
    // session map. If that folder has no tab, the search goes on with `dir`.
    if (auto s = session_shard.map.find(std::string(session_id)); s != session_shard.map.end()) {
      // Sessions before tabs: the one lock order of the registry.
      const auto& tab_shard = tabs_.shard_for(s->second);
      std::shared_lock tab_lock(tab_shard.mu);
      if (auto t = tab_shard.map.find(s->second); t != tab_shard.map.end()) return folder_tab(t->second);
    }
  }
  const auto& shard = tabs_.shard_for(dir);
  std::shared_lock lock(shard.mu);
  if (auto t = shard.map.find(dir); t != shard.map.end()) return folder_tab(t->second);
  return std::nullopt;
}

// For tabs A (manual), B, C (both auto) this picks A; with all three auto it picks C. It reads the
// caller's vector, so the shard lock must be held.
std::optional<TabEntry> WorkbenchRegistry::folder_tab(const std::vector<TabEntry>& tabs) {
  // Manual wins: a tab whose tool calls go to the human keeps them there
  // while any other tab shares its folder.
  for (auto it = tabs.rbegin(); it != tabs.rend(); ++it) {
    if (it->auto_mode == ResolvedAuto::Manual) return *it;
  }
  if (tabs.empty()) return std::nullopt;
  return tabs.back();
}

void WorkbenchRegistry::register_tab(std::string_view cwd, TabEntry tab) {
  std::string dir = canonical_cwd(cwd);
  auto& shard = tabs_.shard_for(dir);
  std::unique_lock lock(shard.mu);
  auto& tabs = shard.map[std::move(dir)];
  // The same window registered again in this folder is updated in place.
  std::erase_if(tabs, [&](const TabEntry& t) { return t.window_id == tab.window_id; });
  // A tab registered again moves to the end and counts as the latest: A, B, then A again leaves B,
  // A.
  tabs.push_back(std::move(tab));
}

// Tabs are keyed by folder, not by window id, so all shards have to be searched.
void WorkbenchRegistry::remove_tab(std::string_view window_id) {
  for (auto& shard : tabs_.shards()) {
    std::unique_lock lock(shard.mu);
    for (auto& [dir, tabs] : shard.map) {
      std::erase_if(tabs, [&](const TabEntry& t) { return t.window_id == window_id; });
    }
    // Folders left without tabs are dropped, so the map does not grow with each folder once used.
    std::erase_if(shard.map, [](const auto& kv) { return kv.second.empty(); });
  }
}

// Shards are locked one after another, so under concurrent changes the sum may match no single
// moment. A window registered in two folders counts twice.
std::size_t WorkbenchRegistry::size() const {
  std::size_t n = 0;
  for (const auto& shard : tabs_.shards()) {
    std::shared_lock lock(shard.mu);
    for (const auto& [dir, tabs] : shard.map) n += tabs.size();
  }
  for (const auto& shard : sessions_.shards()) {
    std::shared_lock lock(shard.mu);
    n += shard.map.size();
  }
  return n;
}

}  // namespace korvane::workbench
