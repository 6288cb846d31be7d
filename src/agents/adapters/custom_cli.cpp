/*
 * Launches and detects a tool that the user defined. The launch side merges the definition with
 * one session's context into a command and starts nothing itself. Detection reads PATH, tries the
 * executable search first and falls back to a plain file check for absolute paths. Output lines go
 * to the shared default parser, and the adapter's methods only pass their stored definition to
 * these functions.
 */
#include "agents/adapters/custom_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agents/parser.hpp"

namespace korvane::agents::adapters {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0111) == 0) return false;
  // The mode bits only show that somebody may run the file; this asks about the current user. A
  // 0700 file of another user passes the test above and fails here for an ordinary user.
  return ::access(path.c_str(), X_OK) == 0;
}

// Takes its own copy of the definition: the frame outlives the call.
Async<RuntimeDetection> detect_copy(CustomCliConfig config) {
  // PATH may be unset, and a string_view must not be built from a null pointer, so that case
  // becomes an empty search list.
  const char* path = std::getenv("PATH");
  co_return detect_custom(config, path ? std::string_view(path) : std::string_view());
}

}  // namespace

LaunchCommand build_custom_command(const CustomCliConfig& config, const SessionContext& ctx) {
  LaunchCommand cmd;
  cmd.program = config.command;
  cmd.cwd = config.working_dir ? *config.working_dir : ctx.cwd;
  cmd.args.reserve(config.args.size() + ctx.args.size() + 1);
  cmd.args.insert(cmd.args.end(), config.args.begin(), config.args.end());
  cmd.args.insert(cmd.args.end(), ctx.args.begin(), ctx.args.end());
  if (config.input_mode == CustomInputMode::args_only && !ctx.prompt.empty()) cmd.args.push_back(ctx.prompt);
  cmd.env = config.env;
  for (const auto& [key, value] : ctx.env) cmd.env.insert_or_assign(key, value);
  cmd.stdin_mode = StdioMode::piped;
  cmd.stdout_mode = StdioMode::piped;
  cmd.stderr_mode = StdioMode::piped;
  cmd.kill_on_drop = false;
  return cmd;
}

std::optional<std::string> find_executable_on_path(std::string_view name, std::string_view path_var) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  std::size_t start = 0;
  // For "/a:/b" start goes 0, 3, 6 and the loop ends as 6 exceeds the size 5. An empty list or a
  // trailing ":" gives one more, empty entry, which is skipped.
  while (start <= path_var.size()) {
    std::size_t end = path_var.find(':', start);
    if (end == std::string_view::npos) end = path_var.size();
    std::string_view dir = path_var.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

RuntimeDetection detect_custom(const CustomCliConfig& config, std::string_view path_var) {
  RuntimeDetection d;
  if (auto found = find_executable_on_path(config.command, path_var)) {
    d.available = true;
    d.binary_path = json::sanitize_utf8(*found);
    return d;
  }
  // Reached when the search failed, so an absolute path to a regular file with mode 0644 still
  // counts as available. A NUL is ruled out because stat would see only the text before it.
  if (config.command.starts_with('/') && config.command.find('\0') == std::string::npos) {
    struct stat st{};
    if (::stat(config.command.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      d.available = true;
      d.binary_path = config.command;
      return d;
    }
  }
  d.available = false;
  d.error = fmt::format("command {} not found on PATH", config.command);
  return d;
}

std::vector<std::string> CustomCliAdapter::capabilities() const {
  std::vector<std::string> caps{std::string(capability::stream)};
  if (config_.input_mode == CustomInputMode::stdin_) caps.emplace_back(capability::stdin_);
  return caps;
}

Async<RuntimeDetection> CustomCliAdapter::detect() const { return detect_copy(config_); }

Result<LaunchCommand> CustomCliAdapter::build_command(const SessionContext& ctx) const {
  return build_custom_command(config_, ctx);
}

std::vector<SessionEventPartial> CustomCliAdapter::parse_line(OutputStream stream, std::string_view line) const {
  return default_parse_line(stream, line);
}

bool CustomCliAdapter::lines_yield_nothing(OutputStream, std::string_view text) const {
  return default_lines_yield_nothing(text);
}

}  // namespace korvane::agents::adapters
