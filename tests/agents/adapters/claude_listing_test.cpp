// The Claude listing's scan of a thread file against a parse of every row,
// and its per-file cache across listings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>

#include "agents/adapters/claude_listing.hpp"
#include "agents/adapters/claude_threads.hpp"
#include "support/plain_readings.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace kt = korvane::testing;
namespace cl = korvane::agents::adapters::claude_listing;
namespace claude_threads = korvane::agents::adapters::claude_threads;
using korvane::json::Value;

namespace {

using korvane::testing::write_file;

// The text goes through dump(), so quotes inside it come out as \" and can never form a mark of
// the row itself. No newline is added; callers join rows, which lets a case end with or without
// one.
std::string user(const std::string& text, const std::string& ts, bool meta = false) {
  Value row = {{"parentUuid", nullptr}, {"isSidechain", false}, {"userType", "external"}, {"cwd", "/work/app"},
               {"sessionId", "s"},      {"type", "user"},       {"message", {{"role", "user"}, {"content", text}}},
               {"uuid", "u"},           {"timestamp", ts}};
  if (meta) row["isMeta"] = true;
  return row.dump();
}

std::string assistant(const std::string& text, const std::string& ts) {
  Value row = {{"type", "assistant"},
               {"message", {{"role", "assistant"}, {"content", Value::array({{{"type", "text"}, {"text", text}}})}}},
               {"timestamp", ts}};
  return row.dump();
}

// The row's own type is user, but its toolUseResult holds a nested "type":"summary" with a
// "summary" text. A scan that took marks at any depth would give the thread the title "nested".
std::string tool_result(const std::string& ts) {
  Value row = {{"type", "user"},
               {"message", {{"role", "user"},
                            {"content", Value::array({{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "ok"}}})}}},
               {"toolUseResult", {{"summary", "nested"}, {"type", "summary"}}},
               {"timestamp", ts}};
  return row.dump();
}

// The type and key must be a matching pair, such as custom-title with customTitle or ai-title with
// aiTitle; nothing here checks it.
std::string named(const char* type, const char* key, const std::string& title) {
  return Value{{"type", type}, {key, title}, {"sessionId", "s"}}.dump();
}

// The only time in this row sits inside the nested snapshot object, so it must not become the
// thread's first or last time.
const std::string kSnapshot =
    R"({"type":"file-history-snapshot","messageId":"u0","snapshot":{"timestamp":"2026-01-01T00:00:00.000Z"}})";


}  // namespace

// Each text is checked against two answers: the slow parse of every row, and a title written out
// by hand. The second catches a mistake that both readers share.
TEST(ClaudeListingScan, AgreesWithEveryRowParsed) {
  struct Case {
    const char* name;
    std::string text;
    // No value means the listing shows no title, which is a different result from an empty one.
    std::optional<std::string> title;  // what the listing must show
  };
  // In long-rows-around-a-name this puts the custom-title row more than 400,000 bytes after the
  // start and more than 200,000 before the end, so reading only a short head or tail of the file
  // would miss it.
  const std::string big(200'000, 'x');
  // Together the titles fix an order of choice: a custom-title beats even a later ai-title, the
  // last ai-title beats earlier ones, a summary beats the first question, and a blank rename is
  // ignored. A blank first question gives no title at all, although a later question has text.
  // Append new cases at the end, because one is picked by index below.
  std::vector<Case> cases = {
      {"bookkeeping-first",
       kSnapshot + "\n" + named("summary", "summary", "Older summary") + "\n" + user("fix it", "t1") + "\n" +
           assistant("done", "t2") + "\n",
       "Older summary"},
      {"user-then-tool-names", named("ai-title", "aiTitle", "AI one") + "\n" + user("q", "t1") + "\n" +
                                   named("custom-title", "customTitle", "Mine") + "\n" +
                                   named("ai-title", "aiTitle", "AI two") + "\n",
       "Mine"},
      {"blank-rename-keeps-the-name", named("custom-title", "customTitle", "First") + "\n" +
                                          named("custom-title", "customTitle", "  ") + "\n" + user("q", "t1") + "\n",
       "First"},
      {"last-ai-title", user("q", "t1") + "\n" + named("ai-title", "aiTitle", "A") + "\n" + assistant("a", "t2") +
                            "\n" + named("ai-title", "aiTitle", "B"),
       "B"},
      {"spaced-json",
       R"({ "type" : "user", "message" : { "role" : "user", "content" : "spaced question" }, "timestamp" : "t1" })"
       "\n"
       R"({"type" :	"custom-title" ,"customTitle":"Spaced name"})",
       "Spaced name"},
      {"escaped-marks-in-text", user(R"(why does {"type":"custom-title","customTitle":"no"} show?)", "t1") + "\n" +
                                    assistant(R"({"type":"summary","summary":"no"})", "t2") + "\n",
       R"(why does {"type":"custom-title","customTitle":"no"} show?)"},
      {"nested-type-values", tool_result("t1") + "\n" + user("the question", "t2") + "\n", "the question"},
      {"meta-harness-results-first",
       user("<local-command-caveat>caveat</local-command-caveat>", "t1", true) + "\n" +
           user("<command-name>/model</command-name>", "t2") + "\n" + tool_result("t3") + "\n" + user("real", "t4"),
       "real"},
      {"blank-first-question", user("   \n", "t1") + "\n" + user("later", "t2") + "\n", std::nullopt},
      {"no-times-crlf-garbage", "not json\r\n{\"type\":\"user\",\"message\":{\"content\":\"hi\"}}\r\n\r\n  \n[1,\n",
       "hi"},
      {"only-last-row-timed", R"({"type":"x"})" "\n" R"({"type":"y","cwd":"/c"})" "\n" + assistant("a", "t9"),
       std::nullopt},
      {"garbage-only", "nope\n{\n", std::nullopt},
      {"title-row-alone-no-newline", R"({"type":"summary","summary":"S"})", "S"},
      {"long-rows-around-a-name", user(big, "t1") + "\n" + assistant(big, "t2") + "\n" +
                                      named("custom-title", "customTitle", "Named") + "\n" + assistant(big, "t3"),
       "Named"},
      {"empty", "", std::nullopt},
      // The last time comes from the last whole row whose own "timestamp" is
      // a string; times inside texts or nested objects are not the row's.
      {"truncated-last-row", user("q", "t1") + "\n" + assistant("a", "t2").substr(0, 20), "q"},
      {"times-in-texts-and-nested", user("q", "t1") + "\n" +
                                        R"({"type":"x","message":{"timestamp":"nested"},"text":"\"timestamp\":\"fake\""})",
       "q"},
      {"time-not-a-string", user("q", "t1") + "\n" + R"({"type":"x","timestamp":12,"a":[{"timestamp":"n"}]})", "q"},
      {"backslashes-before-quotes",
       user("q", "t1") + "\n" + R"({"text":"ends with \\","more":"a\\\"b\\\\","timestamp":"t5"})", "q"},
      {"time-before-a-large-text", user("q", "t1") + "\n" + R"({"timestamp":"t7","message":{"content":")" + big + "\"}}",
       "q"},
      {"garbage-after-the-row", user("q", "t1") + "\n" + R"({"timestamp":"t8"} x)", "q"},
      {"escaped-time", user("q", "t1") + "\n" + R"({"timestamp":"t\u00e9\n"})", "q"},
      // Rows whose braces close but that the strict reader refuses, or
      // whose last "timestamp" is no string: the time is the row's before.
      // Most of the faults sit inside strings the walk skips.
      {"trailing-comma", user("q", "t1") + "\n" + R"({"timestamp":"t9",})", "q"},
      {"repeated-time-not-a-string", user("q", "t1") + "\n" + R"({"timestamp":"t9","timestamp":5})", "q"},
      {"raw-tab-in-a-text", user("q", "t1") + "\n" + "{\"timestamp\":\"t9\",\"text\":\"a\tb\"}", "q"},
      {"lone-surrogate", user("q", "t1") + "\n" + R"({"timestamp":"t9","text":"\ud83d"})", "q"},
      {"cut-utf8", user("q", "t1") + "\n" + "{\"timestamp\":\"t9\",\"text\":\"\xe2\x80\"}", "q"},
      {"two-refused-rows-last", user("q", "t1") + "\n" + assistant("a", "t2") + "\n" +
                                    R"({"timestamp":"t8","x":"\ud800"})" "\n" R"({"timestamp":"t9",})",
       "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cl::FileSummary fast = cl::summarize_text(c.text);
    // The whole summary is compared, so times and cwd must agree as well as the title, also in
    // cases that state only a title.
    EXPECT_EQ(fast, kt::summary_of_every_row(c.text));
    EXPECT_EQ(fast.title, c.title);
  }
  // The expected last time is spelled out for rows that are hard to judge from their end. In
  // two-refused-rows-last, t9 falls to a trailing comma and t8 to a lone surrogate, so the answer
  // is t2 from the assistant row before them. In time-before-a-large-text, t7 stands some 200,000
  // bytes before the end of the file and must still be found.
  const std::pair<const char*, const char*> last_times[] = {
      {"truncated-last-row", "t1"},        {"times-in-texts-and-nested", "t1"}, {"time-not-a-string", "t1"},
      {"backslashes-before-quotes", "t5"}, {"time-before-a-large-text", "t7"},  {"garbage-after-the-row", "t1"},
      {"escaped-time", "t\u00e9\n"},         {"trailing-comma", "t1"},            {"repeated-time-not-a-string", "t1"},
      {"raw-tab-in-a-text", "t1"},         {"lone-surrogate", "t1"},            {"cut-utf8", "t1"},
      {"two-refused-rows-last", "t2"}};
  for (const auto& [name, time] : last_times) {
    // Both names are C strings, so one side is made a string_view; a plain == would compare the
    // pointers.
    auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return std::string_view(k.name) == name; });
    // A name that matches no case stops the test here, before the end iterator is dereferenced.
    ASSERT_NE(c, cases.end());
    EXPECT_EQ(cl::summarize_text(c->text).updated_at, time) << name;
  }
  // Neither line is a JSON row, and the summary must say so, which sets such a file apart from one
  // whose rows merely lack a title.
  EXPECT_FALSE(cl::summarize_text("nope\n{\n").any_row);
  // Index 10 is only-last-row-timed. Only its third row has a time, so t9 is both first and last,
  // while the cwd comes from the second row. Inserting a case ahead of it would shift the index.
  cl::FileSummary timed = cl::summarize_text(cases[10].text);
  EXPECT_EQ(timed.created_at, "t9");
  EXPECT_EQ(timed.updated_at, "t9");
  EXPECT_EQ(timed.cwd, "/c");
}

// Files made of a random mix of rows, the title rows anywhere and at every
// distance from a 16-byte boundary, agree with a parse of every row.
TEST(ClaudeListingScan, AgreesOnRandomFiles) {
  // The fixed seed gives the same 300 files on each run. Values are drawn with % and not with a
  // standard distribution, whose results may differ between library implementations.
  std::mt19937 rng(7);
  // The number passed in, 0 to 999, also picks variants: a rename is blank when it divides by 3, a
  // reminder row is meta when it is even, and a summary starts with 0 to 4 spaces. The last two
  // makers yield text that is no row.
  const std::vector<std::function<std::string(int)>> palette = {
      [](int i) { return user("question " + std::to_string(i), "2026-01-01T00:00:" + std::to_string(10 + i % 50)); },
      [](int i) { return user("<system-reminder>r</system-reminder>", "t" + std::to_string(i), i % 2 == 0); },
      [](int i) { return assistant(std::string(static_cast<std::size_t>(i % 37), 'a') + "x", "t" + std::to_string(i)); },
      [](int i) { return tool_result("t" + std::to_string(i)); },
      [](int i) { return named("custom-title", "customTitle", i % 3 ? "name " + std::to_string(i) : " "); },
      [](int i) { return named("ai-title", "aiTitle", "ai " + std::to_string(i)); },
      [](int i) { return named("summary", "summary", std::string(static_cast<std::size_t>(i % 5), ' ') + "s"); },
      [](int) { return kSnapshot; },
      [](int) { return std::string("{broken"); },
      [](int) { return std::string("   "); },
  };
  for (int file = 0; file < 300; ++file) {
    std::string text;
    const int rows = 1 + static_cast<int>(rng() % 12);
    for (int r = 0; r < rows; ++r) {
      // Padding in front moves the marks across vector boundaries.
      text += std::string(rng() % 17, ' ');
      // The palette entry is drawn first and its argument second. Adding or reordering makers
      // changes the files that the seed produces.
      text += palette[rng() % palette.size()](static_cast<int>(rng() % 1000));
      // Between rows there is always a line break, a CRLF about one time in four. After the last
      // row it comes only about half the time, so files with an unterminated last row are covered
      // too.
      if (r + 1 < rows || rng() % 2) text += (rng() % 4 == 0) ? "\r\n" : "\n";
    }
    // The trace holds the complete file text, so a failure shows the input needed to repeat it as
    // a fixed case.
    SCOPED_TRACE(text);
    ASSERT_EQ(cl::summarize_text(text), kt::summary_of_every_row(text));
  }
}

// Gives each test its own HOME and an empty summary cache, so counts of reads and entries come
// from that test's files alone.
class ClaudeListingCache : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = getenv("HOME");
    // An unset HOME is kept apart from an empty one, so that TearDown can unset it again instead
    // of setting it to "".
    saved_ = h ? std::optional<std::string>(h) : std::nullopt;
    setenv("HOME", home_.path().c_str(), 1);
    // The cache is reached through a shared accessor and may hold entries from listings made
    // before this test; they would upset the size checks.
    cl::summary_cache().clear();
    // The folder is only named here; the tests' write_file calls put it on disk.
    dir_ = home_.path() / ".claude" / "projects" / "-work-app";
  }
  void TearDown() override {
    if (saved_) setenv("HOME", saved_->c_str(), 1);
    else unsetenv("HOME");
    cl::summary_cache().clear();
  }
  // A failed listing is recorded as a test failure and turned into an empty vector, so a caller
  // goes on to its size check instead of reading a missing result.
  std::vector<korvane::events::ThreadInfo> list() {
    auto r = claude_threads::list_threads(std::nullopt);
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : std::vector<korvane::events::ThreadInfo>{};
  }
  kt::TempDir home_;
  fs::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(ClaudeListingCache, RereadsOnlyFilesThatChanged) {
  write_file(dir_ / "a.jsonl", user("alpha", "2026-01-01T00:00:01Z") + "\n");
  write_file(dir_ / "b.jsonl", user("beta", "2026-01-01T00:00:02Z") + "\n");
  write_file(dir_ / "c.jsonl", user("gamma", "2026-01-01T00:00:03Z") + "\n");
  auto& cache = cl::summary_cache();
  // Checks use the difference from this value, so they hold whether or not clear() resets the
  // counter.
  const auto reads0 = cache.reads();
  auto first = list();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(cache.reads() - reads0, 3u);

  // Nothing changed: nothing is read, the same listing comes back.
  EXPECT_EQ(list(), first);
  // The total stays at 3: the second listing was answered from the cache alone.
  EXPECT_EQ(cache.reads() - reads0, 3u);

  // An appended rename is seen, and only that file is read again.
  std::ofstream(dir_ / "a.jsonl", std::ios::app) << named("custom-title", "customTitle", "Renamed") << "\n";
  auto second = list();
  // Three first reads plus one for a.jsonl makes 4; reading all files again would make 6.
  EXPECT_EQ(cache.reads() - reads0, 4u);
  ASSERT_EQ(second.size(), 3u);
  // Listings run from newest to oldest. The appended name row has no timestamp, so the thread
  // keeps 00:00:01 and stays last although its file was just written.
  EXPECT_EQ(second[2].id, "a");
  EXPECT_EQ(second[2].title, "Renamed");

  // The same size with another modification time is another version.
  write_file(dir_ / "b.jsonl", user("betb", "2026-01-01T00:00:02Z") + "\n");
  // "beta" and "betb" are equally long, so the size cannot reveal the change. The modification
  // time is set to a fixed moment in the past, which differs from the old one even if both writes
  // fall within one clock tick; UTIME_OMIT leaves the access time alone.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "b.jsonl").c_str(), times, 0), 0);
  auto third = list();
  EXPECT_EQ(cache.reads() - reads0, 5u);
  EXPECT_EQ(third[1].title, "betb");

  // Files and folders that are gone leave the cache.
  fs::remove(dir_ / "c.jsonl");
  // Entries are dropped in the course of a listing, so list() has to run before the cache size is
  // checked.
  EXPECT_EQ(list().size(), 2u);
  EXPECT_EQ(cache.size(), 2u);
  write_file(home_.path() / ".claude" / "projects" / "-work-other" / "d.jsonl", user("delta", "t") + "\n");
  EXPECT_EQ(list().size(), 3u);
  EXPECT_EQ(cache.size(), 3u);
  // This removes a and b together with their folder. Their entries must go although a listing no
  // longer visits that folder, leaving only d from the other project.
  fs::remove_all(dir_);
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(cache.size(), 1u);
}
