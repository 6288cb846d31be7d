/*
 * Tests finding and starting IDEs with fake launcher scripts in a temporary bin folder. PATH is
 * narrowed to that folder before anything is launched, so an IDE installed on the machine is not
 * started. Launchers run in the background and leave their arguments in a file, which the tests
 * wait for.
 */
#include "workbench/ide_launcher.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace korvane::workbench::ide_launcher {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;

class Ides : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    fs::create_directories(bin());
  }
  void TearDown() override { ::setenv("PATH", saved_.c_str(), 1); }
  fs::path bin() const { return tmp_.path() / "bin"; }
  // A launcher that records its arguments in <name>.args.
  void install(const std::string& name) {
    const std::string out = (bin() / (name + ".args")).string();
    // The bar after each argument shows where it ends, so a path split at a space would be
    // noticed. mv needs its full path because PATH holds only the fake folder when the script
    // runs.
    tmp_.script("bin/" + name, "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + out + ".tmp\"\n/bin/mv \"" + out + ".tmp\" \"" +
                                   out + "\"\n");
  }
  std::optional<std::string> wait_args(const std::string& name) {
    const fs::path p = bin() / (name + ".args");
    // Polls for about 60 seconds, 6000 times 10 ms.
    for (int i = 0; i < 6000; ++i) {
      if (fs::exists(p)) return fsutil::read_file(p).value();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  TempDir tmp_;
  std::string saved_;
};

TEST_F(Ides, DetectionFollowsTheTableOrder) {
  EXPECT_TRUE(detect(bin().string()).empty());
  install("idea");
  install("zed");
  // Not executable, or a folder: not an IDE.
  korvane::testing::write_file(bin() / "code", "#!/bin/sh\n");
  fs::create_directories(bin() / "cursor");
  // zed is expected first although idea was installed first. The relative folder in the search
  // path adds nothing.
  auto found = detect("relative/dir:" + bin().string());
  EXPECT_EQ(json::to_text(found), R"([{"id":"zed","display_name":"Zed"},{"id":"idea","display_name":"IntelliJ IDEA"}])");
  ::setenv("PATH", bin().c_str(), 1);
  // Without an argument the search uses PATH.
  EXPECT_EQ(detect(), found);
}

TEST_F(Ides, OpensThroughTheLauncherOfTheId) {
  install("subl");
  ::setenv("PATH", bin().c_str(), 1);
  // The id "sublime" leads to a launcher named subl.
  ASSERT_TRUE(open_in_ide("sublime", "/some path/-x"));
  EXPECT_EQ(wait_args("subl"), "/some path/-x|");
  // A relative path reaches the launcher as a path, never as an option or a URL.
  for (auto [given, passed] : {std::pair{"--install-extension=evil", "./--install-extension=evil|"},
                               std::pair{"https://example.com/x", "./https://example.com/x|"},
                               std::pair{"src/main.cpp", "./src/main.cpp|"}}) {
    // Removes the last record, so that the wait cannot return it again.
    fs::remove(bin() / "subl.args");
    ASSERT_TRUE(open_in_ide("sublime", given));
    EXPECT_EQ(wait_args("subl"), passed);
  }

  // The launcher's name is not accepted as an id, and ids are case-sensitive.
  auto unknown = open_in_ide("subl", "/p");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain(), "unknown ide id: subl");
  EXPECT_EQ(open_in_ide("Zed", "/p").error().chain(), "unknown ide id: Zed");

  // "code" is a known id, but this test's folder has no such launcher. message() gives only the
  // outer text, and chain() adds the cause.
  auto missing = open_in_ide("code", "/p q");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "spawning `code /p q`");
  EXPECT_EQ(missing.error().chain(), "spawning `code /p q`: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvane::workbench::ide_launcher
