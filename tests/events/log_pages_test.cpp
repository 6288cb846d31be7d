#include "events/log_pages.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "events/logs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/sample_session.hpp"
#include "events/sample_lines.hpp"

using namespace korvane;
using namespace korvane::events;
namespace fs = std::filesystem;

namespace {

using korvane::testing::kSid;
using korvane::testing::out_line;
using korvane::testing::write_raw;
using korvane::testing::lines_of;





// Pages through the whole log by cursor, `limit` events a page.
std::vector<std::string> page_through(const fs::path& path, std::uint64_t limit, std::size_t max_bytes,
                                      std::size_t* pages = nullptr) {
  std::vector<std::string> all;
  logs::LogPageRequest req;
  req.limit = limit;
  req.max_bytes = max_bytes;
  req.from = logs::LogPosition{};
  for (std::size_t n = 0;; ++n) {
    auto page = logs::read_page_file(path, req);
    EXPECT_TRUE(page.has_value()) << page.error().chain();
    if (!page) break;
    for (auto& l : lines_of(page->events)) all.push_back(std::move(l));
    // The cursor goes through its text form, as a page hands it back.
    auto back = logs::parse_cursor(logs::cursor_text(page->next));
    EXPECT_TRUE(back.has_value());
    EXPECT_EQ(*back, page->next);
    req.from = *back;
    if (!page->more) {
      if (pages) *pages = n + 1;
      break;
    }
  }
  return all;
}

}  // namespace

// The page form keeps the rules of the whole read: with offsets and limits
// it answers what read_events answers, malformed lines counted as lines and
// skipped with a warning.
TEST(LogPages, OffsetsAndLimitsAnswerWhatTheWholeReadAnswers) {
  korvane::testing::TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  write_raw(path, out_line("A").to_text() + "\n" + "{not json\n" + out_line("B").to_text() + "\r\n" + "\n" +
                      out_line("C").to_text() + "\n" + out_line("partial").to_text());
  struct Case {
    std::uint64_t offset, limit;
  };
  const Case cases[] = {{0, 1000}, {2, 1000}, {1, 1}, {0, 0}, {0, 2}, {10, 5}, {4, 1}};
  for (const auto& c : cases) {
    logs::LogPageRequest req;
    req.offset = c.offset;
    req.limit = c.limit;
    korvane::testing::LogCapture capture;
    auto page = logs::read_page_file(path, req);
    const auto page_warnings = capture.count("log: skipping malformed event line");
    ASSERT_TRUE(page.has_value()) << page.error().chain();
    auto whole = logs::read_events(t.path(), kSid, c.offset, c.limit);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(lines_of(page->events), lines_of(*whole)) << c.offset << "/" << c.limit;
    EXPECT_EQ(page_warnings * 2, capture.count("log: skipping malformed event line")) << c.offset << "/" << c.limit;
  }
  // The unfinished last line is left for later, and no more whole lines
  // follow the last page.
  logs::LogPageRequest req;
  auto page = logs::read_page_file(path, req);
  EXPECT_FALSE(page->more);
  EXPECT_EQ(page->next.line, 5u);
  write_raw(path, "\n");
  req.from = page->next;
  EXPECT_EQ(lines_of(logs::read_page_file(path, req)->events), std::vector<std::string>{"partial"});
  // A missing log is an empty page.
  auto none = logs::read_page_file(t.path() / "none.jsonl", req);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->events.empty());
  EXPECT_FALSE(none->more);
}

// Paging by cursor through a log of many read chunks gives every line once,
// in order, whether pages end by count or by bytes; and the count of lines
// follows what is appended.
TEST(LogPages, ACursorPagesThroughTheWholeLog) {
  korvane::testing::TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 20000; ++i) {
    want.push_back(std::string(static_cast<std::size_t>(i % 300), 'x') + std::to_string(i));
    text += out_line(want.back()).to_text() + "\n";
  }
  write_raw(path, text);
  std::size_t pages = 0;
  EXPECT_EQ(page_through(path, 1000, 16u << 20, &pages), want);
  EXPECT_EQ(pages, 20u);
  EXPECT_EQ(page_through(path, 1000000, 64 * 1024, &pages), want);
  EXPECT_GT(pages, 40u) << "pages end by bytes too";
  EXPECT_EQ(page_through(path, 7, 16u << 20), want);

  EXPECT_EQ(*logs::count_lines_file(path), 20000u);
  write_raw(path, out_line("more").to_text() + "\n" + out_line("half").to_text());
  EXPECT_EQ(*logs::count_lines_file(path), 20001u);
  EXPECT_EQ(*logs::count_lines_file(t.path() / "none.jsonl"), 0u);
}

TEST(LogPages, CursorsFromOutsideAreChecked) {
  for (std::string_view bad : {"", "1", "x:1", "1:x", "-1:0", "1:2:3", "18446744073709551616:0"}) {
    auto r = logs::parse_cursor(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("invalid cursor `{}`", bad));
  }
  EXPECT_EQ(*logs::parse_cursor("0:0"), (logs::LogPosition{0, 0}));
  EXPECT_EQ(*logs::parse_cursor("123:4"), (logs::LogPosition{123, 4}));
}

// A cursor past the end gives an empty page, not an error.
TEST(LogPages, ACursorPastTheEndIsAnEmptyPage) {
  korvane::testing::TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  write_raw(path, out_line("A").to_text() + "\n");
  logs::LogPageRequest req;
  req.from = logs::LogPosition{1u << 30, 5};
  auto page = logs::read_page_file(path, req);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->events.empty());
  EXPECT_FALSE(page->more);
}
