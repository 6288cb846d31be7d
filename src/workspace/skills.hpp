// Skills of plugin repositories installed into an agent tool's skills folder
// of a workspace (recorded in "korvane-installed.json" there, replaced whole
// by the next installation), and skills copied from the user's own library
// ~/.tamrel/skills into a project.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"

namespace korvane::workspace {

struct InstalledSkill {
  std::string plugin;      // the reference as written, trimmed
  std::string skill_name;  // the installed folder's name
  std::string install_path;

  bool operator==(const InstalledSkill&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("plugin", s.plugin);
    f("skill_name", s.skill_name);
    f("install_path", s.install_path);
  }
};

struct InstalledManifest {
  std::vector<InstalledSkill> installed;

  bool operator==(const InstalledManifest&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("installed", s.installed);
  }
};

// What one installation put in place.
struct InstalledSkillSet {
  std::vector<InstalledSkill> skills;
  // "Skill(<skill_name>)" per skill, ascending by bytes, without duplicates.
  std::vector<std::string> allow_patterns() const;
};

namespace skills {

inline constexpr std::string_view kManifestName = "korvane-installed.json";
inline constexpr std::string_view kInstalledPrefix = "korvane-";

// The skills folder of a provider relative to a workspace (".claude/skills"
// for "claude", …); none for a provider without one.
std::optional<std::string_view> provider_skills_folder(std::string_view provider);

// Installs the skills of every reference for the provider into the
// workspace. Fails only when the target folder cannot be made or the
// manifest cannot be written; a reference that fails is a warning.
boost::asio::awaitable<Result<InstalledSkillSet>> install_for(std::filesystem::path workspace, std::string provider,
                                                              std::vector<std::string> references);
// Deletes what the target's manifest lists (only `korvane-*` folders right
// inside the target, never through a symbolic link), then the manifest.
void remove_previous(const std::filesystem::path& target);
Result<void> persist_manifest(const std::filesystem::path& target, const std::vector<InstalledSkill>& installed);
// Copies a folder tree; with a boundary, symbolic links that resolve outside
// it are skipped.
boost::asio::awaitable<Result<void>> copy_dir_recursive(std::filesystem::path source, std::filesystem::path dest,
                                                        std::optional<std::filesystem::path> boundary);
Result<void> copy_dir_recursive_blocking(const std::filesystem::path& source, const std::filesystem::path& dest,
                                         const std::optional<std::filesystem::path>& boundary);
// ~/.tamrel/skills; none without a home folder.
std::optional<std::filesystem::path> tamrel_skills_dir();
// Copies library/<name> to <project>/.claude/skills/<name>, replacing an
// earlier copy; false when the library has no such skill.
boost::asio::awaitable<Result<bool>> ensure_skill_in_workspace(std::filesystem::path library,
                                                               std::filesystem::path project, std::string name);
// The slug of a reference: lower-case letters, digits and "-", at most 32 bytes.
std::string slug_for(std::string_view reference);

}  // namespace skills
}  // namespace korvane::workspace
