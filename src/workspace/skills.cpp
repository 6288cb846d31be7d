/*
 * Copies skill folders into the place inside a workspace where an agent program looks for them,
 * from cloned plugins or from a local library. For plugins, the steps run in a fixed order: check
 * the target, delete what the last manifest recorded, clone and copy each reference, write the new
 * manifest, then hide the copies from git. The manifest links one run to the next, because it
 * tells the next cleanup which folders it may delete. Problems with a single plugin or skill are
 * logged and skipped, while a failure on the target folder or the manifest ends the install with
 * an error. File work goes through async::run_blocking, which the coroutines await.
 */
#include "workspace/skills.hpp"

#include <set>
#include <sys/stat.h>

#include "base/async.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/url_util.hpp"
#include "workspace/git_branches.hpp"
#include "workspace/plugins.hpp"

namespace korvane::workspace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {
constexpr std::string_view kSkillsLog = "korvane::workspace::skills";

std::string_view trim(std::string_view s) { return url_util::trim_unicode_space(s); }

// Whether `path` lies inside `root` (both made absolute and normal).
bool is_within(const fs::path& path, const fs::path& root) {
  // The comparison goes part by part, not by string prefix: "/a/bc" is not inside "/a/b", though
  // the text begins the same. A path equal to the root counts as inside.
  auto p = path.lexically_normal();
  auto r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// Whether a symbolic link resolves to a place inside `boundary`.
bool resolves_within(const fs::path& link, const fs::path& boundary) {
  std::error_code ec;
  // canonical() follows every link and needs an existing target, so a dangling link or a link loop
  // counts as outside. The boundary is resolved too; otherwise a boundary that is itself reached
  // through a link would never match.
  fs::path target = fs::canonical(link, ec);
  if (ec) return false;
  fs::path root = fs::canonical(boundary, ec);
  if (ec) return false;
  return is_within(target, root);
}

// Refuses a target folder that leaves the workspace through a symbolic link
// on its way down (the program's one rule for writes inside a workspace).
Result<void> check_target_path(const fs::path& workspace, const fs::path& rel) {
  if (auto ok = fsutil::confined_path(workspace, rel); !ok) return fail(std::move(ok).error());
  return {};
}

}  // namespace

// Gives one "Skill(name)" pattern per distinct skill name. Going through a set sorts the patterns
// and drops duplicates, so the result does not depend on install order.
std::vector<std::string> InstalledSkillSet::allow_patterns() const {
  std::set<std::string> set;
  for (const auto& s : skills) set.insert("Skill(" + s.skill_name + ")");
  return {set.begin(), set.end()};
}

namespace skills {

// The match is exact and case-sensitive. An unknown provider gives nullopt, which install_for
// treats as nothing to install, not as an error. The returned view points at a string literal and
// stays valid.
std::optional<std::string_view> provider_skills_folder(std::string_view provider) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"claude", ".claude/skills"},   {"codex", ".codex/skills"},       {"cursor", ".cursor/skills"},
      {"gemini", ".agent_context/skills"}, {"copilot", ".github/skills"}, {"opencode", ".opencode/skills"},
      {"openclaw", ".openclaw/skills"},
  };
  for (const auto& [id, folder] : kTable) {
    if (id == provider) return folder;
  }
  return std::nullopt;
}

// Turns a plugin reference into a short lower-case part of a folder name. For example
// "Acme/My__Tools.git" loses ".git", the slash becomes "-", the two underscores share one "-", and
// the result is "acme-my-tools". A reference without ASCII letters or digits gives an empty slug.
std::string slug_for(std::string_view reference) {
  std::string_view t = trim(reference);
  while (t.ends_with(".git")) t.remove_suffix(4);
  const std::string host_prefix = std::string(plugins::kPluginHost) + "/";
  for (std::string_view prefix : {std::string_view("https://"), std::string_view("http://"), std::string_view("git@"),
                                  std::string_view(host_prefix)}) {
    while (t.starts_with(prefix)) t.remove_prefix(prefix.size());
  }
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    // The range test comes first so that isalnum only judges ASCII, whatever the locale says about
    // higher bytes.
    if (c < 0x80 && std::isalnum(c)) {
      out += static_cast<char>(std::tolower(c));
      ++i;
      continue;
    }
    // Any other character (a whole UTF-8 sequence) becomes one "-".
    std::size_t n = 1;
    if (c >= 0x80) {
      n = json::utf8_sequence_length(reinterpret_cast<const unsigned char*>(t.data()) + i,
                                     reinterpret_cast<const unsigned char*>(t.data()) + t.size());
      // A byte that starts no valid sequence is consumed alone; with a length of 0 the loop would
      // never advance.
      if (n == 0) n = 1;
    }
    if (out.empty() || out.back() != '-') out += '-';
    i += n;
  }
  while (!out.empty() && out.front() == '-') out.erase(0, 1);
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Only ASCII is left here, so cutting at 32 bytes cannot split a character.
  if (out.size() > 32) out.resize(32);
  return out;
}

// Deletes the folders the last manifest recorded, then the manifest itself. With a missing, linked
// or unreadable manifest nothing is touched. If the text does not parse, the record list is empty:
// the manifest goes but the folders stay.
void remove_previous(const fs::path& target) {
  const fs::path manifest = target / kManifestName;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(manifest, ec))) return;
  auto text = fsutil::read_file(manifest);
  if (!text) return;
  auto parsed = json::from_text<InstalledManifest>(*text);
  std::vector<InstalledSkill> records = parsed ? parsed->installed : std::vector<InstalledSkill>{};
  for (const auto& r : records) {
    // Only a real folder named korvane-… right inside the target goes; a
    // path with "..", elsewhere, or through a link deletes nothing.
    const fs::path p(r.install_path);
    const std::string name = p.filename().string();
    // install_path comes from a file in the workspace, so it is checked before anything is
    // deleted. The parent is compared as written, so a record made under another workspace path
    // does not match and its folder is left alone.
    bool plain = p.lexically_normal() == p && p.parent_path() == target && name.starts_with(kInstalledPrefix) &&
                 name != "." && name != "..";
    for (const auto& part : p) plain = plain && part != "..";
    if (!plain) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link put in place of the folder is not taken for a
    // directory.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    fs::remove_all(p, ec);
  }
  fs::remove(manifest, ec);
}

// Replaces the manifest with exactly the given list. JSON text must be UTF-8 while file names may
// hold other bytes, so such a path is refused before anything is written.
Result<void> persist_manifest(const fs::path& target, const std::vector<InstalledSkill>& installed) {
  InstalledManifest m{installed};
  for (const auto& s : m.installed) {
    if (!json::is_valid_utf8(s.install_path)) return fail("path contains invalid UTF-8 characters");
  }
  const fs::path path = target / kManifestName;
  auto written = fsutil::write_atomic(path, json::to_pretty(m), fsutil::WriteOptions{.mode = 0644});
  if (!written) return fail(std::move(written).error().context(fmt::format("writing manifest {}", path.string())));
  return {};
}

// Copies a tree into dest, overwriting files of the same name but keeping others already there;
// callers that want an exact copy clear dest first. The first error stops the copy and leaves what
// was copied so far. With a boundary, links that resolve outside it are skipped silently; without
// one, links are followed wherever they lead.
Result<void> copy_dir_recursive_blocking(const fs::path& source, const fs::path& dest,
                                         const std::optional<fs::path>& boundary) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("creating {}", dest.string())));
  fs::directory_iterator it(source, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("reading {}", source.string())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error(ec.message()).context(fmt::format("reading {}", source.string())));
    const fs::path from = it->path();
    const fs::path to = dest / from.filename();
    fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("reading {}", from.string())));
    if (fs::is_directory(st)) {
      KV_TRY(copy_dir_recursive_blocking(from, to, boundary));
    } else if (fs::is_symlink(st) || fs::is_regular_file(st)) {
      if (fs::is_symlink(st) && boundary && !resolves_within(from, *boundary)) continue;
      // copy_file follows a link, so the copy holds the target's content as a regular file and no
      // longer depends on the source tree.
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(Error(ec.message()).context(fmt::format("copy {} \u2192 {}", from.string(), to.string())));
    }
    // Pipes, sockets and devices are skipped.
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop; this check
  // keeps a listing cut short from passing as a complete copy.
  if (ec) return fail(Error(ec.message()).context(fmt::format("reading {}", source.string())));
  return {};
}

awaitable<Result<void>> copy_dir_recursive(fs::path source, fs::path dest, std::optional<fs::path> boundary) {
  auto job = [source = std::move(source), dest = std::move(dest), boundary = std::move(boundary)] {
    return copy_dir_recursive_blocking(source, dest, boundary);
  };
  co_return co_await async::run_blocking(std::move(job));
}

std::optional<fs::path> tamrel_skills_dir() {
  auto home = plugins::home_dir();
  if (!home) return std::nullopt;
  return *home / ".tamrel" / "skills";
}

namespace {

// Returns false when the name is not a single path component or the library has no such folder,
// and an error when the copy itself fails. The name check matters because of the removal below:
// with ".." the destination would be .claude itself.
Result<bool> ensure_skill_blocking(const fs::path& library, const fs::path& project, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  const fs::path source = library / name;
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return false;
  // Nothing is removed or written through a link that leaves the project.
  const fs::path rel = fs::path(".claude") / "skills" / name;
  KV_TRY(check_target_path(project, rel));
  const fs::path dest = project / rel;
  // The old copy goes first because the copy only adds and overwrites; files since dropped from
  // the library would otherwise remain.
  fs::remove_all(dest, ec);
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("creating {}", dest.parent_path().string())));
  KV_TRY(copy_dir_recursive_blocking(source, dest, std::nullopt));
  return true;
}

struct SkillEntry {
  fs::path path;
  std::string name;
};

// The skill folders of a plugin's skills folder, in listing order.
Result<std::vector<SkillEntry>> list_skills(const fs::path& dir, const fs::path& clone) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error(ec.message()));
  std::vector<SkillEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an unreadable entry ends the listing
    std::string name = it->path().filename().string();
    if (!json::is_valid_utf8(name)) continue;
    fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(st)) {
      if (!fs::is_directory(it->path(), ec) || !resolves_within(it->path(), clone)) continue;
    } else if (!fs::is_directory(st)) {
      continue;
    }
    out.push_back(SkillEntry{it->path(), std::move(name)});
  }
  return out;
}

// Log lines, outside the coroutine bodies (g++ 12 mishandles braced lists
// of strings inside coroutines).
void warn_clone_failed(const std::string& plugin, const Error& e) {
  logging::warn(kSkillsLog, "plugin clone failed; skipping", {{"plugin", plugin}, {"error", e.chain()}});
}
void warn_no_skills(const std::string& plugin) {
  logging::warn(kSkillsLog, "plugin has no skills/ directory \u2014 nothing to inject", {{"plugin", plugin}});
}
void warn_list_failed(const std::string& plugin, const Error& e) {
  logging::warn(kSkillsLog, "could not list plugin skills", {{"plugin", plugin}, {"error", e.chain()}});
}
void warn_copy_failed(const std::string& plugin, const std::string& skill, const Error& e) {
  logging::warn(kSkillsLog, "skill copy failed; skipping", {{"plugin", plugin}, {"skill", skill}, {"error", e.chain()}});
}
void log_installed(const std::string& plugin, const std::string& skill, const std::string& source,
                   const std::string& commit) {
  logging::info(kSkillsLog, "plugin skill installed",
                {{"plugin", plugin}, {"skill", skill}, {"source", source}, {"commit", commit}});
}
// Builds the argument list with push_back so that install_for needs no braced list of strings in
// its coroutine body.
std::vector<std::string> args2(std::string a, std::string b) {
  std::vector<std::string> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}

}  // namespace

awaitable<Result<bool>> ensure_skill_in_workspace(fs::path library, fs::path project, std::string name) {
  auto job = [library = std::move(library), project = std::move(project), name = std::move(name)] {
    return ensure_skill_blocking(library, project, name);
  };
  co_return co_await async::run_blocking(std::move(job));
}

awaitable<Result<InstalledSkillSet>> install_for(fs::path workspace, std::string provider,
                                                 std::vector<std::string> references) {
  InstalledSkillSet set;
  // An empty list returns before the cleanup, so skills from an earlier run stay in place. A list
  // of only blank references does go on: it clears them and writes an empty manifest.
  if (references.empty()) co_return set;
  auto folder = provider_skills_folder(provider);
  if (!folder) co_return set;
  const fs::path rel{std::string(*folder)};
  const fs::path target = workspace / rel;
  // This must come before prepare, which already deletes and creates folders under the target.
  if (auto ok = check_target_path(workspace, rel); !ok) co_return fail(std::move(ok).error());

  auto prepare = [target] () -> Result<void> {
    remove_previous(target);
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("creating skill dir {}", target.string())));
    return {};
  };
  if (auto ok = co_await async::run_blocking(std::move(prepare)); !ok) co_return fail(std::move(ok).error());

  for (const auto& raw : references) {
    const std::string reference(trim(raw));
    if (reference.empty()) continue;
    PluginRef ref = plugins::parse_plugin_ref(reference);
    auto clone = co_await plugins::ensure_cached(ref);
    if (!clone) {
      warn_clone_failed(reference, clone.error());
      continue;
    }
    auto skills_dir = plugins::locate_skills_dir(*clone);
    if (!skills_dir) {
      warn_no_skills(reference);
      continue;
    }
    const std::string slug = slug_for(reference);
    auto listing = [dir = *skills_dir, c = *clone] { return list_skills(dir, c); };
    auto entries = co_await async::run_blocking(std::move(listing));
    if (!entries) {
      warn_list_failed(reference, entries.error());
      continue;
    }
    // The commit is only used in the log line; if git fails, the skill is still installed and
    // logged as "unknown".
    auto commit = co_await git_branches::git(clone->string(), args2("rev-parse", "HEAD"));
    for (const auto& entry : *entries) {
      const std::string folder_name = fmt::format("{}{}-{}", kInstalledPrefix, slug, entry.name);
      const fs::path dest = target / folder_name;
      // The manifest cleanup misses folders it has no record of, and a reference listed twice
      // leads to the same folder. Clearing here keeps old files from mixing with the new copy.
      auto clear = [dest] {
        std::error_code ec;
        fs::remove_all(dest, ec);
        return true;
      };
      (void)co_await async::run_blocking(std::move(clear));
      // The clone is the boundary, so a link in a plugin cannot bring files from elsewhere on the
      // machine into the workspace.
      auto copied = co_await copy_dir_recursive(entry.path, dest, *clone);
      if (!copied) {
        warn_copy_failed(reference, entry.name, copied.error());
        continue;
      }
      log_installed(reference, folder_name, ref.url, commit ? std::string(trim(*commit)) : std::string("unknown"));
      set.skills.push_back(InstalledSkill{reference, folder_name, dest.string()});
    }
  }

  // Written after the loop, so it lists only the skills whose copy succeeded. The list is copied
  // into the job because set is still returned to the caller.
  auto persist = [target, installed = set.skills] { return persist_manifest(target, installed); };
  if (auto ok = co_await async::run_blocking(std::move(persist)); !ok) co_return fail(std::move(ok).error());

  // Installed skills and their manifest never show as changes of the user's
  // repository.
  if (auto top = co_await git_branches::git(workspace.string(), args2("rev-parse", "--show-toplevel"))) {
    std::error_code ec;
    // git prints the top folder with links resolved, so the target is resolved as well before the
    // two are compared. Outside a repository the git call fails and this whole step is skipped.
    fs::path t = fs::weakly_canonical(target, ec);
    fs::path r = fs::path(std::string(trim(*top)));
    if (!ec && is_within(t, r)) {
      // The leading "/" anchors the pattern at the top of the repository. With the top at /r and
      // the workspace at /r/app, codex skills give "/app/.codex/skills/" followed by the install
      // prefix and "*", so the user's own skills without that prefix stay visible to git.
      std::string pattern = "/" + t.lexically_relative(r).generic_string() + "/" + std::string(kInstalledPrefix) + "*";
      (void)co_await git_branches::exclude_in_repo(workspace.string(), pattern);
    }
  }
  co_return set;
}

}  // namespace skills
}  // namespace korvane::workspace
