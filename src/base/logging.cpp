/*
 * Builds one text line from a target, a message and key=value fields, and hands it to a single
 * spdlog logger that is created on first use. Each call to log fetches that logger, tests the
 * level, then lets format_line join the parts, quoting field values where a reader could not tell
 * where they end. The only shared state is the logger, so install may run first or not at all. The
 * remaining helpers prepare text before it becomes a field: format_argv redacts, cuts and quotes
 * each argument in that order.
 */
#include "base/logging.hpp"

#include "base/error.hpp"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace korvane::logging {

namespace {
// The casts matter: isspace and tolower are undefined for a negative char, which a non-ASCII byte
// can be.
std::string lower_trim(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  std::string out(v);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Bytes from 0x80 up do not force quotes, so UTF-8 words stay bare; the 0x20 bound covers the
// space and the control characters below it.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

// Only arg is lowercased, so scheme must be given in lower case. The size test also keeps the
// index of the colon in range.
bool starts_with_scheme(std::string_view arg, std::string_view scheme) {
  if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(arg[i])) != scheme[i]) return false;
  }
  return true;
}
}  // namespace

spdlog::level::level_enum level_from_env(const char* value) {
  if (!value) return spdlog::level::info;
  std::string v = lower_trim(value);
  if (v == "trace") return spdlog::level::trace;
  if (v == "debug") return spdlog::level::debug;
  if (v == "info") return spdlog::level::info;
  if (v == "warn" || v == "warning") return spdlog::level::warn;
  if (v == "error" || v == "err") return spdlog::level::err;
  if (v == "critical") return spdlog::level::critical;
  if (v == "off") return spdlog::level::off;
  return spdlog::level::info;
}

namespace {
// The logger every line goes through, made once and never destroyed: threads
// that are never joined (start-up tasks, the log writers' threads) may still
// log while the process exits and its statics are torn down.
spdlog::logger* kept_logger() {
  // Held through a static pointer, so the kept logger stays reachable (and no
  // leak checker counts it) while nothing ever destroys it.
  static std::shared_ptr<spdlog::logger>* const kept = [] {
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    auto made = std::make_shared<spdlog::logger>("korvane", std::move(sink));
    made->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
    // Read once, when the logger is made; changing the variable later has no effect.
    made->set_level(level_from_env(std::getenv("SPDLOG_LEVEL")));
    made->flush_on(spdlog::level::info);
    // Must precede the move below, which leaves made empty.
    spdlog::set_default_logger(made);
    return new std::shared_ptr<spdlog::logger>(std::move(made));
  }();
  return kept->get();
}
}  // namespace

void install() { (void)kept_logger(); }

std::string format_value(std::string_view value) {
  if (!needs_quotes(value)) return std::string(value);
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string format_line(std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(target.size() + message.size() + 32);
  line.append(target);
  line += ": ";
  line.append(message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    // Quoting a verbatim list again would escape the quotes it already holds.
    line += f.verbatim ? f.value : format_value(f.value);
  }
  return line;
}

void log(spdlog::level::level_enum level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields) {
  auto* logger = kept_logger();
  // Tested before formatting, so a suppressed line costs no string building here.
  if (!logger->should_log(level)) return;
  // The line is passed as an argument, not as the format, so braces in a message are printed
  // literally.
  logger->log(level, "{}", format_line(target, message, fields));
}

std::string outside(std::string_view text, std::size_t max) { return excerpt(text, max); }

std::string redact_deep_link(std::string_view arg) {
  if (!starts_with_scheme(arg, "korvane")) return std::string(arg);
  auto q = arg.find('?');
  if (q == std::string_view::npos) return std::string(arg);
  auto hash = arg.find('#', q);
  std::string_view query = arg.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos
                                                                            : hash - q - 1);
  std::string out(arg.substr(0, q + 1));
  std::size_t start = 0;
  bool first = true;
  // The bound includes the end so that a trailing '&' survives: for "a=1&", start reaches 4, the
  // size, and one last empty pair adds only the separator.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos
                                                                  : amp - start);
    if (!first) out += '&';
    first = false;
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) {
      out.append(pair.substr(0, eq));
      out += "=<redacted>";
    } else if (!pair.empty()) {
      out += "<redacted>";  // a bare value may be the code itself
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (hash != std::string_view::npos) out.append(arg.substr(hash));
  return out;
}

std::string format_argv(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ", ";
    // Redaction comes first, so the length limit applies to the redacted text; quoting comes last,
    // so the cut cannot split an escape or drop the closing quote.
    std::string v = outside(redact_deep_link(argv[i]));
    std::string quoted = format_value(v);
    // front() is valid because format_value turns an empty string into a pair of quotes. A bare
    // result holds no quote or backslash, so wrapping it needs no escaping.
    if (quoted.front() != '"') quoted = '"' + quoted + '"';
    out += quoted;
  }
  out += ']';
  return out;
}

}  // namespace korvane::logging
