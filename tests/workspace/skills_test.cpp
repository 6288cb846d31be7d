/*
 * Runs plugin reference parsing, the plugin cache and the copying of skill folders against real
 * git repositories in a temporary directory. A reference is parsed into a URL and an optional
 * revision, cloned into a cache folder under HOME, and its skills/ folders are then copied into
 * the folder a provider reads, next to a manifest that later runs use for removal. The fixture
 * points HOME at its own directory and changes the process-wide plugin options, which it puts back
 * afterwards. The asynchronous calls are driven to completion one at a time, so each test reads as
 * plain sequential code and checks files on disk after each step.
 */
#include "workspace/skills.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "support/git_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include "workspace/git_branches.hpp"
#include "workspace/plugins.hpp"

namespace korvane::workspace {
namespace {

namespace fs = std::filesystem;
using korvane::testing::LogCapture;
using korvane::testing::run_co;
using korvane::testing::run_sh;
using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Each row checks the parsed reference and the slug separately, because slug_for takes the raw
// text, not the parsed result. The revision is what follows the last @ that is not part of a
// git@host prefix, so "git@host:owner/repo@beta" gives beta, and a trailing @ with nothing after
// it gives no revision. Short names match by exact case: "Superpowers" stays as it is.
TEST(Plugins, ParseAndSlugTable) {
  const std::string host = std::string(plugins::kPluginHost);
  struct Case {
    std::string reference;
    // Text with a slash and no spaces becomes an address on the plugin host with ".git" appended,
    // even when it already ends so: "owner/repo.git" gives "owner/repo.git.git". Other unknown
    // text passes through unchanged.
    std::string url;
    std::optional<std::string> rev;
    // Slugs are lower case, with other characters turned into dashes and a ".git" ending dropped:
    // "Owner/My_Repo.git" gives "owner-my-repo". Forty letters are cut to 32, and text without a
    // letter or digit gives an empty slug.
    std::string slug;
  } cases[] = {
      {"owner/repo@stable", "https://" + host + "/owner/repo.git", "stable", "owner-repo-stable"},
      {"  superpowers@main ", plugins::resolve_plugin_spec("superpowers"), "main", "superpowers-main"},
      {"git@host:owner/repo@beta", "git@host:owner/repo", "beta", "host-owner-repo-beta"},
      {"@beta", "", "beta", "beta"},
      {"owner/repo@", "https://" + host + "/owner/repo.git", std::nullopt, "owner-repo"},
      {"a/b/c", "https://" + host + "/a/b/c.git", std::nullopt, "a-b-c"},
      {"owner/repo.git", "https://" + host + "/owner/repo.git.git", std::nullopt, "owner-repo"},
      {"my repo/x", "my repo/x", std::nullopt, "my-repo-x"},
      {"Superpowers", "Superpowers", std::nullopt, "superpowers"},
      {"Owner/My_Repo.git", "https://" + host + "/Owner/My_Repo.git.git", std::nullopt, "owner-my-repo"},
      {"https://" + host + "/owner/repo", "https://" + host + "/owner/repo", std::nullopt, "owner-repo"},
      {"!!!", "!!!", std::nullopt, ""},
      {std::string(40, 'Q'), std::string(40, 'Q'), std::nullopt, std::string(32, 'q')},
  };
  for (const auto& c : cases) {
    PluginRef ref = plugins::parse_plugin_ref(c.reference);
    EXPECT_EQ(ref.url, c.url) << c.reference;
    EXPECT_EQ(ref.git_ref, c.rev) << c.reference;
    EXPECT_EQ(skills::slug_for(c.reference), c.slug) << c.reference;
  }
  EXPECT_TRUE(plugins::resolve_plugin_spec(" superpowers ").starts_with("https://"));
  EXPECT_EQ(plugins::resolve_plugin_spec("omc"), plugins::resolve_plugin_spec("oh-my-claudecode"));
  EXPECT_TRUE(plugins::resolve_plugin_spec("omc").ends_with(".git"));
}

TEST(Plugins, CacheFolders) {
  TempDir home;
  // The cache path is derived from HOME, so this has to be set before the first call below.
  ScopedEnv env("HOME", home.path().string());
  auto plain = plugins::cache_dir_for_ref("https://h/o/r.git", std::nullopt);
  auto pinned = plugins::cache_dir_for_ref("https://h/o/r.git", "v1");
  ASSERT_TRUE(plain && pinned);
  EXPECT_EQ(plain->parent_path(), home.path() / ".korvane" / "plugins");
  // The folder name has a fixed length of 64 characters, whatever the length of the URL.
  EXPECT_EQ(plain->filename().string().size(), 64u);
  EXPECT_NE(*plain, *pinned);
  // "url@rev" hashed as one text.
  EXPECT_EQ(*pinned, *plugins::cache_dir_for_ref("https://h/o/r.git@v1", std::nullopt));
  // The parser drops the empty revision after the trailing @, so this spelling shares the folder
  // of the plain URL.
  EXPECT_EQ(*plain, *plugins::cache_dir_for_ref(plugins::parse_plugin_ref("https://h/o/r.git@").url, std::nullopt));
}

TEST(Skills, AllowPatternsAreSortedAndUnique) {
  // The records arrive as b, a, b; the repeated one must yield a single pattern and a must come
  // first.
  InstalledSkillSet set{{{"b", "korvane-b-x", "/t/korvane-b-x"},
                         {"a", "korvane-a-y", "/t/korvane-a-y"},
                         {"b", "korvane-b-x", "/t/korvane-b-x"}}};
  EXPECT_EQ(set.allow_patterns(), (std::vector<std::string>{"Skill(korvane-a-y)", "Skill(korvane-b-x)"}));
}

// Gives each test a new HOME, a plugin repository to clone from and an empty git workspace.
class SkillsTest : public ::testing::Test {
 protected:
  // The tag v1 is set between the two commits, so beta reads "# beta" at the tag and "# beta 2" at
  // the branch tip. That difference lets a test tell a pinned checkout from the latest one.
  void SetUp() override {
    // A temporary directory can itself lie behind a link, as /tmp does on macOS. Resolving it
    // first keeps the path comparisons and the link checks in the tests from tripping over that.
    root_ = fs::canonical(tmp_.path());
    home_.emplace("HOME", root_.string());
    korvane::testing::write_git_identity(root_);
    // Saved before the first change and before the script that may abort SetUp, because TearDown
    // runs in that case too.
    saved_ = plugins::options();
    plugins::options().allow_file_urls = true;
    // A plugin repository: skills/alpha (with a file, an inside link and an
    // outside link), skills/beta, a plain file and a link to a folder of the
    // clone at the top of skills/.
    ASSERT_TRUE(run_sh(root_, R"(
echo secret > outside.txt
git init -q src
cd src
mkdir -p skills/alpha/docs skills/beta shared/gamma
echo "# alpha" > skills/alpha/SKILL.md
echo doc > skills/alpha/docs/guide.md
ln -s ../SKILL.md skills/alpha/docs/link.md
ln -s )" + (root_ / "outside.txt").string() + R"( skills/alpha/leak.txt
echo "# beta" > skills/beta/SKILL.md
echo "# gamma" > shared/gamma/SKILL.md
ln -s ../shared/gamma skills/gamma
echo not-a-skill > skills/README.md
git add -A; git commit -qm one
git tag v1
echo "# beta 2" > skills/beta/SKILL.md
git commit -qam two
git clone -q --bare . ../plugin.git
)"));
    url_ = "file://" + (root_ / "plugin.git").string();
    ws_ = root_ / "ws";
    // The workspace is a repository of its own so that a test can ask git whether an install shows
    // up as a change.
    ASSERT_TRUE(run_sh(root_, "git init -q ws"));
  }
  void TearDown() override { plugins::options() = saved_; }

  // Blocks until the coroutine has finished and hands back its result. An awaitable can be
  // consumed once, hence the move.
  template <class T>
  T run(boost::asio::awaitable<T> a) { return run_co(io_, std::move(a)); }

  // Declared first and so destroyed last, after the members that refer to paths inside it.
  TempDir tmp_;
  fs::path root_, ws_;
  std::string url_;
  // Optional because the value for HOME is known only once SetUp has resolved the root.
  std::optional<ScopedEnv> home_;
  plugins::Options saved_;
  boost::asio::io_context io_;
};

TEST_F(SkillsTest, InstallsReplacesAndRecords) {
  LogCapture logs;
  // The spaces around the URL must not reach the records, which are compared with the bare URL
  // below. The second reference cannot be cloned, yet the call still succeeds with the skills of
  // the first.
  auto set = run(skills::install_for(ws_, "claude", {"  " + url_ + "  ", "file:///no/such/repo.git"}));
  ASSERT_TRUE(set) << set.error().chain();
  const std::string slug = skills::slug_for(url_);
  const fs::path target = ws_ / ".claude/skills";
  const std::string alpha = "korvane-" + slug + "-alpha", beta = "korvane-" + slug + "-beta",
                    gamma = "korvane-" + slug + "-gamma";
  std::vector<std::string> names;
  for (const auto& s : set->skills) {
    names.push_back(s.skill_name);
    EXPECT_EQ(s.plugin, url_);
    EXPECT_EQ(s.install_path, (target / s.skill_name).string());
  }
  // Sorted so that the check does not depend on the order in which the folders were read.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{alpha, beta, gamma}));
  EXPECT_EQ(set->allow_patterns(),
            (std::vector<std::string>{"Skill(" + alpha + ")", "Skill(" + beta + ")", "Skill(" + gamma + ")"}));
  EXPECT_TRUE(fs::is_regular_file(target / alpha / "SKILL.md"));
  EXPECT_TRUE(fs::is_regular_file(target / alpha / "docs/guide.md"));
  EXPECT_TRUE(fs::is_regular_file(target / alpha / "docs/link.md"));
  // symlink_status does not follow the link, so a link left behind would be noticed even if it led
  // nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / alpha / "leak.txt")));
  // In the repository gamma is a link to shared/gamma, outside skills/ but still inside the clone,
  // so it counts as a skill, unlike the file link that leaves the clone.
  EXPECT_EQ(*fsutil::read_file(target / gamma / "SKILL.md"), "# gamma\n");
  EXPECT_FALSE(fs::exists(target / ("korvane-" + slug + "-README.md")));
  // The manifest lists the same records; the failing clone was a warning.
  auto manifest = json::from_text<InstalledManifest>(*fsutil::read_file(target / "korvane-installed.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->installed, set->skills);
  EXPECT_TRUE(logs.contains("plugin clone failed; skipping"));
  EXPECT_TRUE(logs.contains("plugin skill installed"));
  // Nothing installed shows as a change of the workspace's repository.
  auto status = run(git_branches::git(ws_.string(), {"status", "--porcelain"}));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "");

  // A user's own skill is kept; a reference that yields nothing removes the
  // earlier folders and leaves an empty manifest.
  fs::create_directories(target / "my-skill");
  set = run(skills::install_for(ws_, "claude", {"file:///no/such/repo.git"}));
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->skills.empty());
  EXPECT_FALSE(fs::exists(target / alpha));
  EXPECT_FALSE(fs::exists(target / beta));
  EXPECT_TRUE(fs::exists(target / "my-skill"));
  // The manifest is written even when nothing was installed. The comparison is exact: two spaces
  // of indentation and no newline at the end.
  EXPECT_EQ(*fsutil::read_file(target / "korvane-installed.json"), "{\n  \"installed\": []\n}");
}

TEST_F(SkillsTest, PinnedRevisionIsCheckedOut) {
  auto pinned = run(plugins::ensure_cached(plugins::parse_plugin_ref(url_ + "@v1")));
  ASSERT_TRUE(pinned) << pinned.error().chain();
  auto head = run(git_branches::git(pinned->string(), {"rev-parse", "HEAD"}));
  // The ^{commit} suffix resolves a tag to its commit, so the comparison would also hold for an
  // annotated tag, which has an object id of its own.
  auto tag = run(git_branches::git((root_ / "src").string(), {"rev-parse", "v1^{commit}"}));
  ASSERT_TRUE(head && tag);
  EXPECT_EQ(*head, *tag);
  // The branch tip would read "# beta 2" here.
  EXPECT_EQ(*fsutil::read_file(*pinned / "skills/beta/SKILL.md"), "# beta\n");
  // A refresh keeps the pin.
  auto again = run(plugins::ensure_cached(plugins::parse_plugin_ref(url_ + "@v1")));
  ASSERT_TRUE(again);
  EXPECT_EQ(*run(git_branches::git(again->string(), {"rev-parse", "HEAD"})), *tag);

  // A pin that does not exist leaves nothing in the cache.
  auto bad = run(plugins::ensure_cached(plugins::parse_plugin_ref(url_ + "@no-such-tag")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("git fetch no-such-tag from ")) << bad.error().message();
  EXPECT_FALSE(fs::exists(*plugins::cache_dir_for_ref(url_, "no-such-tag")));
  // Outside https:// nothing is cloned unless allowed.
  plugins::options().allow_file_urls = false;
  // The revision "other" has no cache folder from the steps above, so the refusal is tested on a
  // reference that would need a clone.
  auto refused = run(plugins::ensure_cached(PluginRef{url_, "other"}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("local repositories are not installed as plugins"), std::string::npos)
      << refused.error().message();
}

TEST_F(SkillsTest, BadInputChangesNothingItShouldNot) {
  const fs::path target = ws_ / ".claude/skills";
  // A provider without a skills folder, an empty list: nothing touched.
  auto none = run(skills::install_for(ws_, "kimi", {url_}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->skills.empty());
  EXPECT_FALSE(fs::exists(ws_ / ".claude"));
  // An empty list does not even create the folder, whereas a list whose references all fail still
  // writes an empty manifest.
  ASSERT_TRUE(run(skills::install_for(ws_, "claude", {}))->skills.empty());
  EXPECT_FALSE(fs::exists(ws_ / ".claude"));

  // A plugin without a skills folder.
  ASSERT_TRUE(run_sh(root_, "git init -q noskills && cd noskills && echo x > README && git add -A && "
                            "git commit -qm x && git clone -q --bare . ../noskills.git"));
  LogCapture logs;
  auto empty = run(skills::install_for(ws_, "codex", {"file://" + (root_ / "noskills.git").string()}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->skills.empty());
  EXPECT_TRUE(logs.contains("plugin has no skills/ directory"));

  // A manifest that is not JSON: removed, no folder deleted.
  fs::create_directories(target / "korvane-keep");
  write_file(target / "korvane-installed.json", "{not json");
  skills::remove_previous(target);
  EXPECT_TRUE(fs::exists(target / "korvane-keep"));
  EXPECT_FALSE(fs::exists(target / "korvane-installed.json"));

  // Records outside the target, with "..", without the prefix or through a
  // link delete nothing.
  fs::create_directories(root_ / "precious");
  fs::create_directories(target / "users-own");
  fs::create_directory_symlink(root_ / "precious", target / "korvane-link");
  // The second path starts with a prefixed name but resolves to users-own, so a check of the text
  // alone would delete the user's folder. The fourth has the prefix and lies directly in the
  // target, but is a link to precious.
  InstalledManifest m{{{"p", "a", (root_ / "precious").string()},
                       {"p", "b", (target / "korvane-x/../users-own").string()},
                       {"p", "c", (target / "users-own").string()},
                       {"p", "d", (target / "korvane-link").string()},
                       {"p", "e", (target / "korvane-keep").string()}}};
  write_file(target / "korvane-installed.json", json::to_pretty(m));
  skills::remove_previous(target);
  EXPECT_TRUE(fs::exists(root_ / "precious"));
  EXPECT_TRUE(fs::exists(target / "users-own"));
  EXPECT_TRUE(fs::is_symlink(target / "korvane-link"));
  EXPECT_FALSE(fs::exists(target / "korvane-keep"));  // the one plain record

  // A target that leaves the workspace through a link is refused.
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", ws_ / ".github");
  auto escaped = run(skills::install_for(ws_, "copilot", {url_}));
  // Unlike a failed clone, which is skipped, an unusable target fails the whole call.
  ASSERT_FALSE(escaped);
  EXPECT_NE(escaped.error().message().find("symbolic link that leaves"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));

  // A regular file where the target folder should be.
  write_file(ws_ / ".cursor", "file");
  auto blocked = run(skills::install_for(ws_, "cursor", {url_}));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("creating skill dir ")) << blocked.error().message();
}

TEST_F(SkillsTest, LibrarySkillIntoAProject) {
  auto library = skills::tamrel_skills_dir();
  ASSERT_TRUE(library);
  EXPECT_EQ(*library, root_ / ".tamrel/skills");
  write_file(*library / "review/SKILL.md", "# review v1\n");
  const fs::path project = root_ / "proj";
  fs::create_directories(project);
  // A library skill keeps its plain name, without the prefix that plugin skills get. The result
  // holds true when the copy was made.
  ASSERT_TRUE(*run(skills::ensure_skill_in_workspace(*library, project, "review")));
  EXPECT_EQ(*fsutil::read_file(project / ".claude/skills/review/SKILL.md"), "# review v1\n");
  // An earlier copy is replaced whole.
  write_file(project / ".claude/skills/review/stale.md", "old");
  write_file(*library / "review/SKILL.md", "# review v2\n");
  ASSERT_TRUE(*run(skills::ensure_skill_in_workspace(*library, project, "review")));
  EXPECT_EQ(*fsutil::read_file(project / ".claude/skills/review/SKILL.md"), "# review v2\n");
  EXPECT_FALSE(fs::exists(project / ".claude/skills/review/stale.md"));
  // The first three are not single folder names: ".." would lead to .claude and "" to the skills
  // folder itself. The last is well formed but absent from the library. Each gives false, not an
  // error.
  for (std::string bad : {"..", "a/b", "", "missing"}) {
    auto r = run(skills::ensure_skill_in_workspace(*library, project, bad));
    ASSERT_TRUE(r) << bad;
    EXPECT_FALSE(*r) << bad;
  }
  // Counts the entries of the skills folder: review alone, so the rejected names left nothing
  // there.
  EXPECT_EQ(std::distance(fs::directory_iterator(project / ".claude/skills"), fs::directory_iterator()), 1);
}

// A project whose .claude (or .claude/skills, or the skill's own folder) is
// a link out of the project: the copy is refused and nothing outside is
// deleted or written.
TEST_F(SkillsTest, LibrarySkillRefusesLinksOutOfTheProject) {
  auto library = skills::tamrel_skills_dir();
  ASSERT_TRUE(library);
  write_file(*library / "review/SKILL.md", "# review\n");
  struct Case {
    const char* name;
    fs::path link;    // inside the project
    fs::path target;  // outside it, what the link leads to
  } cases[] = {
      {"linked .claude", ".claude", "outside-claude"},
      {"linked skills folder", ".claude/skills", "outside-skills"},
      {"linked skill folder", ".claude/skills/review", "outside-review"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own project and outside folder, so the link of one case cannot affect the
    // next.
    const fs::path project = root_ / (std::string("proj-") + c.target.string());
    const fs::path outside = root_ / c.target;
    // The user's files behind the link, as a copy would find them.
    write_file(outside / "NOTES.md", "mine\n");
    // The skill folder would land at a different depth in each case: outside/skills/review when
    // .claude is the link, outside/review when the skills folder is, and outside itself when the
    // skill folder is. A notes file waits at each of the three places.
    write_file(outside / "skills/review/NOTES.md", "mine too\n");
    write_file(outside / "review/NOTES.md", "mine three\n");
    // Only the parent is created, because the link itself must take the last part of the path.
    fs::create_directories((project / c.link).parent_path());
    fs::create_directory_symlink(outside, project / c.link);
    auto r = run(skills::ensure_skill_in_workspace(*library, project, "review"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("symbolic link that leaves"), std::string::npos) << r.error().message();
    EXPECT_EQ(*fsutil::read_file(outside / "NOTES.md"), "mine\n");
    EXPECT_EQ(*fsutil::read_file(outside / "skills/review/NOTES.md"), "mine too\n");
    EXPECT_EQ(*fsutil::read_file(outside / "review/NOTES.md"), "mine three\n");
    EXPECT_FALSE(fs::exists(outside / "SKILL.md"));
    EXPECT_FALSE(fs::exists(outside / "review/SKILL.md"));
    EXPECT_FALSE(fs::exists(outside / "skills/review/SKILL.md"));
  }
  // A link that stays inside the project is followed.
  const fs::path project = root_ / "proj-inside";
  fs::create_directories(project / "config/claude");
  // What counts is where the link leads, not that it is a link.
  fs::create_directory_symlink(project / "config/claude", project / ".claude");
  ASSERT_TRUE(*run(skills::ensure_skill_in_workspace(*library, project, "review")));
  EXPECT_EQ(*fsutil::read_file(project / "config/claude/skills/review/SKILL.md"), "# review\n");
}

// With file:// off (the default), a local reference is refused with its own
// message and never turned into a clone from the code-hosting service.
TEST_F(SkillsTest, LocalPluginReferencesAreRefused) {
  plugins::options().allow_file_urls = false;
  // The last entry looks like an owner/repo shorthand, but its ".." part makes it a local path.
  for (std::string local : {url_, (root_ / "plugin.git").string(), std::string("../plugin.git"),
                            std::string("./plugins/x"), std::string("~/plugin.git"), std::string("a/../b")}) {
    SCOPED_TRACE(local);
    PluginRef ref = plugins::parse_plugin_ref(local);
    EXPECT_EQ(ref.url.find("https://"), std::string::npos) << ref.url;
    auto r = run(plugins::ensure_cached(ref));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("local repositories are not installed as plugins"), std::string::npos)
        << r.error().message();
  }
  // Not even the parent of the cache folders exists, so the refusal came before anything was
  // prepared on disk.
  EXPECT_FALSE(fs::exists(root_ / ".korvane/plugins"));
  // Shorthands still name the code-hosting service.
  EXPECT_EQ(plugins::parse_plugin_ref("owner/repo").url,
            "https://" + std::string(plugins::kPluginHost) + "/owner/repo.git");
}

}  // namespace
}  // namespace korvane::workspace
