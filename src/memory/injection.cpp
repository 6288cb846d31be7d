/*
 * Builds the text block that carries remembered context into a new session.
 * format_session_start_injection writes the frame and its sections, and every stored text value
 * passes through put, directly or by way of push_bullets. put hands text containing "<" to
 * neutralize_tags, so the literals at the start and end of the block stay its only session-memory
 * tags.
 */
#include "memory/injection.hpp"

#include <cctype>

namespace korvane::memory::injection {

namespace {

constexpr std::string_view kTagName = "session-memory";

// Whether text[at] == '<' opens something that reads as the block's tag.
bool starts_tag(std::string_view text, std::size_t at) {
  // Starts just past the "<". Blanks are skipped both before and after the optional slash, so "< /
  // Session-Memory>" matches. Nothing after the name is checked, so a longer name with the same
  // beginning matches too.
  std::size_t i = at + 1;
  auto skip_blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  skip_blanks();
  if (i < text.size() && text[i] == '/') ++i;
  skip_blanks();
  // i never exceeds text.size(), so this unsigned subtraction cannot wrap.
  if (text.size() - i < kTagName.size()) return false;
  for (std::size_t k = 0; k < kTagName.size(); ++k) {
    // The cast is needed because tolower is undefined for negative char values, which UTF-8 bytes
    // can be.
    if (std::tolower(static_cast<unsigned char>(text[i + k])) != kTagName[k]) return false;
  }
  return true;
}

// Text without a "<" is appended directly, sparing the temporary string that neutralize_tags
// builds.
void put(std::string& out, std::string_view value) {
  if (value.find('<') == std::string_view::npos) {
    out += value;
    return;
  }
  out += neutralize_tags(value);
}

}  // namespace

std::string neutralize_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && starts_tag(text, i)) {
      // Only the "<" is replaced. The loop then copies the rest of the tag as ordinary text, so
      // "</session-memory>" becomes "&lt;/session-memory>".
      out += "&lt;";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void push_bullets(std::string& out, std::string_view title, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += "### ";
  put(out, title);
  out += '\n';
  for (const auto& item : items) {
    out += "- ";
    put(out, item);
    out += '\n';
  }
}

std::string format_session_start_injection(const SessionMemory& memory, const std::vector<LearnedSkill>& skills) {
  const auto& pc = memory.priority_context;
  const auto& pending = memory.working_memory.subtasks_pending;
  // Returning before the frame is written means a caller gets an empty string, not a pair of tags
  // around nothing.
  if (skills.empty() && pending.empty() && pc.empty()) return {};

  std::string out;
  out += "<session-memory>\n";
  if (!pc.empty()) {
    out += "## Priority Context\n";
    push_bullets(out, "Critical decisions", pc.critical_decisions);
    push_bullets(out, "Blocking issues", pc.blocking_issues);
    push_bullets(out, "Important discoveries", pc.important_discoveries);
    push_bullets(out, "Next steps", pc.next_steps);
  }
  if (!pending.empty()) {
    out += "## Pending Subtasks\n";
    for (const auto& t : pending) {
      out += "- [ ] ";
      put(out, t.title);
      out += " (";
      put(out, t.status);
      out += ")\n";
    }
    out += '\n';
  }
  if (!skills.empty()) {
    out += "## Learned Skills (top matches)\n";
    for (const auto& s : skills) {
      out += "### ";
      put(out, s.name);
      out += " (confidence " + std::to_string(s.confidence) + ")\n";
      // The problem and solution lines are left out separately, so a skill may show just its name
      // and confidence.
      if (!s.problem_statement.empty()) {
        out += "- problem: ";
        put(out, s.problem_statement);
        out += '\n';
      }
      if (!s.solution.empty()) {
        out += "- solution: ";
        put(out, s.solution);
        out += '\n';
      }
    }
  }
  out += "</session-memory>\n";
  return out;
}

}  // namespace korvane::memory::injection
