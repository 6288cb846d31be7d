// Reading a session's events.jsonl a page at a time: in bounded memory and
// time whatever the log's size, from a line number or from a cursor (the
// byte where the previous page ended), with the log's count of lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "events/events.hpp"

namespace korvane::events::logs {

// Where a page starts: a byte of the file at the start of a line, and that
// line's number.
struct LogPosition {
  std::uint64_t byte = 0;
  std::uint64_t line = 0;
  bool operator==(const LogPosition&) const = default;
};

// The cursor text of a position ("<byte>:<line>") and back. Error: "invalid
// cursor `{}`".
std::string cursor_text(const LogPosition& at);
Result<LogPosition> parse_cursor(std::string_view text);

struct LogPageRequest {
  // Start here; without it, at line `offset` (skipped lines are not parsed).
  std::optional<LogPosition> from;
  std::uint64_t offset = 0;
  // At most this many events; and no more lines once this many bytes of
  // them were read (one event is always taken).
  std::uint64_t limit = 1000;
  std::size_t max_bytes = 16u << 20;
};

struct LogPage {
  std::vector<SessionEvent> events;
  // Where the next page starts.
  LogPosition next;
  // Whole lines follow `next`.
  bool more = false;
};

// One page of the log at `path`, with the rules of `read_events`: lines by
// number, malformed ones skipped with a warning and counted toward the line
// numbers, a last line without its line feed left for later. A missing log
// gives an empty page. Error: "opening {}", or the read's error.
Result<LogPage> read_page_file(const std::filesystem::path& path, const LogPageRequest& request);

// A whole line of a log, which makes its event when asked: a malformed line
// gives none, with the warning `read_page_file` logs.
class LineEvent {
 public:
  LineEvent(std::string_view line, bool overlong) : line_(line), overlong_(overlong) {}
  std::optional<SessionEvent> operator()() const;
  // Whether the line was too long to keep (only its tail is at hand).
  bool overlong() const { return overlong_; }

 private:
  std::string_view line_;
  bool overlong_;
};

// Hands every whole line of the log at `path` (without its line feed) to
// `each`, in order, with the means to make its event: a caller that needs
// the events of only some lines parses only those. A missing log has none.
// Error: "opening {}", or the read's error.
Result<void> for_each_line_file(const std::filesystem::path& path,
                                const std::function<void(std::string_view line, const LineEvent& event)>& each);

// The log's whole lines, counted once and then only in what was appended
// since (a log is only ever appended to). A missing log has 0.
Result<std::uint64_t> count_lines_file(const std::filesystem::path& path);

}  // namespace korvane::events::logs
