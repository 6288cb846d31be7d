/*
 * Turns a session memory into a Markdown page by appending section after section to one string.
 * render_markdown fixes the order of the sections and leaves lists to render_bullets and
 * subtask_lines, which write nothing for an empty list. Manual notes and their tags go through
 * escape_markdown.
 */
#include "memory/notepad.hpp"

namespace korvane::memory::notepad {

namespace {

void subtask_lines(std::string& out, std::string_view heading, std::string_view box,
                   const std::vector<Subtask>& subtasks) {
  if (subtasks.empty()) return;
  out += heading;
  for (const auto& t : subtasks) {
    out += "- ";
    out += box;
    out += ' ';
    out += t.title;
    out += " \u2014 ";
    out += t.status;
    out += '\n';
  }
}

}  // namespace

std::string escape_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is fine for UTF-8: the escaped characters are ASCII, and their values never
  // occur inside a multi-byte sequence.
  for (char c : text) {
    switch (c) {
      case '(': case ')': case '*': case '[': case '\\': case ']': case '_': case '`': case '~':
        out.push_back('\\');
        break;
      default:
        break;
    }
    // Reached for both cases, so an escaped character follows its backslash: "a_b" becomes "a\_b".
    out.push_back(c);
  }
  return out;
}

void render_bullets(std::string& out, std::string_view title, const std::vector<std::string>& items) {
  // Skips the title as well, so no heading is left standing over an empty list.
  if (items.empty()) return;
  out += "### ";
  out += title;
  out += "\n\n";
  for (const auto& item : items) {
    out += "- ";
    out += item;
    out += '\n';
  }
  out += '\n';
}

std::string render_markdown(const SessionMemory& m) {
  std::string out;
  out.reserve(512);
  out += "# Session Notepad\n\n";
  out += "- session_id: `" + m.session_id + "`\n";
  out += "- runtime: `" + m.runtime_id + "`\n";
  out += "- project_path: `" + m.project_path + "`\n";
  out += "- created_at: " + m.created_at + "\n";
  out += "- updated_at: " + m.updated_at + "\n\n";

  // This heading and the one for working memory are written even when nothing follows, while
  // manual notes and retry history appear only when they have entries.
  out += "## Priority Context\n\n";
  const auto& pc = m.priority_context;
  render_bullets(out, "Critical decisions", pc.critical_decisions);
  render_bullets(out, "Blocking issues", pc.blocking_issues);
  render_bullets(out, "Important discoveries", pc.important_discoveries);
  render_bullets(out, "Next steps", pc.next_steps);

  out += "## Working Memory\n\n";
  const auto& wm = m.working_memory;
  if (!wm.current_task.empty()) out += "- current_task: " + wm.current_task + "\n";
  subtask_lines(out, "### Pending subtasks\n\n", "[ ]", wm.subtasks_pending);
  subtask_lines(out, "### Completed subtasks\n\n", "[x]", wm.subtasks_completed);
  if (wm.last_action) {
    const auto& a = *wm.last_action;
    out += "### Last action\n\n- kind: " + a.kind + "\n- summary: " + a.summary + "\n- at: " + a.at + "\n\n";
  }

  if (!m.manual_notes.empty()) {
    out += "## Manual Notes\n\n";
    for (const auto& note : m.manual_notes) {
      // Stays empty for a note without tags, so just one space separates the time from the
      // content.
      std::string tags;
      if (!note.tags.empty()) {
        tags = " _";
        for (std::size_t i = 0; i < note.tags.size(); ++i) {
          if (i) tags += ", ";
          // Each tag is escaped by itself and the outer underscores are added raw, so they still
          // mark emphasis: tags "ci" and "my_tag" give " _ci, my\_tag_".
          tags += escape_markdown(note.tags[i]);
        }
        tags += '_';
      }
      out += "- [" + note.at + "]" + tags + " " + escape_markdown(note.content) + "\n";
    }
    out += '\n';
  }

  if (!m.retry_history.empty()) {
    out += "## Retry history\n\n";
    for (const auto& r : m.retry_history) {
      out += "- attempt " + std::to_string(r.attempt) + " @ " + r.at + ": " + r.reason + "\n";
    }
  }
  return out;
}

}  // namespace korvane::memory::notepad
