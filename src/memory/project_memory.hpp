// Project memory: one JSON file per project under <base>/project_memory,
// named by the project's slug. Holds the project's directives, notes and the
// skills learned from finished sessions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "memory/record_form.hpp"

namespace korvane::memory {

namespace fs = std::filesystem;

struct TechStack {
  static constexpr bool kArrayForm = true;
  std::vector<std::string> languages;
  std::vector<std::string> frameworks;
  std::vector<std::string> tooling;
  bool operator==(const TechStack&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("languages", s.languages, json::defaulted);
    f("frameworks", s.frameworks, json::defaulted);
    f("tooling", s.tooling, json::defaulted);
  }
};

struct BuildInfo {
  static constexpr bool kArrayForm = true;
  std::optional<std::string> build_cmd;
  std::optional<std::string> test_cmd;
  std::optional<std::string> lint_cmd;
  std::optional<std::string> format_cmd;
  bool operator==(const BuildInfo&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("build_cmd", s.build_cmd);
    f("test_cmd", s.test_cmd);
    f("lint_cmd", s.lint_cmd);
    f("format_cmd", s.format_cmd);
  }
};

struct CodeConventions {
  static constexpr bool kArrayForm = true;
  std::vector<std::string> style_notes;
  std::vector<std::string> anti_patterns;
  bool operator==(const CodeConventions&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("style_notes", s.style_notes, json::defaulted);
    f("anti_patterns", s.anti_patterns, json::defaulted);
  }
};

// A directive of the user and a free note share one shape.
struct UserDirective {
  static constexpr bool kArrayForm = true;
  std::string id;
  std::string content;
  std::string at;
  bool operator==(const UserDirective&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id, json::defaulted);
    f("content", s.content, json::defaulted);
    f("at", s.at, json::defaulted);
  }
};
using CustomNote = UserDirective;

struct HotPath {
  static constexpr bool kArrayForm = true;
  std::string path;
  std::uint32_t touches = 0;
  bool operator==(const HotPath&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("path", s.path, json::defaulted);
    f("touches", s.touches, json::defaulted);
  }
};

struct SkillTriggers {
  static constexpr bool kArrayForm = true;
  std::vector<std::string> keywords;
  std::vector<std::string> file_globs;
  bool operator==(const SkillTriggers&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("keywords", s.keywords, json::defaulted);
    f("file_globs", s.file_globs, json::defaulted);
  }
};

struct CodeExample {
  static constexpr bool kArrayForm = true;
  std::string language;
  std::string snippet;
  bool operator==(const CodeExample&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("language", s.language, json::defaulted);
    f("snippet", s.snippet, json::defaulted);
  }
};

struct RelatedFile {
  static constexpr bool kArrayForm = true;
  std::string path;
  std::string reason;
  bool operator==(const RelatedFile&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("path", s.path, json::defaulted);
    f("reason", s.reason, json::defaulted);
  }
};

// One problem a session ran into and got past; merged by `name`.
struct LearnedSkill {
  static constexpr bool kArrayForm = true;
  std::string skill_id;
  std::string name;
  std::string description;
  SkillTriggers triggers;
  std::string problem_statement;
  std::string root_cause;
  std::string solution;
  std::vector<std::string> caveats;
  std::optional<CodeExample> code_example;
  std::uint8_t confidence = 0;
  std::string learned_at;
  std::uint32_t applied_count = 0;
  std::uint8_t success_rate = 0;
  std::vector<RelatedFile> related_files;
  bool operator==(const LearnedSkill&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("skill_id", s.skill_id, json::defaulted);
    f("name", s.name, json::defaulted);
    f("description", s.description, json::defaulted);
    f("triggers", s.triggers, json::defaulted);
    f("problem_statement", s.problem_statement, json::defaulted);
    f("root_cause", s.root_cause, json::defaulted);
    f("solution", s.solution, json::defaulted);
    f("caveats", s.caveats, json::defaulted);
    f("code_example", s.code_example);
    f("confidence", s.confidence, json::defaulted);
    f("learned_at", s.learned_at, json::defaulted);
    f("applied_count", s.applied_count, json::defaulted);
    f("success_rate", s.success_rate, json::defaulted);
    f("related_files", s.related_files, json::defaulted);
  }
};

struct LoadedProjectMemory;

// The memory of one project.
struct ProjectMemory {
  static constexpr bool kArrayForm = true;
  std::string project_id;
  std::string project_path;
  std::string last_updated;
  TechStack tech_stack;
  BuildInfo build_info;
  CodeConventions code_conventions;
  std::vector<UserDirective> user_directives;
  std::vector<CustomNote> custom_notes;
  std::vector<HotPath> hot_paths;
  std::vector<LearnedSkill> learned_skills;
  bool operator==(const ProjectMemory&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("project_id", s.project_id, json::defaulted);
    f("project_path", s.project_path, json::defaulted);
    f("last_updated", s.last_updated, json::defaulted);
    f("tech_stack", s.tech_stack, json::defaulted);
    f("build_info", s.build_info, json::defaulted);
    f("code_conventions", s.code_conventions, json::defaulted);
    f("user_directives", s.user_directives, json::defaulted);
    f("custom_notes", s.custom_notes, json::defaulted);
    f("hot_paths", s.hot_paths, json::defaulted);
    f("learned_skills", s.learned_skills, json::defaulted);
  }

  // Reads the project's file; a missing file, or one that does not parse
  // (moved aside first), is replaced by a saved skeleton. `loaded` tells
  // whether the record came from an existing file.
  static boost::asio::awaitable<Result<LoadedProjectMemory>> load_or_create(fs::path base_dir,
                                                                            std::string project_path);
  // Writes the record atomically to the file of its `project_id`.
  boost::asio::awaitable<Result<void>> save(fs::path base_dir) const;

  // Blocking forms of the two above, for callers already off the task threads.
  static Result<LoadedProjectMemory> load_or_create_blocking(const fs::path& base_dir,
                                                             const std::string& project_path);
  Result<void> save_blocking(const fs::path& base_dir) const;

  // Loads (or creates), lets `change` edit the record and saves it when
  // `change` returns true, all under the file's lock, so two updates of one
  // project never lose each other's change. Returns the record as saved.
  static boost::asio::awaitable<Result<LoadedProjectMemory>> update(
      fs::path base_dir, std::string project_path, std::function<bool(ProjectMemory&)> change);

  // Sets `last_updated` to now; does not save.
  void touch();
  // Merges a new skill into `learned_skills` by name (see the .cpp).
  void add_or_update_skill(LearnedSkill skill);
};

struct LoadedProjectMemory {
  ProjectMemory memory;
  bool loaded = false;
};

// 16 lower-case hex digits of the SHA-256 of the path text, taken as it is.
std::string project_slug(std::string_view project_path);
// <base>/project_memory/<slug>.json
fs::path project_memory_path(const fs::path& base_dir, std::string_view slug);
// A fresh record for the path: ids filled, `last_updated` now, all else empty.
ProjectMemory detect_project(std::string_view project_path);

// The one form of a project path that every caller keys memory by: absolute,
// symbolic links resolved where the folder exists, lexically normal, no
// trailing separator.
std::string normal_project_path(std::string_view project_path);

// Skills ordered by `success_rate`, highest first, ties in stored order.
std::vector<LearnedSkill> skills_by_success_rate(const std::vector<LearnedSkill>& skills);

}  // namespace korvane::memory
