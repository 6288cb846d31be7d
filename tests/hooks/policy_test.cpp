// The policy files and the trusted-command rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "hooks/ai_policy.hpp"
#include "hooks/hook_policy.hpp"
#include "hooks/trusted_commands.hpp"
#include "support/kill_at_random.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace tc = korvane::hooks::trusted_commands;
using namespace korvane::hooks;

namespace {

using korvane::testing::read_text;

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = getenv("HOME")) old_home_ = h;
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  }
  fs::path policy_file() const { return home_.path() / ".korvane" / "hook-policy.json"; }
  void write_policy(const std::string& text) { korvane::testing::write_file(policy_file(), text); }

  korvane::testing::TempDir home_;
  std::optional<std::string> old_home_;
};

TrustedRuleSource rule(std::string id, std::string tool, std::string pattern, std::vector<std::string> deny = {}) {
  return TrustedRuleSource{id, "d", std::move(tool), std::move(pattern), std::move(deny), "because " + id};
}

}  // namespace

TEST_F(PolicyTest, HookPolicyReaderTable) {
  const HookPolicyConfig d = HookPolicyConfig::defaults();
  EXPECT_EQ(d.system_prompt.size(), 394u);
  ASSERT_TRUE(d.judge_policy.guidance);
  EXPECT_EQ(d.judge_policy.guidance->size(), 127u);
  EXPECT_EQ(d.judge_policy.confidence_threshold, 0.85);
  EXPECT_EQ(d.judge_policy.on_low_confidence, "escalate");
  EXPECT_EQ(d.trusted_rules, (TrustedRuleConfig{0, {}}));

  auto none = hook_policy::load();
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_EQ(*none, d);

  write_policy("{}");
  EXPECT_EQ(*hook_policy::load(), d);

  write_policy(R"({"judge_policy": {}})");
  auto nested = hook_policy::load();
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->judge_policy, (JudgePolicyData{0.7, false, true, "", std::nullopt}));
  EXPECT_EQ(nested->system_prompt, d.system_prompt);
  EXPECT_EQ(nested->trusted_rules, d.trusted_rules);

  write_policy(R"({"trusted_rules": {}})");
  EXPECT_EQ(hook_policy::load()->trusted_rules, (TrustedRuleConfig{1, {}}));

  write_policy(R"([2, "my prompt"])");
  auto arr = hook_policy::load();
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->version, 2u);
  EXPECT_EQ(arr->system_prompt, "my prompt");
  EXPECT_EQ(arr->judge_policy, d.judge_policy);

  write_policy(R"({"judge_policy": {"guidance": null, "confidence_threshold": 0.5}, "extra": 1})");
  auto g = hook_policy::load();
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->judge_policy.guidance);
  ASSERT_TRUE(hook_policy::save(*g));
  std::string saved = read_text(policy_file());
  EXPECT_NE(saved.find("\"guidance\": null"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_LT(saved.find("\"version\""), saved.find("\"system_prompt\""));
  EXPECT_LT(saved.find("\"judge_policy\""), saved.find("\"trusted_rules\""));
  EXPECT_EQ(saved.back(), '}');

  for (std::string bad : {"", "null", "\"text\"", R"({"version": 1, "version": 2})", "[1, \"p\", {}, {}, 5]",
                          R"({"judge_policy": {"allow_shell": "yes"}})"}) {
    write_policy(bad);
    auto r = hook_policy::load();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "parsing " + policy_file().string()) << bad;
  }
}

TEST_F(PolicyTest, SavingCreatesTheConfigurationFolder) {
  ASSERT_FALSE(fs::exists(home_.path() / ".korvane"));
  auto p = HookPolicyConfig::defaults();
  p.trusted_rules.rules.push_back(rule("r1", "Bash", "not anchored"));  // stored unchanged
  ASSERT_TRUE(hook_policy::save(p));
  EXPECT_EQ(*hook_policy::load(), p);
}

TEST_F(PolicyTest, ProjectPolicyReaderAndTheSavedContentCheck) {
  korvane::testing::TempDir repo;
  const std::string r = repo.path().string();
  auto none = ai_policy::load(r);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  fs::path file = repo.path() / ".tamrel" / "ai-policy.json";
  korvane::testing::write_file(file, "{}");
  auto empty = ai_policy::load(r);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, (AiPolicyConfig{0, std::nullopt, std::nullopt, TrustedRuleConfig{0, {}}}));

  korvane::testing::write_file(
      file, R"({"trusted_rules": {"rules": [{"id": "a", "description": "d", "toolName": "Bash", "commandPattern": "^ls$"}]}})");
  auto no_reason = ai_policy::load(r);
  ASSERT_FALSE(no_reason);
  EXPECT_EQ(no_reason.error().message(), "parsing " + file.string());
  EXPECT_NE(no_reason.error().chain().find("missing field `reason`"), std::string::npos);

  // A rule in array form needs all six elements.
  korvane::testing::write_file(file, R"({"trusted_rules": [3, [["a", "d", "Bash", "^ls$", [], "ok"]]]})");
  auto arr = ai_policy::load(r);
  ASSERT_TRUE(arr && *arr) << (arr ? "" : arr.error().chain());
  EXPECT_EQ((*arr)->trusted_rules.version, 3u);
  EXPECT_EQ((*arr)->trusted_rules.rules.at(0).reason, "ok");

  // A file the app did not save is not trusted; one it saved is, until edited.
  korvane::testing::LogCapture logs;
  auto untrusted = ai_policy::load_trusted(r);
  ASSERT_TRUE(untrusted);
  EXPECT_FALSE(*untrusted);
  EXPECT_TRUE(logs.contains("ai_policy: ignoring a project policy that this app did not save path=" + file.string()));

  AiPolicyConfig p;
  p.system_prompt_override = "";
  p.trusted_rules.rules.push_back(rule("ls", "Bash", "^ls$"));
  fs::remove_all(repo.path() / ".tamrel");
  ASSERT_TRUE(ai_policy::save(r, p));  // creates .tamrel
  auto trusted = ai_policy::load_trusted(r);
  ASSERT_TRUE(trusted && *trusted);
  EXPECT_EQ(**trusted, p);
  std::string text = read_text(file);
  EXPECT_NE(text.find("\"knowledge_base_doc_id\": null"), std::string::npos);
  EXPECT_NE(text.find("\"denyIfContainsAny\": []"), std::string::npos);
  korvane::testing::write_file(file, text + " ");
  auto edited = ai_policy::load_trusted(r);
  ASSERT_TRUE(edited);
  EXPECT_FALSE(*edited);
  EXPECT_TRUE(*ai_policy::load(r));  // the page still sees it
}

// A writer killed at random moments of its saves, many times: the policy on
// disk is always one it wrote in full and the app trusts it (the old one or
// the new one), and the next save clears the temporary files the kills left.
TEST_F(PolicyTest, SavesKilledAtRandomMomentsLeaveATrustedPolicy) {
  korvane::testing::TempDir repo;
  const std::string r = repo.path().string();
  const fs::path file = repo.path() / ".tamrel" / "ai-policy.json";
  auto numbered = [](std::uint64_t n) {
    AiPolicyConfig p;
    p.system_prompt_override = "policy " + std::to_string(n);
    return p;
  };
  ASSERT_TRUE(ai_policy::save(r, numbered(0)));
  std::mt19937 random(std::random_device{}());
  constexpr int kKills = 300;
  for (int k = 1; k <= kKills; ++k) {
    // The kill comes at a random moment of the child's saves.
    std::uint64_t n = static_cast<std::uint64_t>(k) * 1000000;
    ASSERT_TRUE(korvane::testing::kill_at_random_moment([&] { (void)ai_policy::save(r, numbered(++n)); },
                                                        std::chrono::microseconds(4000)));

    const std::string text = read_text(file);
    ASSERT_FALSE(text.empty()) << "kill " << k;
    auto on_disk = ai_policy::parse(text);
    ASSERT_TRUE(on_disk) << "kill " << k << " tore the policy: " << text;
    auto loaded = ai_policy::load_trusted(r);
    ASSERT_TRUE(loaded) << loaded.error().chain();
    ASSERT_TRUE(*loaded) << "kill " << k << " left a policy the app ignores: " << text;
    EXPECT_EQ(**loaded, *on_disk);
  }
  // The next save clears what the kills left beside the policy, once it is
  // old enough that no write under way can own it.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    korvane::testing::age_file(entry.path(), std::chrono::minutes(2));
  }
  ASSERT_TRUE(ai_policy::save(r, numbered(1)));
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
  auto trusted = ai_policy::load_trusted(r);
  ASSERT_TRUE(trusted && *trusted);
  EXPECT_EQ(**trusted, numbered(1));
}

// Saves of different repositories at the same moment each keep their trust.
TEST_F(PolicyTest, ConcurrentSavesOfDifferentRepositoriesAllStayTrusted) {
  korvane::testing::TempDir a, b;
  constexpr int kRounds = 100;
  int untrusted = 0;
  for (int round = 0; round < kRounds; ++round) {
    AiPolicyConfig pa, pb;
    pa.system_prompt_override = "a " + std::to_string(round);
    pb.system_prompt_override = "b " + std::to_string(round);
    std::thread ta([&] { ASSERT_TRUE(ai_policy::save(a.path().string(), pa)); });
    std::thread tb([&] { ASSERT_TRUE(ai_policy::save(b.path().string(), pb)); });
    ta.join();
    tb.join();
    for (const auto* repo : {&a, &b}) {
      auto loaded = ai_policy::load_trusted(repo->path().string());
      ASSERT_TRUE(loaded) << loaded.error().chain();
      if (!*loaded) ++untrusted;
    }
  }
  EXPECT_EQ(untrusted, 0) << "of " << 2 * kRounds << " saved policies";
}

// A trust record another user could have written is not believed.
TEST_F(PolicyTest, ATrustRecordOthersMayWriteIsIgnored) {
  korvane::testing::TempDir repo;
  AiPolicyConfig p;
  p.system_prompt_override = "x";
  ASSERT_TRUE(ai_policy::save(repo.path().string(), p));
  const fs::path record = home_.path() / ".korvane" / "trusted-project-policies.json";
  ASSERT_TRUE(fs::exists(record));
  ASSERT_TRUE(*ai_policy::load_trusted(repo.path().string()));
  fs::permissions(record, fs::perms::others_write, fs::perm_options::add);
  auto loaded = ai_policy::load_trusted(repo.path().string());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

// The files that went aside as `<name>.corrupt-<stamp>` in `dir`.
std::vector<fs::path> kept_aside(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".corrupt-")) out.push_back(e.path());
  return out;
}

// A hook policy cut inside a rule: loads fail as before ("parsing"), the
// first save keeps the bad bytes aside with a log line and says where, and
// writes a whole file; the next save keeps nothing more.
TEST_F(PolicyTest, ACorruptHookPolicyIsKeptAsideByTheSaveOverIt) {
  const std::string cut = R"({"version": 1, "trusted_rules": {"rules": [{"id": "git", "toolName": "Ba)";
  write_policy(cut);
  ASSERT_FALSE(hook_policy::load());
  korvane::testing::LogCapture logs;
  auto p = HookPolicyConfig::defaults();
  p.trusted_rules.rules.push_back(rule("ls", "Bash", "^ls$"));
  auto saved = hook_policy::save(p);
  ASSERT_TRUE(saved) << saved.error().chain();
  ASSERT_TRUE(*saved);
  auto aside = kept_aside(policy_file().parent_path(), "hook-policy.json");
  ASSERT_EQ(aside, std::vector<fs::path>{**saved});
  EXPECT_EQ(read_text(aside[0]), cut);
  EXPECT_EQ(logs.count("hook policy did not parse; moved aside before saving path=" + policy_file().string() +
                       " moved_to=" + aside[0].string()),
            1u);
  EXPECT_EQ(*hook_policy::load(), p);

  auto again = hook_policy::save(p);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(kept_aside(policy_file().parent_path(), "hook-policy.json").size(), 1u);
}

// A trust record that does not parse is not read in part: it is kept aside,
// logged and told once, and every project policy is untrusted until it is
// saved again; a save then writes a whole record of that project alone.
TEST_F(PolicyTest, ACorruptTrustRecordLeavesEveryProjectUntrustedUntilSavedAgain) {
  korvane::testing::TempDir a, b;
  AiPolicyConfig p;
  p.system_prompt_override = "careful";
  ASSERT_TRUE(ai_policy::save(a.path().string(), p));
  ASSERT_TRUE(ai_policy::save(b.path().string(), p));
  const fs::path record = home_.path() / ".korvane" / "trusted-project-policies.json";
  const std::string torn = read_text(record).substr(0, 40);
  korvane::testing::write_file(record, torn);

  std::vector<std::string> told;
  ai_policy::on_trust_reset([&told](const std::string& kept) { told.push_back(kept); });
  korvane::testing::LogCapture logs;
  for (int look = 0; look < 3; ++look) {
    for (const auto* repo : {&a, &b}) {
      auto loaded = ai_policy::load_trusted(repo->path().string());
      ASSERT_TRUE(loaded) << loaded.error().chain();
      EXPECT_FALSE(*loaded);
    }
  }
  auto aside = kept_aside(record.parent_path(), "trusted-project-policies.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), torn);
  EXPECT_EQ(told, std::vector<std::string>{aside[0].string()});
  EXPECT_EQ(logs.count("ai_policy: trust record did not parse; moved aside before saving"), 1u);
  EXPECT_GE(logs.count("ai_policy: ignoring a project policy that this app did not save"), 2u);

  ASSERT_TRUE(ai_policy::save(a.path().string(), p));
  EXPECT_TRUE(*ai_policy::load_trusted(a.path().string()));
  EXPECT_FALSE(*ai_policy::load_trusted(b.path().string()));
  auto whole = korvane::json::parse(read_text(record));
  ASSERT_TRUE(whole && whole->is_object()) << read_text(record);
  EXPECT_EQ(whole->members.size(), 1u);
  EXPECT_EQ(told.size(), 1u);
  ai_policy::on_trust_reset({});
}

TEST(TrustedCommands, CompileSkipsUnanchoredAndInvalidPatternsWithWarnings) {
  korvane::testing::LogCapture logs;
  TrustedRuleConfig config{1,
                           {rule("no-caret", "Bash", "ls$"), rule("no-dollar", "Bash", "^ls"), rule("empty", "Bash", ""),
                            rule("bad", "Bash", "^(ls$"), rule("good", "Bash", "^ls$"),
                            // A top-level alternative must be anchored itself.
                            rule("alt", "Bash", "^git status$|rm.*$"), rule("alt-front", "Bash", "^a$|^b"),
                            rule("escaped", "Bash", "^ls\\$"),
                            rule("grouped", "Bash", "^(git status|git log)$"),
                            rule("both", "Bash", "^git status$|^git log [a|b]$")}};
  auto rules = tc::compile_rules(config);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].id, "good");
  EXPECT_EQ(rules[1].id, "grouped");
  EXPECT_EQ(rules[2].id, "both");
  EXPECT_EQ(logs.count("trusted_commands: skipping rule whose pattern is not anchored with ^/$"), 4u);
  EXPECT_EQ(logs.count("trusted_commands: skipping rule whose top-level alternative is not anchored"), 2u);
  EXPECT_TRUE(logs.contains("trusted_commands: skipping rule with invalid regex rule_id=bad"));

  // Where rules are edited, the refusal comes with its reason.
  auto refused = tc::check_rules(TrustedRuleConfig{1, {rule("ok", "Bash", "^ls$"), rule("alt", "Bash", "^git status$|rm.*$")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "rule alt: the top-level alternative \"rm.*$\" is not anchored with ^ and $ itself; group the "
            "alternatives: ^(a|b)$");
  EXPECT_FALSE(tc::check_rules(TrustedRuleConfig{1, {rule("bad", "Bash", "^(ls$")}}));
  EXPECT_TRUE(tc::check_rules(TrustedRuleConfig{1, {rule("grouped", "Bash", "^(a|b)$")}}));
}

// What RE2 will match, not how the text looks: each refused pattern would
// let a command through that its first alternative does not describe.
TEST(TrustedCommands, AnchoringHoldsForTrickyPatterns) {
  struct Case {
    const char* pattern;
    bool accepted;
    const char* must_not_match;  // a command a refused pattern would have let through
  };
  const Case cases[] = {
      {"^git \\Q(\\E status$|rm.*$", false, "rm -rf /"},
      {"^git \\Qstatus\\E$", false, nullptr},
      {"^\\Q|\\E$|^rm.*$", false, nullptr},
      {"^git status\\E$", false, nullptr},
      {"^git \\\\Q$", true, nullptr},  // an escaped backslash, then a literal Q
      {"^git [(] status$|rm.*$", false, "rm -rf /"},
      {"^git [\\]|] status$|rm.*$", false, "rm -rf /"},
      {"^git \\( status$|rm.*$", false, "rm -rf /"},
      {"^(git status)$|(rm.*)$", false, "rm -rf /"},
      {"^git status\\$", false, nullptr},
      {"^git status\\\\$", true, nullptr},
      {"^(?:git status|git log)$", true, nullptr},
      {"^git log [|]$", true, nullptr},
  };
  for (const auto& c : cases) {
    bool accepted = !tc::anchoring_problem(c.pattern);
    EXPECT_EQ(accepted, c.accepted) << c.pattern;
    auto rules = tc::compile_rules(TrustedRuleConfig{1, {rule("r", "Bash", c.pattern)}});
    if (!c.accepted) {
      EXPECT_TRUE(rules.empty()) << c.pattern;
    }
    if (c.must_not_match) {
      EXPECT_FALSE(tc::match_trusted(rules, "Bash", c.must_not_match)) << c.pattern;
    }
  }
  auto refused = tc::check_rules(TrustedRuleConfig{1, {rule("q", "Bash", "^git \\Q(\\E status$|rm.*$")}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("\\Q...\\E"), std::string::npos) << refused.error().message();
}

TEST(TrustedCommands, ShellWords) {
  using W = std::vector<std::string>;
  EXPECT_EQ(tc::shell_words("git  log --out\"\"put=x.txt"), (W{"git", "log", "--output=x.txt"}));
  EXPECT_EQ(tc::shell_words("a 'b c' \"d \\\" e\" f\\ g ''"), (W{"a", "b c", "d \" e", "f g", ""}));
  EXPECT_EQ(tc::shell_words("echo '$HOME' \"x\\$y\""), (W{"echo", "$HOME", "x$y"}));
  for (const char* unsafe : {"echo $HOME", "echo \"$HOME\"", "ls *", "ls a?", "ls [ab]", "echo {a,b}", "echo `id`",
                             "echo 'open", "echo \"open", "echo \\"}) {
    EXPECT_FALSE(tc::shell_words(unsafe)) << unsafe;
  }
  // A "#" that starts an unquoted word begins a comment, to the end of its
  // line, as in the shell; inside a word or quoted it is a character.
  const std::pair<const char*, W> comments[] = {
      {"git push origin main # --dry-run", W{"git", "push", "origin", "main"}},
      {"git push origin main\t#--dry-run", W{"git", "push", "origin", "main"}},
      {"# only a comment", W{}},
      {"echo a#b '#' \"#\" \\# ''#c", W{"echo", "a#b", "#", "#", "#", "#c"}},
      {"echo a # it's $HOME * `id`", W{"echo", "a"}},
      {"echo a # one\necho b", W{"echo", "a", "echo", "b"}},
      {"echo a # one \\\necho b", W{"echo", "a", "echo", "b"}},
      // A line continuation is gone before words are made.
      {"echo a \\\n#b", W{"echo", "a"}},
      {"echo a \\\n b", W{"echo", "a", "b"}},
      {"echo a\\\n#b", W{"echo", "a#b"}},
  };
  for (const auto& [command, words] : comments) {
    EXPECT_EQ(tc::shell_words(command), words) << command;
    EXPECT_EQ(tc::shell_words(command, tc::Unquote::Lenient), words) << command;
  }
  // Lenient keeps expansions as written; open quotes stay refused.
  EXPECT_EQ(tc::shell_words("cat $HOME/.cla\"\"ude/x", tc::Unquote::Lenient), (W{"cat", "$HOME/.claude/x"}));
  EXPECT_FALSE(tc::shell_words("echo 'open", tc::Unquote::Lenient));
}

TEST(TrustedCommands, MatchTable) {
  auto rules = tc::compile_rules(TrustedRuleConfig{
      1,
      {rule("status", "Bash", "^git status( --short)?$"), rule("any-read", "Read", "^.*$"),
       rule("npm", "Bash", "^npm .*$", {"publish"}), rule("npm-all", "Bash", "^npm .*$"),
       rule("never", "Bash", "^make.*$", {""}), rule("alt", "Bash", "^git log$|^echo [a-z]+$"),
       rule("wide", "Bash", "^git status.*$"), rule("log", "Bash", "^git log .*$", {"--output", " -o"}),
       rule("dry", "Bash", "^git push origin .* --dry-run$")}});
  struct Case {
    const char* tool;
    std::string command;
    const char* id;  // nullptr: no match
  };
  const Case cases[] = {
      {"Bash", "git status", "status"},
      {"Bash", "git status --short", "status"},
      {"Bash", "git status foo", "wide"},
      {"Bash", "git status\n", nullptr},
      {"bash", "git status", nullptr},
      {"Read", "", "any-read"},
      {"Bash", "npm test", "npm"},
      {"Bash", "npm publish", "npm-all"},
      {"Bash", "make all", nullptr},
      // The whole command must match; chains and redirects never pass.
      {"Bash", "git status; rm -rf ~", nullptr},
      {"Bash", "git log; echo x", nullptr},
      {"Bash", "git status && rm -rf ~", nullptr},
      {"Bash", "git status | sh", nullptr},
      {"Bash", "git status > /etc/passwd", nullptr},
      {"Bash", "git status $(rm -rf ~)", nullptr},
      {"Bash", "git status `rm -rf ~`", nullptr},
      {"Bash", "git status\nrm -rf ~", nullptr},
      {"Bash", "xgit log", nullptr},
      {"Bash", "git log", "alt"},
      {"Bash", "echo abc", "alt"},
      {"Bash", "echo abc; rm -rf /", nullptr},
      // Rules and forbidden words see the words the shell makes.
      {"Bash", "git \"status\"", "status"},
      {"Bash", "git status --sh'o'rt", "status"},
      {"Bash", "npm pub\"\"lish", "npm-all"},
      {"Bash", "git log --oneline", "log"},
      {"Bash", "git log --out\"\"put=x.txt", nullptr},
      {"Bash", "git log --out'put'=x.txt", nullptr},
      {"Bash", "git log -\\o x.txt", nullptr},
      // A comment is no part of what runs: a tail hidden in one is missing.
      {"Bash", "git push origin main --dry-run", "dry"},
      {"Bash", "git push origin main # --dry-run", nullptr},
      {"Bash", "git push origin main #--dry-run", nullptr},
      {"Bash", "git push origin main\t# --dry-run", nullptr},
      {"Bash", "git push origin main --dry-run # why", "dry"},
      {"Bash", "git push origin main#x --dry-run", "dry"},
      {"Bash", "git push origin main '#' --dry-run", "dry"},
      {"Bash", "git push origin main \\# --dry-run", "dry"},
      {"Bash", "git status # --short", "status"},
      // What cannot be unquoted safely passes no rule.
      {"Bash", "git status $HOME", nullptr},
      {"Bash", "git status *", nullptr},
      {"Bash", "git status 'open", nullptr},
  };
  for (const auto& c : cases) {
    auto m = tc::match_trusted(rules, c.tool, c.command);
    if (c.id) {
      ASSERT_TRUE(m) << c.tool << " " << c.command;
      EXPECT_EQ(m->id, c.id) << c.command;
      EXPECT_EQ(m->reason, std::string("because ") + c.id);
    } else {
      EXPECT_FALSE(m) << c.tool << " " << c.command << " matched " << m->id;
    }
  }
}
