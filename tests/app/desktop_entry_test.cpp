#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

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
  auto share = home.path() / ".local" / "share";
  auto entry = share / "applications" / "korvane.desktop";
  EXPECT_EQ(run(), "installed " + entry.string() + "\ninstalled icons in " + (share / "icons" / "hicolor").string() +
                       "\n");
  auto text = fsutil::read_file(entry);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExec=\"/opt/my apps/korvane\" %u\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nMimeType=x-scheme-handler/korvane;\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nIcon=korvane\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nStartupWMClass=korvane\n"), std::string::npos) << *text;
  // The icon in the user's hicolor theme: the SVG and the PNG sizes, each
  // the source tree's file.
  const auto source = std::filesystem::path(KORVANE_SOURCE_DIR) / "data" / "icons" / "hicolor";
  for (const char* rel : {"scalable/apps/korvane.svg", "16x16/apps/korvane.png", "32x32/apps/korvane.png",
                          "48x48/apps/korvane.png", "128x128/apps/korvane.png", "256x256/apps/korvane.png",
                          "512x512/apps/korvane.png"}) {
    auto installed = fsutil::read_file(share / "icons" / "hicolor" / rel);
    ASSERT_TRUE(installed) << rel;
    EXPECT_EQ(*installed, *fsutil::read_file(source / rel)) << rel;
  }
  EXPECT_EQ(run(), "");  // unchanged: not rewritten
  EXPECT_EQ(*fsutil::read_file(entry), *text);
}

}  // namespace
}  // namespace korvane
