// The policy and CLI permission commands in a temporary HOME.
#include "commands/policy_commands.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "base/fsutil.hpp"
#include "commands/command_fixture.hpp"
#include "hooks/ai_policy.hpp"
#include "hooks/claude_hooks.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace korvane::commands {
namespace {

namespace fs = std::filesystem;
using json::Value;
using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Takes the value without checking for an error, so it is meant for files the test expects to be
// there.
std::string read(const fs::path& p) { return fsutil::read_file(p).value(); }

// The commands take no path to the home folder, so each test steers them through HOME. The members
// are built in the order they are declared: env and settings both use home, so home has to stay
// first. Destruction runs the other way round, and the folder outlives the environment override.
class PolicyCommands : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"HOME", home.path().string()};
  fs::path settings = home.path() / ".claude" / "settings.json";
};

TEST_F(PolicyCommands, HookPolicyDefaultThenSavedAndReadBack) {
  auto policy = hook_policy_get();
  ASSERT_TRUE(policy) << policy.error().chain();
  EXPECT_EQ(*policy, hooks::HookPolicyConfig::defaults());
  EXPECT_EQ(policy->version, 1u);
  EXPECT_DOUBLE_EQ(policy->judge_policy.confidence_threshold, 0.85);
  // Reading the defaults must not write them out: a get on a fresh HOME leaves no file behind.
  EXPECT_FALSE(fs::exists(home.path() / ".korvane" / "hook-policy.json"));

  // Only the version given: everything else from the built-in policy.
  auto partial = hooks::hook_policy::parse(R"({"version": 7})");
  ASSERT_TRUE(partial);
  ASSERT_TRUE(hook_policy_save(*partial));
  auto again = hook_policy_get();
  ASSERT_TRUE(again);
  // The expected value is the defaults with one field changed, so a field that the parse or the
  // save dropped would show up as a difference here.
  auto expected = hooks::HookPolicyConfig::defaults();
  expected.version = 7;
  EXPECT_EQ(*again, expected);
  std::string text = read(home.path() / ".korvane" / "hook-policy.json");
  // rfind with position 0 can match only at the start of the text, so a result of 0 means the file
  // begins with these bytes: version comes first, indented by two spaces.
  EXPECT_EQ(text.rfind("{\n  \"version\": 7,", 0), 0u) << text;
}

TEST_F(PolicyCommands, HookPolicyErrorsNameThePath) {
  fs::path file = home.path() / ".korvane" / "hook-policy.json";
  write_file(file, "{not json");
  auto r = hook_policy_get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parsing " + file.string());
  // A regular file where the configuration folder should be.
  fs::remove_all(home.path() / ".korvane");
  // The earlier write_file left a folder at this path, which is why it is removed first. With a
  // plain file in its place the save already fails at creating the folder, before it gets to the
  // policy file.
  write_file(home.path() / ".korvane", "x");
  auto s = hook_policy_save(hooks::HookPolicyConfig::defaults());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "creating " + (home.path() / ".korvane").string());
}

// The page's save over a hook policy that does not parse: the answer names
// the copy kept aside and the person gets one notification; the get still
// shows the bare "parsing" line while the file is bad.
TEST_F(PolicyCommands, ASaveOverABadHookPolicyTellsWhereTheOldOneWent) {
  fs::path file = home.path() / ".korvane" / "hook-policy.json";
  // The JSON breaks off inside a key. The same bytes are compared with the kept copy further down,
  // so both literals have to change together.
  write_file(file, R"({"trusted_rules": {"rules": [{"id": "x", "toolN)");
  korvane::testing::CommandShell shell;
  EXPECT_EQ(korvane::testing::error_text(shell.invoke("hook_policy_get", Value::object())), "parsing " + file.string());

  auto answer = korvane::testing::result_of(shell.invoke("hook_policy_save", {{"config", Value::object()}}));
  ASSERT_TRUE(answer.is_object()) << json::dump(answer);
  const std::string kept = answer["kept_aside"].get<std::string>();
  // Only the start of the name is checked: the policy file's own path followed by ".corrupt-".
  // What comes after that is left open.
  EXPECT_EQ(kept.rfind(file.string() + ".corrupt-", 0), 0u) << kept;
  EXPECT_EQ(read(kept), R"({"trusted_rules": {"rules": [{"id": "x", "toolN)");
  auto notes = shell.shell()->record().notifications;
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "The hook policy was kept aside");
  EXPECT_NE(notes[0].body.find(kept), std::string::npos) << notes[0].body;
  // The saved config was an empty object, so the file now reads back as the built-in defaults.
  // This also shows that the bad file was replaced and the get works again.
  EXPECT_EQ(*hook_policy_get(), hooks::HookPolicyConfig::defaults());

  // Nothing more to keep: the answer is null and nobody is told again.
  EXPECT_TRUE(korvane::testing::result_of(shell.invoke("hook_policy_save", {{"config", Value::object()}})).is_null());
  // The record adds up over both saves, so a count that is still 1 means the second save sent no
  // notification.
  EXPECT_EQ(shell.shell()->record().notifications.size(), 1u);
}

TEST_F(PolicyCommands, AiPolicyAbsentThenSavedIntoNewFolders) {
  fs::path repo = home.path() / "no" / "such" / "repo";
  // The .tamrel folder exists but holds no policy file. That counts as a successful read with an
  // empty optional, not as an error.
  fs::create_directories(home.path() / "empty" / ".tamrel");
  auto none = ai_policy_get((home.path() / "empty").string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  hooks::AiPolicyConfig cfg;
  cfg.version = 2;
  cfg.system_prompt_override = "be careful";
  ASSERT_TRUE(ai_policy_save(repo.string(), cfg));
  EXPECT_TRUE(fs::is_regular_file(repo / ".tamrel" / "ai-policy.json"));
  auto back = ai_policy_get(repo.string());
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->has_value());
  // The first dereference opens the result, the second the optional inside it, hence the two
  // checks above.
  EXPECT_EQ(**back, cfg);

  write_file(repo / ".tamrel" / "ai-policy.json", "[1,");
  // A file that is present but does not parse is an error, unlike the missing file above, which
  // gave an empty optional.
  auto bad = ai_policy_get(repo.string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parsing " + (repo / ".tamrel" / "ai-policy.json").string());
}

// Two writers save one repository's policy at the same moment, round after
// round: every save lands or says why, the file on disk is always one of the
// two texts, and the gate trusts it after every round.
TEST_F(PolicyCommands, AiPolicySavesOfOneRepositoryAtOnceAllLandAndStayTrusted) {
  const std::string repo = (home.path() / "repo").string();
  constexpr int kRounds = 1000;
  // Each round passes the barrier twice. The first wait releases both saves together so that they
  // overlap; the second holds both threads until both saves have returned. Writer 1 then blocks at
  // the next round's first wait until writer 0 has finished loading, so the load does not race
  // with a save. Both threads must make the same number of waits, or one of them would hang.
  std::barrier start(2);
  // One list for each writer, so neither needs a lock; the main thread reads them after both
  // joins.
  std::vector<std::string> failures[2];
  auto writer = [&](int w) {
    for (int round = 0; round < kRounds; ++round) {
      hooks::AiPolicyConfig cfg;
      cfg.system_prompt_override = "writer " + std::to_string(w) + " round " + std::to_string(round);
      start.arrive_and_wait();
      if (auto saved = ai_policy_save(repo, cfg); !saved) failures[w].push_back(saved.error().chain());
      start.arrive_and_wait();
      if (w == 0) {
        auto loaded = hooks::ai_policy::load_trusted(repo);
        if (!loaded) {
          failures[w].push_back("round " + std::to_string(round) + ": " + loaded.error().chain());
        } else if (!*loaded) {
          failures[w].push_back("round " + std::to_string(round) + ": the saved policy is not trusted");
        } else if (!(*loaded)->system_prompt_override->ends_with(" round " + std::to_string(round))) {
          // Either writer may have won, so the check covers just the round at the end of the text.
          // In round 12 both "writer 0 round 12" and "writer 1 round 12" pass, while a text left
          // over from round 11 is reported.
          failures[w].push_back("round " + std::to_string(round) + ": " + *(*loaded)->system_prompt_override);
        }
      }
    }
  };
  std::thread a(writer, 0);
  std::thread b(writer, 1);
  a.join();
  b.join();
  for (const auto& list : failures) {
    // The message is built only when the expectation fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(list.empty()) << list.size() << " failures, the first: " << list.front();
  }
}

TEST(ClaudePermissionsValue, FromSettingsTable) {
  // The expected lists are in the order allow, deny, ask. Values of the wrong shape read as empty
  // lists instead of failing, and array elements that are not strings are skipped: of "Bash(ls)",
  // 5, null and "Read" two remain. The j delimiter is needed because the text holds a parenthesis
  // followed by a quote, which would end a plain raw string.
  struct Case {
    const char* settings;
    ClaudePermissions expected;
  } cases[] = {
      {R"({})", {}},
      {R"([1])", {}},
      {R"({"permissions": []})", {}},
      {R"({"permissions": {"allow": "Bash"}})", {}},
      {R"j({"permissions": {"allow": ["Bash(ls)", 5, null, "Read"], "ask": ["Edit"]}})j",
       {{"Bash(ls)", "Read"}, {}, {"Edit"}}},
      {R"({"permissions": {"deny": ["WebFetch"], "other": 1}})", {{}, {"WebFetch"}, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClaudePermissions::from_settings_value(Value::parse(c.settings)), c.expected) << c.settings;
  }
}

TEST(ClaudePermissionsValue, MergeIntoTable) {
  // Deny and ask are empty here, so merging clears those lists: the case with "deny": ["A"] ends
  // up with "deny":[], while defaultMode beside it is kept.
  ClaudePermissions p{{"Read"}, {}, {}};
  struct Case {
    const char* before;
    const char* after;  // empty: refused, unchanged
  } cases[] = {
      {R"(null)", R"({"permissions":{"allow":["Read"],"ask":[],"deny":[]}})"},
      {R"({"permissions": null, "x": 1})", R"({"permissions":{"allow":["Read"],"ask":[],"deny":[]},"x":1})"},
      {R"({"permissions": {"deny": ["A"], "defaultMode": "plan"}})",
       R"({"permissions":{"allow":["Read"],"ask":[],"defaultMode":"plan","deny":[]}})"},
      {R"({"permissions": ["keep"]})", ""},
      {R"({"permissions": "text"})", ""},
  };
  for (const auto& c : cases) {
    Value v = Value::parse(c.before);
    // Copied before the merge, so that a refused merge can be shown to have left no partial change
    // behind.
    Value original = v;
    auto r = p.merge_into(v);
    if (std::string(c.after).empty()) {
      EXPECT_FALSE(r) << c.before;
      EXPECT_EQ(v, original);
    } else {
      EXPECT_TRUE(r) << c.before;
      EXPECT_EQ(v.dump(), c.after) << c.before;
    }
  }
}

TEST_F(PolicyCommands, PermissionsWithoutFileAreEmptyAndSaveCreatesIt) {
  auto p = claude_permissions_get();
  ASSERT_TRUE(p) << p.error().chain();
  EXPECT_EQ(*p, ClaudePermissions{});
  // The get must not create the .claude folder; the save below does that.
  EXPECT_FALSE(fs::exists(home.path() / ".claude"));

  ASSERT_TRUE(claude_permissions_save(ClaudePermissions{{"Bash(ls:*)"}, {}, {}}));
  EXPECT_EQ(read(settings),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls:*)\"\n    ],\n    \"ask\": [],\n"
            "    \"deny\": []\n  }\n}");
}

TEST_F(PolicyCommands, PermissionsSaveKeepsOtherKeysAndClearsOmittedLists) {
  write_file(settings, R"({"model": "opus", "permissions": {"deny": ["WebFetch"], "defaultMode": "plan"},
    "hooks": {"Stop": []}})");
  // A full ClaudePermissions sets all three lists, so the empty deny list wipes "WebFetch". Keys
  // outside the three lists, such as model, hooks and defaultMode, survive.
  ASSERT_TRUE(claude_permissions_save(ClaudePermissions{{"Read"}, {}, {}}));
  Value after = Value::parse(read(settings));
  EXPECT_EQ(after, Value::parse(R"({"hooks": {"Stop": []}, "model": "opus",
    "permissions": {"allow": ["Read"], "ask": [], "defaultMode": "plan", "deny": []}})"));
  auto p = claude_permissions_get();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ClaudePermissions{{"Read"}, {}, {}}));
}

TEST_F(PolicyCommands, PermissionsSaveLeavesAListThePageLeftOutAsItIs) {
  write_file(settings, R"j({"permissions": {"deny": ["WebFetch"], "ask": ["Bash(rm:*)"], "allow": ["Grep"]}})j");
  // Read the way the command reads its argument: "deny" left out, "ask" null.
  auto update = json::from_text<ClaudePermissionsUpdate>(R"({"allow": ["Read"], "ask": null})");
  ASSERT_TRUE(update) << update.error().message();
  ASSERT_TRUE(claude_permissions_save(*update));
  // Only allow was sent, so "Grep" becomes "Read", while ask and deny keep what the file had. That
  // is the difference between the update type and a full ClaudePermissions.
  EXPECT_EQ(Value::parse(read(settings)),
            Value::parse(R"j({"permissions": {"allow": ["Read"], "ask": ["Bash(rm:*)"], "deny": ["WebFetch"]}})j"));
}

TEST_F(PolicyCommands, PermissionsRefuseUnreadableSettingsAndLeaveThemAlone) {
  for (std::string content : {std::string(""), std::string("{oops"), std::string("[1, 2]")}) {
    write_file(settings, content);
    auto g = claude_permissions_get();
    ASSERT_FALSE(g);
    auto s = claude_permissions_save(ClaudePermissions{{"Read"}, {}, {}});
    ASSERT_FALSE(s);
    // The get and the save must refuse the same file with the same message, whether it fails to
    // parse or parses to something other than an object.
    EXPECT_EQ(s.error().message(), g.error().message());
    if (content == "[1, 2]") {
      EXPECT_EQ(s.error().message(),
                settings.string() + " does not contain a JSON object at its root \xE2\x80\x94 refusing to overwrite");
    } else {
      EXPECT_EQ(s.error().message(), settings.string() +
                                         " is not valid JSON \xE2\x80\x94 refusing to overwrite an existing config; "
                                         "fix or remove it by hand and retry");
    }
    EXPECT_EQ(read(settings), content);
  }
}

TEST_F(PolicyCommands, InstallThenUninstallManagedHook) {
  // The keys are out of order on purpose, so that the exact text compared below shows the rewrite
  // sorting them at both levels.
  write_file(settings, R"({"zeta": 1, "alpha": {"b": 2, "a": 1}})");
  ASSERT_TRUE(install_claude_hooks());
  Value installed = Value::parse(read(settings));
  ASSERT_TRUE(installed.contains("hooks"));
  for (const char* event : {"UserPromptSubmit", "PreToolUse", "PostToolUse"}) {
    EXPECT_TRUE(installed["hooks"].contains(event)) << event;
  }
  ASSERT_TRUE(uninstall_claude_hooks());
  // Rewritten even with nothing left to remove: keys in byte order, two spaces.
  ASSERT_TRUE(uninstall_claude_hooks());
  // Uninstalling leaves an empty "hooks" object behind instead of removing the key, although the
  // file had none before the install.
  EXPECT_EQ(read(settings), "{\n  \"alpha\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n  \"hooks\": {},\n  \"zeta\": 1\n}");
  // Uninstalling edits the settings but leaves the hook script on disk.
  EXPECT_TRUE(fs::exists(home.path() / ".korvane" / "agent-hooks" / "claude-hook.sh"));

  // A "hooks" value that is no object: the whole chain of the failure.
  write_file(settings, R"({"hooks": []})");
  auto r = uninstall_claude_hooks();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("settings.json 'hooks' field must be a JSON object"), std::string::npos);
}

}  // namespace
}  // namespace korvane::commands
