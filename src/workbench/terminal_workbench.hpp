// Layer workbench: the terminal workbench registry, PTY terminals, the file explorer and the IDE
// launcher. Uses the layers up to backend.
// The terminal workbench registry (start-up's part): created empty, shared by
// the managed state and the hook server. Its entries are added by the
// workbench module.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace korvane {

class WorkbenchRegistry {
 public:
  // A registry whose two maps are empty; cannot fail.
  static std::shared_ptr<WorkbenchRegistry> create() { return std::make_shared<WorkbenchRegistry>(); }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return tabs_.size() + sessions_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> tabs_;      // workbench tab → window
  std::map<std::string, std::string> sessions_;  // agent session → tab
};

}  // namespace korvane
