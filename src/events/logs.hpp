// Per-session files: `events.jsonl` (one compact event per line, appended by
// the session's log writer) and `meta.json` (the Session record), in the
// session's folder under `runtime_sessions` in the configuration directory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"
#include "base/error.hpp"
#include "events/events.hpp"
#include "events/session.hpp"

namespace korvane::events::logs {

namespace fs = std::filesystem;

// A session's log queue holds entries up to this weight: each line event
// counts one, and one more for each kLogWeightBytes of its text, so what
// waits for the writer stays within about capacity x kLogWeightBytes (8 MiB)
// whatever the lines' length. A session that floods goes on printing while
// the writer catches up, rather than wait for it at each read.
inline constexpr std::size_t kLogQueueCapacity = 32768;
inline constexpr std::size_t kLogWeightBytes = 256;
// The weight of one line of `bytes` bytes in the log queue.
inline constexpr std::size_t line_weight(std::size_t bytes) { return 1 + bytes / kLogWeightBytes; }
// Lines packed in a run are held as their text and one offset each, a small
// part of what a line event takes: kPackedLines of them count as one line.
inline constexpr std::size_t kPackedLines = 8;
// The weight of a run of `lines` packed lines of `bytes` bytes in all (none
// for an empty run).
inline constexpr std::size_t run_weight(std::size_t lines, std::size_t bytes) {
  return lines == 0 ? 0 : (lines + kPackedLines - 1) / kPackedLines + bytes / kLogWeightBytes;
}

// `runtime_sessions` in the given configuration directory.
fs::path sessions_root(const fs::path& config_dir);
// config_dir / runtime_sessions / <id> / events.jsonl (or meta.json). Pure;
// an id that is not a canonical UUID is refused.
Result<fs::path> events_path(const fs::path& config_dir, std::string_view session_id);
Result<fs::path> meta_path(const fs::path& config_dir, std::string_view session_id);
// The same under AppConfig::config_dir().
Result<fs::path> events_path(std::string_view session_id);
Result<fs::path> meta_path(std::string_view session_id);

// Creates the session folder (0700, with missing parents) and returns it.
// Error: "creating session dir {}".
Result<fs::path> ensure_session_dir(const fs::path& config_dir, std::string_view session_id);

// The file operations of the log writer, injectable so tests can count syncs
// and force failures.
class LogFile {
 public:
  virtual ~LogFile() = default;
  struct WriteResult {
    std::size_t written = 0;
    std::optional<Error> error;
  };
  // Writes all of `data` (retrying short writes); on failure reports how much
  // reached the file.
  virtual WriteResult write(std::string_view data) = 0;
  // Data and metadata to the storage device.
  virtual Result<void> sync() = 0;
};

class FileLayer {
 public:
  virtual ~FileLayer() = default;
  virtual Result<void> create_dirs(const fs::path& dir) = 0;
  // Opens for appending, creating the file (0600) when missing.
  virtual Result<std::unique_ptr<LogFile>> open_append(const fs::path& path) = 0;
};

// The real file system.
FileLayer& system_file_layer();

// How far a session's lines were read from the file they come from (a tmux
// session's pane.log): the end of the text handed over so far, in bytes. Sent
// through the log queue behind those lines; the log writer records it beside
// the log (`kSourceOffsetFile`) once they are written, so a later run can go
// on reading there.
struct SourceMark {
  std::uint64_t offset = 0;
};

// The file beside `events.jsonl` that holds the last `SourceMark` written.
inline constexpr std::string_view kSourceOffsetFile = "pane.offset";
// The offset the log writer of `events_file` recorded last; none when it
// recorded none (or the file does not hold a number).
std::optional<std::uint64_t> read_source_offset(const fs::path& events_file);
// Removes that record, for a new source that starts empty.
void remove_source_offset(const fs::path& events_file);

// One entry of a session's log queue: an event, a run of line events packed
// (which weighs as `run_weight` gives), or a source mark.
class LogEntry {
 public:
  LogEntry() = default;
  template <typename V>
    requires(std::is_constructible_v<SessionEvent, V &&> && !std::is_same_v<std::remove_cvref_t<V>, LogEntry> &&
             !std::is_same_v<std::remove_cvref_t<V>, LineRun>)
  LogEntry(V&& event) : v_(std::in_place_type<SessionEvent>, std::forward<V>(event)) {}  // NOLINT: implicit
  LogEntry(LineRun run) : v_(std::move(run)) {}  // NOLINT: implicit
  LogEntry(SourceMark mark) : v_(mark) {}  // NOLINT: implicit

  const SessionEvent* event() const { return std::get_if<SessionEvent>(&v_); }
  SessionEvent* event() { return std::get_if<SessionEvent>(&v_); }
  const LineRun* run() const { return std::get_if<LineRun>(&v_); }
  LineRun* run() { return std::get_if<LineRun>(&v_); }
  const SourceMark* mark() const { return std::get_if<SourceMark>(&v_); }

  // Small enough to keep in a queue's slot, for the next value put there to
  // reuse its storage: a small line event, or a run of about one read.
  bool is_small() const;

  friend std::size_t queue_weight(const LogEntry& entry) {
    if (const LineRun* run = entry.run()) return std::max<std::size_t>(run_weight(run->size(), run->text.size()), 1);
    if (entry.mark()) return 1;
    const SessionEvent& event = *entry.event();
    if (const auto* out = event.get_if<Stdout>()) return line_weight(out->line.size());
    if (const auto* err = event.get_if<Stderr>()) return line_weight(err->line.size());
    return 1;
  }

 private:
  std::variant<SessionEvent, LineRun, SourceMark> v_;
};

using LogSender = async::Sender<LogEntry>;
using LogReceiver = async::Receiver<LogEntry>;

// Where a log writer tells the session's pages, as a line of its stream
// (a stderr event), that its log cannot be written: once when writing starts
// to fail, and the count of what was lost once it writes again or ends.
// Called on the writer's thread.
using LogNotice = std::function<void(std::string line)>;

// The log writer of one session: appends every event taken from `rx` to
// `path` as one line, syncing after end events (completed, failed, stopped)
// and at close, and records each source mark once the lines before it are
// written. Ends when the queue is closed and drained, or at once when the
// folder or the file cannot be made. A run of failed writes (a full disk) is
// logged once ("log: write failed"), and the count of the events it lost once
// ("log: events not written"); `notice` gets both.
boost::asio::awaitable<void> log_writer(fs::path path, LogReceiver rx, FileLayer& files, LogNotice notice = {});

// Starts log_writer as a detached task on `ex` (a blocking-work executor: the
// writer's file operations run where it runs).
void spawn_log_writer(const boost::asio::any_io_executor& ex, fs::path path, LogReceiver rx,
                      FileLayer& files = system_file_layer(), LogNotice notice = {});

// Reads the window [offset, offset + limit) of the log's lines, by line
// number (malformed lines count toward the offset, not toward the limit, and
// are skipped with a warning). A missing log gives an empty list. A last line
// without its line feed is not read: the writer may still be appending it.
Result<std::vector<SessionEvent>> read_events(const fs::path& config_dir, std::string_view session_id,
                                              std::optional<std::uint64_t> offset = std::nullopt,
                                              std::optional<std::uint64_t> limit = std::nullopt);
// Reads a log file by path with the same rules.
Result<std::vector<SessionEvent>> read_events_file(const fs::path& path, std::optional<std::uint64_t> offset,
                                                   std::optional<std::uint64_t> limit);

// Replaces the record's meta.json atomically (0600). The folder must exist.
// Error: "writing {}".
Result<void> write_meta(const fs::path& config_dir, const Session& session);

// Every Session readable from the session folders, in listing order. Never
// fails; a meta.json that does not parse is skipped with a warning.
std::vector<Session> load_persisted_sessions(const fs::path& config_dir);

}  // namespace korvane::events::logs
