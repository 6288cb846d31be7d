#include "events/logs.hpp"

#include "base/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "base/fsutil.hpp"
#include "base/ids.hpp"

namespace korvane::events::logs {

namespace {
constexpr std::string_view kSessionLogsLog = "korvane_lib::runtime::logs";
}  // namespace

namespace {

constexpr std::string_view kEventsFile = "events.jsonl";
constexpr std::string_view kMetaFile = "meta.json";

Result<fs::path> session_file(const fs::path& config_dir, std::string_view session_id, std::string_view name) {
  KV_TRY(ids::validate_session_id(session_id));
  return sessions_root(config_dir) / std::string(session_id) / std::string(name);
}

class SystemLogFile final : public LogFile {
 public:
  explicit SystemLogFile(int fd) : fd_(fd) {}
  ~SystemLogFile() override { ::close(fd_); }

  WriteResult write(std::string_view data) override {
    WriteResult r;
    while (r.written < data.size()) {
      ssize_t n = ::write(fd_, data.data() + r.written, data.size() - r.written);
      if (n < 0) {
        if (errno == EINTR) continue;
        r.error = Error::from_errno(errno);
        return r;
      }
      r.written += static_cast<std::size_t>(n);
    }
    return r;
  }

  Result<void> sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return fail(Error::from_errno(errno));
    }
    return {};
  }

 private:
  int fd_;
};

class SystemFileLayer final : public FileLayer {
 public:
  Result<void> create_dirs(const fs::path& dir) override { return fsutil::create_dirs(dir, fsutil::kPrivateDir); }
  Result<std::unique_ptr<LogFile>> open_append(const fs::path& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, fsutil::kPrivateFile);
    if (fd < 0) return fail(Error::from_errno(errno));
    return std::unique_ptr<LogFile>(std::make_unique<SystemLogFile>(fd));
  }
};

bool is_end_event(const SessionEvent& e) {
  return e.get_if<events::Completed>() || e.get_if<events::Failed>() || e.get_if<events::Stopped>();
}

}  // namespace

bool LogEntry::is_small() const {
  if (const SessionEvent* e = event()) return e->is_small_line();
  if (mark()) return true;
  // A read's worth of lines (with the end of a line the read before began),
  // down to lines of a few characters.
  constexpr std::size_t kMaxKept = 128 * 1024;
  const LineRun& r = *run();
  return r.text.capacity() <= kMaxKept && r.ends.capacity() * sizeof(std::size_t) <= 2 * kMaxKept;
}

fs::path sessions_root(const fs::path& config_dir) { return config_dir / "runtime_sessions"; }

Result<fs::path> events_path(const fs::path& config_dir, std::string_view session_id) {
  return session_file(config_dir, session_id, kEventsFile);
}
Result<fs::path> meta_path(const fs::path& config_dir, std::string_view session_id) {
  return session_file(config_dir, session_id, kMetaFile);
}
Result<fs::path> events_path(std::string_view session_id) {
  auto dir = AppConfig::config_dir();
  if (!dir) return fail(std::move(dir).error());
  return events_path(*dir, session_id);
}
Result<fs::path> meta_path(std::string_view session_id) {
  auto dir = AppConfig::config_dir();
  if (!dir) return fail(std::move(dir).error());
  return meta_path(*dir, session_id);
}

Result<fs::path> ensure_session_dir(const fs::path& config_dir, std::string_view session_id) {
  KV_TRY(ids::validate_session_id(session_id));
  fs::path dir = sessions_root(config_dir) / std::string(session_id);
  if (auto r = fsutil::create_dirs(dir, fsutil::kPrivateDir); !r) {
    return fail(std::move(r).error().context(fmt::format("creating session dir {}", dir.string())));
  }
  return dir;
}

FileLayer& system_file_layer() {
  // Never destroyed: a log writer that starts while the process exits (its
  // session ended as the process did) still finds it whole.
  static SystemFileLayer* const layer = new SystemFileLayer;
  return *layer;
}

namespace {

// Records made for the file, handed from the log writer to its file writer.
struct Chunk {
  std::string text;
  std::vector<std::size_t> ends;  // where each record ends (after its line feed)
  bool sync = false;              // it ends with an end event: synchronised once written
  // The last source mark taken into the chunk, and where in `text` it came.
  std::optional<std::uint64_t> source_offset;
  std::size_t source_at = 0;

  bool has_work() const { return !text.empty() || source_offset.has_value(); }
  void clear() {
    text.clear();
    ends.clear();
    sync = false;
    source_offset.reset();
    source_at = 0;
  }
};

// The record of the last source mark written: one number rewritten in place
// by a single write of a fixed width, so a kill leaves the old number or the
// new one, never a mix, and a mark costs no sync. Opened at the first mark.
class SourceOffsetFile {
 public:
  explicit SourceOffsetFile(fs::path path) : path_(std::move(path)) {}
  ~SourceOffsetFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  SourceOffsetFile(const SourceOffsetFile&) = delete;
  SourceOffsetFile& operator=(const SourceOffsetFile&) = delete;

  void record(std::uint64_t offset) {
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, fsutil::kPrivateFile);
      if (fd_ < 0) {
        if (!warned_) logging::warn(kSessionLogsLog, "log: recording the source offset failed",
                                    {{"error", Error::from_errno(errno).chain()}, {"path", path_.string()}});
        warned_ = true;
        return;
      }
    }
    char text[kWidth];
    std::memset(text, ' ', sizeof text);
    fmt::format_to(text, "{}", offset);
    ssize_t n;
    do {
      n = ::pwrite(fd_, text, sizeof text, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof text) && !warned_) {
      logging::warn(kSessionLogsLog, "log: recording the source offset failed",
                    {{"error", n < 0 ? Error::from_errno(errno).chain() : std::string("short write")},
                     {"path", path_.string()}});
      warned_ = true;
    }
  }

  // Room for any 64-bit number, blank-padded.
  static constexpr std::size_t kWidth = 20;

 private:
  fs::path path_;
  int fd_ = -1;
  bool warned_ = false;
};

// Whether the log ends inside a record: a run killed while it wrote left it
// so (a write cut short), and the next record must not join that piece.
bool ends_inside_record(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0) (void)::pread(fd, &last, 1, st.st_size - 1);
  ::close(fd);
  return last != '\n';
}

// A sync waits for the disk: on the blocking pool, so the thread that asked
// goes on with other sessions' logs meanwhile.
boost::asio::awaitable<Result<void>> sync_file(LogFile* file) {
  auto job = [file] { return file->sync(); };
  co_return co_await async::run_blocking(job);
}

// What the log lost while it could not be written (a full disk): the first
// failure is told once, the count once writing works again or the writer
// ends, both in the app's log and on the session's stream to its pages.
class LostRecords {
 public:
  explicit LostRecords(LogNotice notice) : notice_(std::move(notice)) {}
  // One record did not reach the file.
  void lost(const Error& error) {
    if (lost_++ == 0) {
      logging::warn(kSessionLogsLog, "log: write failed", {{"error", error.chain()}});
      tell(fmt::format("warning: the session log cannot be written ({}); what the session prints is shown here "
                       "but not saved",
                       error.chain()));
    }
  }
  // A write reached the file, or the writer ends: the count of what did not.
  void settle() {
    if (lost_ == 0) return;
    logging::warn(kSessionLogsLog, "log: events not written", {{"count", lost_}});
    tell(fmt::format("warning: {} {} of this session could not be written to its log", lost_,
                     lost_ == 1 ? "event" : "events"));
    lost_ = 0;
  }

 private:
  void tell(std::string line) {
    if (notice_) notice_(std::move(line));
  }
  LogNotice notice_;
  std::uint64_t lost_ = 0;
};

// Writes the records of a chunk's text from `from` to `to` (both where a
// record starts); true when all of them reached the file. A failed write
// loses the record it cut; the records after it get another write, so each
// failure costs at most one record, as when every line had a write of its
// own. After a failed write the file may end inside a record
// (`broken_line`): the next record then starts on a new line so the two
// never merge (`start_chunk` puts one in front of a chunk for that).
bool write_records(LogFile& file, const Chunk& chunk, std::size_t from, std::size_t to, bool& broken_line,
                   LostRecords& lost) {
  if (from >= to) return true;
  const std::string_view text = std::string_view(chunk.text).substr(0, to);
  const auto& ends = chunk.ends;
  // Within a chunk the line feed that ends the record before `from` does.
  std::size_t pos = broken_line && from > 0 ? from - 1 : from;
  std::size_t next_record = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), from) - ends.begin());
  bool whole = true;
  for (;;) {
    auto w = file.write(text.substr(pos));
    if (!w.error) {
      broken_line = false;
      lost.settle();
      return whole;
    }
    whole = false;
    lost.lost(*w.error);
    std::size_t reached = pos + w.written;
    if (reached > pos) broken_line = text[reached - 1] != '\n';
    while (next_record < ends.size() && ends[next_record] <= reached) ++next_record;
    // The cut record was the last one of the range.
    if (next_record >= ends.size() || ends[next_record] >= to) return false;
    // Skip the cut record; start at its line feed when a partial line is left.
    pos = ends[next_record] - (broken_line ? 1 : 0);
    ++next_record;
  }
}

// A chunk's text after a failed write left the file inside a record: a line
// feed first.
void start_chunk(Chunk& chunk, bool broken_line) {
  if (!broken_line || chunk.text.empty()) return;
  chunk.text.insert(chunk.text.begin(), '\n');
  for (auto& end : chunk.ends) ++end;
  if (chunk.source_offset) ++chunk.source_at;
}

// The file writer of a log writer: writes the chunks it is given in order,
// synchronising after one that ends with an end event before the next is
// written, and gives each spent chunk back for reuse. It runs beside the log
// writer, so records are made while the ones before them are written. It
// lets go of `spent` when it ends.
boost::asio::awaitable<void> write_chunks(std::shared_ptr<LogFile> file, async::Receiver<Chunk> chunks,
                                          async::Sender<Chunk> spent, fs::path source_offset_file, bool broken_line,
                                          LogNotice notice) {
  SourceOffsetFile offsets(std::move(source_offset_file));
  LostRecords lost(std::move(notice));
  while (std::optional<Chunk> chunk = co_await chunks.recv()) {
    start_chunk(*chunk, broken_line);
    // A mark is recorded once the records before it are written, before
    // those after it (a flush barrier among them) are.
    const std::size_t at = chunk->source_offset ? chunk->source_at : chunk->text.size();
    if (write_records(*file, *chunk, 0, at, broken_line, lost) && chunk->source_offset) {
      offsets.record(*chunk->source_offset);
    }
    (void)write_records(*file, *chunk, at, chunk->text.size(), broken_line, lost);
    if (chunk->sync) {
      if (auto s = co_await sync_file(file.get()); !s) {
        logging::warn(kSessionLogsLog, "log: fsync failed", {{"error", s.error().chain()}});
      }
    }
    chunk->clear();
    (void)spent.try_send(std::move(*chunk));
  }
  lost.settle();
}

// The chunks of records a log writer and its file writer pass between them:
// one being filled, one waiting, one being written. They are made as the
// writer first needs them and then used again and again, so a flood touches
// no new memory once they are made.
constexpr std::size_t kChunks = 3;
// A chunk goes to the file writer once it holds this much.
constexpr std::size_t kChunkBytes = 1 << 20;
// A chunk that grows past a few records' worth gets the room of a full one
// at once, rather than in doublings that each touch new memory.
constexpr std::size_t kSmallChunk = 64 * 1024;
constexpr std::size_t kChunkRoom = kChunkBytes + kChunkBytes / 4;

// The chunks of log writers that have ended, kept for the next ones: a
// session that floods its log then fills memory that is in use already. It
// keeps one writer's worth, and only chunks of a full one's room.
class SpareChunks {
 public:
  std::optional<Chunk> take() {
    std::lock_guard lock(mu_);
    if (chunks_.empty()) return std::nullopt;
    Chunk chunk = std::move(chunks_.back());
    chunks_.pop_back();
    return chunk;
  }
  void give(Chunk chunk) {
    if (chunk.text.capacity() < kChunkRoom || chunk.text.capacity() > 2 * kChunkRoom) return;
    chunk.clear();
    std::lock_guard lock(mu_);
    if (chunks_.size() < kChunks) chunks_.push_back(std::move(chunk));
  }

 private:
  std::mutex mu_;
  std::vector<Chunk> chunks_;
};

SpareChunks& spare_chunks() {
  static auto* spare = new SpareChunks();
  return *spare;
}

// A chunk not yet used by this writer: a spare one, or a new one.
Chunk fresh_chunk() {
  if (std::optional<Chunk> spare = spare_chunks().take()) return std::move(*spare);
  Chunk chunk;
  chunk.text.reserve(8192);
  return chunk;
}

// The chunk to fill next: one the file writer is done with, a fresh one
// while fewer than `kChunks` are in use, or else the next one the file writer
// is done with (a fresh one should it have ended).
boost::asio::awaitable<Chunk> next_chunk(async::Receiver<Chunk>& spent, std::size_t& made) {
  if (std::optional<Chunk> done = spent.try_recv()) co_return std::move(*done);
  if (made < kChunks) {
    ++made;
    co_return fresh_chunk();
  }
  std::optional<Chunk> done = co_await spent.recv();
  co_return done ? std::move(*done) : fresh_chunk();
}

// Waits until nobody can send on `rx` any more; what still comes is kept as
// spare chunks.
boost::asio::awaitable<void> until_senders_gone(async::Receiver<Chunk>& rx) {
  for (;;) {
    std::optional<Chunk> spent = co_await rx.recv();
    if (!spent) co_return;
    spare_chunks().give(std::move(*spent));
  }
}

}  // namespace

boost::asio::awaitable<void> log_writer(fs::path path, LogReceiver rx, FileLayer& files, LogNotice notice) {
  // A writer that cannot begin says so on the session's stream too.
  auto cannot_begin = [&notice](const Error& e) {
    if (notice) {
      notice(fmt::format("warning: the session log cannot be opened ({}); what the session prints is shown here "
                         "but not saved",
                         e.root()));
    }
  };
  if (path.has_parent_path()) {
    if (auto r = files.create_dirs(path.parent_path()); !r) {
      logging::error(kSessionLogsLog, "log: mkdir failed", {{"error", r.error().root()}, {"path", path.parent_path().string()}});
      cannot_begin(r.error());
      co_return;
    }
  }
  auto opened = files.open_append(path);
  if (!opened) {
    logging::error(kSessionLogsLog, "log: open failed", {{"error", opened.error().root()}, {"path", path.string()}});
    cannot_begin(opened.error());
    co_return;
  }
  std::shared_ptr<LogFile> file = std::move(*opened);
  // The file's writes run on a thread of their own, one chunk of records at a
  // time: while one chunk is written the next is made, and a third may wait
  // between them.
  auto [chunk_tx, chunk_rx] = async::bounded<Chunk>(1);
  auto [spent_tx, spent_rx] = async::bounded<Chunk>(kChunks);
  boost::asio::co_spawn(async::pinned_executor(),
                        write_chunks(file, std::move(chunk_rx), std::move(spent_tx),
                                     path.parent_path() / std::string(kSourceOffsetFile), ends_inside_record(path),
                                     std::move(notice)),
                        async::logged("log file writer"));
  // Every event queued by the time the writer wakes goes into one chunk, and
  // a chunk goes out in one write: a burst of lines costs one system call,
  // not one per line. A chunk ends after an end event, which is synchronised
  // before anything after it is written.
  constexpr std::chrono::microseconds kAwakeWait{50};
  Chunk chunk = fresh_chunk();
  std::size_t chunks_made = 1;
  bool file_writer_gone = false;
  // After a hand-over the chunk is the file writer's (or lost, should the
  // file writer have ended).
  auto handed = [&](bool taken) {
    if (!taken && !file_writer_gone) {
      logging::warn(kSessionLogsLog, "log: write failed", {{"error", "the file writer has ended"}});
      file_writer_gone = true;
    }
  };
  // The events taken off the queue at once, `taken[0]` to `taken[count - 1]`,
  // written from `next` on. Their slots go back to the queue with the next
  // take, and the queue copies the next events into the written ones.
  LogReceiver::Batch taken;
  // Each record's text; a run of one session's lines shares its framing.
  RecordWriter records;
  std::size_t next = 0;
  // The next line of `taken[next]`, a run whose records the last chunk could
  // not hold all of.
  std::size_t run_line = 0;
  auto take_more = [&] {
    if (next < taken.count) return true;
    // The written events go back to the queue with the slots, for the next
    // copies to reuse their storage; large ones are let go first.
    for (std::size_t i = 0; i < taken.count; ++i)
      if (!taken[i].is_small()) taken.slot(i).reset();
    next = 0;
    if (rx.try_recv_batch(taken) == 0) return false;
    // Their texts were written on another thread: ask for them all at once,
    // before the first is needed.
    for (std::size_t i = 0; i < taken.count; ++i) {
      auto ask = [](const auto& line) {
        __builtin_prefetch(line.session_id.data());
        __builtin_prefetch(line.at.data());
      };
      if (const LineRun* run = taken[i].run()) {
        ask(*run);
        __builtin_prefetch(run->text.data());
        __builtin_prefetch(run->ends.data());
      } else if (const SessionEvent* event = taken[i].event()) {
        if (const auto* out = event->get_if<events::Stdout>()) {
          ask(*out);
        } else if (const auto* err = event->get_if<events::Stderr>()) {
          ask(*err);
        }
      }
    }
    return true;
  };
  for (;;) {
    // A session that prints a flood sends its next burst within moments:
    // wait awake for it a little, rather than sleep and be woken for each.
    if (!take_more() && !(rx.wait_awake(kAwakeWait) && take_more())) {
      // Before it sleeps, the writer hands over all it has made.
      if (chunk.has_work()) {
        auto sent = co_await chunk_tx.send(std::move(chunk));
        handed(sent.has_value());
        chunk = co_await next_chunk(spent_rx, chunks_made);
      }
      std::optional<LogEntry> first = co_await rx.recv();
      if (!first) break;
      if (taken.slots.empty()) taken.slots.resize(1);
      taken.head = 0;
      taken.count = 1;
      taken.slots[0] = std::move(*first);
    }
    bool end = false;
    while (take_more()) {
      const LogEntry& entry = taken[next];
      const LineRun* const lines = entry.run();
      const std::size_t coming = lines ? lines->text.size() + lines->size() * 64 : 0;
      if (chunk.text.size() + coming > kSmallChunk && chunk.text.capacity() < kChunkRoom) {
        chunk.text.reserve(kChunkRoom);
        chunk.ends.reserve(kChunkRoom / 64);
      }
      if (const SourceMark* mark = entry.mark()) {
        chunk.source_offset = mark->offset;
        chunk.source_at = chunk.text.size();
        ++next;
      } else if (const LineRun* run = lines) {
        // A run's records go into chunks of the size of a full one: a long
        // run goes on in the next, rather than make this one grow.
        const std::size_t room = kChunkBytes > chunk.text.size() ? kChunkBytes - chunk.text.size() : 0;
        run_line = records.append_run(*run, run_line, room, chunk.text, chunk.ends);
        if (run_line < run->size()) break;  // the chunk is full: the run goes on in the next
        run_line = 0;
        ++next;
      } else {
        ++next;
        const SessionEvent& event = *entry.event();
        end = is_end_event(event);
        records.append(event, chunk.text);
        chunk.text.push_back('\n');
        chunk.ends.push_back(chunk.text.size());
      }
      if (end || chunk.text.size() >= kChunkBytes) break;
    }
    chunk.sync = end;
    // (A run cut at a chunk's end leaves `run_line` at its next line.)
    if (end || run_line != 0 || chunk.text.size() >= kChunkBytes) {
      // A full chunk, or one to synchronise: it waits for the file writer.
      auto sent = co_await chunk_tx.send(std::move(chunk));
      handed(sent.has_value());
      chunk = co_await next_chunk(spent_rx, chunks_made);
      continue;
    }
    // Otherwise it goes now only if the file writer is free for it: until
    // then the next records join it.
    switch (chunk_tx.try_send_ref(chunk)) {
      case async::TrySend::ok:
        handed(true);
        chunk = co_await next_chunk(spent_rx, chunks_made);
        break;
      case async::TrySend::closed:
        handed(false);
        chunk.clear();
        break;
      case async::TrySend::full: break;
    }
  }
  if (chunk.has_work()) {
    auto sent = co_await chunk_tx.send(std::move(chunk));
    handed(sent.has_value());
  }
  // Everything is written once the file writer has ended.
  { auto closing = std::move(chunk_tx); }
  co_await until_senders_gone(spent_rx);
  spare_chunks().give(std::move(chunk));
  (void)co_await sync_file(file.get());
  file.reset();
}

void spawn_log_writer(const boost::asio::any_io_executor& ex, fs::path path, LogReceiver rx, FileLayer& files,
                      LogNotice notice) {
  boost::asio::co_spawn(ex, log_writer(std::move(path), std::move(rx), files, std::move(notice)),
                        async::logged("log writer"));
}

Result<std::vector<SessionEvent>> read_events(const fs::path& config_dir, std::string_view session_id,
                                              std::optional<std::uint64_t> offset,
                                              std::optional<std::uint64_t> limit) {
  auto path = events_path(config_dir, session_id);
  if (!path) return fail(std::move(path).error());
  return read_events_file(*path, offset, limit);
}

Result<std::vector<SessionEvent>> read_events_file(const fs::path& path, std::optional<std::uint64_t> offset,
                                                   std::optional<std::uint64_t> limit) {
  std::vector<SessionEvent> out;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno).context(fmt::format("opening {}", path.string())));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  const std::uint64_t first = offset.value_or(0);
  std::uint64_t counter = 0;
  std::string buf;
  constexpr std::size_t kChunk = 1 << 16;
  std::size_t start = 0;  // start of the current (incomplete) line in buf
  bool reserved = false;
  for (;;) {
    // Keep the unfinished line, read more after it.
    if (start > 0) {
      buf.erase(0, start);
      start = 0;
    }
    std::size_t have = buf.size();
    buf.resize(have + kChunk);
    ssize_t n;
    do {
      n = ::read(fd, buf.data() + have, kChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(Error::from_errno(errno));
    buf.resize(have + static_cast<std::size_t>(n));
    if (n == 0) break;  // a last line without its line feed is left unread
    if (!reserved) {
      // Room for the events the file holds, judged by the lines of its first
      // piece, so a long log is not moved again and again as the list grows.
      reserved = true;
      std::size_t lines = 0;
      const char* q = buf.data();
      const char* e = q + buf.size();
      while ((q = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(e - q))))) {
        ++lines;
        ++q;
      }
      if (lines > 0) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // No event's line is shorter than this, so the room never outgrows
        // what a file of events would fill.
        constexpr std::uint64_t kShortestEvent = 40;
        std::uint64_t expected = std::min(size / (buf.size() / lines), size / kShortestEvent) + 1;
        expected = expected > first ? expected - first : 0;
        if (limit) expected = std::min<std::uint64_t>(expected, *limit);
        out.reserve(static_cast<std::size_t>(expected));
      }
    }

    std::size_t scan = have;
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + scan, '\n', buf.size() - scan));
      if (!nl) break;
      std::size_t end = static_cast<std::size_t>(nl - buf.data());
      std::string_view line(buf.data() + start, end - start);
      start = scan = end + 1;
      if (counter < first) {
        ++counter;
        continue;
      }
      if (limit && out.size() >= *limit) return out;
      ++counter;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!json::is_valid_utf8(line)) {
        logging::warn(kSessionLogsLog, "log: skipping malformed event line", {{"error", "line is not valid UTF-8"}});
        continue;
      }
      auto event = SessionEvent::deserialize(line);
      if (!event) {
        logging::warn(kSessionLogsLog, "log: skipping malformed event line", {{"error", logging::outside(event.error().chain())}});
        continue;
      }
      out.push_back(std::move(*event));
    }
  }
  return out;
}

namespace {
fs::path source_offset_path(const fs::path& events_file) {
  return events_file.parent_path() / std::string(kSourceOffsetFile);
}
}  // namespace

std::optional<std::uint64_t> read_source_offset(const fs::path& events_file) {
  auto text = fsutil::read_file(source_offset_path(events_file));
  if (!text) return std::nullopt;
  std::string_view digits(*text);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\n')) digits.remove_suffix(1);
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void remove_source_offset(const fs::path& events_file) {
  std::error_code ec;
  fs::remove(source_offset_path(events_file), ec);
}

Result<void> write_meta(const fs::path& config_dir, const Session& session) {
  auto path = meta_path(config_dir, session.id);
  if (!path) return fail(std::move(path).error());
  std::string text = session.serialize();
  fsutil::WriteOptions opts;
  opts.mode = fsutil::kPrivateFile;
  opts.sync_dir = is_final(session.state);
  if (auto r = fsutil::write_atomic(*path, text, opts); !r) {
    return fail(std::move(r).error().context(fmt::format("writing {}", path->string())));
  }
  return {};
}

std::vector<Session> load_persisted_sessions(const fs::path& config_dir) {
  std::vector<Session> out;
  std::error_code ec;
  fs::directory_iterator it(sessions_root(config_dir), ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    auto status = it->symlink_status(type_ec);
    if (type_ec || !fs::is_directory(status)) continue;
    fs::path meta = it->path() / std::string(kMetaFile);
    std::error_code exists_ec;
    if (!fs::exists(fs::symlink_status(meta, exists_ec))) continue;
    auto text = fsutil::read_file(meta);
    if (!text) continue;
    auto session = Session::deserialize(*text);
    if (!session) {
      logging::warn(kSessionLogsLog, "session meta parse failed", {{"error", session.error().chain()}, {"path", meta.string()}});
      continue;
    }
    out.push_back(std::move(*session));
  }
  return out;
}

}  // namespace korvane::events::logs
