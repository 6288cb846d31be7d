/*
 * Runs the explorer's file operations and path helpers against a real temporary folder and
 * compares the exact error texts. Tests set up files with put and check results with read or
 * std::filesystem, so the outcome of a write, rename or delete is confirmed by other code than the
 * one under test. The Reveal fixture adds a fake launcher at the front of PATH. The "os error"
 * numbers are Linux errno values, so the texts hold for that platform.
 */
#include "workbench/fs_explorer.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace korvane::workbench::fs_explorer {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;

std::string read(const fs::path& p) { return fsutil::read_file(p).value(); }
// The tests count on missing parent folders being created, as in put(at("tree/x/y"), "1").
void put(const fs::path& p, std::string_view text) { korvane::testing::write_file(p, text); }

// The error text with the OS description cut after the prefix.
std::string prefix_of(const Error& e) {
  // "metadata failed: No such file" gives "metadata failed"; a message without a colon and space
  // comes back whole.
  const std::string& m = e.message();
  auto colon = m.find(": ");
  return colon == std::string::npos ? m : m.substr(0, colon);
}

// Each test gets a TempDir of its own, so names such as "f" or "empty" can be reused between
// tests.
class FsExplorer : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return tmp_.path() / name; }
  std::string s(const std::string& name) const { return at(name).string(); }
  TempDir tmp_;
};

TEST_F(FsExplorer, ListingPutsFoldersFirstThenNamesWithoutCase) {
  const fs::path dir = at("d");
  put(dir / "b", "");
  put(dir / "A", "");
  put(dir / ".hidden", "");
  put(dir / "Zeta", "");
  put(dir / "\xC3\x89t\xC3\xA9", "");  // Été: after Zeta by its lower case é
  fs::create_directories(dir / "c");
  fs::create_directories(dir / "B-dir");
  // A link to a folder is expected among the files, with is_dir false.
  fs::create_directory_symlink(dir / "c", dir / "link-to-c");
  auto list = read_dir(dir.string());
  ASSERT_TRUE(list) << list.error().chain();
  std::vector<std::string> names;
  // The added slash lets one comparison check both the order and the kind of each entry.
  for (const auto& e : *list) names.push_back(e.name + (e.is_dir ? "/" : ""));
  // "link-to-c" before "Zeta" shows that case is ignored: by plain bytes the capital Z would come
  // first.
  EXPECT_EQ(names, (std::vector<std::string>{"B-dir/", "c/", ".hidden", "A", "b", "link-to-c", "Zeta",
                                             "\xC3\x89t\xC3\xA9"}));
  EXPECT_EQ((*list)[0].path, (dir / "B-dir").string());

  // The path as sent, joined: a trailing slash is not doubled.
  auto again = read_dir(dir.string() + "/");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].path, dir.string() + "/B-dir");
  // Compares the whole JSON text, which fixes the field names and their order as well.
  EXPECT_EQ(json::to_text((*again)[0]),
            R"({"name":"B-dir","path":")" + dir.string() + R"(/B-dir","is_dir":true})");
}

TEST_F(FsExplorer, NamesOfInvalidUtf8AreReplaced) {
  // The byte FF never occurs in UTF-8. It is expected as the replacement character U+FFFD, whose
  // encoding is EF BF BD.
  put(at("d") / "bad\xFFname", "");
  auto list = read_dir(s("d"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "bad\xEF\xBF\xBDname");
  EXPECT_EQ((*list)[0].path, s("d") + "/bad\xEF\xBF\xBDname");
  // That path does not reach the item.
  EXPECT_EQ(prefix_of(read_file((*list)[0].path).error()), "metadata failed");
}

TEST_F(FsExplorer, ListingFailures) {
  fs::create_directories(at("empty"));
  EXPECT_EQ(read_dir(s("empty")).value().size(), 0u);
  put(at("file"), "x");
  EXPECT_EQ(read_dir(s("file")).error().message(), "read_dir failed: Not a directory (os error 20)");
  EXPECT_EQ(read_dir(s("missing")).error().message(), "read_dir failed: No such file or directory (os error 2)");
  // A path of blanks only counts as no path.
  EXPECT_EQ(read_dir("  \t").error().message(), "path required");
  // The explicit length keeps the NUL inside the string; without it the text would end after "a".
  EXPECT_EQ(read_dir(std::string("a\0b", 3)).error().message(),
            "read_dir failed: file name contained an unexpected NUL byte");
}

TEST_F(FsExplorer, ReadingHonoursTheCapAndUtf8) {
  // The cap is inclusive: 5000000 bytes are read, and one more is refused with both numbers in the
  // message.
  put(at("exact"), std::string(kReadCap, 'x'));
  EXPECT_EQ(read_file(s("exact")).value().size(), kReadCap);
  put(at("over"), std::string(kReadCap + 1, 'x'));
  EXPECT_EQ(read_file(s("over")).error().message(), "file too large (5000001 bytes > 5000000 byte cap)");
  put(at("empty"), "");
  EXPECT_EQ(read_file(s("empty")).value(), "");
  // E9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, which the newline breaks off.
  put(at("latin1"), "caf\xE9\n");
  EXPECT_EQ(read_file(s("latin1")).error().message(), "file is not valid UTF-8");
  put(at("text"), "h\xC3\xA9llo\n");
  EXPECT_EQ(read_file(s("text")).value(), "h\xC3\xA9llo\n");
  fs::create_directories(at("dir"));
  // A folder gets past the metadata step and fails in the read, while a missing file fails in the
  // metadata step already.
  EXPECT_EQ(read_file(s("dir")).error().message(), "read failed: Is a directory (os error 21)");
  EXPECT_EQ(read_file(s("missing")).error().message(), "metadata failed: No such file or directory (os error 2)");
  EXPECT_EQ(read_file(" ").error().message(), "path required");
}

TEST_F(FsExplorer, OnlyRegularFilesAreRead) {
  // A device that never ends and a FIFO nobody writes: refused at once.
  ASSERT_EQ(::mkfifo(s("fifo").c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), s("fifo")}) {
    EXPECT_EQ(read_file(path).error().message(), "read failed: not a regular file") << path;
  }
  // Through a link the target counts.
  put(at("real"), "ok");
  fs::create_symlink(at("real"), at("link"));
  EXPECT_EQ(read_file(s("link")).value(), "ok");
  // The link itself is an ordinary entry; the refusal comes from the device it leads to.
  fs::create_symlink("/dev/zero", at("zero-link"));
  EXPECT_EQ(read_file(s("zero-link")).error().message(), "read failed: not a regular file");
}

TEST_F(FsExplorer, WritingReplacesOrCreates) {
  put(at("f"), "a long earlier content");
  // The new text is shorter than the old one, so any remainder of the earlier content would show.
  ASSERT_TRUE(write_file(s("f"), "new"));
  EXPECT_EQ(read(at("f")), "new");
  ASSERT_TRUE(write_file(s("g"), ""));
  EXPECT_EQ(read(at("g")), "");
  // Writing creates the file but not its missing folder.
  EXPECT_EQ(write_file(s("no-dir/f"), "x").error().message(), "write failed: No such file or directory (os error 2)");
  EXPECT_EQ(write_file("", "x").error().message(), "path required");
}

TEST_F(FsExplorer, CreatingFilesAndFolders) {
  // The last argument selects the kind: false creates a file, true a folder.
  ASSERT_TRUE(create_entry(tmp_.path().string(), "new.txt", false));
  EXPECT_TRUE(fs::is_regular_file(at("new.txt")));
  ASSERT_TRUE(create_entry(tmp_.path().string(), "sub", true));
  EXPECT_TRUE(fs::is_directory(at("sub")));
  // A name with separators reaches into a subfolder.
  ASSERT_TRUE(create_entry(tmp_.path().string(), "sub/inner", true));
  EXPECT_TRUE(fs::is_directory(at("sub/inner")));

  put(at("kept"), "content");
  EXPECT_EQ(create_entry(tmp_.path().string(), "kept", false).error().message(), s("kept") + " already exists");
  // The refused call must leave the existing content untouched.
  EXPECT_EQ(read(at("kept")), "content");
  EXPECT_EQ(create_entry(tmp_.path().string(), "   ", false).error().message(), "name required");
  // The prefix tells which kind of creation failed, although the cause is the same for both.
  EXPECT_EQ(create_entry(s("nowhere"), "d", true).error().message(),
            "create_dir failed: No such file or directory (os error 2)");
  EXPECT_EQ(create_entry(s("nowhere"), "f", false).error().message(),
            "create file failed: No such file or directory (os error 2)");
  // A dangling link counts as missing to the check but is never followed.
  fs::create_symlink(at("target-of-link"), at("dangling"));
  // The error comes from the creation itself and not from the "already exists" check that the
  // "kept" case hits.
  EXPECT_EQ(create_entry(tmp_.path().string(), "dangling", false).error().message(),
            "create file failed: File exists (os error 17)");
  // Had the link been followed, its target would exist now.
  EXPECT_FALSE(fs::exists(at("target-of-link")));
}

TEST_F(FsExplorer, RenamingWithinTheFolder) {
  put(at("a"), "A");
  put(at("b"), "B");
  ASSERT_TRUE(rename_entry(s("a"), "b"));  // replaces b
  EXPECT_EQ(read(at("b")), "A");
  EXPECT_FALSE(fs::exists(at("a")));

  fs::create_directories(at("sub"));
  // The new name is joined to the item's parent folder, so it can lead into a subfolder.
  ASSERT_TRUE(rename_entry(s("b"), "sub/moved"));
  EXPECT_EQ(read(at("sub/moved")), "A");

  EXPECT_EQ(rename_entry(s("sub/moved"), " ").error().message(), "new_name required");
  // The root and the empty path have no parent to join the new name to.
  EXPECT_EQ(rename_entry("/", "x").error().message(), "path has no parent");
  EXPECT_EQ(rename_entry("", "x").error().message(), "path has no parent");
  EXPECT_EQ(rename_entry(s("missing"), "x").error().message(),
            "rename failed: No such file or directory (os error 2)");
}

// Checks the path helpers as plain text functions, with no files involved.
TEST(FsPaths, ParentAndJoin) {
  EXPECT_EQ(parent("/a/b"), "/a");
  EXPECT_EQ(parent("/a/b/"), "/a");
  EXPECT_EQ(parent("/a"), "/");
  // An empty parent is a valid result, distinct from nullopt: joined with "x" it gives "x", so a
  // relative path stays relative.
  EXPECT_EQ(parent("a"), "");
  EXPECT_EQ(parent("a/b"), "a");
  EXPECT_EQ(parent("/"), std::nullopt);
  EXPECT_EQ(parent("//"), std::nullopt);
  EXPECT_EQ(parent(""), std::nullopt);
  EXPECT_EQ(join("", "x"), "x");
  EXPECT_EQ(join("/a", "x"), "/a/x");
  EXPECT_EQ(join("/a/", "x"), "/a/x");
  // An absolute second part replaces the first.
  EXPECT_EQ(join("/a", "/abs"), "/abs");
  // Lowering goes beyond ASCII: C3 89 (É) becomes C3 A9, and the Greek capital alpha CE 91 becomes
  // CE B1.
  EXPECT_EQ(lower("AbC\xC3\x89\xCE\x91"), "abc\xC3\xA9\xCE\xB1");
}

// Covers deletion with and without recursion. The main rule is that a link is removed itself and
// its target stays, whether the link is the item or lies inside the tree.
TEST_F(FsExplorer, DeletingFilesFoldersAndTrees) {
  put(at("tree/x/y"), "1");
  put(at("outside/keep"), "kept");
  fs::create_directory_symlink(at("outside"), at("tree/link"));
  // Without recursion a filled folder is refused; the recursive call below then finds the tree
  // still there.
  EXPECT_EQ(delete_entry(s("tree"), false).error().message(), "remove_dir failed: Directory not empty (os error 39)");
  ASSERT_TRUE(delete_entry(s("tree"), true));
  EXPECT_FALSE(fs::exists(at("tree")));
  EXPECT_EQ(read(at("outside/keep")), "kept");  // links are removed as links

  fs::create_directories(at("empty"));
  ASSERT_TRUE(delete_entry(s("empty"), false));
  put(at("f"), "");
  ASSERT_TRUE(delete_entry(s("f"), false));
  EXPECT_FALSE(fs::exists(at("f")));

  // A link to a folder is removed as a link, with or without recursion.
  for (bool recursive : {false, true}) {
    fs::create_directory_symlink(at("outside"), at("dirlink"));
    ASSERT_TRUE(delete_entry(s("dirlink"), recursive));
    // is_symlink looks at the link itself, whereas exists would follow it to the target.
    EXPECT_FALSE(fs::is_symlink(at("dirlink")));
    EXPECT_EQ(read(at("outside/keep")), "kept");
  }
  // An empty target could be removed by a plain folder removal, so a followed link would be
  // noticed here, which the filled "outside" folder cannot show.
  fs::create_directories(at("emptytarget"));
  fs::create_directory_symlink(at("emptytarget"), at("emptylink"));
  ASSERT_TRUE(delete_entry(s("emptylink"), false));
  EXPECT_TRUE(fs::is_directory(at("emptytarget")));

  // For a missing item the prefix shows the route taken: remove_file without recursion,
  // remove_dir_all with it.
  EXPECT_EQ(delete_entry(s("missing"), false).error().message(),
            "remove_file failed: No such file or directory (os error 2)");
  EXPECT_EQ(delete_entry(s("missing"), true).error().message(),
            "remove_dir_all failed: No such file or directory (os error 2)");
  EXPECT_EQ(prefix_of(delete_entry("", false).error()), "remove_file failed");
}

// xdg-open stands in for the file manager; a fake one records its argument.
class Reveal : public FsExplorer {
 protected:
  // Puts the fake's folder first in PATH, so it is found before an installed xdg-open. The old
  // value is copied into a string because setenv can invalidate the pointer from getenv.
  void SetUp() override {
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    fs::create_directories(at("bin"));
    // The script writes to arg.tmp and then renames it, so wait_arg never reads a half-written
    // argument.
    tmp_.script("bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + s("bin") + "/arg.tmp\"\nmv \"" + s("bin") +
                                    "/arg.tmp\" \"" + s("bin") + "/arg\"\n");
    ::setenv("PATH", (s("bin") + ":" + saved_).c_str(), 1);
  }
  // PATH belongs to the whole process; left alone, it would carry this test's folder into the next
  // ones.
  void TearDown() override { ::setenv("PATH", saved_.c_str(), 1); }
  // The launcher runs in the background, so the file is polled: 6000 tries 10 ms apart, about 60
  // seconds. A timeout gives nullopt, which fails the caller's comparison.
  std::optional<std::string> wait_arg() {
    for (int i = 0; i < 6000; ++i) {
      if (fs::exists(at("bin/arg"))) return read(at("bin/arg"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  std::string saved_;
};

TEST_F(Reveal, OpensTheContainingFolder) {
  ASSERT_TRUE(reveal_in_finder(s("no/such/item")));  // not waited for, not checked
  // The argument is the item's parent, passed on although neither of them exists.
  EXPECT_EQ(wait_arg(), s("no/such"));
}

TEST_F(Reveal, ARelativePathIsNeverAnOptionOrAUrl) {
  // The parent of "-rf/item" is "-rf", which a launcher would take for an option; the leading "./"
  // makes it a path. The other two pairs do the same for text that looks like a URL.
  for (auto [given, passed] : {std::pair{"-rf/item", "./-rf"}, std::pair{"https://example.com/x", "./https://example.com"},
                               std::pair{"mailto:a@b/c", "./mailto:a@b"}}) {
    // Without this, wait_arg would return the argument of the previous round.
    fs::remove(at("bin/arg"));
    ASSERT_TRUE(reveal_in_finder(given));
    EXPECT_EQ(wait_arg(), passed) << given;
  }
  EXPECT_EQ(reveal_in_finder(" ").error().message(), "path required");
}

TEST_F(Reveal, ALauncherThatCannotStart) {
  ::setenv("PATH", s("nothing-here").c_str(), 1);
  // A launcher that cannot start is reported to the caller, even though a started one is not
  // waited for.
  EXPECT_EQ(reveal_in_finder("/tmp/x").error().message(), "open -R failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvane::workbench::fs_explorer
