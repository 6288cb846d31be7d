/*
 * Keeps each project's record in a JSON file whose name is a hash of the project's path. A path is
 * first normalised, then hashed to a slug, and the slug gives both the file and its lock.
 * Functions ending in _unlocked expect that lock to be held already; the blocking methods and
 * update take it. The awaitable methods wrap this same work in a job and pass it to run_blocking.
 * Each write of a record is followed by a write of its skill index.
 */
#include "memory/project_memory.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <system_error>

#include "base/async.hpp"
#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "base/timefmt.hpp"
#include "memory/skill_index.hpp"

namespace korvane::memory {

namespace {

constexpr std::string_view kProjectMemoryLog = "korvane::memory";

// Accepts just the form project_slug produces, so upper-case hex is refused too.
bool is_slug(std::string_view s) {
  if (s.size() != 16) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The skill index beside the file follows each write; without it a session
// start reads the whole file, so a failure costs time only.
void keep_index(const fs::path& file, std::string_view text, const ProjectMemory& memory) {
  if (auto ok = skill_index::write_for(file, text, memory); !ok) {
    logging::warn(kProjectMemoryLog, "memory: skill index write failed", {{"error", ok.error().chain()}});
  }
}

// The caller must hold the file's lock. The index is written last, from the same text as the file,
// and its failure does not fail the save.
Result<void> save_unlocked(const ProjectMemory& memory, const fs::path& base_dir) {
  (void)fsutil::create_dirs(base_dir / "project_memory");
  // The file name comes from the id; an id that is not a slug would name
  // some other file, so it is refused.
  fs::path file = project_memory_path(base_dir, memory.project_id);
  if (!is_slug(memory.project_id)) {
    return fail(Error(fmt::format("invalid project id `{}`", memory.project_id))
                    .context(fmt::format("writing {}", file.string())));
  }
  std::string text = json::to_pretty(memory);
  auto written = fsutil::write_atomic(file, text);
  if (!written) return fail(std::move(written).error().context(fmt::format("writing {}", file.string())));
  keep_index(file, text, memory);
  return {};
}

// project_path must already be normalised: detect_project hashes it again, and another spelling
// would lead to a different file than the one that was looked up. The skeleton is returned only
// once it has been saved.
Result<LoadedProjectMemory> create_skeleton(const fs::path& base_dir, const std::string& project_path) {
  ProjectMemory skeleton = detect_project(project_path);
  KV_TRY(save_unlocked(skeleton, base_dir));
  return LoadedProjectMemory{std::move(skeleton), false};
}

Result<LoadedProjectMemory> load_unlocked(const fs::path& base_dir, const std::string& project_path,
                                          const std::string& slug, const fs::path& file) {
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return create_skeleton(base_dir, project_path);

  auto bytes = fsutil::read_file(file);
  // A file that exists but cannot be read is an error, not a reason for a skeleton, which would
  // replace its content.
  if (!bytes) return fail(std::move(bytes).error().context(fmt::format("reading {}", file.string())));

  auto parsed = json::from_text<ProjectMemory>(*bytes);
  if (parsed) {
    // The record belongs to the file it was read from, whatever id it names.
    parsed->project_id = slug;
    // Fills the gap in the returned record only; the file itself is not rewritten here.
    if (parsed->project_path.empty()) parsed->project_path = project_path;
    // Loading can therefore write too: an index that is not current is rebuilt from the bytes just
    // read.
    if (!skill_index::is_current(file)) keep_index(file, *bytes, *parsed);
    return LoadedProjectMemory{std::move(*parsed), true};
  }
  logging::warn(kProjectMemoryLog, "memory: project_memory.json corrupt — creating fresh skeleton",
                {{"path", file.string()}, {"error", parsed.error().chain()}});
  // Must come before create_skeleton, which writes to this same path.
  auto moved = fsutil::move_aside_corrupt(file);
  if (!moved) {
    // Never write over what could not be kept aside.
    return fail(std::move(moved).error().context(fmt::format("writing {}", file.string())));
  }
  logging::warn(kProjectMemoryLog, "memory: corrupt project memory moved aside", {{"path", moved->string()}});
  return create_skeleton(base_dir, project_path);
}

}  // namespace

// Gives one mutex per normalised path, so "a/./b" and "a/b" share a lock. Entries are never
// removed, which keeps the returned reference valid for later callers. The registry's own mutex
// covers just the lookup, and the locks work within this process only.
std::mutex& file_lock(const fs::path& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mu);
  auto& slot = registry[path.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string project_slug(std::string_view project_path) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(project_path.data(), project_path.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  // Eight digest bytes at two digits each make the 16 characters; a byte 0x3f becomes "3" then
  // "f". The hash covers the exact text, so "/a" and "/a/" would get different slugs unless
  // normalised first.
  for (unsigned i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

fs::path project_memory_path(const fs::path& base_dir, std::string_view slug) {
  return base_dir / "project_memory" / (std::string(slug) + ".json");
}

ProjectMemory detect_project(std::string_view project_path) {
  ProjectMemory m;
  m.project_id = project_slug(project_path);
  m.project_path = std::string(project_path);
  m.last_updated = now_rfc3339();
  return m;
}

// Each failing step falls back to the path it had before, so a result is always returned. Empty
// input stays empty and does not turn into the current folder.
std::string normal_project_path(std::string_view project_path) {
  if (project_path.empty()) return {};
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(project_path), ec);
  if (ec) p = fs::path(project_path);
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) resolved = p;
  // Trailing slashes are then cut down to a length of one, so "/work/app/" becomes "/work/app"
  // while the root "/" survives.
  std::string out = resolved.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<LoadedProjectMemory> ProjectMemory::load_or_create_blocking(const fs::path& base_dir,
                                                                   const std::string& project_path) {
  std::string path = normal_project_path(project_path);
  std::string slug = project_slug(path);
  fs::path file = project_memory_path(base_dir, slug);
  // Held from the existence check to the skeleton's save, so of two first loads in this process
  // the second finds the file the first one made.
  std::lock_guard lock(file_lock(file));
  return load_unlocked(base_dir, path, slug, file);
}

// Writes the whole record as it stands, replacing whatever was saved since it was loaded. Use
// update for a change that must build on the latest state.
Result<void> ProjectMemory::save_blocking(const fs::path& base_dir) const {
  std::lock_guard lock(file_lock(project_memory_path(base_dir, project_id)));
  return save_unlocked(*this, base_dir);
}

boost::asio::awaitable<Result<LoadedProjectMemory>> ProjectMemory::load_or_create(fs::path base_dir,
                                                                                  std::string project_path) {
  // The job owns its strings, so it does not depend on the caller's while it runs.
  auto job = [base_dir = std::move(base_dir), project_path = std::move(project_path)] {
    return load_or_create_blocking(base_dir, project_path);
  };
  co_return co_await async::run_blocking(std::move(job));
}

boost::asio::awaitable<Result<void>> ProjectMemory::save(fs::path base_dir) const {
  // Works on a copy, so the caller may change the record during the write. The copy is made when
  // the coroutine starts, not when save is called, so the object must live until then.
  auto job = [copy = *this, base_dir = std::move(base_dir)] { return copy.save_blocking(base_dir); };
  co_return co_await async::run_blocking(std::move(job));
}

// change runs inside the job with the file's lock held. It must not load or save the same project
// itself, because the mutex is not recursive and the call would deadlock.
boost::asio::awaitable<Result<LoadedProjectMemory>> ProjectMemory::update(
    fs::path base_dir, std::string project_path, std::function<bool(ProjectMemory&)> change) {
  auto job = [base_dir = std::move(base_dir), project_path = std::move(project_path),
              change = std::move(change)]() -> Result<LoadedProjectMemory> {
    std::string path = normal_project_path(project_path);
    std::string slug = project_slug(path);
    fs::path file = project_memory_path(base_dir, slug);
    std::lock_guard lock(file_lock(file));
    auto loaded = load_unlocked(base_dir, path, slug, file);
    if (!loaded) return loaded;
    // When change returns false nothing is written, yet any edits it made are still in the
    // returned record. A failed save returns the error instead of the record.
    if (change(loaded->memory)) KV_TRY(save_unlocked(loaded->memory, base_dir));
    return loaded;
  };
  co_return co_await async::run_blocking(std::move(job));
}

void ProjectMemory::touch() { last_updated = now_rfc3339(); }

// A skill with a known name refreshes the first stored entry of that name: its count, confidence,
// time and triggers. The entry keeps its id, solution and success rate, and the rest of the new
// skill is dropped.
void ProjectMemory::add_or_update_skill(LearnedSkill skill) {
  for (auto& stored : learned_skills) {
    if (stored.name != skill.name) continue;
    // Stops at the maximum, where one more step would wrap to 0.
    if (stored.applied_count < std::numeric_limits<std::uint32_t>::max()) ++stored.applied_count;
    // A repeat adds 10 up to 90, unless the new skill brings more: 70 becomes 80 and 85 becomes
    // 90. The sum is made as unsigned, so it cannot wrap in 8 bits.
    unsigned raised = std::min(static_cast<unsigned>(stored.confidence) + 10u, 90u);
    stored.confidence = static_cast<std::uint8_t>(std::max(raised, static_cast<unsigned>(skill.confidence)));
    stored.learned_at = std::move(skill.learned_at);
    stored.triggers = std::move(skill.triggers);
    return;
  }
  learned_skills.push_back(std::move(skill));
}

std::vector<LearnedSkill> skills_by_success_rate(const std::vector<LearnedSkill>& skills) {
  // Sorts a copy, so the stored order stays as it was.
  std::vector<LearnedSkill> out = skills;
  std::stable_sort(out.begin(), out.end(),
                   [](const LearnedSkill& a, const LearnedSkill& b) { return a.success_rate > b.success_rate; });
  return out;
}

}  // namespace korvane::memory
