// Stdout lines as sample events, and raw text appended to a log file.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "events/events.hpp"
#include "support/sample_session.hpp"

namespace korvane::testing {

inline events::SessionEvent out_line(std::string line) { return events::Stdout{kSid, std::move(line), kAt}; }

// The lines of a run of Stdout events.
inline std::vector<std::string> lines_of(const std::vector<events::SessionEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.get_if<events::Stdout>()->line);
  return out;
}

// Appends `text` to `path` as it is, creating the folders above it.
inline void write_raw(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << text;
}

}  // namespace korvane::testing
