#include "workbench/ide_launcher.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/process.hpp"

namespace korvane::workbench::ide_launcher {

const IdeSpec* find(std::string_view id) {
  for (const auto& ide : kIdes) {
    if (ide.id == id) return &ide;
  }
  return nullptr;
}

std::vector<IdeInfo> detect(std::optional<std::string_view> path_var) {
  std::string_view search;
  if (path_var) {
    search = *path_var;
  } else if (const char* path = std::getenv("PATH")) {
    search = path;
  }
  std::vector<IdeInfo> found;
  for (const auto& ide : kIdes) {
    if (process::find_executable(ide.launcher, search)) {
      found.push_back(IdeInfo{std::string(ide.id), std::string(ide.display_name)});
    }
  }
  return found;
}

Result<void> open_in_ide(std::string_view id, std::string_view path) {
  const IdeSpec* ide = find(id);
  if (!ide) return failf("unknown ide id: {}", excerpt(id));
  process::Command cmd;
  cmd.program = std::string(ide->launcher);
  // Absolute or "./"-prefixed: a path is never read as an option
  // ("--install-extension=...") or a URL.
  std::string target(path);
  if (target.empty() || target.front() != '/') target = "./" + target;
  cmd.args = {std::move(target)};
  cmd.out = process::Stdio::Inherit;
  cmd.err = process::Stdio::Inherit;
  // The IDE belongs to the user: it outlives this program.
  cmd.new_session = true;
  cmd.ends_with_parent = false;
  auto child = process::Child::spawn(cmd);
  if (!child) {
    return fail(Error(child.error().root()).context(fmt::format("spawning `{} {}`", ide->launcher, path)));
  }
  // Neither waited for nor watched; only reaped when it ends.
  std::thread([owned = std::move(*child)]() mutable {
    while (!owned->wait_for(std::chrono::hours(1))) {
    }
  }).detach();
  return {};
}

}  // namespace korvane::workbench::ide_launcher
