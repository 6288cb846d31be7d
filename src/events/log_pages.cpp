#include "events/log_pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/logging.hpp"

namespace korvane::events::logs {

namespace {

constexpr std::string_view kLogPagesLog = "korvane_lib::runtime::logs";
constexpr std::size_t kChunk = 1u << 16;
// A walk through the whole log reads this much at a time.
constexpr std::size_t kWholeChunk = 1u << 20;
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
    return failf("invalid cursor `{}`", excerpt(text));
  }
  return at;
}

namespace {

// Hands each whole line of `fd` from byte `from` on to `each(line, next,
// overlong)`, in order: the line without its line feed, the byte after it,
// and whether it was too long to keep (its tail is given then). `each`
// answers false to stop before the line. A last line without its line feed
// is not given: the writer may still be appending it.
template <class Each>
Result<void> walk_lines(int fd, std::uint64_t from, std::size_t chunk, Each&& each) {
  // The unfinished line, then what was read after it: `held` bytes of `buf`,
  // which is not cleared before a read fills it.
  std::unique_ptr<char[]> buf;
  std::size_t room = 0, held = 0;
  std::uint64_t buf_at = from;  // the file position of buf[0]
  bool overlong = false;        // inside a line too long to keep: skipped
  for (;;) {
    const std::size_t have = held;
    if (room < have + chunk) {
      room = std::max(have + chunk, 2 * room);
      auto grown = std::make_unique_for_overwrite<char[]>(room);
      if (have > 0) std::memcpy(grown.get(), buf.get(), have);
      buf = std::move(grown);
    }
    auto got = read_at(fd, buf.get() + have, chunk, buf_at + have);
    if (!got) return fail(std::move(got).error());
    held = have + *got;
    if (*got == 0) return {};
    const char* data = buf.get();
    std::size_t start = 0;
    for (std::size_t scan = have;;) {
      const char* nl = static_cast<const char*>(std::memchr(data + scan, '\n', held - scan));
      if (!nl) break;
      const std::size_t end = static_cast<std::size_t>(nl - data);
      if (!each(std::string_view(data + start, end - start), buf_at + end + 1, overlong)) return {};
      overlong = false;
      start = scan = end + 1;
    }
    // Keep the unfinished line only; one longer than any page is not kept
    // (it is counted as a line and skipped when its end comes).
    buf_at += start;
    held -= start;
    if (held > 0 && start > 0) std::memmove(buf.get(), data + start, held);
    if (held > kMaxLine) {
      buf_at += held;
      held = 0;
      overlong = true;
    }
  }
}

// A whole line's event; nothing (and a warning) for a malformed line.
std::optional<SessionEvent> event_of_line(std::string_view line, bool overlong) {
  if (overlong) {
    logging::warn(kLogPagesLog, "log: skipping malformed event line", {{"error", "line is too long"}});
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!json::is_valid_utf8(line)) {
    logging::warn(kLogPagesLog, "log: skipping malformed event line", {{"error", "line is not valid UTF-8"}});
    return std::nullopt;
  }
  auto event = SessionEvent::deserialize(line);
  if (!event) {
    logging::warn(kLogPagesLog, "log: skipping malformed event line",
                  {{"error", logging::outside(event.error().chain())}});
    return std::nullopt;
  }
  return std::move(*event);
}

}  // namespace

Result<LogPage> read_page_file(const std::filesystem::path& path, const LogPageRequest& request) {
  LogPage page;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return page;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(Error::from_errno(errno).context(fmt::format("opening {}", path.string())));

  LogPosition at = request.from.value_or(LogPosition{});
  const std::uint64_t skip_to = request.from ? at.line : request.offset;
  std::uint64_t taken_bytes = 0;
  auto each = [&](std::string_view line, std::uint64_t next, bool overlong) {
    if (at.line >= skip_to &&
        (page.events.size() >= request.limit || (!page.events.empty() && taken_bytes >= request.max_bytes))) {
      page.more = true;
      return false;
    }
    at.byte = next;
    if (at.line++ < skip_to) return true;
    taken_bytes += line.size();
    if (auto event = event_of_line(line, overlong)) page.events.push_back(std::move(*event));
    return true;
  };
  KV_TRY(walk_lines(f.fd, at.byte, kChunk, each));
  page.next = at;
  return page;
}

std::optional<SessionEvent> LineEvent::operator()() const { return event_of_line(line_, overlong_); }

Result<void> for_each_line_file(const std::filesystem::path& path,
                                const std::function<void(std::string_view line, const LineEvent& event)>& each) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(Error::from_errno(errno).context(fmt::format("opening {}", path.string())));
  auto walk = [&](std::string_view line, std::uint64_t, bool overlong) {
    each(line, LineEvent(line, overlong));
    return true;
  };
  return walk_lines(f.fd, 0, kWholeChunk, walk);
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
