/*
 * Checks how a task's text is turned into a model suggestion, comparing the model, the numeric
 * score and the rationale exactly. A table covers single scoring rules with short texts, and later
 * tests cover the cap with many keywords and the order of the JSON fields. The rationale repeats
 * the score, keyword hits and word count, so a change to scoring usually alters several
 * expectations at once.
 */
#include "runtime/routing.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace korvane::runtime {
namespace {

std::string words(int n, const std::string& word = "lorem") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

struct RouteCase {
  std::string task;
  std::string model;
  int complexity;
  std::string rationale;
};

// Each word adds two points and keywords add more: in "Implement and add tests" four words give 8
// and the two hits the other 30, making 38. Of the scores listed, 34 is still low, 38 to 62 are
// mid and 70 is high. Hits come in the keyword list's order, so "add tests" precedes "implement"
// whatever the text's order.
TEST(SuggestModel, ScoresKeywordsAndLength) {
  const RouteCase cases[] = {
      {"", "haiku", 0, "low complexity (0); hits=[]; tokens=0"},
      {"Implement and add tests", "sonnet", 38, "mid complexity (38); hits=[add tests,implement]; tokens=4"},
      {words(20), "sonnet", 40, "mid complexity (40); hits=[]; tokens=20"},
      {words(17), "haiku", 34, "low complexity (34); hits=[]; tokens=17"},
      // Lower-cased first; "architecture" also holds "architect".
      {"Architecture", "sonnet", 62, "mid complexity (62); hits=[architect,architecture]; tokens=1"},
      {"Review the ARCHITECTURE of it", "opus", 70, "high complexity (70); hits=[architect,architecture]; tokens=5"},
      // Keywords inside longer words match; each counts once.
      {"prefix prefix prefix", "haiku", 21, "low complexity (21); hits=[fix]; tokens=3"},
      {"refactor across", "sonnet", 49, "mid complexity (49); hits=[refactor across,refactor]; tokens=2"},
      // Runs of any Unicode white space separate words.
      {" a\t\tb\n c\u00a0d\u3000e ", "haiku", 10, "low complexity (10); hits=[]; tokens=5"},
      // The length term stops at 40; the score reported stops at 100.
      {words(25) + " architect architecture security audit", "opus", 100,
       "high complexity (100); hits=[architect,architecture,security audit]; tokens=29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    auto s = routing::suggest_model(c.task);
    EXPECT_EQ(s.model, c.model);
    EXPECT_EQ(s.complexity, c.complexity);
    EXPECT_EQ(s.rationale, c.rationale);
  }
}

TEST(SuggestModel, EveryKeywordStaysWithinTheCap) {
  const std::string all =
      "architect architecture refactor across redesign security audit design system migration plan "
      "cross-module fix bug multi-file add tests implement refactor integrate";
  // Twenty words alone reach 40, so the keywords push the sum far past the 100 reported.
  auto s = routing::suggest_model(all);
  EXPECT_EQ(s.model, "opus");
  EXPECT_EQ(s.complexity, 100);
  EXPECT_EQ(s.rationale,
            "high complexity (100); hits=[architect,architecture,refactor across,redesign,security audit,design "
            "system,migration plan,cross-module,fix,bug,multi-file,add tests,implement,refactor,integrate]; "
            "tokens=20");
}

TEST(SuggestModel, AnswerKeepsItsFieldOrder) {
  auto s = routing::suggest_model("fix the bug");
  EXPECT_EQ(json::to_text(s), R"({"model":"sonnet","rationale":"mid complexity (36); hits=[fix,bug]; tokens=3","complexity":36})");
}

}  // namespace
}  // namespace korvane::runtime
