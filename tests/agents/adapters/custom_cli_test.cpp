/*
 * Tests an adapter made from a CustomCliConfig at two levels: the LaunchCommand it builds is
 * compared field by field, and that command is also run for real. For the real runs the fixture
 * puts a recording shell script in a temporary folder, a test builds a command from a session
 * context, spawn() runs it to its end, and the assertions read back the files the script left. The
 * script finds its output folder through OUT_DIR, which the fixture's context() supplies, so a
 * command built from another context would leave nothing to read. The detection tests place files
 * in temporary folders and check which commands are found there.
 */
#include "agents/adapters/custom_cli.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "agents/parser.hpp"

// POSIX leaves the declaration of this array to the program. spawn() walks it to copy the
// inherited environment.
extern char** environ;

namespace korvane::agents::adapters {
namespace {

namespace fs = std::filesystem;

// Owns one fresh directory for as long as the object lives; everything written below it goes when
// the object does.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kv-customcli-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's own writable buffer
    // and not c_str().
    char* made = ::mkdtemp(tmpl.data());
    // A constructor cannot leave the test through ASSERT, and building a path from a null pointer
    // is undefined, so the process stops here.
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal in ec, where the other overload would throw
    // out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The inner block closes the stream before the mode is set. That flushes the text, and it matters
// for scripts: Linux refuses to execute a file that is still open for writing. The explicit chmod
// gives exactly the mode asked for, whatever the umask is.
void write_file(const fs::path& p, std::string_view text, unsigned mode) {
  {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  ::chmod(p.c_str(), mode);
}

// A file that cannot be read gives "<missing>", so a test can tell a recorder that never wrote the
// file from one that wrote an empty one.
std::string read_text(const fs::path& p) {
  auto r = fsutil::read_file(p);
  return r ? *r : std::string("<missing>");
}

// A tool that records each argument, its working folder, two environment
// entries and its standard input into $OUT_DIR.
constexpr std::string_view kRecorder =
    "#!/bin/sh\n"
    "out=\"$OUT_DIR\"\n"
    "i=0\n"
    "for a in \"$@\"; do printf '%s' \"$a\" > \"$out/arg.$i\"; i=$((i+1)); done\n"
    "echo $i > \"$out/argc\"\n"
    "pwd > \"$out/cwd\"\n"
    "printf '%s' \"$SHARED\" > \"$out/env.SHARED\"\n"
    "printf '%s' \"$DEF_ONLY\" > \"$out/env.DEF_ONLY\"\n"
    "printf '%s' \"${KORVANE_RUNTIME_BIN-unset}\" > \"$out/env.BIN\"\n"
    "cat > \"$out/stdin\"\n"
    "echo 'Proceed? (y/n)'\n";

struct Ran {
  // Raw wait status, to be read with WIFEXITED and WEXITSTATUS. The -1 stays when the spawn fails
  // and does not pass for a normal exit with code 0.
  int status = -1;
  std::string stdout_text;
};

// Spawns a launch command the way the runtime manager does: the program
// (looked up in PATH when bare), the inherited environment with the command's
// entries on top, all streams piped, the prompt written to stdin only when the
// adapter asks for that.
Ran spawn(const LaunchCommand& cmd, const RuntimeAdapter& adapter, std::string_view prompt) {
  // A map holds each name once, so a later assignment replaces the inherited value and the child
  // never sees two entries for one name.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : cmd.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only after env_strings is complete, because a push_back could move the
  // strings. Both vectors must stay alive until the spawn call returns.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // By convention argv[0] is the program itself; the script's "$@" starts with the first entry of
  // cmd.args.
  std::vector<std::string> argv_strings{cmd.program};
  argv_strings.insert(argv_strings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps the raw pipe ends out of the child. If it inherited in[1], it would hold a
  // write end of its own input, and the script's cat would never see the end of it.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the new descriptor, so exactly these copies, 0 and 1, survive
  // into the program.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The folder changes in the child alone; the test process stays where it is.
  posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd.c_str());
  pid_t pid = 0;
  // The result is an error number, not -1 with errno. A name without a slash is searched in this
  // process's PATH; envp only becomes the child's environment.
  int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The child has its own copies now, so the parent drops the ends it does not use. While this
  // process held out[1] open, the read loop below would never reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  Ran ran;
  // A failed spawn is recorded as a test failure, but the function still returns, so the caller's
  // own check of the status ends the test.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ADD_FAILURE() << "spawn failed: " << rc;
    return ran;
  }
  // The whole prompt is written before any output is read, which works because the recorder drains
  // its input before it prints. The write end is closed afterwards in either mode; that is the end
  // of input the script's cat waits for.
  if (adapter.feeds_prompt_via_stdin() && !prompt.empty()) {
    EXPECT_EQ(::write(in[1], prompt.data(), prompt.size()), static_cast<ssize_t>(prompt.size()));
  }
  ::close(in[1]);
  char buf[4096];
  // The loop ends when read gives 0, once the last write end is closed. Waiting for the process
  // comes after it, since a child blocked on a full pipe would never exit.
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) ran.stdout_text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, &ran.status, 0);
  return ran;
}

// Rebuilds the argument list from the numbered files: an argc of "4\n" reads arg.0 to arg.3, as
// stoi stops at the line feed. If the script never ran, stoi throws on "<missing>" and the test
// fails.
std::vector<std::string> recorded_args(const fs::path& out) {
  int argc = std::stoi(read_text(out / "argc"));
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(read_text(out / ("arg." + std::to_string(i))));
  return args;
}

RuntimeDetection run_detect(const RuntimeAdapter& adapter) {
  boost::asio::io_context io;
  RuntimeDetection got;
  bool done = false;
  // The handler writes to locals by reference, which holds because io.run() returns only after the
  // coroutine has finished and the handler has run. The done flag separates a default result from
  // a handler that was never called.
  boost::asio::co_spawn(io, adapter.detect(), [&](std::exception_ptr e, RuntimeDetection d) {
    EXPECT_FALSE(e);
    got = std::move(d);
    done = true;
  });
  io.run();
  EXPECT_TRUE(done);
  return got;
}

// Fields not set here keep their defaults, so each test states just what it varies.
CustomCliConfig definition(std::string command, CustomInputMode mode) {
  CustomCliConfig c;
  c.kind = "custom:my-tool";
  c.name = "My Tool";
  c.command = std::move(command);
  c.input_mode = mode;
  return c;
}

// Members are initialised in declaration order, so tmp must stay first: the other paths are
// derived from it.
struct CustomCliLaunch : ::testing::Test {
  TempDir tmp;
  fs::path tool = tmp.path() / "tool.sh";
  fs::path out = tmp.path() / "out";
  fs::path session_dir = tmp.path() / "session";
  fs::path tool_dir = tmp.path() / "tool-home";

  // The folders must exist before a launch: shell redirection does not create "out", and the child
  // cannot change into a missing folder.
  void SetUp() override {
    write_file(tool, kRecorder, 0755);
    fs::create_directory(out);
    fs::create_directory(session_dir);
    fs::create_directory(tool_dir);
  }

  // The session's SHARED clashes on purpose with the one a definition may set, and "two words"
  // shows that an argument with a space stays whole. Both session ids are filled in, yet the
  // expected argument lists contain neither.
  SessionContext context(std::string prompt) const {
    SessionContext ctx;
    ctx.session_id = "11111111-2222-4333-8444-555555555555";
    ctx.prior_session_id = "66666666-2222-4333-8444-555555555555";
    ctx.cwd = session_dir.string();
    ctx.prompt = std::move(prompt);
    ctx.args = {"--json", "two words"};
    ctx.env = {{"OUT_DIR", out.string()}, {"SHARED", "from-session"}};
    return ctx;
  }
};

TEST_F(CustomCliLaunch, StdinModeSpawnsWithArgsEnvAndPromptOnStdin) {
  auto cfg = definition(tool.string(), CustomInputMode::stdin_);
  cfg.args = {"-q", "--model=x"};
  // SHARED is also in the session's entries and loses to them; DEF_ONLY has no rival and comes
  // through.
  cfg.env = {{"SHARED", "from-definition"}, {"DEF_ONLY", "kept"}};
  CustomCliAdapter adapter(cfg);

  EXPECT_EQ(adapter.capabilities(), (std::vector<std::string>{"stream", "stdin"}));
  EXPECT_TRUE(adapter.feeds_prompt_via_stdin());

  const std::string prompt = "fix the bug\nthen run tests";
  auto cmd = adapter.build_command(context(prompt));
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->program, tool.string());
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"-q", "--model=x", "--json", "two words"}));
  EXPECT_EQ(cmd->stdin_mode, StdioMode::piped);
  EXPECT_EQ(cmd->stdout_mode, StdioMode::piped);
  EXPECT_EQ(cmd->stderr_mode, StdioMode::piped);
  EXPECT_FALSE(cmd->kill_on_drop);

  auto ran = spawn(*cmd, adapter, prompt);
  ASSERT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << ran.status;
  EXPECT_EQ(recorded_args(out), (std::vector<std::string>{"-q", "--model=x", "--json", "two words"}));
  EXPECT_EQ(read_text(out / "stdin"), prompt);
  EXPECT_EQ(read_text(out / "env.SHARED"), "from-session");
  EXPECT_EQ(read_text(out / "env.DEF_ONLY"), "kept");
  // The script's ${KORVANE_RUNTIME_BIN-unset} gives "unset" only when the variable is absent
  // altogether, so this shows that no such entry was added.
  EXPECT_EQ(read_text(out / "env.BIN"), "unset");
  // The temporary folder may be reached through a symbolic link, hence the canonical path. The
  // line feed comes from pwd.
  EXPECT_EQ(read_text(out / "cwd"), fs::canonical(session_dir).string() + "\n");

  // The tool's output goes through the default parser.
  std::string first_line = ran.stdout_text.substr(0, ran.stdout_text.find('\n'));
  EXPECT_EQ(adapter.parse_line(OutputStream::stdout_stream, first_line),
            default_parse_line(OutputStream::stdout_stream, first_line));
  // Without this check, two empty results would satisfy the comparison above.
  EXPECT_FALSE(adapter.parse_line(OutputStream::stdout_stream, first_line).empty());
}

TEST_F(CustomCliLaunch, ArgsOnlyModeAppendsPromptAsOneLastArgument) {
  auto cfg = definition(tool.string(), CustomInputMode::args_only);
  cfg.args = {"-q"};
  cfg.working_dir = tool_dir.string();
  CustomCliAdapter adapter(cfg);
  EXPECT_EQ(adapter.capabilities(), (std::vector<std::string>{"stream"}));
  EXPECT_FALSE(adapter.feeds_prompt_via_stdin());

  // Outer spaces and an inner line feed would show any trimming or splitting; the script's printf
  // '%s' writes the argument unchanged.
  const std::string prompt = "  spaces and\nnewlines stay  ";
  auto ctx = context(prompt);
  ctx.env[std::string(kRuntimeBinEnv)] = "/not/the/program";
  auto cmd = adapter.build_command(ctx);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->program, tool.string()) << "the program never comes from KORVANE_RUNTIME_BIN";
  EXPECT_EQ(cmd->cwd, tool_dir.string());

  auto ran = spawn(*cmd, adapter, prompt);
  ASSERT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << ran.status;
  // The order is the definition's arguments, then the session's, then the prompt.
  EXPECT_EQ(recorded_args(out), (std::vector<std::string>{"-q", "--json", "two words", prompt}));
  EXPECT_EQ(read_text(out / "stdin"), "") << "stdin gets nothing in args_only mode";
  EXPECT_EQ(read_text(out / "cwd"), fs::canonical(tool_dir).string() + "\n")
      << "the definition's folder wins over the session's";
  EXPECT_EQ(read_text(out / "env.BIN"), "/not/the/program") << "passed on like any other entry";

  // An empty prompt adds no trailing argument.
  auto empty = adapter.build_command(context(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->args, (std::vector<std::string>{"-q", "--json", "two words"}));
}

TEST(CustomCliBuildCommand, WorkingDirAndModesThatChangeNothing) {
  SessionContext ctx;
  ctx.cwd = "/session";
  ctx.prompt = "p";
  auto cfg = definition("tool", CustomInputMode::stdin_);
  EXPECT_EQ(build_custom_command(cfg, ctx).cwd, "/session");
  // An optional that holds an empty string differs from one never set: the first replaces the
  // session's folder, the second leaves it.
  cfg.working_dir = "";
  EXPECT_EQ(build_custom_command(cfg, ctx).cwd, "") << "an empty working_dir still overrides";

  // start_mode and output_parser do not change the launch.
  auto base = definition("tool", CustomInputMode::stdin_);
  auto other = base;
  other.start_mode = CustomStartMode::long_running;
  other.output_parser = CustomOutputParser::json_lines;
  // The whole commands are compared, so a difference in any field that equality covers would show.
  EXPECT_EQ(build_custom_command(base, ctx), build_custom_command(other, ctx));
  EXPECT_TRUE(build_custom_command(base, ctx).args.empty()) << "stdin mode never puts the prompt in argv";

  // The command is one program name, never split or expanded.
  auto spaced = definition("python3 ~/bin/$TOOL.py", CustomInputMode::stdin_);
  EXPECT_EQ(build_custom_command(spaced, ctx).program, "python3 ~/bin/$TOOL.py");
}

TEST(CustomCliAdapter, IdentityAndDefaults) {
  auto cfg = definition("tool", CustomInputMode::stdin_);
  cfg.output_parser = CustomOutputParser::json_lines;
  auto adapter = CustomCliAdapter::make(cfg);
  // The calls below go through the base pointer, the way code that knows only the interface would
  // make them.
  AdapterPtr as_base = adapter;
  EXPECT_EQ(as_base->kind(), "custom:my-tool");
  EXPECT_EQ(as_base->display_name(), "My Tool");
  EXPECT_TRUE(as_base->is_custom());
  EXPECT_FALSE(as_base->supports_app_server());
  EXPECT_EQ(as_base->encode_input("hi"), "hi\n");
  // A JSON line is not parsed as JSON whatever output_parser says.
  const std::string line = R"({"type":"tool_use","name":"Bash"})";
  EXPECT_EQ(as_base->parse_line(OutputStream::stdout_stream, line),
            default_parse_line(OutputStream::stdout_stream, line));
  EXPECT_EQ(adapter->config(), cfg) << "the adapter keeps its own copy";
}

TEST(CustomCliDetect, PathAbsoluteAndMissing) {
  TempDir tmp;
  fs::path bin = tmp.path() / "bin";
  fs::create_directory(bin);
  write_file(bin / "mytool", "#!/bin/sh\n", 0755);
  write_file(bin / "plainfile", "not executable", 0644);
  // Marks the difference between the two lookups: a bare name needs the execute permission, as
  // "plainfile" shows, while an absolute path is accepted for a file without it. A directory is
  // refused, and a link is reported under its own path, not its target's.
  write_file(tmp.path() / "abs-noexec", "data", 0644);
  fs::create_directory(tmp.path() / "adir");
  fs::create_symlink(tmp.path() / "abs-noexec", tmp.path() / "link");
  // A folder that does not exist and an empty entry come before the real one, so finding "mytool"
  // proves that neither stops the search.
  std::string path_var = "/nonexistent::" + bin.string();

  struct Case {
    std::string command;
    bool available;
    std::optional<std::string> binary_path;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"mytool", true, (bin / "mytool").string(), std::nullopt},
      {(bin / "mytool").string(), true, (bin / "mytool").string(), std::nullopt},
      {(tmp.path() / "abs-noexec").string(), true, (tmp.path() / "abs-noexec").string(), std::nullopt},
      {(tmp.path() / "link").string(), true, (tmp.path() / "link").string(), std::nullopt},
      {"plainfile", false, std::nullopt, "command plainfile not found on PATH"},
      {"no-such-tool", false, std::nullopt, "command no-such-tool not found on PATH"},
      {"mytool --flag", false, std::nullopt, "command mytool --flag not found on PATH"},
      {(tmp.path() / "adir").string(), false, std::nullopt,
       "command " + (tmp.path() / "adir").string() + " not found on PATH"},
      {"relative/abs-noexec", false, std::nullopt, "command relative/abs-noexec not found on PATH"},
  };
  for (const auto& c : cases) {
    // The search path is passed in, so these cases leave the process environment alone.
    auto d = detect_custom(definition(c.command, CustomInputMode::stdin_), path_var);
    EXPECT_EQ(d.available, c.available) << c.command;
    EXPECT_EQ(d.binary_path, c.binary_path) << c.command;
    EXPECT_EQ(d.error, c.error) << c.command;
    EXPECT_FALSE(d.version) << c.command;
    EXPECT_FALSE(d.account) << c.command;
  }

  // A file whose name holds a space is found when it exists under that exact name.
  write_file(bin / "my tool", "#!/bin/sh\n", 0755);
  auto spaced = detect_custom(definition("my tool", CustomInputMode::stdin_), path_var);
  EXPECT_TRUE(spaced.available);
  EXPECT_EQ(spaced.binary_path, (bin / "my tool").string());
}

TEST(CustomCliDetect, AdapterSearchesProcessPath) {
  TempDir tmp;
  write_file(tmp.path() / "kv-fake-agent", "#!/bin/sh\n", 0755);
  const char* old = std::getenv("PATH");
  // Copied before setenv runs, because changing the variable may invalidate the pointer getenv
  // returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", (tmp.path().string() + ":" + saved).c_str(), 1);
  CustomCliAdapter found(definition("kv-fake-agent", CustomInputMode::stdin_));
  CustomCliAdapter missing(definition("kv-surely-missing-agent", CustomInputMode::stdin_));
  // Both detections run to their end while the changed PATH is in force; it is put back before the
  // results are checked.
  auto f = run_detect(found);
  auto m = run_detect(missing);
  ::setenv("PATH", saved.c_str(), 1);

  EXPECT_TRUE(f.available);
  EXPECT_EQ(f.binary_path, (tmp.path() / "kv-fake-agent").string());
  EXPECT_FALSE(m.available);
  EXPECT_EQ(m.error, "command kv-surely-missing-agent not found on PATH");
}

TEST(CustomCliDetect, FrameKeepsItsOwnCopyOfTheDefinition) {
  auto adapter = CustomCliAdapter::make(definition("kv-surely-missing-agent", CustomInputMode::stdin_));
  // A Boost.Asio awaitable starts suspended, so none of the detection has run when the adapter is
  // released on the next line. The coroutine must therefore hold the definition itself and not
  // reach back into the adapter.
  auto pending = adapter->detect();
  adapter.reset();  // the registry may drop the adapter while a detection is pending
  boost::asio::io_context io;
  RuntimeDetection got;
  // The exception is ignored here, but a detection that failed would leave got.error without the
  // expected text.
  boost::asio::co_spawn(io, std::move(pending), [&](std::exception_ptr, RuntimeDetection d) { got = std::move(d); });
  io.run();
  EXPECT_EQ(got.error, "command kv-surely-missing-agent not found on PATH");
}

}  // namespace
}  // namespace korvane::agents::adapters
