/*
 * Builds a wider PATH from several sources and installs it in the process environment.
 * augment_process_path() gathers the inherited value, the login shell's answer and the home folder
 * into a Sources record; widened_path() lists the candidates in order of precedence, filters them
 * and joins them again. A source that yields nothing is skipped, so the system folders remain as
 * the last resort. The UTF-8 helpers clean the shell's output, which can hold arbitrary bytes.
 */
#include "core/path_env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <unordered_set>

#include "base/fsutil.hpp"
#include "base/process.hpp"

namespace korvane::path_env {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; for an
// invalid sequence `bad` is set to the length of its maximal valid prefix
// (at least 1), which is what one U+FFFD replaces.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Only the second byte has a narrower range, which depends on the first. After E0 and F0 the
  // raised lower bound rejects overlong forms, after ED the lowered upper bound rejects
  // surrogates, and after F4 it rejects values above U+10FFFF. C0, C1 and F5 to FF never start a
  // sequence.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    // Counts the bytes accepted so far. For E2 82 41 the third byte fails with bad at 2, so the
    // decoder replaces two bytes and still reads 41 as "A".
    bad = k + 1;
  }
  return need + 1;
}

// Decodes one code point of valid UTF-8 at s[i] (length n).
char32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
  // Goes through unsigned char first, since a plain char may be signed and bytes from 0x80 up
  // would then widen to huge values.
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (n) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Keeps empty parts: "a::b" gives three entries and an empty string gives one empty entry.
// dedup_entries() drops them later.
std::vector<std::string> split_colon(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto c = s.find(':', start);
    if (c == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, c - start));
    start = c + 1;
  }
}

// Comparison key of a path: its components, without repeated separators, a
// trailing separator or "." components other than a leading one.
std::string path_key(std::string_view p) {
  std::string key;
  bool absolute = !p.empty() && p.front() == '/';
  if (absolute) key = "/";
  std::size_t start = 0;
  bool first = true;
  while (start <= p.size()) {
    auto slash = p.find('/', start);
    auto comp = p.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                : slash - start);
    // Skips empty components and "." ones, but keeps a "." that leads a relative path.
    // "/usr//./bin/" gives "/usr/bin" and "./a" stays "./a". A ".." is kept as it is, and links
    // are not resolved, so two names of one folder can still have different keys.
    if (!comp.empty() && !(comp == "." && !(first && !absolute))) {
      if (!key.empty() && key.back() != '/') key += '/';
      key.append(comp);
    }
    if (!comp.empty()) first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return key;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad;
    std::size_t n = utf8_seq(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad;
    std::size_t n = utf8_seq(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Always moves on by at least one byte, because utf8_seq sets bad to 1 or more; this is what
      // ends the loop on invalid input.
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view s) {
  // Front.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad;
    std::size_t n = utf8_seq(s, i, bad);
    if (n == 0 || !is_unicode_space(code_point(s, i, n))) break;
    i += n;
  }
  s.remove_prefix(i);
  // Back: step to the start of the last code point each time.
  while (!s.empty()) {
    // Walks back over continuation bytes, at most to the fourth byte from the end, the longest
    // UTF-8 sequence. For text ending in E3 80 80 (U+3000) it stops at E3 and all three bytes are
    // removed together.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    std::size_t bad;
    std::size_t n = utf8_seq(s, start, bad);
    // The sequence has to reach exactly to the end of the text. An invalid tail gives 0 and a
    // stray continuation byte leaves a mismatch, so trimming stops there and code_point() only
    // sees valid input.
    if (n != s.size() - start || !is_unicode_space(code_point(s, start, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

// The order here decides which tool wins: dedup_entries() keeps the first occurrence, so inherited
// entries go before those of the shell, the home folder and the system.
std::vector<std::string> candidate_entries(const Sources& sources) {
  std::vector<std::string> entries;
  if (sources.inherited) {
    for (auto& e : split_colon(*sources.inherited)) entries.push_back(std::move(e));
  }
  if (sources.shell_path && !sources.shell_path->empty()) {
    for (auto& e : split_colon(*sources.shell_path)) entries.push_back(std::move(e));
  }
  if (sources.home) {
    std::string home = *sources.home;
    for (auto dir : kHomeDirs) {
      std::string joined = home;
      // Avoids a double slash when the home folder already ends in one, as "/" does.
      if (joined.empty() || joined.back() != '/') joined += '/';
      joined.append(dir);
      entries.push_back(std::move(joined));
    }
  }
  for (auto dir : kSystemDirs) entries.emplace_back(dir);
  return entries;
}

std::vector<std::string> dedup_entries(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& e : entries) {
    // Relative entries would run whatever a working folder holds under a
    // tool's name (./git, bin/claude): never kept.
    if (e.empty() || e.front() != '/') continue;
    // insert() reports whether the key was new, so the set is tested and filled in one step. The
    // entry is stored as written and the key serves only for comparison.
    if (seen.insert(path_key(e)).second) kept.push_back(e);
  }
  return kept;
}

std::optional<std::string> widened_path(const Sources& sources) {
  auto kept = dedup_entries(candidate_entries(sources));
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Entries that came from split_colon() cannot hold a colon, but a home folder can. Joined into
    // PATH, "/home/a:b/bin" would be read as two entries, so no value is given at all.
    if (kept[i].find(':') != std::string::npos) return std::nullopt;
    if (i) joined += ':';
    joined += kept[i];
  }
  return joined;
}

std::string login_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell && is_valid_utf8(shell)) return shell;
  return "/bin/sh";
}

std::optional<std::string> query_login_shell_path(const std::string& shell) {
  // Start-up files may print banners or "direnv: loading" lines: the value
  // is taken only from between two markers that no start-up file prints.
  std::string token = fsutil::random_hex(8);
  std::string begin = "__KORVANE_PATH_BEGIN_" + token + "__";
  std::string end = "__KORVANE_PATH_END_" + token + "__";
  process::Command cmd;
  cmd.program = shell;
  // The markers hold only letters, digits and underscores, so the single quotes need no escaping.
  // "$PATH" stands in double quotes so that the queried shell expands it without splitting it at
  // spaces.
  cmd.args = {"-ilc", "printf '%s%s%s' '" + begin + "' \"$PATH\" '" + end + "'"};
  cmd.in = process::Stdio::Null;
  cmd.out = process::Stdio::Pipe;
  cmd.err = process::Stdio::Pipe;
  cmd.new_session = true;
  auto out = process::run(std::move(cmd), {.timeout = process::limits().login_shell, .stdin_data = {}});
  if (!out || out->timed_out || !out->status.success()) return std::nullopt;
  auto b = out->out.find(begin);
  if (b == std::string::npos) return std::nullopt;
  b += begin.size();
  // Searching from behind the first marker ensures that the end is never found ahead of the value,
  // so the length e - b cannot underflow.
  auto e = out->out.find(end, b);
  if (e == std::string::npos) return std::nullopt;
  std::string decoded = decode_utf8_lossy(std::string_view(out->out).substr(b, e - b));
  // Trimming comes after decoding, and the copy into a string matters because the trimmed view
  // points into decoded.
  std::string trimmed(trim_unicode_space(decoded));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // Holds the strings that the account record points to, so the home folder is copied out before
  // the function returns.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

void augment_process_path() {
  Sources sources;
  // Copied at once, because the pointer from getenv may no longer be valid after the setenv below.
  // An unset PATH leaves the field absent.
  if (const char* p = std::getenv("PATH")) sources.inherited = std::string(p);
  // Can block start-up until the shell answers or its time limit runs out. A failure leaves the
  // field absent and the other sources still count.
  sources.shell_path = query_login_shell_path(login_shell());
  sources.home = home_dir();
  auto value = widened_path(sources);
  if (!value) return;
  ::setenv("PATH", value->c_str(), 1);
}

}  // namespace korvane::path_env
