// The managed Claude hook: the secret file, the script and the settings
// entries, in a temporary HOME.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/process.hpp"
#include "hooks/claude_hooks.hpp"
#include "support/kill_at_random.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace ch = korvane::hooks::claude_hooks;
using korvane::json::Value;

namespace {

using korvane::testing::read_text;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ClaudeHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = getenv("HOME")) old_home_ = h;
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  }
  fs::path hooks_dir() const { return home_.path() / ".korvane" / "agent-hooks"; }
  fs::path secret_file() const { return hooks_dir() / "hook-secret"; }
  fs::path script_file() const { return hooks_dir() / "claude-hook.sh"; }
  fs::path settings_file() const { return home_.path() / ".claude" / "settings.json"; }
  Value settings() const { return Value::parse(read_text(settings_file())); }

  korvane::testing::TempDir home_;
  std::optional<std::string> old_home_;
};

// The managed hooks of one event: their command runs the script (in the
// settings' forms, or as earlier installs wrote it, the bare path).
int managed_count(const Value& groups, const std::string& script) {
  int n = 0;
  for (const auto& g : groups)
    for (const auto& h : g.value("hooks", Value::array())) {
      const std::string c = h.value("command", "");
      if (c == ch::managed_command(script, true) || c == ch::managed_command(script, false) || c == script) ++n;
    }
  return n;
}

}  // namespace

TEST_F(ClaudeHooksTest, TheSecretIsCreatedOncePrivatelyAndKeptWhenValid) {
  auto first = ch::ensure_secret();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(ch::is_valid_secret(*first)) << *first;
  EXPECT_EQ(mode_of(secret_file()), 0600u);
  EXPECT_EQ(mode_of(hooks_dir()), 0700u);
  EXPECT_EQ(read_text(secret_file()), *first);  // no line end
  EXPECT_EQ(*ch::ensure_secret(), *first);

  // A valid secret with white space around it is read back trimmed, the file untouched.
  std::string padded = "  " + *first + "\n";
  std::ofstream(secret_file(), std::ios::trunc) << padded;
  EXPECT_EQ(*ch::ensure_secret(), *first);
  EXPECT_EQ(read_text(secret_file()), padded);
}

TEST_F(ClaudeHooksTest, ASecretFileHoldingAnythingElseIsReplacedWithAWarning) {
  const std::string bad[] = {
      "",
      " \n",
      "handmade",
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(64, 'A'),                  // upper case
      "'$(touch /tmp/kv-pwned)'" + std::string(40, 'a'),  // shell text
      std::string(32, 'a') + " " + std::string(31, 'a'),
  };
  for (const auto& content : bad) {
    fs::create_directories(hooks_dir());
    std::ofstream(secret_file(), std::ios::trunc) << content;
    ::chmod(secret_file().c_str(), 0644);
    korvane::testing::LogCapture logs;
    auto s = ch::ensure_secret();
    ASSERT_TRUE(s) << s.error().chain();
    EXPECT_TRUE(ch::is_valid_secret(*s)) << content;
    EXPECT_EQ(read_text(secret_file()), *s) << content;
    EXPECT_EQ(mode_of(secret_file()), 0600u) << content;
    EXPECT_TRUE(logs.contains("hook secret file does not hold a valid secret")) << content;
  }
}

TEST_F(ClaudeHooksTest, SecretErrorsNameThePath) {
  // A regular file where the agent-hooks folder should be.
  fs::create_directories(home_.path() / ".korvane");
  std::ofstream(hooks_dir()) << "x";
  auto r = ch::ensure_secret();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "creating " + hooks_dir().string()) << r.error().chain();
  fs::remove(hooks_dir());
  fs::create_directories(secret_file());  // a folder where the file goes
  r = ch::ensure_secret();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading " + secret_file().string()) << r.error().chain();
  EXPECT_FALSE(ch::install());
}

TEST_F(ClaudeHooksTest, InstallTwiceKeepsTheUsersHooksAndAddsEachManagedGroupOnce) {
  const std::string script = script_file().string();
  const std::string command = ch::managed_command(script, true);  // the pre-tool-use entry's
  const std::string audit = ch::managed_command(script, false);   // the others', and what earlier installs wrote
  fs::create_directories(settings_file().parent_path());
  Value user = {
      {"model", "opus"},
      {"permissions", {{"allow", {"Bash(ls:*)"}}}},
      {"hooks",
       {{"PreToolUse",
         {{{"matcher", "Bash"}, {"hooks", {{{"type", "command"}, {"command", "/usr/local/bin/audit"}}}}},
          // The managed command beside a user command: only the managed one goes.
          {{"matcher", "*"},
           {"hooks",
            {{{"type", "command"}, {"command", script}, {"timeout", 5}},
             {{"type", "command"}, {"command", "/usr/local/bin/mine"}}}}},
          // A group holding only the managed command disappears, in the
          // forms earlier installs wrote (the bare script, the command that
          // never blocks) and in today's.
          {{"matcher", "Edit"}, {"hooks", {{{"type", "command"}, {"command", script}}}}},
          {{"matcher", "Write"}, {"hooks", {{{"type", "command"}, {"command", audit}}}}},
          {{"matcher", "Read"}, {"hooks", {{{"type", "command"}, {"command", command}}}}},
          // Another written form of the same path is not the managed command.
          {{"hooks", {{{"type", "command"}, {"command", "$HOME/.korvane/agent-hooks/claude-hook.sh"}}}}}}},
        {"Stop", {{{"hooks", {{{"type", "command"}, {"command", "notify-send done"}}}}}}}}}};
  std::ofstream(settings_file()) << user.dump();
  ::chmod(settings_file().c_str(), 0640);

  ASSERT_TRUE(ch::install());
  auto once = read_text(settings_file());
  auto r = ch::install();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(read_text(settings_file()), once);

  EXPECT_EQ(mode_of(script_file()), 0700u);
  EXPECT_EQ(mode_of(secret_file()), 0600u);
  EXPECT_EQ(mode_of(settings_file()), 0640u);  // the user's mode is kept

  Value s = settings();
  EXPECT_EQ(s["model"], "opus");
  EXPECT_EQ(s["permissions"], user["permissions"]);
  EXPECT_EQ(s["hooks"]["Stop"], user["hooks"]["Stop"]);
  const Value& pre = s["hooks"]["PreToolUse"];
  ASSERT_EQ(pre.size(), 4u) << pre.dump();
  EXPECT_EQ(pre[0], user["hooks"]["PreToolUse"][0]);
  EXPECT_EQ(pre[1], (Value{{"matcher", "*"}, {"hooks", {{{"type", "command"}, {"command", "/usr/local/bin/mine"}}}}}));
  EXPECT_EQ(pre[2], user["hooks"]["PreToolUse"][5]);
  EXPECT_EQ(pre[3], (Value{{"matcher", "*"}, {"hooks", {{{"type", "command"}, {"command", command}, {"timeout", 300}}}}}));
  EXPECT_EQ(s["hooks"]["PostToolUse"],
            (Value::array({{{"matcher", "*"}, {"hooks", {{{"type", "command"}, {"command", audit}, {"timeout", 300}}}}}})));
  // No matcher for prompts.
  EXPECT_EQ(s["hooks"]["UserPromptSubmit"],
            (Value::array({{{"hooks", {{{"type", "command"}, {"command", audit}, {"timeout", 30}}}}}})));
  // Pretty, keys in byte order, no final line end.
  EXPECT_EQ(once, s.dump(2));

  // Uninstall: managed entries gone, emptied events removed, the rest kept.
  r = ch::uninstall();
  ASSERT_TRUE(r) << r.error().chain();
  Value u = settings();
  EXPECT_FALSE(u["hooks"].contains("UserPromptSubmit"));
  EXPECT_FALSE(u["hooks"].contains("PostToolUse"));
  EXPECT_EQ(u["hooks"]["PreToolUse"].size(), 3u);
  EXPECT_EQ(managed_count(u["hooks"]["PreToolUse"], script), 0);
  EXPECT_EQ(u["hooks"]["Stop"], user["hooks"]["Stop"]);
  EXPECT_EQ(u["model"], "opus");
  // The script and the secret stay.
  EXPECT_TRUE(fs::exists(script_file()));
  EXPECT_TRUE(fs::exists(secret_file()));
}

TEST_F(ClaudeHooksTest, WithoutASettingsFileInstallCreatesItAndUninstallLeavesAnEmptyObject) {
  ASSERT_TRUE(ch::install());
  Value s = settings();
  ASSERT_TRUE(s["hooks"].is_object());
  for (const char* event : {"UserPromptSubmit", "PreToolUse", "PostToolUse"}) {
    EXPECT_EQ(managed_count(s["hooks"][event], script_file().string()), 1) << event;
  }
  ASSERT_TRUE(ch::uninstall());
  EXPECT_EQ(read_text(settings_file()), "{\n  \"hooks\": {}\n}");

  fs::remove(settings_file());
  ASSERT_TRUE(ch::uninstall());
  EXPECT_EQ(read_text(settings_file()), "{}");
}

TEST_F(ClaudeHooksTest, SettingsItCannotUnderstandAreRefusedAndLeftByteForByte) {
  struct Case {
    std::string text;
    std::string error;  // start of the message
  };
  const std::string path = settings_file().string();
  const Case cases[] = {
      {"{\"model\": \"opus\",}", path + " is not valid JSON — refusing to overwrite an existing config"},
      {"", path + " is not valid JSON"},
      {"[1, 2]", path + " does not contain a JSON object at its root — refusing to overwrite"},
      {"\"text\"", path + " does not contain a JSON object at its root"},
      {"{\"hooks\": []}", "settings.json 'hooks' field must be a JSON object"},
      {"{\"hooks\": \"x\"}", "settings.json 'hooks' field must be a JSON object"},
  };
  for (const auto& c : cases) {
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file(), std::ios::trunc | std::ios::binary) << c.text;
    for (auto op : {ch::install, ch::uninstall}) {
      auto r = op();
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
      EXPECT_EQ(read_text(settings_file()), c.text);
    }
  }
}

TEST_F(ClaudeHooksTest, AnEventValueThatIsNotAListIsReplaced) {
  fs::create_directories(settings_file().parent_path());
  std::ofstream(settings_file()) << R"({"hooks": {"PreToolUse": "x", "Other": 3}})";
  ASSERT_TRUE(ch::install());
  Value s = settings();
  ASSERT_EQ(s["hooks"]["PreToolUse"].size(), 1u);
  EXPECT_EQ(managed_count(s["hooks"]["PreToolUse"], script_file().string()), 1);
  // Uninstall leaves values that are not lists alone.
  ASSERT_TRUE(ch::uninstall());
  EXPECT_EQ(settings()["hooks"], (Value{{"Other", 3}}));
}

TEST_F(ClaudeHooksTest, ALinkedSettingsFileStaysALink) {
  fs::path real = home_.path() / "dotfiles" / "claude-settings.json";
  korvane::testing::write_file(real, R"({"model": "opus"})");
  fs::create_directories(settings_file().parent_path());
  fs::create_symlink(real, settings_file());
  ASSERT_TRUE(ch::install());
  EXPECT_TRUE(fs::is_symlink(settings_file()));
  EXPECT_EQ(Value::parse(read_text(real))["model"], "opus");
  EXPECT_TRUE(Value::parse(read_text(real))["hooks"].contains("PreToolUse"));
}

// The script's curl call, seen by a stand-in curl that records what it is
// given: the secret only on descriptor 3, no configuration file of curl's
// own, no proxy, none of the session's environment, the app's time limit.
TEST_F(ClaudeHooksTest, TheScriptNeverPutsTheSecretOnCurlsCommandLine) {
  auto secret = ch::ensure_secret();
  ASSERT_TRUE(secret);
  korvane::testing::TempDir bin;
  fs::path rec = bin.path() / "rec";
  fs::create_directories(rec);
  bin.script("curl",
             "#!/bin/sh\n"
             "printf '%s\\n' \"$@\" > " + (rec / "argv").string() + "\n"
             "cat /dev/fd/3 > " + (rec / "config").string() + "\n"
             "cat > " + (rec / "body").string() + "\n"
             "cat /proc/$$/environ > " + (rec / "environ").string() + "\n"
             "printf '{\"decision\":1}'\n");
  // The script speaks only to a socket of this user, so one is made.
  korvane::testing::TempDir sock_dir;
  fs::path socket = sock_dir.path() / "hook.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(ch::write_managed_script(script_file(), *secret, socket, bin.path() / "curl"));
  EXPECT_EQ(mode_of(script_file()), 0700u);

  korvane::process::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {script_file().string()};
  cmd.env.set("PATH", "/nowhere");
  cmd.env.set("KORVANE_HOOK_PORT", "1@elsewhere");  // no longer read
  cmd.env.set("KORVANE_HOOK_MAX_TIME", "1");        // shorter than the app's: ignored
  // Settings that would steer curl or a library it loads (a TLS
  // configuration can load a module of the project's).
  cmd.env.set("OPENSSL_CONF", (bin.path() / "openssl.cnf").string());
  cmd.env.set("CURL_HOME", bin.path().string());
  cmd.env.set("GCONV_PATH", bin.path().string());
  cmd.in = korvane::process::Stdio::Pipe;
  auto child = korvane::process::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().chain();
  std::string payload = R"({"hook_event_name": "PreToolUse", "tool_name": "Bash"})";
  ASSERT_TRUE((*child)->write_stdin(payload));
  (*child)->close_stdin();
  std::string out;
  korvane::process::pump_lines(**child, {[&](std::string_view l) { out += std::string(l); }, {}}, std::nullopt);
  auto status = (*child)->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status && status->success());
  EXPECT_EQ(out, "{\"decision\":1}");

  std::string argv = read_text(rec / "argv");
  EXPECT_EQ(argv.find(*secret), std::string::npos) << argv;
  EXPECT_EQ(argv.find("elsewhere"), std::string::npos) << argv;
  EXPECT_EQ(argv.rfind("-q\n", 0), 0u) << "curl reads no configuration file of its own: " << argv;
  EXPECT_NE(argv.find("--noproxy\n*\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("--unix-socket\n" + socket.string() + "\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("http://localhost/hook/event\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("--max-time\n60\n"), std::string::npos) << argv;  // above the judge's 45 s
  EXPECT_NE(argv.find("--speed-time\n4\n"), std::string::npos) << argv;  // a silent server is given up soon
  EXPECT_EQ(read_text(rec / "config"), "header = \"X-Korvane-Hook-Secret: " + *secret + "\"\n\n");
  EXPECT_EQ(read_text(rec / "body"), payload);
  EXPECT_EQ(read_text(rec / "environ"), "") << "curl starts with an empty environment";

  // A longer limit from the environment is taken.
  korvane::process::Command longer = cmd;
  longer.env.set("KORVANE_HOOK_MAX_TIME", "600");
  auto ran = korvane::process::run(longer, {.timeout = std::chrono::milliseconds(60'000), .stdin_data = payload});
  ASSERT_TRUE(ran);
  EXPECT_NE(read_text(rec / "argv").find("--max-time\n600\n"), std::string::npos) << read_text(rec / "argv");

  // A socket that is not there: curl is not run at all.
  ::close(fd);
  fs::remove(socket);
  fs::remove(rec / "argv");
  ran = korvane::process::run(cmd, {.timeout = std::chrono::milliseconds(60'000), .stdin_data = payload});
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->status.success());
  EXPECT_EQ(ran->out, "");
  EXPECT_FALSE(fs::exists(rec / "argv"));
}

// The installed script names curl by the absolute path found at install; a
// curl of the session's PATH is never run.
TEST_F(ClaudeHooksTest, InstallNamesCurlByItsPathAndWithdrawsWithoutAFolderOfItsOwn) {
  ASSERT_TRUE(ch::install());
  auto curl = ch::resolve_curl();
  ASSERT_TRUE(curl) << curl.error().chain();
  EXPECT_TRUE(curl->is_absolute());
  std::string text = read_text(script_file());
  EXPECT_NE(text.find("'" + curl->string() + "' -q "), std::string::npos) << text;
  EXPECT_NE(text.find("PATH=/usr/bin:/bin\n"), std::string::npos);
  auto socket = ch::managed_socket_path();
  ASSERT_TRUE(socket);
  EXPECT_LT(socket->native().size(), 108u);
  EXPECT_NE(text.find(socket->string()), std::string::npos);
  EXPECT_EQ(managed_count(settings()["hooks"]["PreToolUse"], script_file().string()), 1);

  // An agent-hooks folder that is not a folder of this user: the settings
  // no longer name a script there.
  fs::remove_all(hooks_dir());
  korvane::testing::write_file(hooks_dir(), "not a folder");
  auto refused = ch::install();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain().find("agent-hooks folder"), std::string::npos) << refused.error().chain();
  EXPECT_EQ(managed_count(settings()["hooks"]["PreToolUse"], script_file().string()), 0);
}

// A folder of this user that others could write to is not trusted: the
// agent-hooks folder is made anew (what was in it set aside), and a foreign
// owner is refused with an error that says so.
TEST_F(ClaudeHooksTest, AnAgentHooksFolderOthersCouldWriteIsMadeAnew) {
  fs::create_directories(hooks_dir());
  korvane::testing::write_file(hooks_dir() / "planted", "x");
  ASSERT_EQ(::chmod(hooks_dir().c_str(), 0777), 0);
  auto dir = ch::prepare_hooks_dir();
  ASSERT_TRUE(dir) << dir.error().chain();
  EXPECT_EQ(mode_of(hooks_dir()), 0700u);
  EXPECT_FALSE(fs::exists(hooks_dir() / "planted"));
  bool aside = false;
  for (const auto& e : fs::directory_iterator(home_.path() / ".korvane")) {
    aside = aside || e.path().filename().string().starts_with("agent-hooks.unsafe-");
  }
  EXPECT_TRUE(aside);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  fs::remove_all(home_.path() / ".korvane");
  fs::create_directories(home_.path() / ".korvane");
  ASSERT_EQ(::chown((home_.path() / ".korvane").c_str(), 65534, 65534), 0);
  auto foreign = ch::prepare_hooks_dir();
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().chain().find("belongs to another user"), std::string::npos) << foreign.error().chain();
  EXPECT_FALSE(ch::ensure_secret());
  EXPECT_FALSE(fs::exists(secret_file()));
}

// An existing secret and its folder are made private again on every start,
// whatever their modes were; a secret file that is a link is refused.
TEST_F(ClaudeHooksTest, TheSecretAndItsFolderAreMadePrivateOnEveryStart) {
  auto first = ch::ensure_secret();
  ASSERT_TRUE(first);
  ASSERT_EQ(::chmod(secret_file().c_str(), 0644), 0);
  ASSERT_EQ(::chmod(hooks_dir().c_str(), 0755), 0);
  EXPECT_EQ(*ch::ensure_secret(), *first);
  EXPECT_EQ(mode_of(secret_file()), 0600u);
  EXPECT_EQ(mode_of(hooks_dir()), 0700u);

  fs::path elsewhere = home_.path() / "elsewhere";
  korvane::testing::write_file(elsewhere, *first);
  fs::remove(secret_file());
  fs::create_symlink(elsewhere, secret_file());
  auto linked = ch::ensure_secret();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "reading " + secret_file().string());
}

// Killed at any moment while it creates the secret, the process leaves
// either no secret file or a whole one, never an empty or partial file that
// a later start would have to replace.
TEST_F(ClaudeHooksTest, AKillDuringCreationLeavesNoEmptySecret) {
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(hooks_dir());
    fs::create_directories(hooks_dir());
    // Creates the secret over and over until it is killed.
    ASSERT_TRUE(korvane::testing::kill_at_random_moment(
        [&] {
          ::unlink(secret_file().c_str());
          (void)ch::ensure_secret();
        },
        std::chrono::microseconds(4000)));
    if (fs::exists(secret_file())) {
      std::string held = read_text(secret_file());
      EXPECT_TRUE(ch::is_valid_secret(held)) << "round " << round << ": '" << held << "'";
    }
  }
}

// What went missing or changed is put back for the server's secret, and
// named; what is in place is left alone. The settings entries come back only
// while they are installed.
TEST_F(ClaudeHooksTest, RestorePutsBackWhatWentMissingForTheServersSecret) {
  ASSERT_TRUE(ch::install());
  const std::string secret = read_text(secret_file());
  const std::string script = read_text(script_file());
  const std::string settings = read_text(settings_file());
  auto restore = [&] {
    auto r = ch::restore(secret);
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : std::vector<std::string>{};
  };
  EXPECT_TRUE(restore().empty());

  // The whole app folder moved away (as an approved `mv ~/.korvane x` does).
  fs::rename(home_.path() / ".korvane", home_.path() / ".korvane-old");
  EXPECT_EQ(restore(), (std::vector<std::string>{hooks_dir().string(), secret_file().string(), script_file().string()}));
  EXPECT_EQ(read_text(secret_file()), secret);
  EXPECT_EQ(read_text(script_file()), script);
  EXPECT_EQ(mode_of(script_file()), 0700u);
  EXPECT_EQ(mode_of(secret_file()), 0600u);
  EXPECT_TRUE(restore().empty());

  // A script replaced by another (through a link, even), a secret of
  // another run, entries taken out of the settings.
  korvane::testing::write_file(home_.path() / "mine.sh", "exit 0\n");
  fs::remove(script_file());
  fs::create_symlink(home_.path() / "mine.sh", script_file());
  std::ofstream(secret_file(), std::ios::trunc) << std::string(64, 'b');
  std::ofstream(settings_file(), std::ios::trunc) << R"({"model": "opus"})";
  EXPECT_EQ(restore(), (std::vector<std::string>{secret_file().string(), script_file().string(),
                                                 settings_file().string()}));
  EXPECT_FALSE(fs::is_symlink(script_file()));
  EXPECT_EQ(read_text(script_file()), script);
  EXPECT_EQ(read_text(home_.path() / "mine.sh"), "exit 0\n");
  EXPECT_EQ(read_text(secret_file()), secret);
  Value s = Value::parse(read_text(settings_file()));
  EXPECT_EQ(s["model"], "opus");
  EXPECT_EQ(s["hooks"], Value::parse(settings)["hooks"]);

  // Uninstalled: the entries stay out.
  ASSERT_TRUE(ch::uninstall());
  EXPECT_TRUE(restore().empty());
  EXPECT_FALSE(Value::parse(read_text(settings_file()))["hooks"].contains("PreToolUse"));
  // Settings the user is editing are left alone.
  ASSERT_TRUE(ch::install());
  std::ofstream(settings_file(), std::ios::trunc) << R"({"model": )";
  EXPECT_TRUE(restore().empty());
  EXPECT_EQ(read_text(settings_file()), R"({"model": )");
  EXPECT_FALSE(ch::restore("not a secret"));
}
