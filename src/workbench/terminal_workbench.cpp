#include "workbench/terminal_workbench.hpp"

#include <filesystem>
#include <system_error>

#include "base/json.hpp"

namespace korvane::workbench {

std::string canonical_cwd(std::string_view path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
  if (ec) return std::string(path);
  return json::sanitize_utf8(canonical.native());
}

void WorkbenchRegistry::note_session(std::string_view session_id, std::string_view cwd) {
  if (session_id.empty()) return;
  std::string dir = canonical_cwd(cwd);
  std::lock_guard lock(mu_);
  sessions_.insert_or_assign(std::string(session_id), std::move(dir));
}

std::optional<TabEntry> WorkbenchRegistry::resolve(std::string_view cwd, std::string_view session_id) const {
  std::string dir = canonical_cwd(cwd);
  std::lock_guard lock(mu_);
  if (!session_id.empty()) {
    if (auto s = sessions_.find(session_id); s != sessions_.end()) {
      if (auto t = tabs_.find(s->second); t != tabs_.end()) return t->second;
    }
  }
  if (auto t = tabs_.find(dir); t != tabs_.end()) return t->second;
  return std::nullopt;
}

void WorkbenchRegistry::register_tab(std::string_view cwd, TabEntry tab) {
  std::string dir = canonical_cwd(cwd);
  std::lock_guard lock(mu_);
  tabs_.insert_or_assign(std::move(dir), std::move(tab));
}

void WorkbenchRegistry::remove_tab(std::string_view window_id) {
  std::lock_guard lock(mu_);
  std::erase_if(tabs_, [&](const auto& kv) { return kv.second.window_id == window_id; });
}

}  // namespace korvane::workbench
