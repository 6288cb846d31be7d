#include "memory/skill_index.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "memory/hooks.hpp"
#include "memory/learner.hpp"
#include "memory/project_memory.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

namespace korvane::memory {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

LearnedSkill indexed(std::string id, std::vector<std::string> keywords, std::uint8_t rate) {
  LearnedSkill s;
  s.skill_id = std::move(id);
  s.name = "Error: " + s.skill_id + " \"quoted\" {braces} [and] \\ back";
  s.solution = "fix\nit";
  s.triggers.keywords = std::move(keywords);
  s.success_rate = rate;
  s.confidence = rate;
  return s;
}

std::vector<std::string> ids(const std::vector<LearnedSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.skill_id);
  return out;
}

class SkillIndexTest : public ::testing::Test {
 protected:
  SkillIndexTest() {
    fs::create_directories(tmp_.path() / "proj");
    project_ = normal_project_path((tmp_.path() / "proj").string());
  }
  fs::path base() const { return tmp_.path() / "cfg"; }
  fs::path file() const { return project_memory_path(base(), project_slug(project_)); }
  ProjectMemory save(std::vector<LearnedSkill> skills) {
    ProjectMemory m = detect_project(project_);
    m.learned_skills = std::move(skills);
    EXPECT_TRUE(m.save_blocking(base()));
    return m;
  }

  TempDir tmp_;
  std::string project_;
};

// Through the index the picker gives what it gives on the whole record:
// hits before success rate, repeated keywords counted twice, ties in stored
// order, skills without a hit by success rate when it is not zero, and by
// success rate alone for a prompt without words.
TEST_F(SkillIndexTest, PicksWhatThePickerPicksOnTheWholeRecord) {
  ProjectMemory m = save({
      indexed("a", {"build", "cache"}, 10),
      indexed("b", {"build"}, 90),
      indexed("c", {"parser", "parser"}, 0),
      indexed("d", {}, 95),
      indexed("e", {"cache"}, 10),
      indexed("f", {"linker"}, 0),
      indexed("g", {"build", "cache"}, 10),
      indexed("h", {"\u00fcber"}, 50),
  });
  ASSERT_TRUE(skill_index::is_current(file()));
  const char* prompts[] = {"the build cache", "parser", "nothing matches", "", "!!! ...", "linker", "\u00dcber alles",
                           "build build parser cache linker"};
  for (const char* prompt : prompts) {
    SCOPED_TRACE(prompt);
    auto indexed = skill_index::pick(file(), prompt);
    ASSERT_TRUE(indexed);
    EXPECT_EQ(*indexed, learner::inject_skills(m, prompt));
  }
  EXPECT_EQ(ids(*skill_index::pick(file(), "the build cache")), (std::vector<std::string>{"a", "g", "b"}));
  EXPECT_EQ(ids(*skill_index::pick(file(), "linker")), (std::vector<std::string>{"f", "d", "b"}));

  // A project without skills picks none; the index is still current.
  save({});
  auto none = skill_index::pick(file(), "build");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// An index that does not describe the file as it is now is never used: a
// file rewritten by another writer, a cut index, a file in the array form.
// The start hook then reads the file whole and gives the right skills.
TEST_F(SkillIndexTest, AStaleOrBrokenIndexIsNotUsed) {
  save({indexed("a", {"build"}, 10)});
  const fs::path index = skill_index::index_path(file());
  EXPECT_EQ(index.filename(), project_slug(project_) + ".index");

  // Another writer puts other skills into the file.
  ProjectMemory other = detect_project(project_);
  other.learned_skills = {indexed("z", {"build"}, 50)};
  ASSERT_TRUE(fsutil::write_atomic(file(), json::to_pretty(other)));
  EXPECT_FALSE(skill_index::is_current(file()));
  EXPECT_FALSE(skill_index::pick(file(), "build"));

  boost::asio::io_context ioc;
  MemoryHooks hooks(base());
  agents::SessionContext ctx;
  ctx.session_id = "0d9c7a52-2f4e-4a7b-9d7e-0c1b2a3d4e5f";
  ctx.cwd = project_;
  ctx.prompt = "build";
  auto started = testing::run_co(ioc, hooks.on_session_start("claude", ctx));
  EXPECT_NE(started.injection.find("Error: z"), std::string::npos) << started.injection;
  // The full read made the index current again.
  ASSERT_TRUE(skill_index::is_current(file()));
  EXPECT_EQ(ids(*skill_index::pick(file(), "build")), std::vector<std::string>{"z"});

  // A cut index.
  auto bytes = fsutil::read_file(index);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(fsutil::write_atomic(index, bytes->substr(0, bytes->size() - 3)));
  EXPECT_FALSE(skill_index::pick(file(), "build"));

  // An index asked for a text the file does not hold is removed.
  ASSERT_TRUE(skill_index::write_for(file(), "{}", other));
  EXPECT_FALSE(fs::exists(index));
  EXPECT_FALSE(skill_index::pick(file(), "build"));
}

}  // namespace
}  // namespace korvane::memory
