#include "hooks/hook_decision.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "backend/api_client.hpp"
#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"
#include "base/redact.hpp"
#include "core/bridge.hpp"
#include "core/config.hpp"
#include "agents/adapters/claude_gate.hpp"
#include "hooks/claude_hooks.hpp"
#include "hooks/gate_report.hpp"
#include "hooks/shell_patterns.hpp"
#include "hooks/trusted_commands.hpp"
#include "workbench/terminal_workbench.hpp"

namespace korvane::hooks::hook_server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

constexpr const char* kHookDecisionLog = "korvane_lib";

// The gate's posts to the backend (audits, notices) run here, apart from the
// process-wide blocking pool, so a slow backend never holds up other work.
// The queue is bounded: when the backend falls behind, the oldest waiting
// posts are dropped (one warning a burst), so memory stays flat. At exit,
// posts not yet started are dropped and a running one is waited for
// (bounded by the HTTP client's time limits): left running, it would use the
// logger and the HTTP library while they are torn down.
class BackendPosts {
 public:
  explicit BackendPosts(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~BackendPosts() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Waits until every queued post has run, at most `limit`.
  bool drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return queue_.empty() && running_ == 0; });
  }
  void post(std::function<void()> job) {
    bool warn = false;
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kAuditQueueLimit) {
        queue_.pop_front();
        ++dropped_;
        warn = !dropping_;
        dropping_ = true;
      }
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
    if (warn) {
      logging::warn(kHookDecisionLog, "hook_server: the backend is behind; dropping the oldest waiting audits",
                    {{"limit", static_cast<std::uint64_t>(kAuditQueueLimit)}});
    }
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        if (queue_.empty() && dropping_) {
          logging::info(kHookDecisionLog, "hook_server: the backend caught up with the audits",
                        {{"dropped", static_cast<std::uint64_t>(dropped_)}});
          dropping_ = false;
          dropped_ = 0;
        }
      }
      job();
      {
        std::lock_guard lock(mu_);
        --running_;
      }
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  bool dropping_ = false;
  std::size_t dropped_ = 0;
  std::vector<std::thread> threads_;
};

BackendPosts& backend_posts() {
  static BackendPosts posts{2};
  return posts;
}

// `text` cut to at most `limit` bytes at a UTF-8 character boundary, with the
// marker appended when something was cut.
std::string cap(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back up over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += kTruncatedMarker;
  return text;
}

json::Value redact_strings(const json::Value& v) {
  if (v.is_string()) return audit_text(v.get_ref<const std::string&>());
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : v) out.push_back(redact_strings(item));
    return out;
  }
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [key, item] : v.items()) out[key] = redact_strings(item);
    return out;
  }
  return v;
}

// The content is made (redacted, capped) in the posting job, off the answer's path.
void post_audit(std::shared_ptr<ApiClient> api, std::string kind, std::string title,
                std::function<json::Value()> content, const char* failure) {
  if (!api) return;
  backend_posts().post([api = std::move(api), kind = std::move(kind), title = std::move(title),
                        content = std::move(content), failure] {
    auto r = api->log_project_memory_entry("", kind, audit_text(title), json::dump(content()));
    if (!r) logging::warn(kHookDecisionLog, failure, {{"error", logging::outside(r.error().chain())}});
  });
}

std::string home_dir() {
  const char* home = ::getenv("HOME");
  return home ? std::string(home) : std::string();
}

// The folders and files that steer the gate, by their written paths.
struct GateFiles {
  std::vector<fs::path> files;    // exact files, and folders that hold the gate's (themselves, not what is in them)
  std::vector<fs::path> folders;  // everything in them, and the folder itself
};

GateFiles compute_gate_files() {
  GateFiles out;
  if (auto dir = AppConfig::config_dir()) {
    // The app's folder itself (moved, removed or replaced, it takes the
    // gate's files along); what else is in it decides as usual.
    out.files.push_back(*dir);
    out.files.push_back(*dir / "hook-policy.json");
    out.files.push_back(*dir / "trusted-project-policies.json");
    // Where audits go and which origin may call the commands.
    out.files.push_back(*dir / "config.json");
    if (auto allowed = agents::adapters::claude_gate::allowed_env_path()) out.files.push_back(*allowed);
  }
  if (auto p = claude_hooks::claude_settings_path()) out.files.push_back(p->parent_path() / "settings.local.json");
  if (std::string home = home_dir(); !home.empty()) out.files.push_back(fs::path(home) / ".claude.json");
  if (auto d = claude_hooks::managed_hooks_dir()) out.folders.push_back(*d);
  if (auto sock = claude_hooks::managed_socket_path()) out.folders.push_back(sock->parent_path());
  // Their resolved forms too (a linked ~/.claude or ~/.korvane).
  std::error_code ec;
  for (auto* list : {&out.files, &out.folders}) {
    std::size_t n = list->size();
    for (std::size_t i = 0; i < n; ++i) {
      auto resolved = fs::weakly_canonical((*list)[i], ec);
      if (!ec && resolved != (*list)[i]) list->push_back(resolved);
    }
  }
  return out;
}

// A path with its links resolved as std::filesystem::weakly_canonical
// resolves it (the longest part that exists resolved, the rest appended and
// normalised), in one walk: from `cur`, a folder that exists and holds no
// link, through the names of `rel`; a name that is a link is resolved whole,
// a missing one ends the walk. None when a part cannot be looked at.
struct Walked {
  fs::path path;
  bool whole = true;  // every name existed (the walk did not end early)
};

std::optional<Walked> walk_links(fs::path cur, const fs::path& rel) {
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    const fs::path& name = *it;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      cur = cur.parent_path();  // cur holds no link, so its parent is the real one
      continue;
    }
    fs::path next = cur / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      for (; it != rel.end(); ++it) cur /= *it;
      return Walked{cur.lexically_normal(), false};
    }
    if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      if (!::realpath(next.c_str(), buf)) {
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        for (; it != rel.end(); ++it) cur /= *it;  // a link to nothing: the rest as written
        return Walked{cur.lexically_normal(), false};
      }
      cur = buf;
    } else {
      cur = std::move(next);
    }
  }
  return Walked{std::move(cur), true};
}

std::optional<Walked> resolve_links(const fs::path& absolute) {
  if (!absolute.is_absolute()) return std::nullopt;
  return walk_links(absolute.root_path(), absolute.relative_path());
}

// The gate's files for the current HOME, worked out once per HOME.
const GateFiles& gate_files() {
  static std::mutex mu;
  static std::string key;
  static std::shared_ptr<const GateFiles> cached;
  thread_local std::shared_ptr<const GateFiles> held;  // keeps the returned value alive on this thread
  std::string now = home_dir();
  std::lock_guard lock(mu);
  if (!cached || key != now) {
    cached = std::make_shared<const GateFiles>(compute_gate_files());
    key = now;
  }
  held = cached;
  return *held;
}

bool within(const fs::path& p, const fs::path& folder) {
  auto pi = p.begin();
  for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi) {
    if (fi->empty() && std::next(fi) == folder.end()) return true;  // trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

// By its own name: a Claude settings file, a project policy or its folder.
bool is_gate_name(const fs::path& p) {
  const fs::path name = p.filename();
  const fs::path parent = p.parent_path().filename();
  if (parent == ".claude" && (name == "settings.json" || name == "settings.local.json")) return true;
  if (name == ".claude.json") return true;
  if (name == ".tamrel") return true;
  for (const auto& part : p) {
    if (part == ".tamrel") return true;
  }
  return false;
}

// `p` without a trailing separator ("/a/b/" and "/a/b" are one path).
const fs::path& without_trailing(const fs::path& p, fs::path& scratch) {
  if (p.has_filename() || p == p.root_path()) return p;
  scratch = p.parent_path();
  return scratch;
}

bool is_gate_file(const fs::path& written, const GateFiles& gate) {
  fs::path scratch;
  const fs::path& p = without_trailing(written, scratch);
  if (is_gate_name(p)) return true;
  for (const auto& f : gate.files) {
    if (p == f) return true;
  }
  for (const auto& d : gate.folders) {
    if (within(p, d)) return true;
  }
  return false;
}

// The path a tool or a command names: "~" expanded, relative ones from the
// call's directory, both the written (normalised) and the resolved form.
struct PathForms {
  fs::path normal;                  // absolute, normalised as written
  std::optional<fs::path> resolved;  // its links resolved
};

// The directory a call runs in, looked up once for the call's checks: the
// gate's files (paths relative to it resolve on from its resolved form) and
// the workbench's tabs.
struct CallDir {
  std::string written;  // as the payload gives it
  PathForms forms;      // of `written` ("." when empty)
  bool whole = false;   // `forms.resolved` is the directory itself, every name found
  std::string canonical;  // the form the workbench keys folders by (`workbench::canonical_cwd`)
};

CallDir call_dir(std::string_view cwd) {
  CallDir out;
  out.written = std::string(cwd);
  fs::path p{cwd.empty() ? std::string(".") : out.written};
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) absolute = p;
  out.forms.normal = absolute.lexically_normal();
  // realpath: one look-up per name; the walk only when it fails, to resolve
  // what exists of a directory that does not.
  char buf[PATH_MAX];
  if (::realpath(absolute.c_str(), buf)) {
    out.forms.resolved = fs::path(buf);
    out.whole = true;
    out.canonical = cwd.empty() ? std::string() : json::sanitize_utf8(buf);
    return out;
  }
  if (auto walked = resolve_links(absolute)) {
    out.forms.resolved = std::move(walked->path);
    out.whole = walked->whole;
  }
  out.canonical = out.written;
  return out;
}

PathForms path_forms(std::string_view written, const CallDir& dir) {
  fs::path p{std::string(written)};
  if (written == "~" || written.starts_with("~/")) {
    p = fs::path(home_dir()) / std::string(written.substr(std::min<std::size_t>(2, written.size())));
  }
  if (p.is_relative()) {
    // Resolved on from the call's directory, which is resolved already.
    PathForms out{(dir.forms.normal / p).lexically_normal(), std::nullopt};
    if (dir.forms.resolved) {
      if (!dir.whole) {
        out.resolved = (*dir.forms.resolved / p).lexically_normal();
      } else if (auto walked = walk_links(*dir.forms.resolved, p)) {
        out.resolved = std::move(walked->path);
      }
    }
    return out;
  }
  std::optional<fs::path> resolved;
  if (auto walked = resolve_links(p)) resolved = std::move(walked->path);
  return {p.lexically_normal(), std::move(resolved)};
}

bool names_gate_path(std::string_view written, const CallDir& dir, const GateFiles& gate) {
  if (written.empty()) return false;
  PathForms forms = path_forms(written, dir);
  return is_gate_file(forms.normal, gate) || (forms.resolved && is_gate_file(*forms.resolved, gate));
}

// A command's words that may be paths: each word, the part after "=" of an
// option, and the target of a redirection glued to it.
std::vector<std::string_view> path_candidates(const std::vector<std::string>& words) {
  std::vector<std::string_view> out;
  for (const auto& w : words) {
    std::string_view word = w;
    while (!word.empty() && (word.front() == '>' || word.front() == '<' || word.front() == '&' ||
                             (word.front() >= '0' && word.front() <= '9' && word.size() > 1 &&
                              (word[1] == '>' || word[1] == '<')))) {
      word.remove_prefix(1);
    }
    out.push_back(word);
    if (auto eq = word.find('='); eq != std::string_view::npos) out.push_back(word.substr(eq + 1));
  }
  return out;
}

// Names that mark a gate file or folder wherever they stand in a word.
bool names_gate_file(std::string_view word) {
  static constexpr std::string_view kNames[] = {"hook-policy.json", "ai-policy.json", ".tamrel",
                                                "trusted-project-policies.json", "claude-hook.sh", "hook-secret",
                                                "hook.sock", "agent-hooks", ".claude"};
  for (auto name : kNames) {
    if (word.find(name) != std::string_view::npos) return true;
  }
  return false;
}

bool pattern_may_name_gate_file(const shell_patterns::Pattern& pattern, const std::string& cwd, const GateFiles& gate) {
  namespace sp = shell_patterns;
  for (const auto& f : gate.files) {
    if (sp::could_name(pattern, cwd, f.native(), false)) return true;
  }
  for (const auto& d : gate.folders) {
    if (sp::could_name(pattern, cwd, d.native(), true)) return true;
  }
  // By name, wherever they are; a relative word also with the folder it is
  // taken from (`settings.*` inside a `.claude` folder).
  sp::Pattern joined = sp::literal(cwd + "/");
  joined.insert(joined.end(), pattern.begin(), pattern.end());
  for (const sp::Pattern* p : {&pattern, static_cast<const sp::Pattern*>(&joined)}) {
    if (sp::could_name_anywhere(*p, ".claude", true) || sp::could_name_anywhere(*p, ".tamrel", true) ||
        sp::could_name_anywhere(*p, ".claude.json", false)) {
      return true;
    }
  }
  return false;
}

bool command_may_change_gate_files(std::string_view command, const CallDir& dir, const GateFiles& gate) {
  if (command.empty()) return false;
  auto words = trusted_commands::shell_words(command, trusted_commands::Unquote::Lenient);
  if (!words) return true;  // cannot tell what the shell makes of it
  if (names_gate_file(command)) return true;
  for (const auto& w : *words) {
    if (names_gate_file(w)) return true;
  }
  // Every word, bare names too, resolved from the call's directory with its
  // links followed (a link the repository ships may name a gate file).
  for (auto candidate : path_candidates(*words)) {
    if (names_gate_path(candidate, dir, gate)) return true;
  }
  // What only the shell resolves (globs, braces, variables, substitutions):
  // a word that could name a gate file asks as if it did.
  const std::string here = dir.written.empty() ? fs::current_path().string() : dir.written;
  for (const auto& pattern : shell_patterns::expanding_words(command, {home_dir(), here})) {
    if (pattern_may_name_gate_file(pattern, here, gate)) return true;
  }
  return false;
}

bool may_change_gate_files(const PreToolUsePayload& payload, const CallDir& dir) {
  const std::string command = command_text(payload.tool_input);
  static constexpr std::string_view kReaders[] = {"Read", "Glob", "Grep", "LS"};
  bool reader = false;
  for (auto r : kReaders) reader = reader || payload.tool_name == r;
  if (reader && command.empty()) return false;
  const GateFiles& gate = gate_files();
  if (command_may_change_gate_files(command, dir, gate)) return true;
  if (reader || !payload.tool_input.is_object()) return false;
  for (const char* member : {"file_path", "notebook_path", "path"}) {
    auto it = payload.tool_input.find(member);
    if (it != payload.tool_input.end() && it->is_string() &&
        names_gate_path(it->get_ref<const std::string&>(), dir, gate)) {
      return true;
    }
  }
  return false;
}

// The global policy and its compiled trusted rules.
struct GlobalPolicy {
  HookPolicyConfig config;
  std::vector<TrustedRule> rules;
};

// The global policy as `hook_policy::load` reads it (its errors: the
// defaults). The file is read on every call; its parse and compiled rules
// are reused while its bytes are the same.
std::shared_ptr<const GlobalPolicy> load_global_policy() {
  static std::mutex mu;
  static std::string cached_path, cached_bytes;
  static std::shared_ptr<const GlobalPolicy> cached;
  static const auto defaults = [] {
    HookPolicyConfig config = HookPolicyConfig::defaults();
    auto rules = trusted_commands::compile_rules(config.trusted_rules);
    return std::make_shared<const GlobalPolicy>(GlobalPolicy{std::move(config), std::move(rules)});
  }();
  auto dir = AppConfig::config_dir();
  if (!dir) return defaults;
  fs::path path = *dir / "hook-policy.json";
  // Opened without waiting (a FIFO in its place is refused below, not waited on).
  process::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return defaults;
  // Only a policy of this user that no one else may change is obeyed (a
  // home inside a shared folder could hold another user's).
  struct stat st {};
  struct stat dst {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 ||
      ::stat(dir->c_str(), &dst) != 0 || dst.st_uid != ::geteuid()) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      logging::warn(kHookDecisionLog, "hook_server: ignoring a hook policy that is not a private file of this user",
                    {{"path", path.string()}});
    }
    return defaults;
  }
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return defaults;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  {
    std::lock_guard lock(mu);
    if (cached && cached_path == path.native() && cached_bytes == bytes) return cached;
  }
  auto parsed = hook_policy::parse(bytes);
  if (!parsed) return defaults;
  auto rules = trusted_commands::compile_rules(parsed->trusted_rules);
  auto policy = std::make_shared<const GlobalPolicy>(GlobalPolicy{std::move(*parsed), std::move(rules)});
  std::lock_guard lock(mu);
  cached_path = path.native();
  cached_bytes = std::move(bytes);
  cached = policy;
  return policy;
}

// The Claude sessions already warned about a judge marker without a pass.
struct WarnedSessions {
  std::mutex mu;
  std::set<std::string> ids;
};
WarnedSessions& warned_sessions() {
  static WarnedSessions w;
  return w;
}

}  // namespace

std::string judge_prompt(const PreToolUsePayload& payload) {
  return "Tool: " + payload.tool_name + "\nInput: " + json::dump(payload.tool_input);
}

std::string command_text(const json::Value& tool_input) {
  if (!tool_input.is_object()) return {};
  auto it = tool_input.find("command");
  if (it == tool_input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

RunModeData judge_run_mode(const HookPolicyConfig& global, const std::optional<AiPolicyConfig>& project) {
  RunModeData mode;
  mode.id = std::string(kRunModeId);
  mode.name = std::string(kRunModeName);
  mode.system_prompt = project && project->system_prompt_override ? *project->system_prompt_override
                                                                  : global.system_prompt;
  mode.judge_policy = global.judge_policy;
  return mode;
}

HookSpecificOutput judge_outcome_to_response(const Result<JudgeOutcome>& outcome) {
  HookSpecificOutput out;
  if (!outcome) {
    out.permissionDecision = "deny";
    out.permissionDecisionReason = "judge evaluation failed: " + outcome.error().message();
    return out;
  }
  out.permissionDecisionReason = outcome->reason;
  if (outcome->kind == JudgeOutcome::Kind::Escalate) out.permissionDecision = "ask";
  else out.permissionDecision = outcome->option_id == "approve" ? "allow" : "deny";
  return out;
}

bool is_gate_path(std::string_view path, std::string_view cwd) {
  return names_gate_path(path, call_dir(cwd), gate_files());
}

bool may_change_gate_files(const PreToolUsePayload& payload) {
  return may_change_gate_files(payload, call_dir(payload.common.cwd));
}

void warn_gate_override(const platform::AppHandle& app, std::string_view cwd, std::string_view reason,
                        const std::vector<std::string>& files, std::string_view title) {
  logging::warn(kHookDecisionLog,
                title == kGateOffTitle ? "hook_server: the hook gate is being switched off for Claude sessions"
                                       : "hook_server: told the user about the hook gate",
                {{"cwd", logging::outside(std::string(cwd))}, {"reason", std::string(reason)}, {"title", std::string(title)}});
  if (!app) return;
  json::Value list = json::Value::array();
  for (const auto& f : files) list.push_back(f);
  bridge::emit_native(*app, kWorkbenchTopic, kGateWarningAction,
                      json::Value{{"cwd", cwd}, {"files", std::move(list)}, {"reason", reason}});
  std::string body = std::string(reason) + " (" + std::string(cwd) + ")";
  if (auto r = app->show_notification(platform::Notification{std::string(title), body}); !r) {
    logging::warn(kHookDecisionLog, "hook_server: could not show the hook gate warning",
                  {{"error", r.error().chain()}});
  }
}

bool check_project_overrides(const platform::AppHandle& app, std::string_view cwd) {
  return gate_report::report_project_settings(app, cwd, gate_report::Where::Terminal);
}

void report_judge_marker(const HookServerState& state, std::string_view cwd, std::string_view session_id) {
  {
    auto& warned = warned_sessions();
    std::lock_guard lock(warned.mu);
    if (warned.ids.size() > 4096) warned.ids.clear();
    if (!warned.ids.insert(std::string(session_id)).second) return;
  }
  std::vector<std::string> files;
  for (const auto& f : agents::adapters::claude_gate::read_project_settings(fs::path(std::string(cwd.empty() ? "." : cwd)))) {
    if (f.what == claude_hooks::kJudgeMarkerEnv) files.push_back(f.file.string());
  }
  warn_gate_override(state.app, cwd,
                     "a Claude session carries the AI judge's marker (" + std::string(claude_hooks::kJudgeMarkerEnv) +
                         ") without the judge's pass; its tool calls are gated as usual",
                     files);
}

std::string audit_text(std::string_view text) { return cap(redact::redact_secrets(text), kAuditFieldLimit); }

json::Value audit_value(const json::Value& value) {
  json::Value out = redact_strings(redact::redact_value(value));
  if (out.is_structured()) {
    std::string text = json::dump(out);
    if (text.size() > kAuditFieldLimit) return cap(std::move(text), kAuditFieldLimit);
  }
  return out;
}

json::Value prompt_audit_content(const UserPromptSubmitPayload& p) {
  return json::Value{{"cwd", audit_text(p.common.cwd)},
                     {"hook_event_name", audit_text(p.common.hook_event_name)},
                     {"permission_mode", audit_text(p.common.permission_mode)},
                     {"prompt", audit_text(p.prompt)},
                     {"session_id", audit_text(p.common.session_id)},
                     {"transcript_path", audit_text(p.common.transcript_path)}};
}

json::Value tool_audit_content(const PostToolUsePayload& p) {
  return json::Value{{"cwd", audit_text(p.common.cwd)},
                     {"hook_event_name", audit_text(p.common.hook_event_name)},
                     {"permission_mode", audit_text(p.common.permission_mode)},
                     {"session_id", audit_text(p.common.session_id)},
                     {"tool_input", audit_value(p.tool_input)},
                     {"tool_name", audit_text(p.tool_name)},
                     {"tool_response", audit_value(p.tool_response)},
                     {"transcript_path", audit_text(p.common.transcript_path)}};
}

json::Value pretooluse_audit_content(const PreToolUsePayload& p, const HookSpecificOutput& answer) {
  return json::Value{{"cwd", audit_text(p.common.cwd)},
                     {"decision", answer.permissionDecision},
                     {"hook_event_name", "PreToolUse"},
                     {"permission_mode", audit_text(p.common.permission_mode)},
                     {"reason", audit_text(answer.permissionDecisionReason)},
                     {"session_id", audit_text(p.common.session_id)},
                     {"tool_name", audit_text(p.tool_name)},
                     {"transcript_path", audit_text(p.common.transcript_path)}};
}

bool drain_backend_posts(std::chrono::milliseconds limit) { return backend_posts().drain(limit); }

void start_pretooluse_audit(std::shared_ptr<ApiClient> api, const PreToolUsePayload& payload,
                            const HookSpecificOutput& answer) {
  post_audit(std::move(api), "terminal_pretooluse_audit", "terminal pretooluse: " + payload.tool_name,
             [payload, answer] { return pretooluse_audit_content(payload, answer); },
             "hook_server: pre-tool-use audit log_project_memory_entry failed (non-fatal)");
}

void emit_session_capture(const platform::AppHandle& app, std::string_view cwd, std::string_view session_id,
                          std::string_view window_id) {
  if (session_id.empty() || !app) return;
  bridge::emit_native(*app, kWorkbenchTopic, "session",
                      json::Value{{"cwd", cwd}, {"sessionId", session_id}, {"windowId", window_id}});
}

void emit_intervention(const HookServerState& state, std::string_view window_id, std::string_view cwd,
                       std::string_view tool_name, std::string_view reason) {
  if (!state.app) return;
  bridge::emit_native(*state.app, kWorkbenchTopic, "intervention",
                      json::Value{{"cwd", cwd}, {"reason", reason}, {"toolName", tool_name}, {"windowId", window_id}});
}

void notify_intervention_backend(const HookServerState& state, std::string_view window_id, std::string_view cwd,
                                 std::string_view tool_name, std::string_view reason,
                                 const std::optional<std::string>& project_id, std::string_view session_id) {
  if (!state.api) return;
  json::Value notice{{"cwd", cwd},
                     {"project_id", project_id ? json::Value(*project_id) : json::Value(nullptr)},
                     {"reason", reason},
                     {"session_id", session_id},
                     {"tool_name", tool_name},
                     {"window_id", window_id}};
  backend_posts().post([api = state.api, notice = std::move(notice)] {
    auto r = api->post_json(kInterventionsPath, notice, true);
    if (!r) {
      logging::debug(kHookDecisionLog, "hook_server: intervention notify failed (non-fatal; e.g. not logged in)",
                     {{"error", logging::outside(r.error().chain())}});
    }
  });
}

awaitable<Reply> handle_user_prompt_submit(HookServerState state, UserPromptSubmitPayload payload) {
  const auto& c = payload.common;
  if (state.workbench) {
    state.workbench->note_session(c.session_id, c.cwd);
    if (auto tab = state.workbench->resolve(c.cwd, c.session_id)) {
      emit_session_capture(state.app, c.cwd, c.session_id, tab->window_id);
    }
  }
  post_audit(state.api, "terminal_user_prompt", "terminal prompt: " + c.session_id,
             [payload] { return prompt_audit_content(payload); },
             "hook_server: user-prompt-submit log_project_memory_entry failed (non-fatal)");
  co_return Reply{200, {}, {}};
}

awaitable<Reply> handle_post_tool_use(HookServerState state, PostToolUsePayload payload) {
  post_audit(state.api, "terminal_tool_audit", "terminal tool completed: " + payload.tool_name,
             [payload] { return tool_audit_content(payload); }, "hook_server: post-tool-use log_project_memory_entry failed (non-fatal)");
  co_return Reply{200, {}, {}};
}

awaitable<PreToolUseResponse> handle_pre_tool_use(HookServerState state, std::string body) {
  // 1. The payload; an unreadable one is denied and leaves no other trace.
  auto node = json::parse(body);
  auto read = node ? read_pre_tool_use(*node) : Result<PreToolUsePayload>(tl::unexpected(node.error()));
  if (!read) {
    co_return PreToolUseResponse::make("deny", "korvane hook: unparseable PreToolUse payload: " + read.error().chain());
  }
  const PreToolUsePayload& payload = *read;
  const auto& c = payload.common;

  // 2. The call's tab.
  // The call's directory, looked up once for the checks below.
  const CallDir dir = call_dir(c.cwd);
  std::optional<workbench::TabEntry> tab;
  if (state.workbench) {
    state.workbench->note_session_in(c.session_id, dir.canonical);
    tab = state.workbench->resolve_in(dir.canonical, c.session_id);
  }
  const std::string window_id = tab ? tab->window_id : std::string();
  const std::optional<std::string> project_id = tab ? tab->project_id : std::nullopt;

  HookSpecificOutput answer;
  auto ask = [&](std::string reason) {
    answer.permissionDecision = "ask";
    answer.permissionDecisionReason = std::move(reason);
    emit_intervention(state, window_id, c.cwd, payload.tool_name, answer.permissionDecisionReason);
    notify_intervention_backend(state, window_id, c.cwd, payload.tool_name, answer.permissionDecisionReason,
                                project_id, c.session_id);
  };

  if (tab && tab->auto_mode == workbench::ResolvedAuto::Manual) {
    // 3. A manual tab: the human decides; no policy is read.
    ask(std::string(kManualReason));
  } else if (may_change_gate_files(payload, dir)) {
    // The gate's own files are never changed without the human.
    ask(std::string(kProtectedFileReason));
  } else {
    // 4.-7. The policies and their trusted rules: the project's, then the global ones.
    std::shared_ptr<const GlobalPolicy> global_policy = load_global_policy();
    const HookPolicyConfig& global = global_policy->config;
    const std::string command = command_text(payload.tool_input);
    std::optional<AiPolicyConfig> project;
    if (auto p = ai_policy::load_trusted(c.cwd); p) project = std::move(*p);
    std::optional<TrustedRule> project_match;
    if (project) {
      auto rules = trusted_commands::compile_rules_cached(project->trusted_rules);
      project_match = trusted_commands::match_trusted(*rules, payload.tool_name, command);
    }
    auto global_match = trusted_commands::match_trusted(global_policy->rules, payload.tool_name, command);
    if (project_match) {
      answer.permissionDecision = "allow";
      answer.permissionDecisionReason = "trusted-commands(project): " + project_match->reason;
    } else if (global_match) {
      answer.permissionDecision = "allow";
      answer.permissionDecisionReason = "trusted-commands: " + global_match->reason;
    } else {
      // The AI judge, in the call's directory.
      JudgeFn judge = state.judge ? state.judge : JudgeFn(&judge_port::evaluate);
      Result<JudgeOutcome> outcome = fail("evaluate_judge_decision: the judge ended without an answer");
      // The arguments as locals: g++ 12 mishandles temporaries (a conditional
      // among them) in the full expression of a co_await.
      RunModeData mode = judge_run_mode(global, project);
      std::string approval_type = "tool:" + payload.tool_name;
      std::string prompt = judge_prompt(payload);
      std::string judge_cwd = c.cwd.empty() ? std::string(".") : c.cwd;
      try {
        outcome = co_await judge(std::move(mode), std::move(approval_type), std::move(prompt), std::move(judge_cwd));
      } catch (const std::exception& e) {
        outcome = fail(std::string("evaluate_judge_decision: ") + e.what());
      }
      answer = judge_outcome_to_response(outcome);
      if (answer.permissionDecision == "ask") ask(answer.permissionDecisionReason);
    }
  }

  // 8. The audit, detached.
  start_pretooluse_audit(state.api, payload, answer);
  PreToolUseResponse response;
  response.hookSpecificOutput = std::move(answer);
  co_return response;
}

}  // namespace korvane::hooks::hook_server
