// The memory commands of the pages: the notepad of one session (read it, add
// a note) and the memory of one local project (read it whole, list its
// learned skills). They work on the memory files under the configuration
// directory and never talk to the backend. Each body answers one record or
// one error whose message is the page's text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_seq.hpp"
#include "memory/project_memory.hpp"
#include "memory/session_memory.hpp"

namespace korvane::commands {

struct RuntimeMemorySessionArgs {
  static constexpr std::string_view struct_name = "RuntimeMemorySessionArgs";
  json::PathOrId session_id;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
  }
};

struct RuntimeMemoryManualNoteArgs {
  static constexpr std::string_view struct_name = "RuntimeMemoryManualNoteArgs";
  json::PathOrId session_id;
  std::string content;
  std::optional<std::vector<std::string>> tags;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("content", s.content);
    f("tags", s.tags);
  }
};

struct RuntimeMemoryProjectArgs {
  static constexpr std::string_view struct_name = "RuntimeMemoryProjectArgs";
  json::PathOrId project_path;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("project_path", s.project_path);
  }
};

struct RuntimeNotepadResponse {
  std::string markdown;
  memory::SessionMemory json;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("markdown", s.markdown);
    f("json", s.json);
  }
};

inline constexpr std::size_t kMaxNoteBytes = 8192;
inline constexpr std::size_t kMaxNoteTags = 16;
inline constexpr std::size_t kMaxTagChars = 64;

// The limits of a manual note; the error text of the first broken one.
std::optional<std::string> validate_manual_note(std::string_view content, const std::vector<std::string>& tags);

// An absolute project path without "..", not the root; resolved through
// symbolic links where it exists, else kept as given.
Result<std::string> validate_project_path(std::string_view project_path);
// The same check of a folder argument whose error texts name it `name`.
Result<std::string> validate_folder_argument(std::string_view path, std::string_view name);

// The session's memory with its notepad rendered afresh.
boost::asio::awaitable<Result<RuntimeNotepadResponse>> runtime_get_notepad(std::filesystem::path config_dir,
                                                                           RuntimeMemorySessionArgs args);
// Appends a note to the session's memory and answers the saved record.
boost::asio::awaitable<Result<memory::SessionMemory>> runtime_save_notepad_manual_note(
    std::filesystem::path config_dir, RuntimeMemoryManualNoteArgs args);
// The project's memory (a skeleton is created and saved for a new project).
boost::asio::awaitable<Result<memory::ProjectMemory>> runtime_get_project_memory(std::filesystem::path config_dir,
                                                                                 RuntimeMemoryProjectArgs args);
// The project's learned skills, highest success rate first, ties in stored order.
boost::asio::awaitable<Result<std::vector<memory::LearnedSkill>>> runtime_list_learned_skills(
    std::filesystem::path config_dir, RuntimeMemoryProjectArgs args);

}  // namespace korvane::commands
