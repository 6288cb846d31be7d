#include "runtime/tmux_backend.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "runtime/async_child.hpp"
#include "runtime/strays.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;
using boost::asio::awaitable;

TmuxSettings& tmux_settings() {
  static TmuxSettings settings;
  return settings;
}

namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Exact-match targets: a session, and the current pane of a session.
std::string session_target(std::string_view name) { return "=" + std::string(name); }
std::string pane_target(std::string_view name) { return "=" + std::string(name) + ":"; }

// The channel the pane's shell waits on until its output pipe is attached.
std::string ready_channel(std::string_view name) { return std::string(name) + "-pipe-ready"; }

// One finished tmux command.
struct TmuxRun {
  bool started = false;
  Error start_error;    // when it could not be started
  bool exited = false;  // exited normally (not killed, not past the time limit)
  int code = -1;
  bool success() const { return started && exited && code == 0; }
  std::string code_text() const { return format_exit_code(exited, code); }
};

TmuxRun run_tmux_blocking(std::vector<std::string> args, bool discard_output) {
  process::Command cmd;
  cmd.program = tmux_settings().program;
  cmd.args = std::move(args);
  cmd.out = discard_output ? process::Stdio::Null : process::Stdio::Inherit;
  cmd.err = cmd.out;
  process::RunOptions opts;
  opts.timeout = tmux_settings().command_timeout;
  TmuxRun run;
  auto out = process::run(std::move(cmd), opts);
  if (!out) {
    run.start_error = std::move(out).error();
    return run;
  }
  run.started = true;
  run.exited = out->status.exited && !out->timed_out;
  run.code = out->status.code;
  return run;
}

// Runs tmux on the blocking pool, so no task thread waits for it.
awaitable<TmuxRun> run_tmux(std::vector<std::string> args, bool discard_output) {
  auto job = [args = std::move(args), discard_output]() mutable {
    return run_tmux_blocking(std::move(args), discard_output);
  };
  co_return co_await async::run_blocking(std::move(job));
}

Result<std::string> utf8_path(const fs::path& path, const char* what) {
  std::string text = path.string();
  if (!json::is_valid_utf8(text)) return failf("{} path is not valid UTF-8", what);
  return text;
}

// Creates (or empties) pane.log, private to this user.
Result<void> create_pane_log(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno));
  // An older file keeps its mode through O_CREAT; make it private too.
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::from_errno(err));
  return {};
}

}  // namespace

Result<void> validate_name_component(std::string_view text) {
  if (text.empty()) return fail("tmux name component is empty");
  for (char c : text)
    if (!is_name_char(c)) return fail("tmux name component contains disallowed characters");
  return {};
}

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool is_valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

Result<std::string> command_to_shell_string(const agents::LaunchCommand& command,
                                            const std::map<std::string, std::string>& env) {
  if (!json::is_valid_utf8(command.program)) return fail("command program is not valid UTF-8");
  for (const auto& arg : command.args)
    if (!json::is_valid_utf8(arg)) return fail("command arg is not valid UTF-8");
  std::vector<std::string> parts;
  if (!env.empty()) {
    parts.emplace_back("env");
    // std::map keeps its names in byte order.
    for (const auto& [name, value] : env) {
      if (!is_valid_env_name(name)) return failf("invalid env var name: {}", excerpt(name));
      parts.push_back(name + "=" + shell_quote(value));
    }
  }
  parts.push_back(shell_quote(command.program));
  for (const auto& arg : command.args) parts.push_back(shell_quote(arg));
  std::string line;
  for (const auto& part : parts) {
    if (!line.empty()) line.push_back(' ');
    line += part;
  }
  return line;
}

std::string format_exit_code(bool exited, int code) {
  return exited ? fmt::format("Some({})", code) : std::string("None");
}

bool TmuxBackend::is_available() { return run_tmux_blocking({"-V"}, true).success(); }

Result<std::string> TmuxBackend::session_name_for(std::string_view session_id) {
  KV_TRY(validate_name_component(session_id));
  std::string name = std::string(kTmuxSessionPrefix) + std::string(session_id);
  for (char& c : name)
    if (c == '.') c = '_';
  return name;
}

namespace {

// Everything a start does before it runs tmux, and the tmux commands it runs.
struct SpawnPlan {
  TmuxSpawn out;
  std::vector<std::string> new_session;
  std::vector<std::string> respawn;  // empty without an environment
  std::vector<std::string> pipe_pane;
  std::vector<std::string> signal_ready;
};

Result<SpawnPlan> plan_spawn(std::string_view session_id, const agents::LaunchCommand& command,
                             const std::map<std::string, std::string>& env, const fs::path& workspace,
                             const fs::path& log_dir, const std::optional<fs::path>& cgroup) {
  auto name = TmuxBackend::session_name_for(session_id);
  if (!name) return fail(std::move(name).error());

  // The environment goes to tmux as "-e NAME=VALUE", never into the shell
  // line (visible in the process list while the session lives); the names are
  // checked as for a line with "env".
  auto line = command_to_shell_string(command, {});
  if (!line) return fail(std::move(line).error());
  for (const auto& entry : env)
    if (!is_valid_env_name(entry.first)) return failf("invalid env var name: {}", excerpt(entry.first));

  if (auto made = fsutil::create_dirs(log_dir); !made)
    return fail(std::move(made).error().context(fmt::format("creating tmux log dir {}", log_dir.string())));
  SpawnPlan plan;
  plan.out = TmuxSpawn{*name, log_dir / "pane.log", log_dir / "exit_code.txt"};
  KV_TRY(create_pane_log(plan.out.pane_log));
  std::error_code ignored;
  fs::remove(plan.out.exit_code_file, ignored);

  auto workspace_text = utf8_path(workspace, "workspace");
  if (!workspace_text) return fail(std::move(workspace_text).error());
  auto exit_text = utf8_path(plan.out.exit_code_file, "exit_code");
  if (!exit_text) return fail(std::move(exit_text).error());
  auto pane_text = utf8_path(plan.out.pane_log, "pane_log");
  if (!pane_text) return fail(std::move(pane_text).error());

  // The pane's shell first waits until pane.log is attached, so output the
  // command prints at once is not lost. The tmux inside the pane finds this
  // server through the pane's own environment.
  const char* path_var = std::getenv("PATH");
  std::string tmux_path = process::find_executable(tmux_settings().program, path_var ? path_var : "")
                              .value_or(tmux_settings().program);
  std::string channel = ready_channel(*name);
  std::string wrapped = shell_quote(tmux_path) + " wait-for " + shell_quote(channel) + "; (" + *line +
                        "); printf '%s' \"$?\" > " + shell_quote(*exit_text);
  // The shell moves itself into the cgroup first (a shell's own write of
  // "0"): everything it then starts is born there.
  if (cgroup) {
    auto procs = utf8_path(*cgroup / "cgroup.procs", "cgroup");
    if (!procs) return fail(std::move(procs).error());
    wrapped = "{ echo 0 > " + shell_quote(*procs) + "; } 2>/dev/null; " + wrapped;
  }

  // With an environment, the session starts with a placeholder that only
  // waits, and its pane is then respawned with "-e NAME=VALUE" and the real
  // line: the tmux client that starts the server leaves its command line on
  // the server process for the server's whole life, so the values must never
  // be on that first command line.
  if (env.empty()) {
    plan.new_session = {"new-session", "-d", "-s", *name, "-c", *workspace_text, wrapped};
  } else {
    std::string placeholder = shell_quote(tmux_path) + " wait-for " + shell_quote(*name + "-respawn");
    plan.new_session = {"new-session", "-d", "-s", *name, "-c", *workspace_text, placeholder};
    plan.respawn = {"respawn-pane", "-k", "-t", pane_target(*name), "-c", *workspace_text};
    for (const auto& [key, value] : env) {
      plan.respawn.emplace_back("-e");
      plan.respawn.push_back(key + "=" + value);
    }
    plan.respawn.push_back(wrapped);
  }
  plan.pipe_pane = {"pipe-pane", "-t", pane_target(*name), "-o", "cat >> " + shell_quote(*pane_text)};
  plan.signal_ready = {"wait-for", "-S", channel};
  return plan;
}

// A step after the session exists: on failure the session is killed again,
// since its command has not started and would wait for its pipe for ever.
awaitable<Result<void>> run_step(std::string session_name, std::vector<std::string> args, const char* what) {
  TmuxRun run = co_await run_tmux(std::move(args), false);
  if (run.success()) co_return Result<void>{};
  co_await TmuxBackend::stop(std::move(session_name));
  if (!run.started) co_return fail(std::move(run.start_error).context(fmt::format("spawning tmux {}", what)));
  co_return failf("tmux {} failed: exit {}", what, run.code_text());
}

}  // namespace

namespace {

std::optional<std::string> tmux_output_blocking(std::vector<std::string> args);

// The process ids tmux printed, one a line; lines that are not one are left
// out.
std::vector<pid_t> printed_pids(const std::string& text) {
  std::vector<pid_t> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.size() > 9 || line.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(line)));
  }
  return out;
}

}  // namespace

awaitable<Result<TmuxSpawn>> TmuxBackend::spawn(std::string session_id, agents::LaunchCommand command,
                                                std::map<std::string, std::string> env, fs::path workspace,
                                                fs::path log_dir, std::optional<fs::path> cgroup) {
  // On the heap: a plan held in the frame itself trips a false
  // mismatched-new-delete warning of g++ 12.
  auto plan = std::make_shared<Result<SpawnPlan>>(plan_spawn(session_id, command, env, workspace, log_dir, cgroup));
  if (!*plan) co_return fail(plan->error());
  SpawnPlan& steps = **plan;
  const std::string name = steps.out.session_name;

  TmuxRun created = co_await run_tmux(std::move(steps.new_session), false);
  if (!created.started) co_return fail(std::move(created.start_error).context("spawning tmux new-session"));
  if (!created.success()) co_return failf("tmux new-session failed: exit {}", created.code_text());
  // The server outlives the client that started it and may come to this
  // process (a subreaper), whose reaper of adopted orphans reaps it when it
  // ends.

  if (!steps.respawn.empty()) {
    Result<void> respawned = co_await run_step(name, std::move(steps.respawn), "respawn-pane");
    if (!respawned) co_return fail(std::move(respawned).error());
  }
  Result<void> piped = co_await run_step(name, std::move(steps.pipe_pane), "pipe-pane");
  if (!piped) co_return fail(std::move(piped).error());
  Result<void> released = co_await run_step(name, std::move(steps.signal_ready), "wait-for");
  if (!released) co_return fail(std::move(released).error());
  co_return steps.out;
}

awaitable<Result<void>> TmuxBackend::send_keys(std::string session_name, std::string text) {
  if (auto valid = validate_name_component(session_name); !valid) co_return fail(std::move(valid).error());
  // "-l": the text is typed as it is, never read as key names; "--" keeps a
  // text that begins with "-" from being read as an option.
  std::vector<std::string> type_text{"send-keys", "-t", pane_target(session_name), "-l", "--", std::move(text)};
  TmuxRun typed = co_await run_tmux(std::move(type_text), false);
  if (!typed.started) co_return fail(std::move(typed.start_error).context("spawning tmux send-keys"));
  if (!typed.success()) co_return failf("tmux send-keys failed: exit {}", typed.code_text());
  std::vector<std::string> press_enter{"send-keys", "-t", pane_target(session_name), "Enter"};
  TmuxRun entered = co_await run_tmux(std::move(press_enter), false);
  if (!entered.started) co_return fail(std::move(entered.start_error).context("spawning tmux send-keys"));
  if (!entered.success()) co_return failf("tmux send-keys failed: exit {}", entered.code_text());
  co_return Result<void>{};
}

namespace {

// What a tmux query prints; none when it did not run or failed.
std::optional<std::string> tmux_output_blocking(std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = tmux_settings().program;
  cmd.args = std::move(args);
  cmd.err = process::Stdio::Null;
  process::RunOptions opts;
  opts.timeout = tmux_settings().command_timeout;
  opts.stdout_limit = 64 * 1024;
  auto run = process::run(std::move(cmd), opts);
  if (!run || run->timed_out || !run->status.success()) return std::nullopt;
  return std::move(run->out);
}

// The process ids of the session's panes (each leads its own process group).
std::vector<pid_t> pane_pids_blocking(const std::string& session_name) {
  std::vector<pid_t> out;
  // The pane form of the target: with the bare "=NAME" list-panes falls back
  // to a session whose name merely begins with NAME.
  auto listed = tmux_output_blocking({"list-panes", "-s", "-t", pane_target(session_name), "-F", "#{pane_pid}"});
  if (!listed) return out;
  for (pid_t pid : printed_pids(*listed)) {
    // Never this process's own group, never "every process".
    if (pid > 1 && pid != ::getpgrp()) out.push_back(pid);
  }
  return out;
}

// Whether a member of the groups still runs; members that are this
// process's children (orphans it adopted as a subreaper) are reaped.
bool any_group_alive(const std::vector<pid_t>& groups) {
  bool alive = false;
  for (pid_t g : groups) {
    for (pid_t member : group_members(g)) {
      if (process_is_zombie(member)) {
        reap_if_child(member);
      } else {
        alive = true;
      }
    }
  }
  return alive;
}

}  // namespace

awaitable<Result<void>> TmuxBackend::stop(std::string session_name) {
  if (auto valid = validate_name_component(session_name); !valid) co_return fail(std::move(valid).error());
  // The panes' process groups first, as a direct child's: SIGTERM, then
  // SIGKILL after the term wait. Killing the session only hangs up on them,
  // and a process that ignores SIGHUP would run on.
  // What the panes' commands started is taken with them while they live: a
  // child that left their groups and emptied its environment has no other
  // trace where the system gives no cgroup.
  auto list = [name = session_name] {
    std::pair<std::vector<pid_t>, std::vector<TreeMember>> found;
    found.first = pane_pids_blocking(name);
    for (pid_t g : found.first) {
      auto below = tree_below(g);
      found.second.insert(found.second.end(), below.begin(), below.end());
    }
    return found;
  };
  auto found = co_await async::run_blocking(std::move(list));
  const std::vector<pid_t>& groups = found.first;
  const std::vector<TreeMember>& below = found.second;
  auto left = [&groups, &below] {
    bool alive = any_group_alive(groups);
    return std::any_of(below.begin(), below.end(), member_running) || alive;
  };
  if (!groups.empty()) {
    for (pid_t g : groups) ::kill(-g, SIGTERM);
    for (const TreeMember& m : below) signal_member(m, SIGTERM);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + tmux_settings().term_wait;
    while (left() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(TmuxMillis(10));
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    for (pid_t g : groups)
      if (::kill(-g, 0) == 0) ::kill(-g, SIGKILL);
    for (const TreeMember& m : below) signal_member(m, SIGKILL);
    // The killed ones this process adopted are reaped before it goes on.
    const auto reap_deadline = std::chrono::steady_clock::now() + tmux_settings().term_wait;
    while (left() && std::chrono::steady_clock::now() < reap_deadline) {
      timer.expires_after(TmuxMillis(10));
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }
  std::vector<std::string> kill_session{"kill-session", "-t", session_target(session_name)};
  co_await run_tmux(std::move(kill_session), true);
  co_return Result<void>{};
}

awaitable<TmuxPresence> TmuxBackend::has_session(std::string session_name) {
  if (!validate_name_component(session_name)) co_return TmuxPresence::gone;
  std::vector<std::string> has_session_args{"has-session", "-t", session_target(session_name)};
  TmuxRun run = co_await run_tmux(std::move(has_session_args), true);
  // Not started, killed or past the time limit: nothing is known.
  if (!run.started || !run.exited) co_return TmuxPresence::unknown;
  co_return run.success() ? TmuxPresence::alive : TmuxPresence::gone;
}

awaitable<std::optional<std::vector<std::string>>> TmuxBackend::list_sessions() {
  auto query = []() -> std::optional<std::vector<std::string>> {
    process::Command cmd;
    cmd.program = tmux_settings().program;
    cmd.args = {"list-sessions", "-F", "#{session_name}"};
    cmd.err = process::Stdio::Null;
    process::RunOptions opts;
    opts.timeout = tmux_settings().command_timeout;
    // A name a line: room for a great many sessions.
    opts.stdout_limit = 16 * 1024 * 1024;
    auto run = process::run(std::move(cmd), opts);
    if (!run || run->timed_out || !run->status.exited || run->out_truncated) return std::nullopt;
    std::vector<std::string> names;
    // tmux fails the listing when no server runs: then there is no session.
    if (!run->status.success()) return names;
    std::size_t start = 0;
    const std::string& text = run->out;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) names.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return names;
  };
  co_return co_await async::run_blocking(std::move(query));
}

}  // namespace korvane::runtime

namespace korvane::runtime {

boost::asio::awaitable<std::optional<int>> TmuxBackend::attached_clients(std::string session_name) {
  if (!validate_name_component(session_name)) co_return std::nullopt;
  auto query = [name = std::move(session_name)] {
    return tmux_output_blocking({"display-message", "-p", "-t", pane_target(name), "#{session_attached}"});
  };
  std::optional<std::string> out = co_await async::run_blocking(std::move(query));
  if (!out) co_return std::nullopt;
  std::string text = *out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) co_return std::nullopt;
  co_return std::stoi(text);
}

}  // namespace korvane::runtime
