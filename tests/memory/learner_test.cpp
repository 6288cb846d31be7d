/*
 * Checks the path from a session's events to a skill put into a later prompt: text is split into
 * tokens, an error line followed by a success becomes a skill, and stored skills are ranked
 * against a new prompt. The helpers build events and skills with fixed filler values, so a test
 * spells out just the fields it is about. Most rules sit in tables whose rows run through one
 * loop. Keywords and prompts meet as lower-case tokens, so a change to the tokenizer can shift the
 * extraction and ranking results too.
 */
#include "memory/learner.hpp"

#include <gtest/gtest.h>

#include "base/ids.hpp"

namespace korvane::memory {
namespace {

using events::SessionEvent;

using Tokens = std::vector<std::string>;

SessionEvent out_ev(std::string line) { return events::Stdout{"s", std::move(line), "t"}; }
SessionEvent err_ev(std::string line) { return events::Stderr{"s", std::move(line), "t"}; }
SessionEvent done_ev(std::optional<std::int32_t> code) { return events::Completed{"s", code, "t"}; }
// An event that is neither output nor completion. It pads the distance between an error and its
// success without adding a step.
SessionEvent other() { return events::MemoryInjected{"s", "x", "t"}; }

// Text is cut at characters that are neither letters nor numbers, then lower-cased, and stopwords
// are dropped whatever their case ("IS"). The minimum length is two bytes, not two characters: "7"
// goes, "42" stays. Repeats are kept, as the second "open" shows.
TEST(Tokenize, Table) {
  struct Case {
    const char* text;
    Tokens expect;
  };
  const Case cases[] = {
      {"snake_case-name", {"snake", "case", "name"}},
      {"", {}},
      {"  --  ", {}},
      {"The cat IS on the mat", {"cat", "mat"}},
      {"a b c x1 42 7", {"x1", "42"}},
      {"Open the config file, open it!", {"open", "config", "file", "open"}},
      {"Straße ÄRGER", {"straße", "ärger"}},
      {"İstanbul", {"i\u0307stanbul"}},   // full lower-case mapping: longer in bytes
      {"日本語のテキスト", {"日本語のテキスト"}},
      {"Привет, мир", {"привет", "мир"}},
      {"é", {"é"}},                        // one character, two bytes: kept
      {"x²+y½ Ⅻ", {"x²", "y½", "ⅻ"}},      // No and Nl are numbers
      {"emoji🙂split", {"emoji", "split"}},
      {"tab\there\nnew", {"tab", "here", "new"}},
      {"this that with but was for and", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(learner::tokenize(c.text), c.expect);
  }
}

// Limits count characters, not bytes: two characters of "héllo" are three bytes, and a cut after
// two bytes would split the é. A limit beyond the end gives the whole text.
TEST(FirstChars, CutsBetweenCharacters) {
  EXPECT_EQ(learner::first_chars("héllo", 2), "hé");
  EXPECT_EQ(learner::first_chars("日本語", 2), "日本");
  EXPECT_EQ(learner::first_chars("ab", 5), "ab");
  EXPECT_EQ(learner::char_count("日本語x"), 4u);
}

TEST(ExtractSkill, ErrorFollowedBySuccess) {
  // The blank output line must not become a step, while the success line that closes the pair is
  // itself the last step. The exit code 0 after it adds no second pair, so confidence stays at 70.
  std::vector<SessionEvent> events = {err_ev("Error: build failed"), out_ev("fixing imports"), out_ev("   "),
                                      out_ev("Build succeeded"), done_ev(0)};
  auto s = learner::extract_skill(events, "Fix the build");
  ASSERT_TRUE(s);
  EXPECT_TRUE(ids::is_uuid(s->skill_id));
  EXPECT_EQ(s->name, "Error: build failed");
  EXPECT_EQ(s->problem_statement, "Error: build failed");
  EXPECT_EQ(s->description, "Recovered from: Error: build failed");
  EXPECT_EQ(s->solution, "fixing imports\nBuild succeeded");
  EXPECT_EQ(s->confidence, 70);
  EXPECT_EQ(s->success_rate, 70);
  EXPECT_EQ(s->applied_count, 1u);
  // Tokens of the error line come first, then those of the prompt: "Fix the build" adds just
  // "fix", since "the" is a stopword and "build" is already listed.
  EXPECT_EQ(s->triggers.keywords, (Tokens{"error", "build", "failed", "fix"}));
  EXPECT_TRUE(s->triggers.file_globs.empty());
  EXPECT_EQ(s->root_cause, "");
  EXPECT_FALSE(s->code_example);
  // The events carry "t" as their last field, so a UTC offset here cannot have been copied from
  // them.
  EXPECT_NE(s->learned_at.find("+00:00"), std::string::npos);
}

TEST(ExtractSkill, PairingRules) {
  struct Case {
    const char* what;
    std::vector<SessionEvent> events;
    int confidence;  // 0: no skill
    std::string problem;
    std::string solution;
  };
  // The window counts events of any kind. Here the error is at index 0, the fillers at 1 to 20 and
  // "done" at 21, one too far; with 19 fillers "done" lands on 20 and still pairs.
  std::vector<SessionEvent> far = {err_ev("error")};
  for (int i = 0; i < 20; ++i) far.push_back(other());
  far.push_back(out_ev("done"));
  std::vector<SessionEvent> edge = {err_ev("error")};
  for (int i = 0; i < 19; ++i) edge.push_back(other());
  edge.push_back(out_ev("done"));

  // Words match as substrings, ignoring case: "0 errors" counts as an error and "token" contains
  // "ok". Several errors may share one success, which raises confidence up to 90, and the first
  // paired error gives the problem. The solution holds at most three lines, so after five steps
  // the success line itself no longer fits.
  const Case cases[] = {
      {"no events", {}, 0, "", ""},
      {"substring tests", {err_ev("0 errors, 0 warnings"), out_ev("token refreshed")}, 70, "0 errors, 0 warnings",
       "token refreshed"},
      {"error word on stdout", {out_ev("error here"), out_ev("done")}, 0, "", ""},
      {"success word on stderr", {err_ev("fail"), err_ev("ok")}, 0, "", ""},
      {"success 21 events later", far, 0, "", ""},
      {"success 20 events later", edge, 70, "error", "done"},
      {"exit 0 closes with no steps", {err_ev("panic"), done_ev(0)}, 70, "panic", ""},
      {"exit 1 does not close", {err_ev("panic"), done_ev(1)}, 0, "", ""},
      {"no exit code does not close", {err_ev("panic"), done_ev(std::nullopt)}, 0, "", ""},
      {"three errors one success", {err_ev("E1 error"), err_ev("E2 error"), err_ev("E3 error"), out_ev("step"), out_ev("ok")}, 90,
       "E1 error", "step\nok"},
      {"four pairs cap at 90", {err_ev("error"), err_ev("error"), err_ev("error"), err_ev("error"), out_ev("ok")}, 90, "error", "ok"},
      {"first window fails, later closes",
       [] {
         // The first error is at index 0 and the success at 22, outside its window; the second
         // error at 21 pairs with it. "try" came before that error, so it is not in the solution.
         std::vector<SessionEvent> v = {err_ev("first error"), out_ev("try")};
         for (int i = 0; i < 19; ++i) v.push_back(other());
         v.push_back(err_ev("second error"));
         v.push_back(out_ev("fixed it, done"));
         return v;
       }(),
       70, "second error", "fixed it, done"},
      {"five steps before success",
       {err_ev("cannot"), out_ev("1"), out_ev("2"), out_ev("3"), out_ev("4"), out_ev("5"), out_ev("passed")}, 70, "cannot", "1\n2\n3"},
      {"upper-case words", {err_ev("REFUSED"), out_ev("SUCCESS")}, 70, "REFUSED", "SUCCESS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = learner::extract_skill(c.events, "");
    // A row expecting no skill must stop here, because the checks below dereference the result.
    if (c.confidence == 0) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(s->confidence, c.confidence);
    EXPECT_EQ(s->problem_statement, c.problem);
    EXPECT_EQ(s->solution, c.solution);
  }
}

TEST(ExtractSkill, NamesAreCutByCharacters) {
  // The line is 6 + 194 = 200 bytes. The name keeps 60, the description 120 after the 16 of
  // "Recovered from: ", and the problem statement is not cut.
  std::string line = "error " + std::string(194, 'x');
  auto s = learner::extract_skill({err_ev(line), out_ev("ok")}, "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name.size(), 60u);
  EXPECT_EQ(s->description.size(), 16u + 120u);
  EXPECT_EQ(s->problem_statement, line);

  // With two-byte characters, 60 characters are 6 ASCII ones and 54 é, 114 bytes in all. A cut by
  // bytes would leave just 33 characters.
  std::string wide = "error ";
  for (int i = 0; i < 100; ++i) wide += "é";
  s = learner::extract_skill({err_ev(wide), out_ev("ok")}, "");
  ASSERT_TRUE(s);
  EXPECT_EQ(learner::char_count(s->name), 60u);
  EXPECT_EQ(s->name, learner::first_chars(wide, 60));
  EXPECT_EQ(s->name.size(), 6u + 54u * 2u);
}

TEST(ExtractSkill, KeywordsInFirstAppearanceOrder) {
  auto s = learner::extract_skill({err_ev("Cannot open file"), out_ev("ok")}, "Open the config file");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->triggers.keywords, (Tokens{"cannot", "open", "file", "config"}));
}

LearnedSkill learned(std::string name, Tokens keywords, std::uint8_t rate) {
  LearnedSkill s;
  // Must come before the move on the next line, which leaves name unspecified.
  s.skill_id = "id-" + name;
  s.name = std::move(name);
  s.triggers.keywords = std::move(keywords);
  s.success_rate = rate;
  s.solution = "sol";
  return s;
}

std::vector<std::string> names(const std::vector<LearnedSkill>& skills) {
  std::vector<std::string> out_ev;
  for (const auto& s : skills) out_ev.push_back(s.name);
  return out_ev;
}

// Keyword hits outrank success rate: two hits at rate 0 beat one hit at 99. Without a hit a skill
// needs a non-zero rate, unless the prompt has no usable words; then all compete by rate, zero
// included. At most three are returned, so in the stopword row "a" is dropped by the limit, not by
// its zero rate.
TEST(InjectSkills, Table) {
  ProjectMemory m;
  m.learned_skills = {learned("A", {"open", "file"}, 70), learned("B", {"config"}, 90)};
  struct Case {
    const char* what;
    std::vector<LearnedSkill> skills;
    const char* prompt;
    Tokens expect;
  };
  const Case cases[] = {
      {"the example scores", m.learned_skills, "open the config file", {"A", "B"}},
      {"no stored skills", {}, "open", {}},
      {"stopword prompt by success rate",
       {learned("a", {}, 0), learned("b", {}, 50), learned("c", {}, 50), learned("d", {}, 90)}, "the a of", {"d", "b", "c"}},
      {"empty prompt keeps zero rates", {learned("a", {}, 0), learned("b", {}, 0)}, "", {"a", "b"}},
      {"ties in stored order, fourth dropped",
       {learned("w", {"xx"}, 10), learned("x", {"xx"}, 10), learned("y", {"xx"}, 10), learned("z", {"xx"}, 50)}, "xx",
       {"z", "w", "x"}},
      {"no hit and zero rate is dropped", {learned("a", {"zz"}, 0), learned("b", {"zz"}, 1)}, "open", {"b"}},
      {"capitalised keyword never matches", {learned("cap", {"Open"}, 0), learned("low", {"open"}, 0)}, "Open",
       {"low"}},
      {"a keyword listed twice counts twice", {learned("one", {"open"}, 99), learned("two", {"open", "open"}, 0)},
       "open", {"two", "one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProjectMemory pm;
    pm.learned_skills = c.skills;
    auto picked = learner::inject_skills(pm, c.prompt);
    EXPECT_EQ(names(picked), c.expect);
  }
  auto picked = learner::inject_skills(m, "open the config file");
  // Stops the test before indexing into a result that may be empty.
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0], m.learned_skills[0]);  // full copies
}

}  // namespace
}  // namespace korvane::memory
