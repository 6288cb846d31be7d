/*
 * Checks how one project's memory record lives on disk and how learned skills merge into it. A
 * project path is brought to normal form and hashed into a slug, the slug names a JSON file under
 * a base folder, and a load reads that file or writes a skeleton when it is absent or unparsable.
 * The fixture runs the coroutine calls on its own io_context, while the threaded tests use the
 * blocking forms or one io_context per thread. Tests on stored files write raw text, load it, then
 * look at the record and at what is left on disk.
 */
#include "memory/project_memory.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

namespace korvane::memory {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

using korvane::testing::read_text;

// Finds files that a load moved aside, by the mark in their names. Folder iteration has no fixed
// order, so a caller has to check the size before it relies on an index.
std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  // directory_iterator throws on a missing folder; here that case counts as no copies.
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

// Expected bytes of a fresh file. Id, path and time come from the record, since the time is known
// only after the load. They are pasted in without JSON escaping, so a path holding a quote or a
// backslash would not match. Key order, the two-space indent and the absent final newline are all
// part of the comparison.
std::string skeleton_text(const ProjectMemory& m) {
  return "{\n"
         "  \"project_id\": \"" + m.project_id + "\",\n"
         "  \"project_path\": \"" + m.project_path + "\",\n"
         "  \"last_updated\": \"" + m.last_updated + "\",\n"
         "  \"tech_stack\": {\n"
         "    \"languages\": [],\n"
         "    \"frameworks\": [],\n"
         "    \"tooling\": []\n"
         "  },\n"
         "  \"build_info\": {\n"
         "    \"build_cmd\": null,\n"
         "    \"test_cmd\": null,\n"
         "    \"lint_cmd\": null,\n"
         "    \"format_cmd\": null\n"
         "  },\n"
         "  \"code_conventions\": {\n"
         "    \"style_notes\": [],\n"
         "    \"anti_patterns\": []\n"
         "  },\n"
         "  \"user_directives\": [],\n"
         "  \"custom_notes\": [],\n"
         "  \"hot_paths\": [],\n"
         "  \"learned_skills\": []\n"
         "}";
}

// GoogleTest builds a new fixture object for each test, so files left by one test never reach the
// next.
class ProjectMemoryTest : public ::testing::Test {
 protected:
  Result<LoadedProjectMemory> load(const std::string& path) {
    return testing::run_co(ioc_, ProjectMemory::load_or_create(base(), path));
  }
  Result<void> save(const ProjectMemory& m) { return testing::run_co(ioc_, m.save(base())); }
  // The fixture does not create this folder, so the first load or write has to make it.
  fs::path base() const { return tmp_.path() / "cfg"; }
  // A project folder that exists, in normal form.
  std::string project(const std::string& name = "proj") {
    fs::path p = tmp_.path() / name;
    fs::create_directories(p);
    // Tests compare this text with the stored project_path and hash it for the file name, so it
    // must already have the form that load_or_create arrives at.
    return normal_project_path(p.string());
  }
  // Expects a path in normal form: the slug hashes the text as it stands, so a trailing slash
  // would name another file.
  fs::path file_of(const std::string& path) const { return project_memory_path(base(), project_slug(path)); }

  boost::asio::io_context ioc_;
  TempDir tmp_;
};

TEST(ProjectSlug, FirstSixteenHexOfSha256OfTheTextAsGiven) {
  EXPECT_EQ(project_slug(""), "e3b0c44298fc1c14");
  EXPECT_EQ(project_slug("abc"), "ba7816bf8f01cfea");
  // The slug does no normalizing of its own; a caller that skips that step would get two files for
  // one folder.
  EXPECT_NE(project_slug("/a/b"), project_slug("/a/b/"));
  EXPECT_EQ(project_memory_path("/base", "ba7816bf8f01cfea"), fs::path("/base/project_memory/ba7816bf8f01cfea.json"));
  // 16 hex digits plus the 5 characters of ".json" make 21.
  EXPECT_EQ(project_memory_path("/base", "ba7816bf8f01cfea").filename().string().size(), 21u);
}

TEST_F(ProjectMemoryTest, UnknownProjectCreatesTheSkeletonFile) {
  std::string path = project();
  auto r = load(path);
  ASSERT_TRUE(r) << r.error().chain();
  // loaded tells a record read from disk (true) from one made by this call (false).
  EXPECT_FALSE(r->loaded);
  EXPECT_EQ(r->memory.project_id, project_slug(path));
  EXPECT_EQ(r->memory.project_path, path);
  EXPECT_NE(r->memory.last_updated.find("+00:00"), std::string::npos);
  fs::path file = file_of(path);
  EXPECT_EQ(read_text(file), skeleton_text(r->memory));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = load(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->loaded);
  EXPECT_EQ(again->memory, r->memory);
}

// Absent keys take their defaults, and the id and path are filled in from the path asked for. That
// filling happens in memory only, so the file keeps its two bytes.
TEST_F(ProjectMemoryTest, EmptyObjectLoadsWithIdsFilledAndIsNotRewritten) {
  std::string path = project();
  testing::write_file(file_of(path), "{}");
  auto r = load(path);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->loaded);
  EXPECT_EQ(r->memory.project_id, project_slug(path));
  EXPECT_EQ(r->memory.project_path, path);
  EXPECT_EQ(r->memory.last_updated, "");
  EXPECT_TRUE(r->memory.learned_skills.empty());
  EXPECT_FALSE(r->memory.build_info.test_cmd);
  EXPECT_EQ(read_text(file_of(path)), "{}");
}

TEST_F(ProjectMemoryTest, StoredValuesAreKeptAndUnknownKeysDropOnSave) {
  std::string path = project();
  // Records may be stored as objects or as arrays whose values follow the field order, and both
  // forms can stand in one list. 4294967295 is the largest count a 32-bit field holds.
  testing::write_file(file_of(path), R"({
    "project_path": "/elsewhere",
    "extra": {"anything": [1, null]},
    "tech_stack": {"languages": ["c++"]},
    "build_info": {"build_cmd": "make", "test_cmd": null},
    "hot_paths": [{"path": "src/a.cpp", "touches": 4294967295}, ["src/b.cpp", 3]],
    "user_directives": [{"id": "d1", "content": "use tabs", "at": "x"}],
    "learned_skills": [{"name": "only a name"}, ["id2", "array form"]]
  })");
  auto r = load(path);
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_TRUE(r->loaded);
  const auto& m = r->memory;
  EXPECT_EQ(m.project_path, "/elsewhere");  // a stored path stays
  EXPECT_EQ(m.tech_stack.languages, std::vector<std::string>{"c++"});
  EXPECT_EQ(m.build_info.build_cmd, std::optional<std::string>("make"));
  EXPECT_FALSE(m.build_info.test_cmd);
  ASSERT_EQ(m.hot_paths.size(), 2u);
  EXPECT_EQ(m.hot_paths[0].touches, 4294967295u);
  EXPECT_EQ(m.hot_paths[1].path, "src/b.cpp");
  EXPECT_EQ(m.hot_paths[1].touches, 3u);
  ASSERT_EQ(m.learned_skills.size(), 2u);
  EXPECT_EQ(m.learned_skills[0].name, "only a name");
  EXPECT_EQ(m.learned_skills[1].skill_id, "id2");
  EXPECT_EQ(m.learned_skills[1].name, "array form");

  // The reader has no field for "extra", so nothing of it is left to write. Unset optional values
  // are written out as null, even code_example, which the input never mentioned.
  ASSERT_TRUE(save(m));
  std::string text = read_text(file_of(path));
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"test_cmd\": null"), std::string::npos);
  EXPECT_NE(text.find("\"code_example\": null"), std::string::npos);
  auto back = json::from_text<ProjectMemory>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST_F(ProjectMemoryTest, UnparsableFilesAreMovedAsideAndReplacedBySkeleton) {
  struct Case {
    const char* what;
    const char* text;
  };
  // Several of these are well-formed JSON and still refused: null for a list or text, a number
  // outside its field's range, or a fourth value for the three lists of tech_stack. One bad value
  // rejects the whole file, so the good skill "a" beside confidence 300 is not kept either.
  const Case cases[] = {
      {"empty file", ""},
      {"cut off", R"({"project_id": "abc", "custom_no)"},
      {"duplicate key", R"({"project_path": "/a", "project_path": "/b"})"},
      {"null list", R"({"custom_notes": null})"},
      {"null text", R"({"project_path": null})"},
      {"negative touches", R"({"hot_paths": [{"path": "a", "touches": -1}]})"},
      {"touches above u32", R"({"hot_paths": [{"path": "a", "touches": 4294967296}]})"},
      {"trailing text", R"({} x)"},
      {"skill confidence 300", R"({"learned_skills": [{"name": "a"}, {"name": "b", "confidence": 300}]})"},
      {"skill confidence null", R"({"learned_skills": [{"confidence": null}]})"},
      {"surplus array element", R"({"tech_stack": [[], [], [], []]})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder per case gives a new slug, so no case finds the skeleton written by the one
    // before.
    std::string path = project("p" + std::to_string(n++));
    fs::path file = file_of(path);
    testing::write_file(file, c.text);
    // Created inside the loop so that the count below covers this case's load alone.
    LogCapture logs;
    auto r = load(path);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(r->loaded);
    EXPECT_TRUE(r->memory.learned_skills.empty());
    EXPECT_EQ(logs.count("memory: project_memory.json corrupt — creating fresh skeleton"), 1u);
    EXPECT_TRUE(logs.contains("path=" + file.string()));
    EXPECT_EQ(read_text(file), skeleton_text(r->memory));
    auto aside = corrupt_copies(file.parent_path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), c.text);
    // All cases share one project_memory folder. Without this removal the next case would find two
    // copies and fail the size check.
    fs::remove(aside[0]);
  }
}

TEST_F(ProjectMemoryTest, RecordIsSavedToTheFileItWasLoadedFrom) {
  std::string path = project();
  // The stored id differs from the slug of the path. The load has to put the slug in its place, or
  // the save would go to 0000000000000000.json and the next load would miss the change.
  testing::write_file(file_of(path), R"({"project_id": "0000000000000000", "custom_notes": [["n1", "hi", "t"]]})");
  auto r = load(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->memory.project_id, project_slug(path));
  ASSERT_TRUE(save(r->memory));
  EXPECT_FALSE(fs::exists(project_memory_path(base(), "0000000000000000")));
  auto back = load(path);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->memory.custom_notes.size(), 1u);
  EXPECT_EQ(back->memory.custom_notes[0].content, "hi");

  ProjectMemory bad = r->memory;
  // The id becomes part of a file name, so save refuses one that would lead out of the folder.
  bad.project_id = "../../escape";
  auto refused = save(bad);
  ASSERT_FALSE(refused);
  // rfind with start 0 can match only at the front, which makes this a "starts with" test.
  EXPECT_EQ(refused.error().message().rfind("writing ", 0), 0u);
}

TEST_F(ProjectMemoryTest, OnePathFormForTrailingSeparatorsAndLinks) {
  std::string path = project("real");
  fs::create_directory_symlink(path, tmp_.path() / "link");
  EXPECT_EQ(normal_project_path(path + "/"), path);
  EXPECT_EQ(normal_project_path(path + "//"), path);
  EXPECT_EQ(normal_project_path((tmp_.path() / "link").string()), path);
  // "sub" does not exist, so the normal form must not depend on each part of the path being there.
  EXPECT_EQ(normal_project_path((tmp_.path() / "real" / "." / "sub" / "..").string()), path);
  EXPECT_EQ(normal_project_path("/"), "/");

  // Link and trailing slash together. This load creates the file, and the load by the real path
  // has to find that same file.
  auto first = load((tmp_.path() / "link").string() + "/");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->loaded);
  EXPECT_EQ(first->memory.project_path, path);
  auto second = load(path);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->loaded);
  // One memory file (beside it only its skill index).
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(base() / "project_memory")) files += e.path().extension() == ".json";
  EXPECT_EQ(files, 1u);
}

TEST_F(ProjectMemoryTest, FileSystemFailuresNameThePath) {
  // A folder where the project's file should be: the read fails, nothing is replaced.
  std::string path = project("a");
  fs::create_directories(file_of(path));
  // A failed read is kept apart from unparsable text: it comes back as an error, with nothing
  // moved aside and no skeleton written.
  auto r = load(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading " + file_of(path).string());
  EXPECT_TRUE(fs::is_directory(file_of(path)));

  // A plain file where the project_memory folder should be: the skeleton
  // cannot be written and the load reports the write.
  TempDir other;
  testing::write_file(other.path() / "project_memory", "not a folder");
  // Called directly because the fixture's load is tied to base().
  auto w = testing::run_co(ioc_, ProjectMemory::load_or_create(other.path(), path));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "writing " + project_memory_path(other.path(), project_slug(path)).string());
  EXPECT_EQ(read_text(other.path() / "project_memory"), "not a folder");
}

// Derives id, time, keyword and success rate from the confidence, so after a merge each value
// shows which side it came from: skill("build", 80) has id "id-build-80", time "t-80" and keyword
// "k80".
LearnedSkill skill(std::string name, std::uint8_t confidence, std::uint32_t applied = 1) {
  LearnedSkill s;
  s.skill_id = "id-" + name + "-" + std::to_string(confidence);
  // The id above has to be built first, since the move leaves name with no dependable content.
  s.name = std::move(name);
  s.confidence = confidence;
  s.success_rate = confidence;
  s.applied_count = applied;
  s.learned_at = "t-" + std::to_string(confidence);
  s.triggers.keywords = {"k" + std::to_string(confidence)};
  return s;
}

TEST(SkillMerge, ConfidenceTable) {
  struct Case {
    int stored, added, expect;
  };
  // The rows fit max(added, min(stored + 10, 90)). For 50+20 that is max(20, 60) = 60, and for
  // 95+70 it is max(70, 90) = 90, so a repeat can lower a stored value above 90. In 250+0 the sum
  // 260 no longer fits 8 bits and must not wrap before the cap is applied.
  const Case cases[] = {{95, 70, 90}, {85, 90, 90}, {50, 70, 70}, {50, 20, 60}, {0, 0, 10},
                        {88, 0, 90},  {255, 255, 255}, {250, 0, 90}, {80, 100, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + "+" + std::to_string(c.added));
    ProjectMemory m;
    m.learned_skills.push_back(skill("build", static_cast<std::uint8_t>(c.stored)));
    m.add_or_update_skill(skill("build", static_cast<std::uint8_t>(c.added)));
    ASSERT_EQ(m.learned_skills.size(), 1u);
    EXPECT_EQ(m.learned_skills[0].confidence, c.expect);
  }
}

TEST(SkillMerge, MatchKeepsStoredFieldsAndTakesNewTriggersAndTime) {
  ProjectMemory m;
  // The count starts at the 32-bit maximum, where a plain increment would wrap to 0.
  LearnedSkill stored = skill("build", 70, 4294967295u);
  stored.solution = "old solution";
  stored.code_example = CodeExample{"sh", "make"};
  stored.related_files = {{"Makefile", "build rules"}};
  m.learned_skills = {stored, skill("Build", 60), skill("build", 20)};

  LearnedSkill incoming = skill("build", 80);
  incoming.solution = "new solution";
  // Empty triggers still replace the stored ones; the two keyword lists are not joined.
  incoming.triggers = {};
  incoming.success_rate = 5;
  m.add_or_update_skill(incoming);

  ASSERT_EQ(m.learned_skills.size(), 3u);
  const auto& s = m.learned_skills[0];
  EXPECT_EQ(s.applied_count, 4294967295u);  // saturates
  EXPECT_EQ(s.confidence, 80);
  EXPECT_EQ(s.learned_at, "t-80");
  EXPECT_TRUE(s.triggers.keywords.empty());
  EXPECT_EQ(s.skill_id, stored.skill_id);
  EXPECT_EQ(s.solution, "old solution");
  EXPECT_EQ(s.success_rate, 70);
  EXPECT_EQ(s.code_example, stored.code_example);
  EXPECT_EQ(s.related_files, stored.related_files);
  EXPECT_EQ(m.learned_skills[1], skill("Build", 60));  // letter case makes another skill
  EXPECT_EQ(m.learned_skills[2], skill("build", 20));  // only the first match is merged

  // A name with no match is appended at the end, unchanged.
  m.add_or_update_skill(skill("lint", 70));
  ASSERT_EQ(m.learned_skills.size(), 4u);
  EXPECT_EQ(m.learned_skills[3], skill("lint", 70));
  // Taken off the maximum so that the next merge can show a rise of one.
  m.learned_skills[0].applied_count = 7;
  m.add_or_update_skill(skill("build", 10));
  EXPECT_EQ(m.learned_skills[0].applied_count, 8u);
}

TEST_F(ProjectMemoryTest, ConcurrentSavesAndLoadsNeverSeeATornFile) {
  std::string path = project();
  auto first = load(path);
  ASSERT_TRUE(first);
  ProjectMemory big = first->memory;
  for (int i = 0; i < 300; ++i) big.learned_skills.push_back(skill("skill " + std::to_string(i), 70));
  // The long record must be on disk before the readers start: they expect 300 skills, and the
  // skeleton from the first load has none.
  ASSERT_TRUE(big.save_blocking(base()));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (!big.save_blocking(base())) ++bad;
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto r = ProjectMemory::load_or_create_blocking(base(), path);
      // A load that met half a file would treat it as corrupt and still succeed with a skeleton,
      // so success alone proves little; loaded and the skill count reveal it.
      if (!r || !r->loaded || r->memory.learned_skills.size() != 300) ++bad;
    }
  });
  // An outside reader that takes no lock must see whole files too.
  std::thread raw_reader([&] {
    while (!stop) {
      std::string text = read_text(file_of(path));
      if (!json::from_text<ProjectMemory>(text)) ++bad;
    }
  });
  // The writers are joined before stop is set, so both readers keep going for as long as there are
  // writes to collide with.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  raw_reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(corrupt_copies(base() / "project_memory").empty());
}

TEST_F(ProjectMemoryTest, ConcurrentUpdatesOfOneProjectKeepEveryChange) {
  // No load comes first, so the threads also race to create the file. Each update is a read, a
  // change and a write; if two of them started from the same content, one skill would be lost.
  std::string path = project();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      boost::asio::io_context ioc;
      for (int i = 0; i < 10; ++i) {
        auto add = [&](ProjectMemory& m) {
          // Each name is used once, so no merge takes place and 4 threads with 10 updates must
          // leave 40 skills.
          m.add_or_update_skill(skill("t" + std::to_string(t) + "-" + std::to_string(i), 70));
          return true;
        };
        auto r = testing::run_co(ioc, ProjectMemory::update(base(), path, add));
        // A failed ASSERT here returns from the lambda only: this thread stops early, and the
        // total below falls short.
        ASSERT_TRUE(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto r = load(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->memory.learned_skills.size(), 40u);
}

TEST(ProjectMemoryRecords, SkillWithOneKeyIsWrittenWithAllFourteen) {
  auto s = json::from_text<LearnedSkill>(R"({"name": "n", "unknown": 1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(json::to_text(*s),
            R"({"skill_id":"","name":"n","description":"","triggers":{"keywords":[],"file_globs":[]},)"
            R"("problem_statement":"","root_cause":"","solution":"","caveats":[],"code_example":null,)"
            R"("confidence":0,"learned_at":"","applied_count":0,"success_rate":0,"related_files":[]})");
  // Numbers must be written as whole numbers within the field's range: 4294967296 is one above 32
  // bits and 256 one above 8 bits. Null passes just where the field is optional, as with
  // code_example.
  EXPECT_FALSE(json::from_text<LearnedSkill>(R"({"applied_count": 4294967296})"));
  EXPECT_FALSE(json::from_text<LearnedSkill>(R"({"success_rate": 256})"));
  EXPECT_FALSE(json::from_text<LearnedSkill>(R"({"confidence": 1.5})"));
  EXPECT_FALSE(json::from_text<LearnedSkill>(R"({"confidence": "9"})"));
  EXPECT_TRUE(json::from_text<LearnedSkill>(R"({"code_example": null})"));
}

TEST(ProjectMemoryRecords, SuccessRateOrderKeepsTies) {
  std::vector<LearnedSkill> skills = {skill("a", 70), skill("b", 90), skill("c", 70), skill("d", 0)};
  // Highest rate first. "a" and "c" both have 70 and keep their input order, which calls for a
  // stable sort; a rate of 0 goes last but is not dropped.
  auto sorted = skills_by_success_rate(skills);
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_EQ(sorted[0].name, "b");
  EXPECT_EQ(sorted[1].name, "a");
  EXPECT_EQ(sorted[2].name, "c");
  EXPECT_EQ(sorted[3].name, "d");
}

}  // namespace
}  // namespace korvane::memory
