// The skill index of a project memory: a small file beside the memory file
// that holds only what the skill picker needs (each skill's trigger keywords,
// success rate and where its record lies in the memory file), so that a
// session start reads the few skills it puts into the prompt, not the whole
// memory.
//
// The index names the memory file it describes by inode, size and change
// time; any other file (rewritten by another writer, edited by hand) makes
// it stale, and the caller reads the memory file whole instead. Each record
// read through the index must carry the skill id the index names for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "memory/project_memory.hpp"

namespace korvane::memory::skill_index {

namespace fs = std::filesystem;

// <memory file without ".json">.index, beside it.
fs::path index_path(const fs::path& memory_file);

// Writes the index of `memory`, whose text `text` is what `memory_file`
// holds now. Nothing is written (and an old index is removed) when the file
// no longer holds that text or the text has no learned_skills list in it.
Result<void> write_for(const fs::path& memory_file, std::string_view text, const ProjectMemory& memory);

// Whether the index describes the memory file as it is now.
bool is_current(const fs::path& memory_file);

// The skills the picker gives for `prompt` (the same as
// `learner::inject_skills` on the whole record), read through the index;
// none when the index is missing, stale or does not match the file.
std::optional<std::vector<LearnedSkill>> pick(const fs::path& memory_file, std::string_view prompt);

}  // namespace korvane::memory::skill_index
