// Captures the log lines written while it lives ("<level> <target>: <message>
// k=v ...", one string per line).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace korvane::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Lines containing `needle`.
  std::vector<std::string> matching(const std::string& needle) const;
  bool contains(const std::string& needle) const { return !matching(needle).empty(); }
  // How many lines contain `needle`.
  std::size_t count(const std::string& needle) const { return matching(needle).size(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::testing
