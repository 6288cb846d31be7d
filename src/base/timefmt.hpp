// RFC 3339 clock texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-15T03:59:21.123+00:00": the fewest fraction digits (0, 3, 6 or 9)
// that hold the time exactly, and a numeric zero offset.
std::string format_rfc3339(SystemTime t);
std::string now_rfc3339();
// The time an RFC 3339 text names ("2026-12-15T03:59:21.123+00:00", "...Z",
// any numeric offset, up to 9 fraction digits); none when it is not one.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// Compact UTC stamp for file names: "20261215T035921Z".
std::string utc_file_stamp(SystemTime t = std::chrono::system_clock::now());

// Milliseconds since the Unix epoch.
std::int64_t unix_millis(SystemTime t = std::chrono::system_clock::now());

}  // namespace korvane
