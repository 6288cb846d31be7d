// Output line parsers: what a line printed by a session's child asks of the
// user or says the tool did. Pure functions, no state between lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"

namespace korvane::agents {

// The `kind` of every approval that the generic parser produces.
inline constexpr std::string_view kShellYesNoKind = "shell_y_n";

// What an approval asks to be let through.
enum class ApprovalSubject { shell_command, file_change, other };

struct ParserApprovalKind {
  std::string_view kind;
  ApprovalSubject subject;
};

// Every approval kind the parsers emit, with what it asks for; a parser that
// emits a new kind adds it here, so that policies on shell commands and file
// changes see it. A yes/no prompt may start anything: it counts as a shell
// command.
inline constexpr ParserApprovalKind kParserApprovalKinds[] = {
    {kShellYesNoKind, ApprovalSubject::shell_command},
};

// Whether a text is empty or only Unicode whitespace.
bool is_blank_text(std::string_view text);

// The two options of a yes/no prompt ("(y/n)", "[y/n]", "(yes/no)",
// "[yes/no]", any case), or none when the line is not one.
std::optional<std::vector<events::ApprovalOption>> detect_yn_prompt(std::string_view line);

// Whether a line looks like the tool waits for the user: it ends with "?"
// (surrounding whitespace ignored) or holds one of the prompt phrases.
bool looks_like_interactive_prompt(std::string_view line);

// The generic parser: an approval for a yes/no prompt, then a waiting partial
// for an interactive-looking line. The stream is not used.
std::vector<SessionEventPartial> default_parse_line(OutputStream stream, std::string_view line);
// Whether `default_parse_line` yields nothing for every line of `text`
// (false may still mean nothing: it is only sure of the true).
bool default_lines_yield_nothing(std::string_view text);

// The longest text any parser looks for in a line: a marker cut between two
// reads lies within this many bytes either side of the cut.
inline constexpr std::size_t kLongestPromptText = 17;  // "waiting for input"

// The Claude tool's streamed JSON lines: a tool call per "tool_use" element of
// a user or assistant message; other records yield nothing; a line that is not
// such a JSON object goes to the generic parser.
std::vector<SessionEventPartial> claude_parse_line(OutputStream stream, std::string_view line);
// The same reading through the strict JSON layer alone. `claude_parse_line`
// reads most lines faster and gives the same answer; this is what it falls
// back on, and what the tests hold it to.
std::vector<SessionEventPartial> claude_parse_line_strict(OutputStream stream, std::string_view line);

}  // namespace korvane::agents
