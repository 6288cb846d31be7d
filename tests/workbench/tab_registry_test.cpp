/*
 * Checks how the registry finds the tab to use for a call, given the call's directory and an
 * optional session id. The tests register tabs under directories, note sessions against
 * directories, then resolve and compare the tab that comes back. A session's noted directory is
 * tried first, and the call's own directory is the fallback. Directories are compared in canonical
 * form, so the fixture sets up two real folders and a link to one of them. The expected sizes add
 * registered tabs and noted sessions together.
 */
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "workbench/terminal_workbench.hpp"

namespace korvane::workbench {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;

TabEntry tab(std::string window, std::string pty, std::optional<std::string> project = std::nullopt,
             ResolvedAuto mode = ResolvedAuto::Auto) {
  return TabEntry{std::move(window), std::move(pty), std::move(project), mode};
}

class TabRegistry : public ::testing::Test {
 protected:
  // The temp path is made canonical first because it may itself run through a link; the expected
  // strings below would then differ from what canonical_cwd returns.
  void SetUp() override {
    real_ = fs::canonical(tmp_.path());
    fs::create_directories(real_ / "a");
    fs::create_directories(real_ / "b");
    fs::create_directory_symlink(real_ / "a", real_ / "link-a");
  }
  // Only joins the name, so it also serves for folders that do not exist, such as "missing".
  std::string dir(const std::string& name) const { return (real_ / name).string(); }

  TempDir tmp_;
  fs::path real_;
  std::shared_ptr<WorkbenchRegistry> registry_ = WorkbenchRegistry::create();
};

TEST_F(TabRegistry, CanonicalFormResolvesLinksAndKeepsWhatCannotBeResolved) {
  EXPECT_EQ(canonical_cwd(dir("link-a")), dir("a"));
  EXPECT_EQ(canonical_cwd(dir("a") + "/"), dir("a"));
  EXPECT_EQ(canonical_cwd(dir("a") + "/../b/."), dir("b"));
  // A path that cannot be resolved comes back exactly as given, trailing slash included, and a
  // relative one is not made absolute.
  EXPECT_EQ(canonical_cwd(dir("missing") + "/"), dir("missing") + "/");
  EXPECT_EQ(canonical_cwd(""), "");
  EXPECT_EQ(canonical_cwd("relative/nowhere"), "relative/nowhere");
}

TEST_F(TabRegistry, LinkAndTargetFindTheSameTab) {
  registry_->register_tab(dir("link-a"), tab("w1", "p1", "proj", ResolvedAuto::Manual));
  auto found = registry_->resolve(dir("a"), "");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, tab("w1", "p1", "proj", ResolvedAuto::Manual));

  registry_->register_tab(dir("b"), tab("w2", "p2"));
  // The link is made after the tab was registered, so it can only be followed at lookup time.
  fs::create_directory_symlink(real_ / "b", real_ / "link-b");
  EXPECT_EQ(registry_->resolve(dir("link-b"), "").value().window_id, "w2");
}

TEST_F(TabRegistry, TabsOfOneDirectoryAreAllKept) {
  registry_->register_tab(dir("a"), tab("w1", "p1"));
  registry_->register_tab(dir("a"), tab("w2", "p2"));
  EXPECT_EQ(registry_->resolve(dir("a"), "").value().window_id, "w2");
  EXPECT_EQ(registry_->size(), 2u);

  registry_->remove_tab("w2");  // the first one is still open there
  EXPECT_EQ(registry_->resolve(dir("a"), "").value().window_id, "w1");
  // Within a directory the window id identifies the tab: p9 replaces p1 and the size stays 1.
  registry_->register_tab(dir("a"), tab("w1", "p9"));  // the same tab again: updated, not doubled
  EXPECT_EQ(registry_->resolve(dir("a"), "").value().pty_id, "p9");
  EXPECT_EQ(registry_->size(), 1u);
  registry_->remove_tab("w1");
  EXPECT_FALSE(registry_->resolve(dir("a"), ""));
}

TEST_F(TabRegistry, AFolderIsManualWhileAnyOfItsManualTabsIsOpen) {
  auto manual = tab("m", "pm");
  manual.auto_mode = ResolvedAuto::Manual;
  // Whichever comes second, the manual tab decides; closing either tab
  // leaves the other one registered.
  for (bool manual_first : {true, false}) {
    // Both rounds share one registry, so each must end with the folder empty. With manual_first
    // the order is m, later: the newest tab is Auto, yet the folder resolves as Manual. Once m is
    // removed, the remaining tab gives Auto again.
    SCOPED_TRACE(manual_first);
    auto other = manual_first ? std::string("later") : std::string("earlier");
    if (manual_first) registry_->register_tab(dir("a"), manual);
    registry_->register_tab(dir("a"), tab(other, "po"));
    if (!manual_first) registry_->register_tab(dir("a"), manual);
    EXPECT_EQ(registry_->resolve(dir("a"), "").value().auto_mode, ResolvedAuto::Manual);
    registry_->remove_tab(other);
    EXPECT_EQ(registry_->resolve(dir("a"), "").value().window_id, "m");
    registry_->register_tab(dir("a"), tab(other, "po"));
    registry_->remove_tab("m");
    EXPECT_EQ(registry_->resolve(dir("a"), "").value().auto_mode, ResolvedAuto::Auto);
    registry_->remove_tab(other);
    EXPECT_FALSE(registry_->resolve(dir("a"), ""));
  }
}

TEST_F(TabRegistry, OneWindowUnderTwoDirectoriesGoesAtOnce) {
  registry_->register_tab(dir("a"), tab("w1", "p1"));
  registry_->register_tab(dir("b"), tab("w1", "p1"));
  registry_->register_tab(dir("missing"), tab("w9", "p9"));
  EXPECT_TRUE(registry_->resolve(dir("a"), ""));
  EXPECT_TRUE(registry_->resolve(dir("b"), ""));

  registry_->remove_tab("nobody");
  // Tabs are counted per directory, so w1 counts twice and w9 once. Removing an unknown window
  // changes nothing.
  EXPECT_EQ(registry_->size(), 3u);

  registry_->remove_tab("w1");
  EXPECT_FALSE(registry_->resolve(dir("a"), ""));
  EXPECT_FALSE(registry_->resolve(dir("b"), ""));
  EXPECT_TRUE(registry_->resolve(dir("missing"), ""));
}

TEST_F(TabRegistry, SessionsLeadToTheirDirectoryFirst) {
  registry_->register_tab(dir("a"), tab("wa", "pa"));
  registry_->register_tab(dir("b"), tab("wb", "pb"));

  // An empty session id notes nothing and looks up the call's directory.
  registry_->note_session("", dir("a"));
  // Still just the two tabs; a stored session would have made it 3.
  EXPECT_EQ(registry_->size(), 2u);
  EXPECT_EQ(registry_->resolve(dir("b"), "").value().window_id, "wb");

  // A session noted in a, a call from b: the session's tab.
  registry_->note_session("s1", dir("link-a"));
  // The session was noted through the link, so its directory has to be made canonical as well to
  // reach wa.
  EXPECT_EQ(registry_->resolve(dir("b"), "s1").value().window_id, "wa");
  // Noted again elsewhere: the later directory counts.
  registry_->note_session("s1", dir("b"));
  EXPECT_EQ(registry_->resolve(dir("a"), "s1").value().window_id, "wb");

  // A session whose directory has no tab falls back to the call's directory.
  registry_->note_session("s2", dir("missing"));
  EXPECT_EQ(registry_->resolve(dir("a"), "s2").value().window_id, "wa");
  // Neither the session's directory nor the call's has a tab, so nothing is found.
  EXPECT_FALSE(registry_->resolve(dir("elsewhere"), "s2"));
  // An unknown session likewise.
  EXPECT_EQ(registry_->resolve(dir("link-a"), "s3").value().window_id, "wa");

  // Unregistering keeps the sessions.
  registry_->remove_tab("wb");
  // s1 still points at b, whose only tab has just gone, so the call's directory decides. The size
  // is one tab plus the sessions s1 and s2.
  EXPECT_EQ(registry_->resolve(dir("a"), "s1").value().window_id, "wa");
  EXPECT_EQ(registry_->size(), 1u + 2u);
}

TEST_F(TabRegistry, PathsThatDoNotExistAreExactKeys) {
  const std::string missing = dir("missing");
  registry_->register_tab(missing, tab("w1", "p1"));
  EXPECT_TRUE(registry_->resolve(missing, ""));
  // With no folder to resolve, the slash stays part of the key and makes it a different one.
  EXPECT_FALSE(registry_->resolve(missing + "/", ""));
  registry_->register_tab(dir("a") + "/", tab("w2", "p2"));
  EXPECT_TRUE(registry_->resolve(dir("a"), ""));  // an existing folder loses the slash
}

TEST_F(TabRegistry, ConcurrentUseKeepsEveryTab) {
  // Each thread registers one window id under 200 directories of its own, so a single remove_tab
  // must drop 200 entries while other threads may still be adding theirs. Expected at the end: 2 *
  // 200 = 400 tabs and 4 * 200 = 800 sessions, 1200 in all.
  constexpr int kThreads = 4, kTabs = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTabs; ++i) {
        const std::string d = "/no/such/dir/" + std::to_string(t) + "/" + std::to_string(i);
        registry_->register_tab(d, tab("w" + std::to_string(t), "p"));
        registry_->note_session("s" + std::to_string(t) + "-" + std::to_string(i), d);
        // No tab is registered under /elsewhere, so this succeeds only through the session noted
        // just before.
        EXPECT_TRUE(registry_->resolve("/elsewhere", "s" + std::to_string(t) + "-" + std::to_string(i)));
      }
      if (t % 2 == 1) registry_->remove_tab("w" + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  // The even threads' tabs stay, the odd threads' are gone; every session stays.
  EXPECT_EQ(registry_->size(), static_cast<std::size_t>(kThreads / 2 * kTabs + kThreads * kTabs));
  EXPECT_TRUE(registry_->resolve("/no/such/dir/0/7", ""));
  EXPECT_FALSE(registry_->resolve("/no/such/dir/1/7", ""));
}

}  // namespace
}  // namespace korvane::workbench
