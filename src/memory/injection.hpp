// The memory block put in front of a starting session's prompt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "memory/project_memory.hpp"
#include "memory/session_memory.hpp"

namespace korvane::memory::injection {

// "<session-memory>" ... "</session-memory>" with the priority context, the
// pending subtasks and the picked skills; empty when there is none of them.
// Values are put in as they are, except that anything that would read as
// the block's own opening or closing tag is neutralised.
std::string format_session_start_injection(const SessionMemory& memory, const std::vector<LearnedSkill>& skills);

// Appends "### {title}\n" and one "- {item}\n" per item; nothing for an
// empty list.
void push_bullets(std::string& out, std::string_view title, const std::vector<std::string>& items);

// The text with every "<" that starts a session-memory tag (any letter case,
// blanks and "/" allowed between) written as "&lt;".
std::string neutralize_tags(std::string_view text);

}  // namespace korvane::memory::injection
