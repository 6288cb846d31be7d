// What a command's words may stand for before the shell has run.
#include <gtest/gtest.h>

#include "hooks/shell_patterns.hpp"

namespace sp = korvane::hooks::shell_patterns;

namespace {

// The patterns of `command`, each matched against `text`.
bool any_matches(const std::string& command, const std::string& text, bool below = false) {
  for (const auto& p : sp::expanding_words(command, {"/home/u", "/work"})) {
    if (sp::matches(p, text, below)) return true;
  }
  return false;
}

}  // namespace

TEST(ShellPatterns, GlobsMatchAsTheShellMatchesPaths) {
  struct Case {
    const char* word;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"*", "a.txt", true},
      {"*", ".claude", false},  // a glob never matches a leading dot
      {".*", ".claude", true},
      {"*/x", "a/b/x", false},  // nor a "/"
      {"?", "/", false},
      {"[ab]c", "bc", true},
      {"[!a]c", "bc", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"'*'x?", "*xa", true},  // quoted: the character itself
      {"\\*x?", "axa", false},
      {"$(f)x", "a/b/.cx", true},  // a substitution: any text
      {"$HOME/x", "/home/u/x", true},
      {"$PWD/x", "/work/x", true},
      {"~/x*", "/home/u/xy", true},
      {"$SOMEVAR/x", "/anything/x", false},  // the environment's own value
      {"{a,b}c", "bc", true},
      {"{a,b}c", "{a,b}c", false},
      {"{a}c", "{a}c", true},  // no comma: no expansion
      {"x{1..3}", "x2", true},
      {"x$'\\x2e'y", "x.y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(any_matches(std::string("ls ") + c.word, c.text), c.matches) << c.word << " vs " << c.text;
  }
  // Inside a folder: the pattern may go on below it.
  EXPECT_TRUE(any_matches("cp x .c*/y", ".claude/", true));
  EXPECT_FALSE(any_matches("cp x .d*/y", ".claude/", true));
}

TEST(ShellPatterns, OnlyExpandingWordsAreReadAndAssignmentsAreFollowed) {
  EXPECT_TRUE(sp::expanding_words("git status --short 'a b'", {}).empty());
  EXPECT_TRUE(sp::expanding_words("git commit -m \"$(cat <<'EOF'\nmessage\nEOF\n)\"", {}).empty());
  EXPECT_EQ(sp::expanding_words("ls *.c x", {}).size(), 1u);
  // Values the command gives its own variables.
  EXPECT_TRUE(any_matches("d=.cla; cp x \"$d\"ude", ".claude"));
  EXPECT_TRUE(any_matches("for d in a .cla; do echo ${d}ude; done", ".claude"));
  EXPECT_FALSE(any_matches("d=xyz; cp x \"$d\"ude", ".claude"));
  // Code inside substitutions and quoted code is read too.
  EXPECT_TRUE(any_matches("echo $(cp x .c?aude)", ".claude"));
  EXPECT_TRUE(any_matches("bash -c \"cp x .c?aude\"", ".claude"));
  // Names anywhere, folders by what is inside them.
  auto words = sp::expanding_words("cp x $CLAUDE_CONFIG_DIR/settings.json", {});
  ASSERT_EQ(words.size(), 1u);
  EXPECT_TRUE(sp::could_name_anywhere(words[0], ".claude", true));
  EXPECT_FALSE(sp::could_name_anywhere(words[0], ".tamrel", false));
  auto relative = sp::expanding_words("cp x agent-h*/hook-secret", {});
  ASSERT_EQ(relative.size(), 1u);
  EXPECT_TRUE(sp::could_name(relative[0], "/home/u/.korvane", "/home/u/.korvane/agent-hooks", true));
  EXPECT_FALSE(sp::could_name(relative[0], "/elsewhere", "/home/u/.korvane/agent-hooks", true));
}
