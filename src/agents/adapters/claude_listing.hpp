// What a listing of Claude threads needs of one thread file (title, times,
// working directory), found without parsing every row, and kept between
// listings per file while its size and modification time stay the same.
//
// A thread file can hold tens of megabytes of tool output, yet a listing
// needs only a handful of its rows: the first ones (times, working
// directory, the first question), the last one with a time, and the few
// rows that name the thread ("custom-title", "ai-title", "summary"). The
// whole text is read once and scanned for those row types; only the lines
// that can matter are parsed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace korvane::agents::adapters::claude_listing {

// What a listing shows of one thread file.
struct FileSummary {
  bool any_row = false;  // at least one line is a JSON row
  // The user's name for the thread, else the tool's, else the older
  // versions' summary, else the first question that is not the tool's own
  // harness text.
  std::optional<std::string> title;
  std::optional<std::string> cwd;         // the first row's "cwd"
  std::optional<std::string> created_at;  // the first "timestamp" of a row
  std::optional<std::string> updated_at;  // the last "timestamp" of a row

  bool operator==(const FileSummary&) const = default;
};

// Text the tool itself puts into a user row (a local command's caveat,
// name and output, reminders): no question of the user's.
bool harness_text(std::string_view text);

// The summary of rows given one by one in file order (every row parsed).
class RowSummary {
 public:
  void add(const json::Value& row);
  FileSummary finish() &&;

 private:
  bool any_row_ = false;
  bool title_done_ = false;
  std::optional<std::string> question_;
  std::optional<std::string> custom_title_;
  std::optional<std::string> ai_title_;
  std::optional<std::string> summary_;
  std::optional<std::string> created_at_;
  std::optional<std::string> updated_at_;
  std::optional<std::string> cwd_;
};

// The summary of a file's text, parsing only the lines that can change it;
// the same as a RowSummary of every line. (Row types and keys written with
// escapes instead of plain letters are not recognised.)
FileSummary summarize_text(std::string_view text);

// A file's bytes, in memory reused from one file to the next (never
// cleared or filled before a read).
class ReadBuffer {
 public:
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  friend struct BufferAccess;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// The summary of a thread file: read whole and scanned (a compressed file
// row by row). Fails with "read {path}" when it cannot be read. `buffer`
// is reused between files.
Result<FileSummary> summarize_file(const std::filesystem::path& file, ReadBuffer& buffer);

// Summaries kept between listings, by path. An entry holds while the file
// keeps its size, modification time and inode; a folder's entries for files
// that are gone are dropped when the folder is listed again.
class SummaryCache {
 public:
  // The summary of `file`, from the cache or read afresh (and kept).
  Result<FileSummary> get(const std::filesystem::path& file, ReadBuffer& buffer);
  // Drops the entries of files in `dir` that are not in `present`.
  void retain(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& present);
  // Drops the entries of every folder of `root` that is not in `present`.
  void retain_folders(const std::filesystem::path& root, const std::vector<std::filesystem::path>& present);
  std::size_t size() const;
  void clear();
  // How many summaries were read from files rather than taken from the cache.
  std::uint64_t reads() const;

 private:
  struct Stamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    ino_t inode = 0;
    dev_t device = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    FileSummary summary;
  };
  mutable std::mutex mu_;
  // folder -> file name -> entry
  std::unordered_map<std::string, std::unordered_map<std::string, Entry>> dirs_;
  std::uint64_t reads_ = 0;
};

// The process-wide cache of the Claude listing.
SummaryCache& summary_cache();

}  // namespace korvane::agents::adapters::claude_listing
