#include <gtest/gtest.h>

#include <chrono>

#include "base/fsutil.hpp"
#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(DesktopEntry, TheInstallerRegistersTheSchemeOnceAndQuotesThePath) {
  testing::TempDir home;
  auto run = [&] {
    process::Command cmd;
    cmd.program = KORVANE_SOURCE_DIR "/scripts/install-desktop-entry";
    cmd.args = {"/opt/my apps/korvane"};
    cmd.env = process::Env::current();
    cmd.env.set("HOME", home.path().string()).unset("XDG_DATA_HOME").set("PATH", "/usr/bin:/bin");
    auto out = process::run(cmd, {.timeout = 20s, .stdin_data = {}});
    EXPECT_TRUE(out && out->status.success());
    return out ? out->out : std::string();
  };
  auto entry = home.path() / ".local" / "share" / "applications" / "korvane.desktop";
  EXPECT_EQ(run(), "installed " + entry.string() + "\n");
  auto text = fsutil::read_file(entry);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExec=\"/opt/my apps/korvane\" %u\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nMimeType=x-scheme-handler/korvane;\n"), std::string::npos) << *text;
  EXPECT_EQ(run(), "");  // unchanged: not rewritten
  EXPECT_EQ(*fsutil::read_file(entry), *text);
}

}  // namespace
}  // namespace korvane
