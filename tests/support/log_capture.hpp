// Captures the messages of the default logger for the lifetime of the object.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace korvane::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "warning: text" / "error: text" lines, in order.
  std::vector<std::string> lines() const;
  // How many captured messages start with `prefix` (level ignored).
  std::size_t count(std::string_view prefix) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace korvane::testing
