// The sweep of temporary files that killed writes left: only the leftovers
// of the named files, and only once they have gone unchanged long enough
// that no write under way (of this process or another) can still own them.
#include "base/fsutil.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <thread>

#include "support/temp_dir.hpp"

namespace korvane::fsutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::age_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

TEST(StaleTempSweep, TakesOnlyOldLeftoversOfTheNamedFiles) {
  TempDir dir;
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"config.json.tmp-0123456789ab", 120s, true},
      {"config.json.tmp-00000000ffff", kStaleTempAge, true},
      {"config.json.tmp-abcdefabcdef", 0s, false},     // a write under way
      {"config.json.tmp-0a1b2c3d4e5f", 50s, false},    // not yet a minute
      {"other.json.tmp-0123456789ab", 3600s, false},   // not a named file
      {"config.json.tmp-0123", 3600s, false},          // not a temporary name
      {"config.json", 3600s, false},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / c.name, "partial");
    age_file(dir.path() / c.name, c.age);
  }
  // A link with a temporary name is never followed nor taken.
  fs::create_symlink(dir.path() / "config.json", dir.path() / "config.json.tmp-ffffffffffff");

  std::size_t expected = 0;
  for (const auto& c : cases) expected += c.removed ? 1 : 0;
  EXPECT_EQ(remove_stale_temps(dir.path(), {"config.json"}), expected);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(dir.path() / "config.json.tmp-ffffffffffff"));
}

// Another writer's temporary file between its write and its rename survives
// a sweep of the same folder: the write lands.
TEST(StaleTempSweep, AWriteUnderWayBesideASweepLands) {
  TempDir dir;
  const fs::path target = dir.path() / "ai-policy.json";
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done) remove_stale_temps(dir.path(), {"ai-policy.json"});
  });
  int failures = 0;
  for (int i = 0; i < 2000; ++i) {
    if (!write_atomic(target, "round " + std::to_string(i))) ++failures;
  }
  done = true;
  sweeper.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(korvane::testing::read_text(target), "round 1999");
}

}  // namespace
}  // namespace korvane::fsutil
