/*
 * Loads, edits and saves one session's record on disk. The two `_unlocked` helpers do the file
 * work and take no lock; the blocking entry points and the job in `update` test the id or leave
 * that to the save, take the file's lock once and call them. The coroutines wrap this work in a
 * job for `async::run_blocking`. Loading and then saving takes the lock twice, so another writer
 * can get in between; `update` holds it over the whole read, change and write.
 */
#include "memory/session_memory.hpp"

#include <system_error>

#include "base/async.hpp"
#include "base/fsutil.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"
#include "base/timefmt.hpp"
#include "memory/notepad.hpp"

namespace korvane::memory {

namespace {

constexpr std::string_view kSessionMemoryLog = "korvane::memory";

enum class LoadStatus { none, ok, unreadable, corrupt };

// `memory` is set only with `ok`, and `error` only with `unreadable` or `corrupt`, so test
// `status` before using either.
struct RawLoad {
  LoadStatus status = LoadStatus::none;
  std::optional<SessionMemory> memory;
  Error error;
};

// The caller must hold the file's lock. Saving derives the folder from `session_id`, so taking the
// id from the folder makes a record copied from elsewhere save back to where it was read. A file
// holding just `{}` counts as `ok`: each field keeps its default except `session_id`.
RawLoad load_unlocked(const fs::path& base_dir, const std::string& session_id) {
  RawLoad out;
  fs::path file = memory_json_path(base_dir, session_id);
  std::error_code ec;
  auto status = fs::status(file, ec);
  // The status stays `none`, which callers treat as no record rather than an error.
  if (ec || !fs::exists(status)) return out;
  auto bytes = fsutil::read_file(file);
  if (!bytes) {
    out.status = LoadStatus::unreadable;
    out.error = std::move(bytes).error().context(fmt::format("reading {}", file.string()));
    return out;
  }
  auto parsed = json::from_text<SessionMemory>(*bytes);
  if (!parsed) {
    out.status = LoadStatus::corrupt;
    out.error = std::move(parsed).error().context("parsing memory.json");
    return out;
  }
  // The record belongs to the folder it was read from, whatever id it names.
  parsed->session_id = session_id;
  out.status = LoadStatus::ok;
  out.memory = std::move(*parsed);
  return out;
}

// The caller must hold the file's lock, which is a plain `std::mutex`: taking it again here would
// deadlock.
Result<void> save_unlocked(SessionMemory& memory, const fs::path& base_dir) {
  // Stamped before anything can fail, so the record carries the new time even when the save does
  // not succeed.
  memory.updated_at = now_rfc3339();
  fs::path file = memory_json_path(base_dir, memory.session_id);
  // Tested before the folder is created, since the id becomes a folder name.
  if (!ids::is_safe_id(memory.session_id)) {
    return fail(Error(fmt::format("invalid session id `{}`", memory.session_id))
                    .context(fmt::format("writing {}", file.string())));
  }
  (void)fsutil::create_dirs(file.parent_path());
  // This has to come before the atomic write, which would replace the existing file. The check
  // uses the same parser as the load, so both agree on what is corrupt; the parsed value is
  // dropped, as only success matters.
  auto kept = fsutil::move_aside_unparsed(file, "memory: session memory", kSessionMemoryLog,
                                         [](std::string_view existing) {
                                           return json::from_text<SessionMemory>(existing).map([](auto&&) {});
                                         });
  // Stopping here leaves the old file unreplaced when it could not be dealt with.
  if (!kept) return fail(std::move(kept).error().context(fmt::format("writing {}", file.string())));
  auto written = fsutil::write_atomic(file, json::to_pretty(memory));
  if (!written) return fail(std::move(written).error().context(fmt::format("writing {}", file.string())));

  // The notepad is only a view of memory.json, which now holds the record.
  fs::path notepad = notepad_md_path(base_dir, memory.session_id);
  auto view = fsutil::write_atomic(notepad, notepad::render_markdown(memory));
  if (!view) {
    logging::warn(kSessionMemoryLog, "memory: notepad write failed",
                  {{"path", notepad.string()},
                   {"error", std::move(view).error().context(fmt::format("writing {}", notepad.string())).chain()}});
  }
  return {};
}

}  // namespace

// The id is joined as it stands; the functions that read or write test it with `ids::is_safe_id`.
fs::path memory_json_path(const fs::path& base_dir, std::string_view session_id) {
  return base_dir / "runtime_sessions" / std::string(session_id) / "memory.json";
}

// Keep this in the folder of memory.json, the only one `save_unlocked` creates.
fs::path notepad_md_path(const fs::path& base_dir, std::string_view session_id) {
  return base_dir / "runtime_sessions" / std::string(session_id) / "notepad.md";
}

SessionMemory SessionMemory::make_new(std::string session_id, std::string runtime_id, std::string project_path) {
  SessionMemory m;
  // One clock reading for both fields, so a new record has equal times.
  std::string now = now_rfc3339();
  m.created_at = now;
  m.updated_at = now;
  m.session_id = std::move(session_id);
  m.runtime_id = std::move(runtime_id);
  m.project_path = std::move(project_path);
  return m;
}

Result<std::optional<SessionMemory>> SessionMemory::load_blocking(const fs::path& base_dir,
                                                                  const std::string& session_id) {
  // An unsafe id looks the same to the caller as a missing file: nullopt, no error.
  if (!ids::is_safe_id(session_id)) return std::optional<SessionMemory>{};
  std::lock_guard lock(file_lock(memory_json_path(base_dir, session_id)));
  RawLoad raw = load_unlocked(base_dir, session_id);
  if (raw.status == LoadStatus::unreadable || raw.status == LoadStatus::corrupt) return fail(std::move(raw.error));
  return std::move(raw.memory);
}

Result<void> SessionMemory::save_blocking(const fs::path& base_dir) {
  std::lock_guard lock(file_lock(memory_json_path(base_dir, session_id)));
  return save_unlocked(*this, base_dir);
}

boost::asio::awaitable<Result<std::optional<SessionMemory>>> SessionMemory::load(fs::path base_dir,
                                                                                 std::string session_id) {
  // The job owns its path and id, so it does not depend on the caller's arguments.
  auto job = [base_dir = std::move(base_dir), session_id = std::move(session_id)] {
    return load_blocking(base_dir, session_id);
  };
  co_return co_await async::run_blocking(std::move(job));
}

boost::asio::awaitable<Result<void>> SessionMemory::save(fs::path base_dir) {
  // The caller's record keeps the new `updated_at` whatever the outcome.
  updated_at = now_rfc3339();
  // The job saves a copy, so edits made to this record while the save is pending are not written.
  // The object must outlive the coroutine, which assigns `updated_at` after resuming.
  auto job = [copy = *this, base_dir = std::move(base_dir)]() mutable -> std::pair<Result<void>, std::string> {
    auto r = copy.save_blocking(base_dir);
    return {std::move(r), copy.updated_at};
  };
  auto [result, stamp] = co_await async::run_blocking(std::move(job));
  updated_at = std::move(stamp);
  co_return result;
}

// `change` runs with the file's lock held, so it must not call the blocking load or save for the
// same session. If it returns false nothing is written, yet the returned record still shows its
// edits.
boost::asio::awaitable<Result<std::optional<SessionMemory>>> SessionMemory::update(
    fs::path base_dir, std::string session_id, std::function<bool(SessionMemory&)> change) {
  auto job = [base_dir = std::move(base_dir), session_id = std::move(session_id),
              change = std::move(change)]() -> Result<std::optional<SessionMemory>> {
    if (!ids::is_safe_id(session_id)) return std::optional<SessionMemory>{};
    std::lock_guard lock(file_lock(memory_json_path(base_dir, session_id)));
    RawLoad raw = load_unlocked(base_dir, session_id);
    if (raw.status == LoadStatus::unreadable || raw.status == LoadStatus::corrupt) return fail(std::move(raw.error));
    if (!raw.memory) return std::optional<SessionMemory>{};
    if (change(*raw.memory)) KV_TRY(save_unlocked(*raw.memory, base_dir));
    return std::move(raw.memory);
  };
  co_return co_await async::run_blocking(std::move(job));
}

// Leaves `updated_at` alone; the next save stamps it.
void SessionMemory::append_manual_note(std::string content, std::vector<std::string> tags) {
  ManualNote note;
  note.id = ids::new_uuid_v4();
  note.at = now_rfc3339();
  note.content = std::move(content);
  note.tags = std::move(tags);
  manual_notes.push_back(std::move(note));
}

// Unlike `load_blocking`, this drops the error of an unreadable or corrupt file; `present` stays
// false, as for a missing one.
SessionMemoryLoad load_session_memory_for_start(const fs::path& base_dir, const std::string& session_id) {
  SessionMemoryLoad out;
  if (!ids::is_safe_id(session_id)) return out;
  fs::path file = memory_json_path(base_dir, session_id);
  std::lock_guard lock(file_lock(file));
  RawLoad raw = load_unlocked(base_dir, session_id);
  if (raw.status == LoadStatus::ok) {
    out.memory = std::move(raw.memory);
    out.present = true;
  }
  // A corrupt file is moved aside by the save of the fresh record.
  return out;
}

}  // namespace korvane::memory
