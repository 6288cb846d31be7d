/*
 * Calls the memory commands' functions directly, without a table or a shell, so failures are seen
 * as Error values and results as typed records. Two table tests cover the checks on notes and
 * project paths. The fixture tests run the coroutines through run_co against a data folder inside
 * a temporary one, and prepare or compare the stored files with the memory library. Within a
 * fixture test the order of steps matters, since later ones rely on the files that earlier ones
 * left.
 */
#include "commands/memory_commands.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "memory/notepad.hpp"
#include "memory/session_memory.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

namespace korvane::commands {
namespace {

namespace fs = std::filesystem;
using korvane::testing::run_co;
using korvane::testing::TempDir;

constexpr const char* kId = "0d9c7a52-2f4e-4a7b-9d7e-0c1b2a3d4e5f";

// The rows also fix the order of the checks: 17 tags that each hold a control character are
// reported as too many tags. Tab and newline are allowed in the content, but a tab in a tag is
// not.
TEST(ManualNoteLimits, Table) {
  const std::string two_byte = "\xC3\xA9";  // é
  std::string tag64, tag65;
  // 64 characters make 128 bytes and still pass, while 65 fail: the limit on a tag counts
  // characters, not bytes.
  for (int i = 0; i < 64; ++i) tag64 += two_byte;
  tag65 = tag64 + two_byte;
  std::string three_byte_8193;
  // 2731 characters of three bytes make 8193 bytes, one over the limit. Unlike a tag, the content
  // is measured in bytes.
  for (int i = 0; i < 2731; ++i) three_byte_8193 += "\xE2\x82\xAC";
  struct Case {
    std::string content;
    std::vector<std::string> tags;
    std::optional<std::string> error;
  } cases[] = {
      {"note", {}, std::nullopt},
      {" \n\t \xE2\x80\x83", {}, "content must not be empty"},  // an em space too
      {"", {}, "content must not be empty"},
      {"a\tb\nc", {}, std::nullopt},
      {"a\r\nb", {}, "content contains illegal control characters"},
      {"a\x7F", {}, "content contains illegal control characters"},
      {"a\xC2\x85", {}, "content contains illegal control characters"},  // U+0085
      {std::string(8192, 'x'), {}, std::nullopt},
      {std::string(8193, 'x'), {}, "content exceeds 8192 bytes"},
      {three_byte_8193, {}, "content exceeds 8192 bytes"},
      {"n", std::vector<std::string>(16, "t"), std::nullopt},
      {"n", std::vector<std::string>(17, "bad\x01"), "too many tags (max 16)"},
      {"n", {tag64}, std::nullopt},
      {"n", {"ok", tag65}, "tag exceeds 64 chars: " + tag65},
      {"n", {"a\tb"}, "tag contains illegal control characters"},
      {"n", {"", "x", "x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Prints at most the first 20 bytes, so that a failing 8 KB row stays readable.
    EXPECT_EQ(validate_manual_note(c.content, c.tags), c.error) << c.content.substr(0, 20);
  }
}

TEST(ProjectPathCheck, Table) {
  TempDir tmp;
  // Made canonical because the expected paths are resolved ones and the temporary folder may be
  // reached through a link.
  fs::path real = fs::canonical(tmp.path());
  fs::create_directories(real / "proj");
  fs::create_directory_symlink(real / "proj", real / "link");
  struct Case {
    std::string in;
    // Holds the resulting path when ok is true and the error message otherwise. A path that does
    // not exist comes back unchanged, whereas an existing one has its links and extra slashes
    // resolved.
    std::string out_or_error;
    bool ok;
  } cases[] = {
      {"", "project_path must not be empty", false},
      {" \t", "project_path must not be empty", false},
      {"rel/proj", "project_path must be absolute", false},
      {" /abs", "project_path must be absolute", false},
      {"/a/../b", "project_path must not contain `..`", false},
      {"/a/b/..", "project_path must not contain `..`", false},
      {"/", "project_path must not be the filesystem root", false},
      {"/.", "project_path must not be the filesystem root", false},
      {"/no/such/place", "/no/such/place", true},
      {(real / "link").string(), (real / "proj").string(), true},
      {real.string() + "//./proj", (real / "proj").string(), true},
  };
  for (const auto& c : cases) {
    auto r = validate_project_path(c.in);
    // Stops the test on a mismatch, so the next line reads the side of the result that the row
    // expects.
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.in;
    EXPECT_EQ(r ? *r : r.error().message(), c.out_or_error) << c.in;
  }
}

class MemoryCommandsTest : public ::testing::Test {
 protected:
  // The fixture does not create this folder, so the commands first meet a data folder that is not
  // there.
  fs::path cfg() const { return tmp_.path() / "cfg"; }
  TempDir tmp_;
  boost::asio::io_context io_;
};

TEST_F(MemoryCommandsTest, NotepadReadAndManualNotes) {
  // No memory yet: not found, and a valid note creates nothing.
  auto missing = run_co(io_, runtime_get_notepad(cfg(), {kId}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), std::string("session memory for ") + kId + " not found");
  auto no_note = run_co(io_, runtime_save_notepad_manual_note(cfg(), {kId, "a note", std::nullopt}));
  ASSERT_FALSE(no_note);
  EXPECT_EQ(no_note.error().message(), std::string("session memory for ") + kId + " not found");
  // A note for an unknown session must not bring a memory file into being.
  EXPECT_FALSE(fs::exists(memory::memory_json_path(cfg(), kId)));
  // A bad note reports the note's error first.
  auto bad = run_co(io_, runtime_save_notepad_manual_note(cfg(), {kId, "  ", std::nullopt}));
  EXPECT_EQ(bad.error().message(), "content must not be empty");
  auto bad_id = run_co(io_, runtime_get_notepad(cfg(), {"nope"}));
  EXPECT_EQ(bad_id.error().message(), "invalid session_id: must be a UUID");

  // The note command needs an existing memory, so one is saved here before the valid notes are
  // tried.
  auto m = memory::SessionMemory::make_new(kId, "claude", "/p");
  ASSERT_TRUE(m.save_blocking(cfg()));
  auto saved = run_co(io_, runtime_save_notepad_manual_note(cfg(), {kId, "  keep blanks ", {{"", "x", "x"}}}));
  ASSERT_TRUE(saved) << saved.error().chain();
  ASSERT_EQ(saved->manual_notes.size(), 1u);
  // Blanks count when the check asks whether a note is empty, but the content is stored untrimmed.
  // The tags are kept as given too, with the empty one and the repeat.
  EXPECT_EQ(saved->manual_notes.back().content, "  keep blanks ");
  EXPECT_EQ(saved->manual_notes.back().tags, (std::vector<std::string>{"", "x", "x"}));
  saved = run_co(io_, runtime_save_notepad_manual_note(cfg(), {kId, "second", std::nullopt}));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->manual_notes.size(), 2u);
  EXPECT_EQ(saved->manual_notes.back().content, "second");
  EXPECT_TRUE(saved->manual_notes.back().tags.empty());

  auto pad = run_co(io_, runtime_get_notepad(cfg(), {kId}));
  ASSERT_TRUE(pad);
  // Comparing the texts covers every written field and its order, and shows that the second note
  // was really saved and not just returned.
  EXPECT_EQ(json::to_text(pad->json), json::to_text(*saved));
  EXPECT_EQ(pad->markdown, memory::notepad::render_markdown(*saved));
  // markdown first, then the record as an object.
  std::string text = json::to_text(*pad);
  EXPECT_EQ(text.rfind("{\"markdown\":", 0), 0u) << text.substr(0, 40);
  EXPECT_NE(text.find(",\"json\":{"), std::string::npos);
}

TEST_F(MemoryCommandsTest, ProjectMemoryAndSkillsInRateOrder) {
  fs::path proj = fs::canonical(tmp_.path()) / "proj";
  fs::create_directories(proj);
  // Listing the skills of an unknown project succeeds with an empty list, and the next check shows
  // that it also writes the project's file.
  auto empty = run_co(io_, runtime_list_learned_skills(cfg(), {proj.string()}));
  ASSERT_TRUE(empty) << empty.error().chain();
  EXPECT_TRUE(empty->empty());
  // The skeleton was saved.
  EXPECT_TRUE(fs::exists(memory::project_memory_path(cfg(), memory::project_slug(proj.string()))));

  auto stored = memory::ProjectMemory::load_or_create_blocking(cfg(), proj.string());
  ASSERT_TRUE(stored);
  // Stored as a, b, c with b the highest. The two equal rates show how ties are ordered.
  for (auto [id, rate] : {std::pair{"a", 50}, {"b", 90}, {"c", 50}}) {
    memory::LearnedSkill s;
    s.skill_id = id;
    s.name = id;
    s.success_rate = static_cast<std::uint8_t>(rate);
    stored->memory.learned_skills.push_back(s);
  }
  ASSERT_TRUE(stored->memory.save_blocking(cfg()));
  auto skills = run_co(io_, runtime_list_learned_skills(cfg(), {proj.string()}));
  ASSERT_TRUE(skills);
  ASSERT_EQ(skills->size(), 3u);
  // The highest rate comes first, and equal rates keep their stored order: b with 90, then a and c
  // with 50.
  EXPECT_EQ((*skills)[0].skill_id, "b");
  EXPECT_EQ((*skills)[1].skill_id, "a");
  EXPECT_EQ((*skills)[2].skill_id, "c");

  auto whole = run_co(io_, runtime_get_project_memory(cfg(), {proj.string()}));
  ASSERT_TRUE(whole);
  // The record is still equal to the one that was saved, so the sorting belongs to the listing and
  // does not rearrange what is stored.
  EXPECT_EQ(*whole, stored->memory);
  auto refused = run_co(io_, runtime_get_project_memory(cfg(), {"relative"}));
  EXPECT_EQ(refused.error().message(), "project_path must be absolute");
  // A folder where the memory file should be: the file error's outer text.
  fs::remove(memory::project_memory_path(cfg(), memory::project_slug(proj.string())));
  // The file had to be removed first, since a folder cannot be created where a file of that name
  // exists. Reading the path then fails even though something is there.
  fs::create_directories(memory::project_memory_path(cfg(), memory::project_slug(proj.string())));
  auto broken = run_co(io_, runtime_get_project_memory(cfg(), {proj.string()}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("reading ", 0), 0u) << broken.error().chain();
}

}  // namespace
}  // namespace korvane::commands
