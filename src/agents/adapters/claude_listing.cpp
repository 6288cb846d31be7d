#include "agents/adapters/claude_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "agents/adapters/store_util.hpp"
#include "agents/external_sessions.hpp"

namespace korvane::agents::adapters::claude_listing {

namespace fs = std::filesystem;
namespace es = external_sessions;

namespace {

using store_util::member;
using store_util::string_member;

// The text a "user" row offers as a title, or nullptr.
const std::string* title_text(const json::Value& row) {
  const json::Value* content = member(member(row, "message"), "content");
  if (!content) return nullptr;
  if (content->is_string()) return content->get_ptr<const std::string*>();
  if (content->is_array()) {
    for (const auto& el : *content) {
      if (const std::string* text = string_member(el, "text")) return text;
    }
  }
  return nullptr;
}

bool blank(const std::string* text) { return !text || es::trim_whitespace(*text).empty(); }

void keep(std::optional<std::string>& slot, const std::string* text) {
  if (!blank(text)) slot = *text;
}

// What the first "user" rows say of the title: nothing yet (a meta row, the
// tool's harness text, a row without text), or the first question (absent
// when blank), after which no later row is tried.
struct QuestionStep {
  bool done = false;
  std::optional<std::string> question;
};
QuestionStep question_of(const json::Value& row) {
  QuestionStep step;
  const json::Value* meta = member(row, "isMeta");
  if (meta && meta->is_boolean() && meta->get<bool>()) return step;
  const std::string* text = title_text(row);
  if (!text || harness_text(*text)) return step;
  step.done = true;
  if (!blank(text)) step.question = *text;
  return step;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when `line` holds `"type"`, a colon and the JSON string `value`
// (its quotes included), with any JSON whitespace between them.
bool mentions_type(std::string_view line, std::string_view value) {
  static constexpr std::string_view kKey = "\"type\"";
  for (std::size_t at = line.find(kKey); at != std::string_view::npos; at = line.find(kKey, at + 1)) {
    std::size_t p = at + kKey.size();
    while (p < line.size() && json_space(line[p])) ++p;
    if (p >= line.size() || line[p] != ':') continue;
    ++p;
    while (p < line.size() && json_space(line[p])) ++p;
    if (line.compare(p, value.size(), value) == 0) return true;
  }
  return false;
}

// True when the JSON string that begins at `quote` is the value of a
// "type" key: the key, a colon and whitespace stand right before it.
bool is_type_value(std::string_view text, std::size_t quote) {
  std::size_t p = quote;
  while (p > 0 && json_space(text[p - 1])) --p;
  if (p == 0 || text[p - 1] != ':') return false;
  --p;
  while (p > 0 && json_space(text[p - 1])) --p;
  static constexpr std::string_view kKey = "\"type\"";
  return p >= kKey.size() && text.compare(p - kKey.size(), kKey.size(), kKey) == 0;
}

// The end of the JSON string whose opening quote is at `p` (just past its
// closing quote), or nullptr when the text ends first. A quote after an odd
// run of backslashes is part of the string.
const char* skip_string(const char* p, const char* end) {
  const char* body = p + 1;
  for (const char* from = body; from < end;) {
    const void* found = std::memchr(from, '"', static_cast<std::size_t>(end - from));
    if (!found) return nullptr;
    const char* quote = static_cast<const char*>(found);
    std::size_t slashes = 0;
    for (const char* b = quote; b > body && b[-1] == '\\'; --b) ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return nullptr;
}

// Whether a row may have a top-level "timestamp" that is a string. The
// row's structure is walked with every string skipped whole, so a row that
// carries a large tool result costs a few searches instead of a parse; a
// row that is not whole (its braces do not close at the end of the line)
// has none. The walk checks no more than that: the strict reader decides.
bool may_have_timestamp(std::string_view line) {
  const char* p = line.data();
  const char* const end = p + line.size();
  while (p < end && json_space(*p)) ++p;
  if (p == end || *p != '{') return false;
  int depth = 0;
  bool key_next = false, value_next = false;
  bool time = false;
  while (p < end) {
    const char c = *p;
    if (json_space(c)) {
      ++p;
      continue;
    }
    if (c == '"') {
      const char* start = p;
      p = skip_string(p, end);
      if (!p) return false;
      if (depth == 1 && key_next) {
        value_next = std::string_view(start, static_cast<std::size_t>(p - start)) == "\"timestamp\"";
        key_next = false;
      } else if (depth == 1 && value_next) {
        time = true;
        value_next = false;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '{':
      case '[':
        ++depth;
        key_next = depth == 1;
        break;
      case '}':
      case ']':
        if (--depth < 0) return false;
        if (depth == 0) {
          while (p < end && json_space(*p)) ++p;
          return p == end && time;
        }
        break;
      case ',':
        key_next = depth == 1;
        break;
      case ':':
        break;
      default:
        // A number, true, false or null: a time that is not a string is none.
        if (depth == 1) value_next = false;
        break;
    }
  }
  return false;
}

// The line around `pos`, from the line feed before it to the one after it.
std::string_view line_around(std::string_view text, std::size_t pos, std::size_t* start_out) {
  std::size_t start = pos;
  const void* before = start ? ::memrchr(text.data(), '\n', start) : nullptr;
  start = before ? static_cast<std::size_t>(static_cast<const char*>(before) - text.data()) + 1 : 0;
  std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  *start_out = start;
  return text.substr(start, end - start);
}

#if defined(__x86_64__)
// The wide form of the search below, for processors that have AVX2: two
// bytes of each mark compared 32 places at a time. Gives how far it got.
__attribute__((target("avx2"))) std::size_t title_marks_avx2(const char* s, std::size_t n, void* ctx,
                                                             void (*found)(void*, std::size_t)) {
  const __m256i dash = _mm256_set1_epi8('-');
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i y = _mm256_set1_epi8('y');
#define KORVANE_AT(k) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + (k)))
  std::size_t i = 0;
  for (; i + 8 + 32 <= n; i += 32) {
    const __m256i title =
        _mm256_and_si256(_mm256_cmpeq_epi8(KORVANE_AT(0), dash), _mm256_cmpeq_epi8(KORVANE_AT(6), quote));
    const __m256i summary =
        _mm256_and_si256(_mm256_cmpeq_epi8(KORVANE_AT(7), y), _mm256_cmpeq_epi8(KORVANE_AT(8), quote));
    auto bits = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(title, summary)));
    while (bits) {
      found(ctx, i + static_cast<std::size_t>(__builtin_ctz(bits)));
      bits &= bits - 1;
    }
  }
#undef KORVANE_AT
  return i;
}
#endif

// Calls `fn(pos)` for every place in `text` where `-title"` or `"summary"`
// begins, in order: the type values of the rows that name a thread
// ("custom-title", "ai-title", "summary") end with one of them. Two bytes
// of each are compared sixteen places at a time; the rare matches are
// checked whole.
template <typename Fn>
void for_each_title_mark(std::string_view text, Fn&& fn) {
  static constexpr std::string_view kTitle = "-title\"";
  static constexpr std::string_view kSummary = "\"summary\"";
  const char* s = text.data();
  const std::size_t n = text.size();
  auto check = [&](std::size_t i) {
    if (text.compare(i, kTitle.size(), kTitle) == 0 || text.compare(i, kSummary.size(), kSummary) == 0) fn(i);
  };
  std::size_t i = 0;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    i = title_marks_avx2(s, n, &check, [](void* ctx, std::size_t at) { (*static_cast<decltype(check)*>(ctx))(at); });
  }
#endif
#if defined(__SSE2__)
  typedef char v16 __attribute__((vector_size(16)));
  auto load = [](const char* p) {
    v16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  const v16 dash = (v16){} + '-';
  const v16 quote = (v16){} + '"';
  const v16 y = (v16){} + 'y';
  // "-title\"": '-' at 0 and '"' at 6; "\"summary\"": 'y' at 7 and '"' at 8.
  for (; i + 8 + 16 <= n; i += 16) {
    v16 hit = ((load(s + i) == dash) & (load(s + i + 6) == quote)) |
              ((load(s + i + 7) == y) & (load(s + i + 8) == quote));
    unsigned bits = static_cast<unsigned>(__builtin_ia32_pmovmskb128(hit));
    while (bits) {
      check(i + static_cast<std::size_t>(__builtin_ctz(bits)));
      bits &= bits - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (s[i] == '-' || s[i] == '"') check(i);
  }
}

// Lines of a text, trimmed, blank ones passed over, front to back.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = es::trim_whitespace(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (!line.empty() && !fn(line)) return;
  }
}

// The same, back to front.
template <typename Fn>
void for_each_line_backwards(std::string_view text, Fn&& fn) {
  std::size_t end = text.size();
  while (end > 0) {
    const void* nl = ::memrchr(text.data(), '\n', end);
    std::size_t start = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
    std::string_view line = es::trim_whitespace(text.substr(start, end - start));
    end = start ? start - 1 : 0;
    if (!line.empty() && !fn(line)) return;
    if (start == 0) return;
  }
}

bool is_zstd(std::string_view text) { return text.size() >= 4 && text.substr(0, 4) == "\x28\xb5\x2f\xfd"; }

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

struct BufferAccess {
  // Room for `n` bytes, keeping the first `keep`.
  static char* room(ReadBuffer& b, std::size_t n, std::size_t keep) {
    if (n > b.capacity_) {
      std::unique_ptr<char[]> bigger(new char[n]);
      if (keep) std::memcpy(bigger.get(), b.data_.get(), keep);
      b.data_ = std::move(bigger);
      b.capacity_ = n;
    }
    return b.data_.get();
  }
  static std::size_t capacity(const ReadBuffer& b) { return b.capacity_; }
  static void set_size(ReadBuffer& b, std::size_t n) { b.size_ = n; }
};

namespace {

// Reads a regular file whole into `buffer` (never waiting on a FIFO or a
// device) and gives its status as it was when opened.
Result<struct stat> read_whole(const fs::path& path, ReadBuffer& buffer) {
  auto read_error = [&](int err) { return fail(Error::from_errno(err).context(fmt::format("read {}", path.string()))); };
  struct stat st {};
  auto opened = external_sessions::open_regular_file(path, st);
  if (!opened) return fail(std::move(opened).error());
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // One byte more than the size tells a file that grew while it was read.
  char* data = BufferAccess::room(buffer, static_cast<std::size_t>(st.st_size) + 1, 0);
  std::size_t used = 0;
  while (true) {
    if (used == BufferAccess::capacity(buffer)) data = BufferAccess::room(buffer, used * 2, used);
    ssize_t n = ::read(fd, data + used, BufferAccess::capacity(buffer) - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      BufferAccess::set_size(buffer, 0);
      return read_error(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  BufferAccess::set_size(buffer, used);
  return st;
}

Result<FileSummary> summarize_buffer(const fs::path& file, std::string_view text) {
  if (!is_zstd(text)) return summarize_text(text);
  // A compressed log: decoded and read row by row.
  RowSummary rows;
  KV_TRY(es::for_each_json_line(file, [&](json::Value&& row) { rows.add(row); }));
  return std::move(rows).finish();
}

}  // namespace

bool harness_text(std::string_view text) {
  static constexpr std::string_view kTags[] = {
      "<local-command-caveat>", "<command-name>",  "<command-message>", "<command-args>", "<local-command-stdout>",
      "<local-command-stderr>", "<bash-input>",    "<bash-stdout>",     "<bash-stderr>",  "<system-reminder>",
      "<user-prompt-submit-hook>"};
  std::string_view t = es::trim_whitespace(text);
  for (std::string_view tag : kTags) {
    if (t.starts_with(tag)) return true;
  }
  return false;
}

void RowSummary::add(const json::Value& row) {
  const std::string* ts = string_member(row, "timestamp");
  // Rows of bookkeeping (snapshots, summaries, routes) may come first
  // without a time: the thread began with the first row that has one.
  if (!created_at_ && ts) created_at_ = *ts;
  any_row_ = true;
  if (ts) updated_at_ = *ts;
  if (!cwd_) {
    if (const std::string* c = string_member(row, "cwd")) cwd_ = *c;
  }
  const std::string* type = string_member(row, "type");
  if (!type) return;
  if (*type == "custom-title") keep(custom_title_, string_member(row, "customTitle"));
  else if (*type == "ai-title") keep(ai_title_, string_member(row, "aiTitle"));
  else if (*type == "summary") keep(summary_, string_member(row, "summary"));
  if (!title_done_ && *type == "user") {
    QuestionStep step = question_of(row);
    title_done_ = step.done;
    if (step.question) question_ = std::move(step.question);
  }
}

FileSummary RowSummary::finish() && {
  FileSummary out;
  out.any_row = any_row_;
  if (custom_title_) out.title = std::move(custom_title_);
  else if (ai_title_) out.title = std::move(ai_title_);
  else if (summary_) out.title = std::move(summary_);
  else out.title = std::move(question_);
  out.cwd = std::move(cwd_);
  out.created_at = std::move(created_at_);
  out.updated_at = std::move(updated_at_);
  return out;
}

FileSummary summarize_text(std::string_view text) {
  FileSummary out;
  // The first rows: the first time, the first working directory and the
  // first question. A line is parsed only when it can give one of them.
  bool question_done = false;
  std::optional<std::string> question;
  for_each_line(text, [&](std::string_view line) {
    const bool want = !out.any_row || (!out.created_at && line.find("\"timestamp\"") != std::string_view::npos) ||
                      (!out.cwd && line.find("\"cwd\"") != std::string_view::npos) ||
                      (!question_done && mentions_type(line, "\"user\""));
    if (!want) return true;
    auto row = es::parse_json_line(line);
    if (!row) return true;
    out.any_row = true;
    if (!out.created_at) {
      if (const std::string* ts = string_member(*row, "timestamp")) out.created_at = *ts;
    }
    if (!out.cwd) {
      if (const std::string* c = string_member(*row, "cwd")) out.cwd = *c;
    }
    if (!question_done) {
      const std::string* type = string_member(*row, "type");
      if (type && *type == "user") {
        QuestionStep step = question_of(*row);
        question_done = step.done;
        if (step.question) question = std::move(step.question);
      }
    }
    return !(out.created_at && out.cwd && question_done);
  });
  if (!out.any_row) return out;

  // The last row with a time, as the strict reader reads it: the walk finds
  // the row that may give one, and a row the reader refuses (or whose last
  // "timestamp" is no string) hands over to the one before it.
  for_each_line_backwards(text, [&](std::string_view line) {
    if (line.find("\"timestamp\"") == std::string_view::npos || !may_have_timestamp(line)) return true;
    auto row = es::parse_json_line(line);
    const std::string* ts = row ? string_member(*row, "timestamp") : nullptr;
    if (!ts) return true;
    out.updated_at = *ts;
    return false;
  });

  // The rows that name the thread, wherever they are; the last name of
  // each kind that is not blank holds.
  std::optional<std::string> custom_title, ai_title, summary;
  std::size_t last_line = std::string_view::npos;
  for_each_title_mark(text, [&](std::size_t pos) {
    // The whole value: "custom-title", "ai-title" or "summary".
    std::size_t quote = pos;
    if (text[pos] == '-') {
      if (pos >= 7 && text.compare(pos - 7, 7, "\"custom") == 0) quote = pos - 7;
      else if (pos >= 3 && text.compare(pos - 3, 3, "\"ai") == 0) quote = pos - 3;
      else return;
    }
    if (!is_type_value(text, quote)) return;
    std::size_t start = 0;
    std::string_view line = line_around(text, pos, &start);
    if (start == last_line) return;
    last_line = start;
    auto row = es::parse_json_line(es::trim_whitespace(line));
    if (!row) return;
    const std::string* type = string_member(*row, "type");
    if (!type) return;
    if (*type == "custom-title") keep(custom_title, string_member(*row, "customTitle"));
    else if (*type == "ai-title") keep(ai_title, string_member(*row, "aiTitle"));
    else if (*type == "summary") keep(summary, string_member(*row, "summary"));
  });
  if (custom_title) out.title = std::move(custom_title);
  else if (ai_title) out.title = std::move(ai_title);
  else if (summary) out.title = std::move(summary);
  else out.title = std::move(question);
  return out;
}

Result<FileSummary> summarize_file(const fs::path& file, ReadBuffer& buffer) {
  auto st = read_whole(file, buffer);
  if (!st) return fail(std::move(st).error());
  return summarize_buffer(file, buffer.view());
}

Result<FileSummary> SummaryCache::get(const fs::path& file, ReadBuffer& buffer) {
  const std::string dir = file.parent_path().native();
  const std::string name = file.filename().native();
  struct stat now {};
  if (::stat(file.c_str(), &now) == 0) {
    const Stamp stamp{static_cast<std::uint64_t>(now.st_size), mtime_ns(now), now.st_ino, now.st_dev};
    std::lock_guard lock(mu_);
    if (auto d = dirs_.find(dir); d != dirs_.end()) {
      if (auto e = d->second.find(name); e != d->second.end() && e->second.stamp == stamp) return e->second.summary;
    }
  }
  auto st = read_whole(file, buffer);
  if (!st) return fail(std::move(st).error());
  auto summary = summarize_buffer(file, buffer.view());
  if (!summary) return summary;
  // The status of the opened file: a file that changed since is read again
  // by the next listing.
  const Stamp stamp{static_cast<std::uint64_t>(st->st_size), mtime_ns(*st), st->st_ino, st->st_dev};
  std::lock_guard lock(mu_);
  ++reads_;
  dirs_[dir].insert_or_assign(name, Entry{stamp, *summary});
  return summary;
}

void SummaryCache::retain(const fs::path& dir, const std::vector<fs::path>& present) {
  std::unordered_set<std::string> names;
  for (const auto& p : present) names.insert(p.filename().native());
  std::lock_guard lock(mu_);
  auto d = dirs_.find(dir.native());
  if (d == dirs_.end()) return;
  std::erase_if(d->second, [&](const auto& kv) { return !names.contains(kv.first); });
  if (d->second.empty()) dirs_.erase(d);
}

void SummaryCache::retain_folders(const fs::path& root, const std::vector<fs::path>& present) {
  std::unordered_set<std::string> names;
  for (const auto& p : present) names.insert(p.native());
  std::lock_guard lock(mu_);
  std::erase_if(dirs_, [&](const auto& kv) {
    return fs::path(kv.first).parent_path() == root && !names.contains(kv.first);
  });
}

std::size_t SummaryCache::size() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [dir, files] : dirs_) n += files.size();
  return n;
}

void SummaryCache::clear() {
  std::lock_guard lock(mu_);
  dirs_.clear();
}

std::uint64_t SummaryCache::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

SummaryCache& summary_cache() {
  static SummaryCache cache;
  return cache;
}

}  // namespace korvane::agents::adapters::claude_listing
