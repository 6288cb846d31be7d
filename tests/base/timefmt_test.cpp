/*
 * Checks that a time formatted and parsed again is the same instant down to the nanosecond, and
 * runs the parser over a table of accepted and refused texts.
 */
#include "base/timefmt.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono;

// What the program writes reads back as the same time, and the other forms
// RFC 3339 allows name the times they say; anything else is none.
TEST(Timefmt, Rfc3339TextsReadBackAsTheTimesTheyName) {
  const SystemTime base = sys_days(year(2026) / 12 / 15) + hours(3) + minutes(59) + seconds(21);
  const SystemTime leap_day = sys_days(year(2000) / 2 / 29) + hours(23);
  for (SystemTime t : {base, base + milliseconds(123), base + microseconds(1), base + nanoseconds(7),
                       SystemTime(seconds(0)), leap_day}) {
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t) << format_rfc3339(t);
  }
  struct Case {
    std::string_view text;
    std::optional<SystemTime> time;
  };
  // Offsets are subtracted to reach UTC: 05:59:21 less two hours, and 22:29:21 on the 14th plus
  // five and a half hours, both give 03:59:21 on the 15th. A tenth fraction digit lies below a
  // nanosecond and drops out, while a point with no digits after it is refused.
  const Case cases[] = {
      {"2026-12-15T03:59:21Z", base},
      {"2026-12-15t03:59:21z", base},
      {"2026-12-15T05:59:21+02:00", base},
      {"2026-12-14T22:29:21-05:30", base},
      {"2026-12-15T03:59:21.5Z", base + milliseconds(500)},
      {"2026-12-15T03:59:21.1234567891Z", base + nanoseconds(123456789)},
      {"2026-12-15T03:59:21", std::nullopt},
      {"2026-12-15T03:59:21.Z", std::nullopt},
      {"2026-13-15T03:59:21Z", std::nullopt},
      {"2026-12-15T03:59:21+0200", std::nullopt},
      {"2026-12-15T03:59:21Z trailing", std::nullopt},
      {"26-12-15T03:59:21Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.time) << c.text;
}

}  // namespace
}  // namespace korvane
