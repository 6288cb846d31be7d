// What a shell command's words may stand for before the shell has run: each
// word as a pattern in which globs, braces, variables and command
// substitutions keep what they could expand to. The gate uses it to tell
// whether a command could name one of its own files although no word spells
// the name out (`.cla?de/settings.json`, `.{c,}laude`, `"$d"ude`).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::hooks::shell_patterns {

// One element of a word's pattern.
struct Piece {
  enum class Kind {
    Char,   // this character
    Star,   // a glob "*": any run of characters within one path component
    One,    // a glob "?": one character within a path component
    Class,  // a glob "[...]": one character of `chars` (or, negated, not of them)
    Any,    // an expansion the shell makes at run time: any text, "/" included
  };
  Kind kind = Kind::Char;
  char c = 0;
  std::string chars;
  bool negated = false;

  bool operator==(const Piece&) const = default;
};
using Pattern = std::vector<Piece>;

// A word made only of characters: its text as a pattern.
Pattern literal(std::string_view text);

struct Context {
  std::string home;  // what "~" and $HOME stand for
  std::string cwd;   // the command's working folder ($PWD)
};

// The patterns of the command's words that the shell would expand (globs,
// braces, variables, command substitutions); words made only of characters
// are left out, and so are words that are nothing but one expansion's
// output. A variable the command assigns itself (`d=x`, a `for` list) stands
// for the values it is given; $HOME and $PWD for the context's folders;
// $CLAUDE_CONFIG_DIR, $XDG_CONFIG_HOME, positional parameters and
// substitutions for any text; any other variable of the environment (set by
// the user, not the command) for a text that names nothing of the gate. The
// commands in a substitution, and quoted words that hold shell syntax (as in
// `sh -c '...'`), are read too. Relative words are not made absolute.
std::vector<Pattern> expanding_words(std::string_view command, const Context& context);

// Whether `pattern` matches the whole of `text`, as the shell matches a path:
// a glob never matches "/" nor a component's leading "."; an expansion
// matches anything. With `below`, it is enough that the pattern matches
// `text` followed by more (a path inside the folder `text`).
bool matches(const Pattern& pattern, std::string_view text, bool below = false);

// Whether the pattern could name `path` or, for a folder, something in it,
// once joined to `cwd` when relative (a pattern that begins with an
// expansion could be either).
bool could_name(const Pattern& pattern, std::string_view cwd, std::string_view path, bool folder);

// Whether the pattern could name, in any folder, a file or folder called
// `name` (or, with `folder`, something inside one).
bool could_name_anywhere(const Pattern& pattern, std::string_view name, bool folder);

}  // namespace korvane::hooks::shell_patterns
