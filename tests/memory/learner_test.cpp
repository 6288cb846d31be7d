#include "memory/learner.hpp"

#include <gtest/gtest.h>

#include "base/ids.hpp"

namespace korvane::memory {
namespace {

using events::SessionEvent;

using Tokens = std::vector<std::string>;

SessionEvent out(std::string line) { return events::Stdout{"s", std::move(line), "t"}; }
SessionEvent err(std::string line) { return events::Stderr{"s", std::move(line), "t"}; }
SessionEvent done(std::optional<std::int32_t> code) { return events::Completed{"s", code, "t"}; }
SessionEvent other() { return events::MemoryInjected{"s", "x", "t"}; }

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

TEST(FirstChars, CutsBetweenCharacters) {
  EXPECT_EQ(learner::first_chars("héllo", 2), "hé");
  EXPECT_EQ(learner::first_chars("日本語", 2), "日本");
  EXPECT_EQ(learner::first_chars("ab", 5), "ab");
  EXPECT_EQ(learner::char_count("日本語x"), 4u);
}

TEST(ExtractSkill, ErrorFollowedBySuccess) {
  std::vector<SessionEvent> events = {err("Error: build failed"), out("fixing imports"), out("   "),
                                      out("Build succeeded"), done(0)};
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
  EXPECT_EQ(s->triggers.keywords, (Tokens{"error", "build", "failed", "fix"}));
  EXPECT_TRUE(s->triggers.file_globs.empty());
  EXPECT_EQ(s->root_cause, "");
  EXPECT_FALSE(s->code_example);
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
  std::vector<SessionEvent> far = {err("error")};
  for (int i = 0; i < 20; ++i) far.push_back(other());
  far.push_back(out("done"));
  std::vector<SessionEvent> edge = {err("error")};
  for (int i = 0; i < 19; ++i) edge.push_back(other());
  edge.push_back(out("done"));

  const Case cases[] = {
      {"no events", {}, 0, "", ""},
      {"substring tests", {err("0 errors, 0 warnings"), out("token refreshed")}, 70, "0 errors, 0 warnings",
       "token refreshed"},
      {"error word on stdout", {out("error here"), out("done")}, 0, "", ""},
      {"success word on stderr", {err("fail"), err("ok")}, 0, "", ""},
      {"success 21 events later", far, 0, "", ""},
      {"success 20 events later", edge, 70, "error", "done"},
      {"exit 0 closes with no steps", {err("panic"), done(0)}, 70, "panic", ""},
      {"exit 1 does not close", {err("panic"), done(1)}, 0, "", ""},
      {"no exit code does not close", {err("panic"), done(std::nullopt)}, 0, "", ""},
      {"three errors one success", {err("E1 error"), err("E2 error"), err("E3 error"), out("step"), out("ok")}, 90,
       "E1 error", "step\nok"},
      {"four pairs cap at 90", {err("error"), err("error"), err("error"), err("error"), out("ok")}, 90, "error", "ok"},
      {"first window fails, later closes",
       [] {
         std::vector<SessionEvent> v = {err("first error"), out("try")};
         for (int i = 0; i < 19; ++i) v.push_back(other());
         v.push_back(err("second error"));
         v.push_back(out("fixed it, done"));
         return v;
       }(),
       70, "second error", "fixed it, done"},
      {"five steps before success",
       {err("cannot"), out("1"), out("2"), out("3"), out("4"), out("5"), out("passed")}, 70, "cannot", "1\n2\n3"},
      {"upper-case words", {err("REFUSED"), out("SUCCESS")}, 70, "REFUSED", "SUCCESS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = learner::extract_skill(c.events, "");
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
  std::string line = "error " + std::string(194, 'x');
  auto s = learner::extract_skill({err(line), out("ok")}, "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name.size(), 60u);
  EXPECT_EQ(s->description.size(), 16u + 120u);
  EXPECT_EQ(s->problem_statement, line);

  std::string wide = "error ";
  for (int i = 0; i < 100; ++i) wide += "é";
  s = learner::extract_skill({err(wide), out("ok")}, "");
  ASSERT_TRUE(s);
  EXPECT_EQ(learner::char_count(s->name), 60u);
  EXPECT_EQ(s->name, learner::first_chars(wide, 60));
  EXPECT_EQ(s->name.size(), 6u + 54u * 2u);
}

TEST(ExtractSkill, KeywordsInFirstAppearanceOrder) {
  auto s = learner::extract_skill({err("Cannot open file"), out("ok")}, "Open the config file");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->triggers.keywords, (Tokens{"cannot", "open", "file", "config"}));
}

LearnedSkill stored(std::string name, Tokens keywords, std::uint8_t rate) {
  LearnedSkill s;
  s.skill_id = "id-" + name;
  s.name = std::move(name);
  s.triggers.keywords = std::move(keywords);
  s.success_rate = rate;
  s.solution = "sol";
  return s;
}

std::vector<std::string> names(const std::vector<LearnedSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

TEST(InjectSkills, Table) {
  ProjectMemory m;
  m.learned_skills = {stored("A", {"open", "file"}, 70), stored("B", {"config"}, 90)};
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
       {stored("a", {}, 0), stored("b", {}, 50), stored("c", {}, 50), stored("d", {}, 90)}, "the a of", {"d", "b", "c"}},
      {"empty prompt keeps zero rates", {stored("a", {}, 0), stored("b", {}, 0)}, "", {"a", "b"}},
      {"ties in stored order, fourth dropped",
       {stored("w", {"xx"}, 10), stored("x", {"xx"}, 10), stored("y", {"xx"}, 10), stored("z", {"xx"}, 50)}, "xx",
       {"z", "w", "x"}},
      {"no hit and zero rate is dropped", {stored("a", {"zz"}, 0), stored("b", {"zz"}, 1)}, "open", {"b"}},
      {"capitalised keyword never matches", {stored("cap", {"Open"}, 0), stored("low", {"open"}, 0)}, "Open",
       {"low"}},
      {"a keyword listed twice counts twice", {stored("one", {"open"}, 99), stored("two", {"open", "open"}, 0)},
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
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0], m.learned_skills[0]);  // full copies
}

}  // namespace
}  // namespace korvane::memory
