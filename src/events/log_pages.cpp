#include "events/log_pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <list>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/logging.hpp"

namespace korvane::events::logs {

namespace {

constexpr std::string_view kLogPagesLog = "korvane_lib::runtime::logs";
constexpr std::size_t kChunk = 1u << 16;
// A line longer than this is not read into memory.
constexpr std::size_t kMaxLine = 64u << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads into `buf` at `at`; the count read (0 at the end).
Result<std::size_t> read_at(int fd, char* buf, std::size_t size, std::uint64_t at) {
  for (;;) {
    ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(at));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string cursor_text(const LogPosition& at) { return fmt::format("{}:{}", at.byte, at.line); }

Result<LogPosition> parse_cursor(std::string_view text) {
  LogPosition at;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !parse_u64(text.substr(0, colon), at.byte) ||
      !parse_u64(text.substr(colon + 1), at.line)) {
    return failf("invalid cursor `{}`", logging::outside(text));
  }
  return at;
}

Result<LogPage> read_page_file(const std::filesystem::path& path, const LogPageRequest& request) {
  LogPage page;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return page;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(Error::from_errno(errno).context(fmt::format("opening {}", path.string())));

  LogPosition at = request.from.value_or(LogPosition{});
  const std::uint64_t skip_to = request.from ? at.line : request.offset;
  std::uint64_t taken_bytes = 0;
  std::string buf;                 // the unfinished line, then what was read after it
  std::uint64_t buf_at = at.byte;  // the file position of buf[0]
  bool overlong = false;           // inside a line too long to keep: skipped
  bool stopped = false;
  while (!stopped) {
    const std::size_t have = buf.size();
    buf.resize(have + kChunk);
    auto got = read_at(f.fd, buf.data() + have, kChunk, buf_at + have);
    if (!got) return fail(std::move(got).error());
    buf.resize(have + *got);
    if (*got == 0) break;  // a last line without its line feed is left unread
    std::size_t start = 0;
    for (std::size_t scan = have;;) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + scan, '\n', buf.size() - scan));
      if (!nl) break;
      const std::size_t end = static_cast<std::size_t>(nl - buf.data());
      if (at.line >= skip_to &&
          (page.events.size() >= request.limit || (!page.events.empty() && taken_bytes >= request.max_bytes))) {
        page.more = true;
        stopped = true;
        break;
      }
      std::string_view line(buf.data() + start, end - start);
      start = scan = end + 1;
      at.byte = buf_at + start;
      const bool skipped = at.line++ < skip_to;
      const bool was_overlong = std::exchange(overlong, false);
      if (skipped) continue;
      taken_bytes += line.size();
      if (was_overlong) {
        logging::warn(kLogPagesLog, "log: skipping malformed event line", {{"error", "line is too long"}});
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!json::is_valid_utf8(line)) {
        logging::warn(kLogPagesLog, "log: skipping malformed event line", {{"error", "line is not valid UTF-8"}});
        continue;
      }
      auto event = SessionEvent::deserialize(line);
      if (!event) {
        logging::warn(kLogPagesLog, "log: skipping malformed event line",
                      {{"error", logging::outside(event.error().chain())}});
        continue;
      }
      page.events.push_back(std::move(*event));
    }
    // Keep the unfinished line only; one longer than any page is not kept
    // (it is counted as a line and skipped when its end comes).
    buf_at += start;
    buf.erase(0, start);
    if (!stopped && buf.size() > kMaxLine) {
      buf_at += buf.size();
      buf.clear();
      overlong = true;
    }
  }
  page.next = at;
  return page;
}

namespace {

struct Counted {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
};

// The last logs counted, most recent first.
struct CountCache {
  std::mutex mu;
  std::list<Counted> entries;
  static constexpr std::size_t kKept = 16;
};

CountCache& count_cache() {
  static CountCache cache;
  return cache;
}

}  // namespace

Result<std::uint64_t> count_lines_file(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::uint64_t{0};
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(Error::from_errno(errno).context(fmt::format("opening {}", path.string())));
  if (::fstat(f.fd, &st) != 0) return fail(Error::from_errno(errno));
  Counted from{path.string(), st.st_dev, st.st_ino, 0, 0};
  auto& cache = count_cache();
  {
    std::lock_guard lock(cache.mu);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (it->path == from.path && it->dev == st.st_dev && it->ino == st.st_ino &&
          it->bytes <= static_cast<std::uint64_t>(st.st_size)) {
        from = *it;
        break;
      }
    }
  }
  std::string buf(1u << 20, '\0');
  for (;;) {
    auto got = read_at(f.fd, buf.data(), buf.size(), from.bytes);
    if (!got) return fail(std::move(got).error());
    if (*got == 0) break;
    const char* p = buf.data();
    const char* e = p + *got;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p))))) {
      ++from.lines;
      ++p;
    }
    from.bytes += *got;
  }
  {
    std::lock_guard lock(cache.mu);
    cache.entries.remove_if([&](const Counted& c) { return c.path == from.path; });
    cache.entries.push_front(from);
    if (cache.entries.size() > CountCache::kKept) cache.entries.pop_back();
  }
  return from.lines;
}

}  // namespace korvane::events::logs
