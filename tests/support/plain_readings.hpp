// The plain readings the fast readers are held to, by the tests and by the
// fuzz harnesses (header-only: the harnesses link the libraries alone).
#pragma once

#include <string_view>

#include "agents/adapter.hpp"
#include "agents/adapters/claude_listing.hpp"
#include "agents/external_sessions.hpp"

namespace korvane::testing {

// Calls `fn` with each line of `text` (ended by line feeds, one "\r" before
// a feed dropped, the last line maybe unfinished) until it says to stop.
template <typename Fn>
void for_each_text_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line) || nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// Whether no line of `text` yields anything through the adapter's parser.
inline bool every_line_quiet(const agents::RuntimeAdapter& adapter, std::string_view text) {
  bool quiet = true;
  for_each_text_line(text, [&](std::string_view line) {
    quiet = adapter.parse_line(agents::OutputStream::stdout_stream, line).empty();
    return quiet;
  });
  return quiet;
}

// The Claude listing's summary of a thread file with every line parsed and
// added in file order.
inline agents::adapters::claude_listing::FileSummary summary_of_every_row(std::string_view text) {
  namespace es = agents::external_sessions;
  agents::adapters::claude_listing::RowSummary rows;
  for_each_text_line(text, [&](std::string_view line) {
    line = es::trim_whitespace(line);
    if (line.empty()) return true;
    if (auto row = es::parse_json_line(line)) rows.add(*row);
    return true;
  });
  return std::move(rows).finish();
}

}  // namespace korvane::testing
