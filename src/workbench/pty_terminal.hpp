// Pseudo-terminals of the terminal workbench (start-up's part): the manager
// is created empty and registered as managed state. Terminals are added by
// the terminal module.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace korvane {

class PtyManager {
 public:
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return terminals_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<void>> terminals_;  // by terminal id
};

}  // namespace korvane
