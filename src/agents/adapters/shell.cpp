/*
 * Runs a prompt as a script of /bin/sh. Detection only asks whether that path exists, while the
 * launch turns the session context into an argument list and a fully piped process. Output lines
 * go to the shared default parser, whichever stream they came from.
 */
#include "agents/adapters/shell.hpp"

#include <sys/stat.h>

#include "agents/parser.hpp"

namespace korvane::agents::adapters {

namespace {
constexpr std::string_view kShell = "/bin/sh";
}  // namespace

std::vector<std::string> ShellAdapter::capabilities() const { return {"stream", "stdin"}; }

RuntimeDetection ShellAdapter::detect_at(const std::string& path) {
  RuntimeDetection d;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    d.available = true;
    d.binary_path = path;
  } else {
    d.error = path + " not found";
  }
  return d;
}

Async<RuntimeDetection> ShellAdapter::detect() const { co_return detect_at(std::string(kShell)); }

Result<LaunchCommand> ShellAdapter::build_command(const SessionContext& ctx) const {
  if (is_blank_text(ctx.prompt)) return fail(std::string(kShellBlankPrompt));
  LaunchCommand cmd;
  cmd.program = std::string(kShell);
  cmd.args.reserve(ctx.args.size() + 3);
  cmd.args.push_back("-c");
  cmd.args.push_back("--");
  // With the prompt "echo $1" and the extra arguments "a" and "b", the shell gets -c -- "echo $1"
  // a b: $0 is "a", so the script prints "b".
  cmd.args.push_back(ctx.prompt);
  cmd.args.insert(cmd.args.end(), ctx.args.begin(), ctx.args.end());
  cmd.cwd = ctx.cwd;
  cmd.env = ctx.env;
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = StdioMode::piped;
  cmd.kill_on_drop = false;
  return cmd;
}

std::vector<SessionEventPartial> ShellAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

bool ShellAdapter::lines_yield_nothing(OutputStream, std::string_view text) const {
  return default_lines_yield_nothing(text);
}

}  // namespace korvane::agents::adapters
