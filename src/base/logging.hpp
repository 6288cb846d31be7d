// Process-wide logging: spdlog, human-readable lines on standard output.
//
//   2026-12-15T04:43:07.123456Z info  korvane_lib: message key=value other="a b"
//
// Every line names its module (the target) and carries its fields as
// key=value. The level comes from SPDLOG_LEVEL (absent or invalid: info).
// Never log a token, setup code, hook secret or proxy password; cut text from
// outside (pages, tools, the backend) with `outside`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <spdlog/common.h>

namespace korvane::logging {

// Installs the process-wide logger (the first line logged does it too). A
// second call is ignored. The logger lives until the process is gone, so a
// thread may log while the process exits.
void install();
// The level a SPDLOG_LEVEL value selects: trace, debug, info, warn/warning,
// error/err, critical, off (case-insensitive, blanks around ignored); absent
// or anything else gives info.
spdlog::level::level_enum level_from_env(const char* value);

// One key=value field.
struct Field {
  std::string key;
  std::string value;
  bool verbatim = false;  // written as is (already formatted, e.g. a list)

  // A value that is already formatted for a log line (no quoting).
  static Field raw(std::string_view k, std::string v) {
    Field f(k, std::string_view(v));
    f.verbatim = true;
    return f;
  }

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
  Field(std::string_view k, T v) : key(k), value(fmt::format("{}", v)) {}
};

// Formats "target: message k=v ..." (values quoted and escaped when they hold
// blanks, quotes, "=", control characters or are empty).
std::string format_line(std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);
std::string format_value(std::string_view value);

void log(spdlog::level::level_enum level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  log(spdlog::level::trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  log(spdlog::level::debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  log(spdlog::level::info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  log(spdlog::level::warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  log(spdlog::level::err, t, m, f);
}

// Outside text cut to `max` bytes (200 by default) on a UTF-8 boundary, with
// "…" appended when something was cut.
std::string outside(std::string_view text, std::size_t max = 200);

// A URL of the `korvane` scheme with the value of every query pair replaced
// by "<redacted>" (they can carry one-time sign-in codes); other text
// unchanged.
std::string redact_deep_link(std::string_view arg);
// A launch's argument list for a log line: ["a", "b"], each argument
// redacted as above, cut as outside text and escaped; for Field::raw.
std::string format_argv(const std::vector<std::string>& argv);

}  // namespace korvane::logging
