#include "workspace/post_session.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/redact.hpp"
#include "base/url_util.hpp"
#include "events/session_handle.hpp"
#include "workspace/git_branches.hpp"

namespace korvane::workspace::post_session {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using events::PostSessionSummary;
using events::SessionEvent;
using events::StepResult;

Limits& limits() {
  static Limits l;
  return l;
}

namespace {

std::string_view trim(std::string_view s) { return url_util::trim_unicode_space(s); }

bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

template <class... A>
std::vector<std::string> argv(A&&... a) {
  std::vector<std::string> v;
  v.reserve(sizeof...(a));
  (v.emplace_back(std::forward<A>(a)), ...);
  return v;
}

// Keeps the last `cap` bytes appended to it.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t cap) : cap_(cap) {}
  void append(const char* p, std::size_t n) {
    data_.append(p, n);
    if (data_.size() > 2 * cap_) data_.erase(0, data_.size() - cap_);
  }
  std::string take() {
    if (data_.size() > cap_) data_.erase(0, data_.size() - cap_);
    return std::move(data_);
  }

 private:
  std::size_t cap_;
  std::string data_;
};

// Decodes captured bytes whose front may have been cut inside a character.
std::string decode_tail(std::string bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && i < 3 && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
  return json::sanitize_utf8(std::string_view(bytes).substr(i));
}

// The joined tail of both outputs.
std::string join_output(std::string out, std::string err) {
  std::string text = decode_tail(std::move(out));
  std::string e = decode_tail(std::move(err));
  if (!e.empty()) {
    if (!text.empty()) text += '\n';
    text += e;
  }
  return tail_of(text, kTestTailBytes);
}

// A git or gh run: the workspace as working folder, stdin /dev/null, no
// terminal prompts, the tool limit.
struct ToolRun {
  process::Output out;
};

Result<process::Output> run_tool(const std::string& program, std::vector<std::string> args, const fs::path& dir) {
  process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.cwd = dir;
  cmd.in = process::Stdio::Null;
  cmd.env.set("GIT_TERMINAL_PROMPT", "0");
  process::RunOptions opts;
  opts.timeout = limits().tool_timeout;
  return process::run(std::move(cmd), opts);
}

awaitable<Result<process::Output>> tool(std::string program, std::vector<std::string> args, fs::path dir) {
  auto job = [program = std::move(program), args = std::move(args), dir = std::move(dir)]() mutable {
    return run_tool(program, std::move(args), dir);
  };
  co_return co_await async::run_blocking(std::move(job));
}

std::string timed_out_text() {
  return fmt::format("timed out after {} ms", limits().tool_timeout.count());
}

// The git error text: "exit Some(1): <stderr tail>", or the start failure.
std::string git_error_text(const Result<process::Output>& r) {
  if (!r) return r.error().root();
  if (r->timed_out) return timed_out_text();
  return fmt::format("exit {}: {}", exit_code_form(r->status),
                     tail_of(json::sanitize_utf8(r->err_tail), kGitErrorBytes));
}

awaitable<Result<void>> run_git(const fs::path& dir, std::vector<std::string> args) {
  auto r = co_await tool("git", std::move(args), dir);
  if (r && !r->timed_out && r->status.success()) co_return Result<void>{};
  co_return fail(git_error_text(r));
}

awaitable<Result<std::string>> run_git_capture(const fs::path& dir, std::vector<std::string> args) {
  auto r = co_await tool("git", args, dir);
  if (!r) co_return fail(std::move(r).error());
  if (r->timed_out) co_return fail(timed_out_text());
  if (!r->status.success()) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    co_return failf("git {} failed: {}", joined, json::sanitize_utf8(r->err_tail));
  }
  co_return json::sanitize_utf8(r->out);
}

// `git diff --cached --quiet`: the exit code (none for a signal or a time-out).
awaitable<Result<std::optional<int>>> run_git_status(const fs::path& dir) {
  auto r = co_await tool("git", argv("diff", "--cached", "--quiet"), dir);
  if (!r) co_return fail(r.error().root());
  if (r->timed_out || !r->status.exited) co_return std::optional<int>{};
  co_return std::optional<int>{r->status.code};
}

StepResult step(bool passed, std::string message) {
  // What reaches meta.json and the pages is redacted.
  return StepResult{passed, redact::redact_secrets(message)};
}

awaitable<StepResult> skip_pr(std::string_view reason, const StepContext& ctx) {
  std::string text = fmt::format("skipped: {}", reason);
  SessionEvent ev1 = events::PrFailed{ctx.session_id, text, now_rfc3339()};
  co_await emit(std::move(ev1), ctx.targets);
  co_return StepResult{false, text};
}

bool is_repository(const fs::path& workspace, bool inside_work_tree) {
  std::error_code ec;
  (void)fs::symlink_status(workspace / ".git", ec);
  return !ec || inside_work_tree;
}

// The remote's default branch ("main"), when it can be told. The remote is
// asked first: the local origin/HEAD goes stale when the remote renames its
// default branch. Only when the remote cannot be reached does the local ref
// answer. A remote whose HEAD names no existing branch has no default.
awaitable<std::optional<std::string>> remote_default_branch(const fs::path& dir) {
  auto ls = co_await run_git_capture(dir, argv("ls-remote", "--symref", "origin", "HEAD"));
  if (ls) {
    std::optional<std::string> name;
    bool resolves = false;
    for (std::size_t start = 0; start < ls->size();) {
      std::size_t nl = ls->find('\n', start);
      std::string_view line =
          std::string_view(*ls).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      start = nl == std::string::npos ? ls->size() : nl + 1;
      std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos || trim(line.substr(tab + 1)) != "HEAD") continue;
      std::string_view left = line.substr(0, tab);
      if (left.starts_with("ref: refs/heads/")) name = std::string(trim(left.substr(16)));
      else if (!trim(left).empty()) resolves = true;  // the object HEAD points at
    }
    if (name && !name->empty() && resolves) co_return name;
    co_return std::nullopt;
  }
  auto head = co_await run_git_capture(dir, argv("symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"));
  if (head) {
    std::string_view h = trim(*head);
    if (h.starts_with("origin/") && h.size() > 7) co_return std::string(h.substr(7));
  }
  co_return std::nullopt;
}

std::string session_branch_name(const StepContext& ctx) { return "korvane/" + ctx.session_id.substr(0, 8); }

// Whether `name` is this session's own branch: korvane/<id8>, or that name
// with the "-<seconds>" a task worktree adds when the name was taken.
bool is_own_branch(std::string_view name, const StepContext& ctx) {
  const std::string own = session_branch_name(ctx);
  if (name == own) return true;
  if (!name.starts_with(own + "-")) return false;
  const std::string_view rest = name.substr(own.size() + 1);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The branch the session's commit must go to instead of the current one:
// the session branch when HEAD is detached, when it is the remote's default
// branch, when that default cannot be told, or when the current branch is
// another session's (its pull request must not grow); none when the current
// branch is safe to push (the session's own branch included).
awaitable<std::optional<std::string>> branch_instead_of_current(const StepContext& ctx) {
  const std::string own = session_branch_name(ctx);
  auto current = co_await run_git_capture(ctx.workspace, argv("symbolic-ref", "--quiet", "--short", "HEAD"));
  if (!current) co_return own;
  const std::string name(trim(*current));
  if (is_own_branch(name, ctx)) co_return std::nullopt;
  if (name.starts_with("korvane/")) co_return own;
  auto def = co_await remote_default_branch(ctx.workspace);
  if (!def || *def == name) co_return own;
  co_return std::nullopt;
}

// Where the user's checkout stands, to put it back there: the branch
// checked out, or the commit of a detached HEAD; none on a branch without a
// commit yet (there is nothing to go back to).
struct CheckoutPosition {
  std::string target;
  bool detached = false;
};
awaitable<std::optional<CheckoutPosition>> checkout_position(const fs::path& dir) {
  auto head = co_await run_git_capture(dir, argv("rev-parse", "--verify", "-q", "HEAD"));
  if (!head) co_return std::nullopt;
  auto branch = co_await run_git_capture(dir, argv("symbolic-ref", "--quiet", "--short", "HEAD"));
  if (branch) co_return CheckoutPosition{std::string(trim(*branch)), false};
  co_return CheckoutPosition{std::string(trim(*head)), true};
}

// (A log line outside the coroutines: g++ 12 mishandles braced lists of
// strings inside them.)
void warn_not_moved_back(const fs::path& workspace, const std::string& to, const Error& e) {
  logging::warn("korvane_lib::post_session", "post_session: could not move the checkout back",
                {{"workspace", workspace.string()},
                 {"to", to},
                 {"error", logging::outside(redact::redact_secrets(e.message()))}});
}

awaitable<Result<void>> return_to(const fs::path& dir, const CheckoutPosition& where) {
  if (where.detached) co_return co_await run_git(dir, argv("checkout", "-q", "--detach", where.target));
  co_return co_await run_git(dir, argv("checkout", "-q", where.target, "--"));
}

// Files the task runner writes into a workspace for the agent tool.
constexpr std::string_view kProgramFiles[] = {".mcp.json", ".cursor/mcp.json"};

Result<std::string> read_text_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return fail("not a file");
  return fsutil::read_file(p);
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // follows symbolic links
}

}  // namespace

std::string exit_code_form(const process::ExitStatus& status) {
  if (status.exited) return fmt::format("Some({})", status.code);
  return "None";
}

std::string tail_of(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  std::size_t start = text.size() - n;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

std::string short_sha(std::string_view sha) {
  // Characters, not bytes; a hash is ASCII, but a malformed text is never cut
  // inside a character.
  std::size_t i = 0, chars = 0;
  while (i < sha.size() && chars < 7) {
    ++i;
    while (i < sha.size() && (static_cast<unsigned char>(sha[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(sha.substr(0, i));
}

std::string render_template(std::string_view tmpl, std::string_view session_id, std::string_view runtime_kind,
                            std::string_view prompt) {
  auto replace_all = [](std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
      std::size_t hit = text.find(from, pos);
      if (hit == std::string::npos) break;
      out.append(text, pos, hit - pos).append(to);
      pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
  };
  std::string_view first = prompt;
  if (auto nl = prompt.find('\n'); nl != std::string_view::npos) {
    first = prompt.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  }
  std::string out = replace_all(std::string(tmpl), "{session_id}", session_id);
  out = replace_all(std::move(out), "{runtime_kind}", runtime_kind);
  return replace_all(std::move(out), "{prompt_first_line}", first);
}

std::pair<std::string, std::optional<std::uint64_t>> parse_pr_url(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (auto at = line.find("https://"); at != std::string_view::npos) {
      std::string_view cand = line.substr(at);
      // Up to the first white-space character.
      std::size_t i = 0;
      while (i < cand.size()) {
        if (is_space_byte(cand[i])) break;
        std::string_view rest = cand.substr(i);
        if (trim(rest).size() != rest.size()) break;  // Unicode white space
        ++i;
      }
      cand = cand.substr(0, i);
      while (!cand.empty() && (cand.back() == '.' || cand.back() == ',' || cand.back() == ')')) cand.remove_suffix(1);
      if (cand.find("/pull/") != std::string_view::npos) {
        std::string_view num = cand.substr(cand.rfind('/') + 1);
        if (!num.empty() && num.front() == '+') num.remove_prefix(1);
        std::optional<std::uint64_t> number;
        std::uint64_t v = 0;
        if (!num.empty()) {
          auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
          if (ec == std::errc() && p == num.data() + num.size()) number = v;
        }
        return {std::string(cand), number};
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {std::string(), std::nullopt};
}

std::optional<std::vector<std::string>> detect_test_command(const fs::path& workspace,
                                                            const std::optional<std::string>& override_cmd) {
  if (override_cmd && !trim(*override_cmd).empty()) {
    std::vector<std::string> words;
    std::istringstream in(*override_cmd);
    for (std::string w; in >> w;) words.push_back(w);
    if (!words.empty()) return words;
  }
  if (present(workspace / "package.json")) {
    auto text = read_text_file(workspace / "package.json");
    if (text && json::is_valid_utf8(*text)) {
      auto node = json::parse(*text);
      const json::Node* scripts = node && node->is_object() ? node->find("scripts") : nullptr;
      const json::Node* test = scripts && scripts->is_object() ? scripts->find("test") : nullptr;
      if (test && test->kind == json::Kind::String && !trim(test->text).empty()) {
        if (present(workspace / "pnpm-lock.yaml")) return std::vector<std::string>{"pnpm", "test"};
        if (present(workspace / "yarn.lock")) return std::vector<std::string>{"yarn", "test", "--silent"};
        return std::vector<std::string>{"npm", "test", "--silent"};
      }
    }
  }
  if (present(workspace / "pyproject.toml")) {
    auto text = read_text_file(workspace / "pyproject.toml");
    if (text && json::is_valid_utf8(*text)) {
      const std::string& t = *text;
      bool pytest = false;
      for (std::string_view needle :
           {"[tool.pytest.ini_options]", "[tool.poetry.dependencies.pytest]", "pytest =", "pytest="}) {
        pytest = pytest || t.find(needle) != std::string::npos;
      }
      if (pytest) {
        if (present(workspace / "poetry.lock")) return std::vector<std::string>{"poetry", "run", "pytest", "-q"};
        return std::vector<std::string>{"pytest", "-q"};
      }
    }
  }
  if (present(workspace / "Cargo.toml")) return std::vector<std::string>{"cargo", "test"};
  if (present(workspace / "go.mod")) return std::vector<std::string>{"go", "test", "./..."};
  return std::nullopt;
}

CaptureOutcome spawn_capture(const std::vector<std::string>& args, const fs::path& dir) {
  if (args.empty()) return Error("empty command");
  process::Command cmd;
  cmd.program = args[0];
  cmd.args.assign(args.begin() + 1, args.end());
  cmd.cwd = dir;
  cmd.in = process::Stdio::Null;
  auto spawned = process::Child::spawn(cmd);
  if (!spawned) return Error(spawned.error().root());
  process::Child& child = **spawned;

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limits().test_timeout;
  std::optional<Clock::time_point> drain_until;
  process::Fd out = child.take_stdout();
  process::Fd err = child.take_stderr();
  TailBuffer out_tail(2 * kTestTailBytes), err_tail(2 * kTestTailBytes);
  std::optional<process::ExitStatus> status;
  char buf[16384];

  while (true) {
    if (!status) status = child.try_wait();
    if (status && !drain_until) drain_until = Clock::now() + limits().drain_after_exit;
    if (!out && !err) {
      if (status) break;
      // Both outputs closed before the exit: wait for it within the limit.
      auto left = std::chrono::duration_cast<process::Millis>(deadline - Clock::now());
      if (left.count() > 0) status = child.wait_for(left);
      if (!status) break;
      continue;
    }
    const auto now = Clock::now();
    if (!status && now >= deadline) break;
    if (status && now >= *drain_until) break;  // outputs held open by leftovers
    pollfd fds[2];
    nfds_t n = 0;
    if (out) fds[n++] = pollfd{out.get(), POLLIN, 0};
    if (err) fds[n++] = pollfd{err.get(), POLLIN, 0};
    auto until = status ? *drain_until : deadline;
    auto wait_ms = std::chrono::duration_cast<process::Millis>(until - now).count();
    // Short slices: the child's exit is noticed while its outputs stay open.
    int timeout = static_cast<int>(std::clamp<long long>(wait_ms, 0, status ? wait_ms : 50));
    int rc = ::poll(fds, n, timeout);
    if (rc < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n && rc > 0; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      process::Fd& fd = fds[i].fd == out.get() ? out : err;
      TailBuffer& tail = fds[i].fd == out.get() ? out_tail : err_tail;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) tail.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
    }
  }

  if (!status) {
    // The limit passed: the command and everything it started in its
    // process group go; its output is discarded.
    (void)child.kill();
    return TimedOut{};
  }
  return Finished{*status, join_output(out_tail.take(), err_tail.take())};
}

awaitable<void> emit(SessionEvent event, const Targets& targets) {
  auto events_tx = targets.events_tx;
  auto log_tx = targets.log_tx;
  // The session's sink never sees post-session events.
  co_await events::publish_event(&events_tx, &log_tx, targets.app.get(), nullptr, std::move(event));
}

awaitable<StepResult> run_test_step(const StepContext& ctx) {
  auto command = detect_test_command(ctx.workspace, ctx.options.test_cmd_override);
  if (!command) {
    SessionEvent ev2 = events::TestFailed{ctx.session_id, "", "no test runner detected", now_rfc3339()};
    co_await emit(std::move(ev2), ctx.targets);
    co_return StepResult{false, "no test runner detected"};
  }
  std::string text;
  for (const auto& a : *command) text += (text.empty() ? "" : " ") + a;
  const auto started = std::chrono::steady_clock::now();
  auto job = [args = *command, dir = ctx.workspace] { return spawn_capture(args, dir); };
  CaptureOutcome outcome = co_await async::run_blocking(std::move(job));
  const auto duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

  if (auto* e = std::get_if<Error>(&outcome)) {
    SessionEvent ev3 = events::TestFailed{ctx.session_id, text, redact::redact_secrets(e->message()), now_rfc3339()};
    co_await emit(std::move(ev3), ctx.targets);
    co_return step(false, "spawn failed: " + e->message());
  }
  if (std::holds_alternative<TimedOut>(outcome)) {
    SessionEvent ev4 = events::TestResult{ctx.session_id, false, text, duration_ms, std::string(kTimedOutTail),
                                     now_rfc3339()};
    co_await emit(std::move(ev4), ctx.targets);
    co_return StepResult{false, "timed out"};
  }
  auto& done = std::get<Finished>(outcome);
  const bool passed = done.status.success();
  SessionEvent ev5 = events::TestResult{ctx.session_id, passed, text, duration_ms, redact::redact_secrets(done.output),
                                   now_rfc3339()};
  co_await emit(std::move(ev5), ctx.targets);
  co_return step(passed, fmt::format("{} exited {}", text, exit_code_form(done.status)));
}

awaitable<CommitOutcome> run_commit_step(const StepContext& ctx) {
  using Out = CommitOutcome;
  // A workspace inside a repository (a subfolder) is a repository too.
  auto inside = co_await run_git_capture(ctx.workspace, argv("rev-parse", "--is-inside-work-tree"));
  if (!is_repository(ctx.workspace, inside && trim(*inside) == "true")) {
    co_return Out{StepResult{false, "skipped: not a git repository"}, std::nullopt, std::nullopt};
  }
  const std::string message =
      render_template(ctx.options.commit_message_template.value_or(std::string(kDefaultCommitTemplate)),
                      ctx.session_id, ctx.runtime_kind, ctx.prompt);

  // The program's own folder (worktrees, task folders) is never committed.
  if (auto top = co_await run_git_capture(ctx.workspace, argv("rev-parse", "--show-toplevel"))) {
    std::error_code ec;
    if (fs::exists(fs::path(std::string(trim(*top))) / ".korvane", ec)) {
      (void)co_await git_branches::exclude_in_repo(ctx.workspace.string(),
                                                   std::string(git_branches::kProgramDirPattern));
    }
  }

  // The program's files in the workspace are never committed: one the
  // repository does not track is excluded; a tracked one keeps the user's
  // committed text (the program's change to it is not staged).
  std::vector<std::string> tracked_program_files;
  for (std::string_view rel : kProgramFiles) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(ctx.workspace / rel, ec))) continue;
    auto excluded = co_await git_branches::exclude_unless_tracked(ctx.workspace.string(), std::string(rel));
    if (excluded && !*excluded) tracked_program_files.emplace_back(rel);
  }

  std::optional<std::string> failure;
  // When the commit goes to the session's own branch: that branch, and where
  // the user's checkout stood before it (it goes back there after the commit).
  std::optional<std::string> session_branch;
  std::optional<CheckoutPosition> user_position;
  if (auto added = co_await run_git(ctx.workspace, argv("add", "-A")); !added) {
    failure = "git add failed: " + added.error().message();
  } else {
    for (const auto& rel : tracked_program_files) {
      (void)co_await run_git(ctx.workspace, argv("reset", "-q", "--", rel));
    }
    auto staged = co_await run_git_status(ctx.workspace);
    if (!staged) {
      failure = "git diff --cached failed: " + staged.error().message();
    } else if (*staged == 0) {
      co_return Out{StepResult{false, "skipped: nothing staged"}, std::nullopt, std::nullopt};
    } else if (ctx.options.auto_pr) {
      // When the pull request will go to a session branch, the commit is
      // made there (the staged change goes along), never on the user's
      // default branch nor on another session's branch.
      if (auto own = co_await branch_instead_of_current(ctx)) {
        user_position = co_await checkout_position(ctx.workspace);
        if (auto made = co_await run_git(ctx.workspace, argv("checkout", "-q", "-B", *own)); !made) {
          failure = fmt::format("git commit failed: could not make branch {}: {}", *own, made.error().message());
          user_position.reset();
        } else {
          session_branch = *own;
        }
      }
    }
    if (!failure && staged && *staged != 0) {
      if (auto committed = co_await run_git(ctx.workspace, argv("commit", "-m", message)); !committed) {
        failure = "git commit failed: " + committed.error().message();
      }
    }
    // The user's checkout goes back to where it stood: the session's work
    // lives on its branch, so the next session there starts from the user's
    // branch, not from this session's pull request.
    if (user_position) {
      if (auto back = co_await return_to(ctx.workspace, *user_position); !back) {
        warn_not_moved_back(ctx.workspace, user_position->target, back.error());
      }
    }
  }
  if (failure) {
    SessionEvent ev6 = events::CommitFailed{ctx.session_id, redact::redact_secrets(*failure), now_rfc3339()};
    co_await emit(std::move(ev6), ctx.targets);
    co_return Out{step(false, *failure), std::nullopt, std::nullopt};
  }
  const std::string committed_ref = session_branch ? "refs/heads/" + *session_branch : std::string("HEAD");
  auto head = co_await run_git_capture(ctx.workspace, argv("rev-parse", "--verify", "-q", committed_ref));
  std::string sha = head ? std::string(trim(*head)) : std::string();
  SessionEvent ev7 = events::CommitCreated{ctx.session_id, sha, message, now_rfc3339()};
  co_await emit(std::move(ev7), ctx.targets);
  co_return Out{StepResult{true, "committed " + short_sha(sha)}, sha, session_branch};
}

awaitable<StepResult> run_pr_step(const StepContext& ctx, std::optional<std::string> session_branch) {
  if (!co_await run_git_capture(ctx.workspace, argv("remote", "get-url", "origin"))) {
    co_return co_await skip_pr("no origin remote", ctx);
  }
  auto path_var = process::Env::current().get("PATH").value_or("");
  if (!process::find_executable("gh", path_var)) co_return co_await skip_pr("gh binary not available", ctx);

  // Never push the remote's default branch or a detached HEAD, nor the
  // current branch when the default cannot be told: the commit then goes to
  // the session branch.
  // The commit step's own branch is pushed as it is (the checkout has gone
  // back to the user's branch by now).
  std::optional<std::string> own_branch = session_branch;
  bool on_own = session_branch.has_value();
  if (!own_branch) {
    own_branch = co_await branch_instead_of_current(ctx);
    auto current = co_await run_git_capture(ctx.workspace, argv("symbolic-ref", "--quiet", "--short", "HEAD"));
    on_own = current && trim(*current) == session_branch_name(ctx);
    if (on_own) own_branch = session_branch_name(ctx);
  }

  std::optional<std::string> failure;
  if (own_branch) {
    Result<void> made;
    if (!on_own) made = co_await run_git(ctx.workspace, argv("branch", "-f", "--end-of-options", *own_branch, "HEAD"));
    if (!made) {
      failure = "git push failed: " + made.error().message();
    } else if (auto pushed = co_await run_git(ctx.workspace, argv("push", "-u", "origin", "--end-of-options",
                                                                  *own_branch));
               !pushed) {
      failure = "git push failed: " + pushed.error().message();
    }
  } else if (auto pushed = co_await run_git(ctx.workspace, argv("push", "-u", "origin", "HEAD")); !pushed) {
    failure = "git push failed: " + pushed.error().message();
  }

  bool existed = false;
  std::pair<std::string, std::optional<std::uint64_t>> url;
  if (!failure) {
    std::string title = render_template(ctx.options.pr_title_template.value_or(std::string(kDefaultPrTitleTemplate)),
                                        ctx.session_id, ctx.runtime_kind, ctx.prompt);
    std::string body = render_template(ctx.options.pr_body_template.value_or(std::string(kDefaultPrBodyTemplate)),
                                       ctx.session_id, ctx.runtime_kind, ctx.prompt);
    auto gh_args = argv("pr", "create", "--title", title, "--body", body, "--fill-first");
    if (own_branch) {
      gh_args.push_back("--head");
      gh_args.push_back(*own_branch);
    }
    auto gh = co_await tool("gh", std::move(gh_args), ctx.workspace);
    if (!gh) {
      failure = "gh spawn failed: " + gh.error().root();
    } else {
      std::string combined = json::sanitize_utf8(gh->out) + "\n" + json::sanitize_utf8(gh->err_tail);
      url = parse_pr_url(combined);
      // An existing pull request only when gh says so for the branch and
      // names it.
      existed = combined.find("a pull request for branch") != std::string::npos &&
                combined.find("already exists") != std::string::npos && url.first.find("/pull/") != std::string::npos;
      if (gh->timed_out) {
        failure = "gh pr create failed: " + timed_out_text();
      } else if (!gh->status.success() && !existed) {
        failure = "gh pr create failed: " + tail_of(combined, kGhOutputBytes);
      }
    }
  }
  if (failure) {
    SessionEvent ev8 = events::PrFailed{ctx.session_id, redact::redact_secrets(*failure), now_rfc3339()};
    co_await emit(std::move(ev8), ctx.targets);
    co_return step(false, *failure);
  }
  SessionEvent ev9 = events::PrCreated{ctx.session_id, url.first, url.second, now_rfc3339()};
  co_await emit(std::move(ev9), ctx.targets);
  co_return step(true, fmt::format("PR {}{}", url.first.empty() ? "created" : url.first,
                                   existed ? " (already existed)" : ""));
}

awaitable<PostSessionSummary> run_hooks(std::string session_id, std::string runtime_kind, fs::path workspace,
                                        std::string prompt, events::PostSessionOptions options,
                                        events::logs::LogSender log_tx,
                                        async::BroadcastSender<SessionEvent> events_tx,
                                        std::shared_ptr<PageEmitter> app) {
  PostSessionSummary summary;
  if (!options.auto_test && !options.auto_commit && !options.auto_pr) co_return summary;
  StepContext ctx{std::move(session_id), std::move(runtime_kind), std::move(workspace), std::move(prompt),
                  std::move(options), Targets{std::move(events_tx), std::move(log_tx), std::move(app)}};
  bool tests_passed = true;
  if (ctx.options.auto_test) {
    summary.test = co_await run_test_step(ctx);
    tests_passed = summary.test->passed;
  }
  std::optional<std::string> commit;
  std::optional<std::string> session_branch;
  if (ctx.options.auto_commit) {
    if (tests_passed) {
      auto [result, sha, branch] = co_await run_commit_step(ctx);
      summary.commit = std::move(result);
      commit = std::move(sha);
      session_branch = std::move(branch);
    } else {
      summary.commit = StepResult{false, "skipped: tests failed"};
    }
  }
  if (ctx.options.auto_pr) {
    if (commit) summary.pr = co_await run_pr_step(ctx, session_branch);
    else summary.pr = StepResult{false, "skipped: no commit created"};
  }
  co_return summary;
}

}  // namespace korvane::workspace::post_session
