/*
 * Tests how a launch command is confined for a named sandbox profile, from the generated text and
 * arguments up to a real bubblewrap run. Most tests build the same sample command, pass it to the
 * wrapping call, then compare the returned profile name and the rewritten command. The failure
 * tests also require the command to be unchanged, so a refused wrap leaves nothing half rewritten.
 * HOME and PATH steer the results, and because they are process-wide, tests replace them through a
 * scoped guard that must outlive the calls depending on it.
 */
#include "runtime/sandbox.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/process.hpp"
#include "support/log_capture.hpp"
#include "support/real_cli.hpp"
#include "support/temp_dir.hpp"

namespace korvane::runtime {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Copies the old value into a string before changing the variable, since the pointer from getenv
  // may not stay valid after setenv. A value of nullopt unsets the variable for the scope. Only
  // the name's pointer is kept, so it must outlive the guard; the tests pass string literals.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was unset before is unset again, not left as an empty string.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Each call returns a new, equal command, so a test can wrap one and compare it with another to
// prove that nothing changed.
agents::LaunchCommand claude_command() {
  agents::LaunchCommand c;
  c.program = "claude";
  c.args = {"-p", "x"};
  c.cwd = "/w";
  c.env = {{"A", "1"}, {"B", "2"}};
  c.stdin_mode = agents::StdioMode::null;
  c.kill_on_drop = true;
  return c;
}

using korvane::testing::read_text;

TEST(SandboxProfile, MacosProfileTextNamesWorkspaceTmpAndCaches) {
  ScopedEnv home("HOME", "/Users/h");
  // The whole text is compared because rule order matters: the general write denial comes first
  // and the allowed folders after it. On macOS /tmp is a symlink to /private/tmp, and the profile
  // lists both spellings.
  EXPECT_EQ(sandbox::build_macos_profile("/ws/project"),
            "(version 1)\n"
            "(allow default)\n"
            "(deny file-write*)\n"
            "(allow file-write*\n"
            "    (subpath \"/ws/project\")\n"
            "    (subpath \"/tmp\")\n"
            "    (subpath \"/private/tmp\")\n"
            "    (subpath \"/Users/h/Library/Caches\")\n"
            ")\n");
}

TEST(SandboxProfile, QuotesAndBackslashesAreEscapedAndUnsetHomeIsRoot) {
  ScopedEnv home("HOME", std::nullopt);
  std::string text = sandbox::build_macos_profile("/ws/a\"b\\c");
  // The path a"b\c must appear as a\"b\\c inside the quoted profile string; a bare quote would end
  // the string early.
  EXPECT_NE(text.find("    (subpath \"/ws/a\\\"b\\\\c\")\n"), std::string::npos) << text;
  // With HOME unset the home is taken as "/", and appending "/Library/Caches" gives the double
  // slash.
  EXPECT_NE(text.find("    (subpath \"//Library/Caches\")\n"), std::string::npos) << text;

  // This second guard saves the unset state left by the first. Guards are destroyed in reverse
  // order, so HOME is unset again and then gets its original value back.
  ScopedEnv quoted_home("HOME", "/Users/\"q\"");
  text = sandbox::build_macos_profile("/w");
  EXPECT_NE(text.find("(subpath \"/Users/\\\"q\\\"/Library/Caches\")"), std::string::npos) << text;
}

TEST(SandboxWrap, RewriteKeepsDirectoryAndEnvironmentOnly) {
  auto cmd = claude_command();
  sandbox::rewrite_with_wrapper(cmd, "wrapper", {"--a", "b"});
  EXPECT_EQ(cmd.program, "wrapper");
  // The wrapper's own arguments come first, then the old program name, then its arguments, so the
  // wrapper receives the complete original command line.
  EXPECT_EQ(cmd.args, (Args{"--a", "b", "claude", "-p", "x"}));
  EXPECT_EQ(cmd.cwd, "/w");
  EXPECT_EQ(cmd.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
  // Stream settings and ownership are made afresh by the launch.
  agents::LaunchCommand fresh;
  EXPECT_EQ(cmd.stdin_mode, fresh.stdin_mode);
  EXPECT_EQ(cmd.kill_on_drop, fresh.kill_on_drop);
}

TEST(SandboxWrap, MacosWritesThePrivateProfileAndWrapsInSandboxExec) {
  testing::TempDir base;
  ScopedEnv home("HOME", "/Users/h");
  const std::string id = "6f1c2b7e-1d2a-4c4b-9a55-0123456789ab";
  auto cmd = claude_command();
  auto r = sandbox::wrap(cmd, "macos", "/ws", id, base.path());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, "macos");
  const fs::path file = base.path() / "sandbox" / (id + ".sb");
  EXPECT_EQ(cmd.program, "sandbox-exec");
  EXPECT_EQ(cmd.args, (Args{"-f", file.string(), "claude", "-p", "x"}));
  EXPECT_EQ(cmd.cwd, "/w");
  // The profile names the workspace /ws, while the command keeps its own directory /w: the two are
  // independent inputs.
  EXPECT_EQ(read_text(file), sandbox::build_macos_profile("/ws"));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps only the permission bits: the owner may read and write, and nobody else has
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A later session with the same id overwrites the file.
  auto again = claude_command();
  ASSERT_TRUE(sandbox::wrap(again, "macos", "/other", id, base.path()));
  EXPECT_EQ(read_text(file), sandbox::build_macos_profile("/other"));
}

TEST(SandboxWrap, NoneAndWindowsLeaveTheCommandAlone) {
  testing::LogCapture logs;
  for (std::string profile : {"none", "windows-noop"}) {
    SCOPED_TRACE(profile);
    auto cmd = claude_command();
    // Success with a base folder that does not exist shows that these two profiles do not need to
    // write a profile file.
    auto r = sandbox::wrap(cmd, profile, "/ws", "id", "/nonexistent-base");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, profile);
    EXPECT_EQ(cmd, claude_command());
  }
  // The capture spans both loop rounds, so a count of one also shows that "none" does not log this
  // message.
  EXPECT_EQ(logs.count("sandbox: windows requested noop — child runs without OS sandbox"), 1u);
}

TEST(SandboxWrap, BadInputIsRefusedAndLeavesTheCommandAlone) {
  testing::TempDir base;
  struct Case {
    std::string profile;
    std::string workspace;
    std::string session;
    std::string error;
  };
  const Case cases[] = {
      {"none", "relative/ws", "id", "sandbox: workspace path must be absolute, got relative/ws"},
      {"macos", "", "id", "sandbox: workspace path must be absolute, got "},
      {"AUTO", "/ws", "id", "sandbox: unknown profile \"AUTO\""},
      {"MacOS", "/ws", "id", "sandbox: unknown profile \"MacOS\""},
      {"a\"b\\c\n\x01", "/ws", "id", "sandbox: unknown profile \"a\\\"b\\\\c\\n\\u{1}\""},
      {"macos", "/ws", "../escape", "sandbox: profile file name: invalid session id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + " " + c.workspace);
    auto cmd = claude_command();
    auto r = sandbox::wrap(cmd, c.profile, c.workspace, c.session, base.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.error);
    EXPECT_EQ(cmd, claude_command());
  }
  // Joined under the sandbox folder, "../escape" would resolve to escape.sb directly in the base,
  // so this is where a stray file would appear.
  EXPECT_FALSE(fs::exists(base.path() / "escape.sb"));
}

TEST(SandboxWrap, MacosFolderThatCannotBeCreatedIsAnError) {
  testing::TempDir base;
  // A regular file holding the folder's name makes creation fail even when the tests run as root,
  // which permission bits would not.
  testing::write_file(base.path() / "sandbox", "a file where the folder goes");
  auto cmd = claude_command();
  auto r = sandbox::wrap(cmd, "macos", "/ws", "id", base.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sandbox: creating " + (base.path() / "sandbox").string());
  EXPECT_EQ(cmd, claude_command());
}

TEST(SandboxWrap, BwrapMissingFromPathIsUnavailable) {
  testing::TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  // Both "auto" and the empty profile resolve to linux-bwrap here, and the error names the
  // resolved profile, not the requested one.
  for (std::string profile : {"linux-bwrap", "auto", ""}) {
    SCOPED_TRACE(profile);
    auto cmd = claude_command();
    auto r = sandbox::wrap(cmd, profile, "/ws", "id", empty.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "sandbox_unavailable: bwrap binary not found on PATH (profile=linux-bwrap)");
    EXPECT_EQ(cmd, claude_command());
  }
}

TEST(SandboxWrap, BwrapThatCannotCreateNamespacesIsUnavailable) {
  testing::TempDir bin;
  // The script needs only the absolute /bin/sh and shell builtins, so it runs although PATH holds
  // nothing but its folder. Its stderr text must end up in the error.
  bin.script("bwrap", "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
  ScopedEnv path("PATH", bin.path().string());
  auto cmd = claude_command();
  auto r = sandbox::wrap(cmd, "linux-bwrap", "/ws", "id", bin.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            "sandbox_unavailable: bwrap cannot create its sandbox (profile=linux-bwrap): bwrap: No permissions to "
            "create new namespace");
  EXPECT_EQ(cmd, claude_command());
}

TEST(SandboxWrap, BwrapBindsTheHostReadOnlyAndTheWorkspaceWritable) {
  testing::TempDir bin;
  bin.script("bwrap", "#!/bin/sh\nexit 0\n");
  testing::TempDir home;
  // The fake's folder comes first, so it is found ahead of any installed bwrap.
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  ScopedEnv home_env("HOME", home.path().string());
  for (std::string profile : {"linux-bwrap", "auto", ""}) {
    SCOPED_TRACE(profile);
    auto cmd = claude_command();
    auto r = sandbox::wrap(cmd, profile, "/ws", "id", bin.path());
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "linux-bwrap");
    const std::string cache = (home.path() / ".cache").string();
    EXPECT_EQ(cmd.program, "bwrap");
    // Order matters because bubblewrap applies mounts as listed: the workspace bind follows the
    // /tmp tmpfs, so a workspace below /tmp would not be hidden by it. The "--" keeps the tool's
    // "-p" from being read as a bubblewrap option.
    EXPECT_EQ(cmd.args, (Args{"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--bind",
                              "/ws", "/ws", "--bind", cache, cache, "--unshare-pid", "--new-session", "--die-with-parent",
                              "--", "claude", "-p", "x"}));
    EXPECT_EQ(cmd.cwd, "/w");
    EXPECT_EQ(cmd.env.size(), 2u);
    // The wrap creates the cache folder itself, as bubblewrap's --bind fails when its source is
    // missing.
    EXPECT_TRUE(fs::is_directory(cache));
  }
}

// The real bubblewrap: the sandboxed shell may write in its workspace, its
// private /tmp and ~/.cache, and nowhere else, while it can read and run
// everything.
TEST(SandboxBwrap, RealSessionWritesOnlyWhereAllowed) {
  auto bwrap = process::find_executable("bwrap", ::getenv("PATH") ? ::getenv("PATH") : "");
  if (!bwrap) GTEST_SKIP() << "bubblewrap (bwrap) is not installed";
  {
    process::Command probe;
    probe.program = *bwrap;
    probe.args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--", "true"};
    auto out = process::run(probe);
    // Covers both a probe that could not be started and one that ran but exited with an error;
    // either skips the test instead of failing it.
    if (!out || !out->status.success()) {
      GTEST_SKIP() << "the kernel refuses bubblewrap's namespaces here: "
                   << (out ? out->err_tail : out.error().chain());
    }
  }

  // A home outside /tmp, so that the sandbox's private /tmp does not hide it.
  testing::real_cli::TempHome temp("sandbox");
  ASSERT_FALSE(temp.path().empty());
  const fs::path home = temp.path();
  const fs::path ws = home / "ws";
  fs::create_directories(ws);
  ScopedEnv home_env("HOME", home.string());
  // A random tag keeps files left by another run from deciding the checks in the shared /tmp and
  // /var/tmp.
  const std::string tag = "kv-sandbox-" + fsutil::random_hex(6);
  const std::string host_pid = std::to_string(::getpid());

  // Each check evaluates its command in a subshell with errors discarded, so a refused write
  // prints "denied" and the script goes on. The single quotes delay expansion of $WS and $HOME
  // until the eval inside the sandbox.
  const std::string script =
      "check() { if ( eval \"$2\" ) 2>/dev/null; then echo \"$1 ok\"; else echo \"$1 denied\"; fi; }\n"
      "check workspace 'echo w > \"$WS/in-ws\"'\n"
      "check tmp 'echo t > /tmp/" + tag + "'\n"
      "check cache 'echo c > \"$HOME/.cache/in-cache\"'\n"
      "check home 'echo h > \"$HOME/in-home\"'\n"
      "check var-tmp 'echo v > /var/tmp/" + tag + "'\n"
      "check etc 'echo e > /etc/" + tag + "'\n"
      "check read 'test -s /etc/passwd && cat /etc/passwd >/dev/null'\n"
      "check run 'ls / >/dev/null'\n"
      // Its own process namespace: the host's processes, this test among
      // them, are not there to see, signal or enter through their root.
      "check host-pid 'test -e /proc/" + host_pid + "'\n"
      "check host-root 'echo r > /proc/" + host_pid + "/root" + home.string() + "/via-proc-root'\n"
      "check signal-host 'kill -0 " + host_pid + "'\n"
      "check own-init 'test \"$(cat /proc/1/comm)\" = bwrap'\n";
  agents::LaunchCommand cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", script};
  cmd.cwd = ws.string();
  cmd.env = {{"WS", ws.string()}};
  auto r = sandbox::wrap(cmd, "auto", ws, "id", home / ".korvane");
  ASSERT_TRUE(r) << r.error().chain();

  process::Command run;
  run.program = cmd.program;
  run.args = cmd.args;
  run.cwd = cmd.cwd;
  for (const auto& [k, v] : cmd.env) run.env.set(k, v);
  auto out = process::run(run, {.timeout = std::chrono::milliseconds(60000), .stdin_data = std::nullopt});
  ASSERT_TRUE(out) << out.error().chain();
  // Denied checks do not make the script fail, so a bad status points to the sandbox or shell
  // itself.
  ASSERT_TRUE(out->status.success()) << out->status.describe() << "\n" << out->err_tail;
  EXPECT_EQ(out->out,
            "workspace ok\n"
            "tmp ok\n"
            "cache ok\n"
            "home denied\n"
            "var-tmp denied\n"
            "etc denied\n"
            "read ok\n"
            "run ok\n"
            "host-pid denied\n"
            "host-root denied\n"
            "signal-host denied\n"
            "own-init ok\n")
      << out->err_tail;

  // What the sandbox wrote where it may is on the host; its /tmp was private.
  EXPECT_TRUE(fs::exists(ws / "in-ws"));
  EXPECT_TRUE(fs::exists(home / ".cache" / "in-cache"));
  EXPECT_FALSE(fs::exists(fs::path("/tmp") / tag));
  EXPECT_FALSE(fs::exists(home / "in-home"));
  EXPECT_FALSE(fs::exists(fs::path("/var/tmp") / tag));
  EXPECT_FALSE(fs::exists(home / "via-proc-root"));
}

}  // namespace
}  // namespace korvane::runtime
