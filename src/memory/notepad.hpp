// The notepad: a Markdown view of one session's memory, for people to read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "memory/session_memory.hpp"

namespace korvane::memory::notepad {

// The whole notepad of a session memory; pure.
std::string render_markdown(const SessionMemory& memory);
// Appends "### {title}\n\n", one "- {item}\n" per item and "\n"; nothing for
// an empty list.
void render_bullets(std::string& out, std::string_view title, const std::vector<std::string>& items);
// Puts a backslash before each of ( ) * [ \ ] _ ` ~.
std::string escape_markdown(std::string_view text);

}  // namespace korvane::memory::notepad
