/*
 * Checks the window helpers without a shell: placing a window on a monitor, keeping its geometry
 * in a JSON file, and choosing the address a window loads. The geometry makes a round trip, as a
 * snapshot turns physical sizes into logical ones, the file stores them, and the placement fits
 * them to the monitor found at the next start. Bad input at any of these steps yields an absent
 * value or a default, not an error. The file tests work in a temporary folder of their own, while
 * the last test changes environment variables of the whole process.
 */
#include "app/window_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/log_capture.hpp"

namespace korvane::window_util {
namespace {

namespace fs = std::filesystem;

// Monitor and position values are physical, width and height of the state and of the result are
// logical. With nothing remembered the width is 80% of the work area and the height follows at
// 16:9, so 1920 gives 1536 by 864. On the ultra-wide monitor that height would be 1548, over the
// 1415 available, so the width is derived from the height instead: 1415 * 16 / 9 = 2516.
TEST(PreferredBounds, Table) {
  Monitor retina{0, 76, 3024, 1888, 2};
  struct Case {
    const char* name;
    std::optional<Monitor> monitor;
    std::optional<WindowState> state;
    WindowBounds expected;
  } cases[] = {
      {"retina, nothing remembered", retina, std::nullopt, {1210, 681, 302, 339}},
      {"1080p", Monitor{0, 25, 1920, 1055, 1}, std::nullopt, {1536, 864, 192, 121}},
      {"ultra-wide: height limit wins", Monitor{0, 25, 3440, 1415, 1}, std::nullopt, {2516, 1415, 462, 25}},
      {"remembered too large, off screen", retina, WindowState{1600, 1000, 5000, -20}, {1510, 944, 4, 76}},
      {"remembered fits, x kept, y centred", retina, WindowState{1000, 700, 100, std::nullopt}, {1000, 700, 100, 320}},
      {"small remembered size never enlarged", retina, WindowState{400, 300, std::nullopt, std::nullopt},
       {400, 300, 1112, 720}},
      {"no monitor", std::nullopt, WindowState{1000, 700, 1, 1}, {1580, 888, 0, 0}},
      {"zero remembered size counts as 1", Monitor{0, 0, 100, 100, 1}, WindowState{0, -5, std::nullopt, std::nullopt},
       {1, 1, 50, 50}},
  };
  // The oversized case shrinks both sides by one factor: 944 / 1000 turns 1600 by 1000 into 1510
  // by 944. Its x is then clamped to 3024 - 2 * 1510 = 4. Halves round up when centring, so the 1
  // by 1 window lands at 49.5, which becomes 50.
  for (const auto& c : cases) {
    EXPECT_EQ(preferred_bounds_on(c.monitor, c.state), c.expected) << c.name;
  }
}

// A window larger than the area sits at its top left corner. Otherwise the far limit is the area's
// end less the window, here 20 + 800 - 400 = 420 for y.
TEST(PreferredPosition, ClampsIntoWorkArea) {
  Monitor wa{10, 20, 1000, 800, 1};
  EXPECT_EQ(preferred_window_position(std::nullopt, wa, 2000, 2000), (std::pair<std::int32_t, std::int32_t>{10, 20}));
  EXPECT_EQ(preferred_window_position(WindowState{1, 1, -500, 5000}, wa, 500, 400),
            (std::pair<std::int32_t, std::int32_t>{10, 420}));
}

// The folder name holds the process id and the test name, so parallel runs do not share files. The
// fixture creates nothing up front, which lets a test begin with no folder at all. The member dir
// must stay declared before file, whose initializer uses it.
class WindowStateFile : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("korvane-ws-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path file = dir / ".korvane" / "window-state.json";
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // test reads it.
    std::ofstream(file) << text;
  }
};

TEST_F(WindowStateFile, WritesPrettyFloatsAndNulls) {
  save_window_state_to(file, WindowState{1210, 681, std::nullopt, -3});
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Sizes are written as floats even when whole, positions as integers, and an absent position as
  // null. The text ends without a newline.
  EXPECT_EQ(text, "{\n  \"width\": 1210.0,\n  \"height\": 681.0,\n  \"x\": null,\n  \"y\": -3\n}");
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_window_state_from(file), (WindowState{1210, 681, std::nullopt, -3}));
}

TEST_F(WindowStateFile, AnyBadContentCountsAsAbsent) {
  EXPECT_EQ(load_window_state_from(file), std::nullopt);  // missing
  // A missing or mistyped size and a repeated key each reject the whole file; no part of it is
  // used.
  for (const char* text : {"", "not json", R"({"height": 5})", R"({"width": "5", "height": 5})",
                           R"({"width": 5, "width": 5, "height": 5})"}) {
    write(text);
    EXPECT_EQ(load_window_state_from(file), std::nullopt) << text;
  }
  // Unknown keys are ignored, and x and y may be left out.
  write(R"({"width": 800, "height": 600, "other": true})");
  EXPECT_EQ(load_window_state_from(file), (WindowState{800, 600, std::nullopt, std::nullopt}));
}

// Geometry that does not parse is kept aside by the next save, with a log
// line only; the save writes a whole file.
TEST_F(WindowStateFile, ASaveOverAStateThatDoesNotParseKeepsItAside) {
  write(R"({"width": 800, "hei)");
  testing::LogCapture logs;
  save_window_state_to(file, WindowState{1210, 681, 4, 5});
  EXPECT_EQ(load_window_state_from(file), (WindowState{1210, 681, 4, 5}));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with("window-state.json.corrupt-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside[0]);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), R"({"width": 800, "hei)");
  EXPECT_EQ(logs.count("window state did not parse; moved aside before saving path=" + file.string()), 1u);
  // A good file is replaced with nothing more kept.
  save_window_state_to(file, WindowState{1, 2, 3, 4});
  // The two entries are the state file and the copy set aside earlier, so the second save left
  // neither another copy nor a temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 2);
}

// A regular file stands where the parent folder should be, so the folder cannot be created. The
// save must return normally, since lost geometry is no reason to fail the caller.
TEST_F(WindowStateFile, SaveIntoAFileWhereTheFolderBelongsOnlyWarns) {
  fs::create_directories(dir);
  std::ofstream(dir / "blocker") << "x";
  save_window_state_to(dir / "blocker" / "window-state.json", WindowState{1, 1, 0, 0});
  EXPECT_FALSE(fs::exists(dir / "blocker" / "window-state.json"));
}

// Sizes are divided by the scale, 2420 / 2 = 1210, while positions pass unchanged. A scale of zero
// or below, or a zero width, gives no snapshot.
TEST(Snapshot, ScaleAndSize) {
  EXPECT_EQ(snapshot_state(2, 2420, 1362, 302, 339), (WindowState{1210, 681, 302, 339}));
  EXPECT_EQ(snapshot_state(0, 2420, 1362, 1, 1), std::nullopt);
  EXPECT_EQ(snapshot_state(-1, 2420, 1362, 1, 1), std::nullopt);
  EXPECT_EQ(snapshot_state(2, 0, 1362, 1, 1), std::nullopt);
  EXPECT_EQ(snapshot_state(1, 10, 10, std::nullopt, std::nullopt), (WindowState{10, 10, std::nullopt, std::nullopt}));
}

TEST(ResolveOnlineUrl, Table) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"dashboard", std::nullopt},
      {"/relative/path", std::nullopt},
      {"https://app.example.test", "https://app.example.test?_korvane_reload=42&_korvane_platform=linux"},
      {"  https://app.example.test/x?a=1&_korvane_reload=7#frag  ",
       "https://app.example.test/x?a=1&_korvane_reload=7&_korvane_reload=42&_korvane_platform=linux#frag"},
  };
  // Surrounding blanks are trimmed, and only absolute URLs are accepted. The parameters are
  // appended after an existing query and before the fragment, and a reload value already present
  // stays in place beside the new one.
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_online_url_at(c.raw, 42), c.expected) << c.raw.value_or("<none>");
  }
  // A negative reload number is sent as 0.
  EXPECT_EQ(resolve_online_url_at(std::string("https://a.test"), -5), "https://a.test?_korvane_reload=0&_korvane_platform=linux");
}

TEST(WindowPages, EnvironmentOrEmbedded) {
  ::unsetenv("KORVANE_TERMINAL_URL");
  EXPECT_EQ(terminal_url(), "terminal/index.html");
  ::setenv("KORVANE_TERMINAL_URL", "", 1);
  EXPECT_EQ(terminal_url(), "terminal/index.html");
  ::setenv("KORVANE_TERMINAL_URL", "not a url", 1);
  // Text that is not an absolute URL falls back to the embedded page just as an unset variable
  // does.
  EXPECT_EQ(terminal_url(), "terminal/index.html");
  ::setenv("KORVANE_TERMINAL_URL", "http://127.0.0.1:5173/terminal", 1);
  EXPECT_EQ(terminal_url(), "http://127.0.0.1:5173/terminal");
  ::setenv("KORVANE_SUPERVISOR_URL", "relative/page", 1);
  EXPECT_EQ(supervisor_url(), "supervisor/index.html");
}

}  // namespace
}  // namespace korvane::window_util
