#include "agents/runtime_scanner.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <re2/re2.h>

#include "core/config.hpp"
#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"
#include "agents/accounts.hpp"
#include "agents/custom_config.hpp"
#include "base/url_util.hpp"

namespace korvane::agents {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using url_util::trim_unicode_space;

namespace {

// ---------------------------------------------------------------------------
// A value set once and awaited by any number of coroutines, each resumed on
// its own executor.

class Waiter {
 public:
  template <class Handler>
  explicit Waiter(Handler&& h) : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}
  void post() {
    auto impl = std::move(impl_);
    if (impl) impl->post();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post() = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& handler)
        : h(std::move(handler)), work(asio::make_work_guard(asio::get_associated_executor(h))) {}
    void post() override {
      // The work guard ends inside the posted handler, on the waiter's own
      // executor: released here, after the post, it could touch an executor
      // whose waiter has already resumed and gone.
      auto ex = work.get_executor();
      asio::post(ex, [h = std::move(h), work = std::move(work)]() mutable {
        work.reset();
        std::move(h)();
      });
    }
    Handler h;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  };
  std::unique_ptr<Base> impl_;
};

template <class T>
class Once {
 public:
  void set(T value) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(value);
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w.post();
  }

  // Completes once a value is set; returns a copy.
  asio::awaitable<T> get() {
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          std::unique_lock lock(mu_);
          if (value_) {
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          waiters_.emplace_back(std::move(handler));
        },
        asio::use_awaitable);
    co_await std::move(wait);
    std::lock_guard lock(mu_);
    co_return *value_;
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  std::vector<Waiter> waiters_;
};

// The scan jobs under way and the probes they run, so that a quit ends them.
struct ProbeState {
  std::mutex mu;
  std::condition_variable idle;
  std::set<pid_t> running;  // the probes' process groups
  std::size_t jobs = 0;     // scan jobs running on the pool
  bool stopped = false;
};

ProbeState& probe_state() {
  static ProbeState* s = new ProbeState();  // never destroyed: jobs may end after the exit handlers
  return *s;
}

// The probes of one batch of scan jobs. A caller that gives up on its scan
// (its cancellation slot is emitted, as for the losing side of `||`) stops
// its own batch: the probes it runs are killed and none starts after; a scan
// going on beside it is not touched. Guarded by `ProbeState::mu`.
struct ProbeGroup {
  std::set<pid_t> running;
  bool stopped = false;
};
// The batch of the job running on this thread, if any.
thread_local ProbeGroup* current_group = nullptr;

void stop_group(ProbeGroup& group) {
  ProbeState& st = probe_state();
  std::lock_guard lock(st.mu);
  group.stopped = true;
  for (pid_t pid : group.running)
    if (pid > 1) ::kill(-pid, SIGKILL);
}

// Whether no further probe may start: the program quits, or this thread's
// batch was given up.
bool probes_stopped() {
  ProbeState& st = probe_state();
  std::lock_guard lock(st.mu);
  return st.stopped || (current_group != nullptr && current_group->stopped);
}

void stop_at_exit() { stop_scanning(); }

// The pool for the blocking parts of a scan (file checks, account reads, the
// children it waits for). Never destroyed: a probe still running at exit must
// not hold up the end of the process; the exit handler ends the probes and
// waits for the jobs instead.
asio::thread_pool& probe_pool() {
  static asio::thread_pool* pool = [] {
    std::atexit(stop_at_exit);
    return new asio::thread_pool(std::max(1u, scanner_settings().pool_threads));
  }();
  return *pool;
}

// Runs a probe child unless scanning has stopped; none when it has (then or
// while the child ran: it was killed).
std::optional<process::Output> run_probe(const process::Command& cmd, process::RunOptions options) {
  ProbeState& st = probe_state();
  ProbeGroup* group = current_group;
  pid_t started = -1;
  options.on_start = [&st, &started, group](pid_t pid) {
    std::lock_guard lock(st.mu);
    if (pid < 0) {
      st.running.erase(started);
      if (group) group->running.erase(started);
      return;
    }
    started = pid;
    if (st.stopped || (group && group->stopped)) {
      ::kill(-pid, SIGKILL);
    } else {
      st.running.insert(pid);
      if (group) group->running.insert(pid);
    }
  };
  if (probes_stopped()) return std::nullopt;
  auto ran = process::run(cmd, options);
  if (!ran || probes_stopped()) return std::nullopt;
  return std::move(*ran);
}

// Runs every job on the probe pool at once and collects the results in job
// order; a job that throws gives nothing.
template <class T>
asio::awaitable<std::vector<std::optional<T>>> run_all(std::vector<std::function<T()>> jobs) {
  struct State {
    std::mutex mu;
    std::vector<std::optional<T>> results;
    std::size_t remaining = 0;
    Once<bool> done;
  };
  auto st = std::make_shared<State>();
  st->results.resize(jobs.size());
  st->remaining = jobs.size();
  if (jobs.empty()) co_return std::vector<std::optional<T>>{};
  // A caller that has given up before the batch starts gets nothing at once.
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none) co_return std::vector<std::optional<T>>(jobs.size());
  auto group = std::make_shared<ProbeGroup>();
  asio::cancellation_slot slot = cancel.slot();
  if (slot.is_connected()) slot.assign([group](asio::cancellation_type) { stop_group(*group); });
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    asio::post(probe_pool(), [st, i, group, job = std::move(jobs[i])] {
      std::optional<T> result;
      ProbeState& probes = probe_state();
      bool run_it = false;
      {
        std::lock_guard lock(probes.mu);
        run_it = !probes.stopped;
        if (run_it) ++probes.jobs;
      }
      // After a quit a job gives nothing, and runs nothing.
      if (run_it) {
        current_group = group.get();
        try {
          result = job();
        } catch (...) {
        }
        current_group = nullptr;
        std::lock_guard lock(probes.mu);
        --probes.jobs;
        probes.idle.notify_all();
      }
      bool last;
      {
        std::lock_guard lock(st->mu);
        st->results[i] = std::move(result);
        last = --st->remaining == 0;
      }
      if (last) st->done.set(true);
    });
  }
  // The killed probes' jobs return at once, so a given-up batch ends soon
  // and nothing of it outlives the caller's wait.
  auto done = st->done.get();
  co_await std::move(done);
  if (slot.is_connected()) slot.clear();
  std::lock_guard lock(st->mu);
  co_return std::move(st->results);
}

template <class T>
asio::awaitable<T> run_one(std::function<T()> job) {
  std::vector<std::function<T()>> jobs;
  jobs.push_back(std::move(job));
  auto all = run_all<T>(std::move(jobs));
  auto results = co_await std::move(all);
  if (!results.front()) throw std::runtime_error("blocking job failed");
  co_return std::move(*results.front());
}

// ---------------------------------------------------------------------------
// Lookups.

std::optional<fs::path> home_dir_env() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

// Exists, is a regular file after following links, and has an execute bit.
bool is_executable_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool is_regular_after_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Lines as the tools print them: split at "\n", a "\r" before it removed,
// no empty last line for a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::optional<fs::path> path_lookup(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    fs::path p(name);
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  const char* path_var = std::getenv("PATH");
  if (path_var == nullptr) return std::nullopt;
  auto found = process::find_executable(name, path_var);
  if (!found) return std::nullopt;
  return fs::path(*found);
}

bool shell_safe_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The mark of each answer of the login shell, at the start of its own line:
// what the user's start-up files print goes before or between, never on it.
constexpr std::string_view kLookupMark = "korvane-lookup";

// `command -v NAME` for every one of `names` (plain words only) in one run
// of the user's login shell: for each name the line "<mark> NAME PATH" gives
// the answer when PATH names a regular file and the shell ended in time. A
// login shell that loads a version manager can take a second to start, and
// such shells started side by side may wait on each other's locks: one run
// answers a whole scan.
std::map<std::string, fs::path, std::less<>> login_shell_lookup(const std::vector<std::string>& names) {
  std::map<std::string, fs::path, std::less<>> found;
  if (names.empty()) return found;
  const char* shell_env = std::getenv("SHELL");
  std::string shell = (shell_env != nullptr && json::is_valid_utf8(shell_env)) ? shell_env : "/bin/zsh";
  std::string script = "for n in";
  for (const auto& name : names) {
    script += ' ';
    script += name;
  }
  script += "; do printf '\\n";
  script += kLookupMark;
  script += " %s %s\\n' \"$n\" \"$(command -v \"$n\" 2>/dev/null)\"; done";
  process::Command cmd;
  cmd.program = shell;
  cmd.args = {"-l", "-i", "-c", script};
  cmd.cwd = scanner_settings().probe_cwd;
  cmd.in = process::Stdio::Null;
  cmd.out = process::Stdio::Pipe;
  cmd.err = process::Stdio::Null;
  // An interactive shell must not find a terminal to stop on.
  cmd.new_session = true;
  auto ran = run_probe(cmd, {.timeout = scanner_settings().shell_timeout, .stdin_data = std::nullopt});
  if (!ran || ran->timed_out) return found;
  const std::string text = json::sanitize_utf8(ran->out);
  for (std::string_view line : split_lines(text)) {
    line = trim_unicode_space(line);
    if (line.size() <= kLookupMark.size() || line.substr(0, kLookupMark.size()) != kLookupMark ||
        line[kLookupMark.size()] != ' ')
      continue;
    line.remove_prefix(kLookupMark.size() + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, space);
    const std::string_view answer = trim_unicode_space(line.substr(space + 1));
    if (answer.empty() || std::find(names.begin(), names.end(), name) == names.end()) continue;
    fs::path p(answer);
    if (is_regular_after_links(p)) found.emplace(std::string(name), std::move(p));
  }
  return found;
}

// Where a tool is, after PATH and the login shell: the usual home folders,
// nvm's version folders (the last one first), then the system folders.
std::optional<fs::path> folder_lookup(std::string_view name) {
  if (auto home = home_dir_env()) {
    static constexpr std::string_view kHomeFolders[] = {
        ".local/bin",   ".asdf/shims", ".mise/shims",    ".local/share/mise/shims", ".cargo/bin",
        ".bun/bin",     ".deno/bin",   ".npm-global/bin", ".volta/bin",              ".local/share/pnpm",
        "Library/pnpm", "n/bin",       "bin",
    };
    for (auto folder : kHomeFolders) {
      fs::path candidate = *home / folder / name;
      if (is_executable_file(candidate)) return candidate;
    }
    // nvm: version folders in byte order, the last one first.
    std::vector<fs::path> versions;
    std::error_code ec;
    fs::directory_iterator it(*home / ".nvm" / "versions" / "node", ec);
    if (!ec) {
      for (const auto& entry : it) {
        std::error_code dir_ec;
        if (fs::is_directory(entry.path(), dir_ec) && !dir_ec) versions.push_back(entry.path());
      }
      std::sort(versions.begin(), versions.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
      });
      for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
        fs::path candidate = *v / "bin" / name;
        if (is_executable_file(candidate)) return candidate;
      }
    }
  }
  for (const auto& dir : scanner_settings().system_dirs) {
    fs::path candidate = dir / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// The lookups of one scan: PATH first; for the plain names PATH does not
// give, one login shell for all of them, started by the first lookup that
// needs it and shared by the rest (which wait for it); then the folders.
class BinaryResolver {
 public:
  explicit BinaryResolver(std::vector<std::string> names) : names_(std::move(names)) {}

  std::optional<fs::path> resolve(std::string_view name) {
    if (auto p = path_lookup(name)) return p;
    if (shell_safe_name(name)) {
      std::call_once(shell_once_, [this] {
        std::vector<std::string> ask;
        for (const auto& n : names_)
          if (shell_safe_name(n) && std::find(ask.begin(), ask.end(), n) == ask.end() && !path_lookup(n))
            ask.push_back(n);
        from_shell_ = login_shell_lookup(ask);
      });
      if (auto it = from_shell_.find(name); it != from_shell_.end()) return it->second;
    }
    return folder_lookup(name);
  }

 private:
  std::vector<std::string> names_;
  std::once_flag shell_once_;
  std::map<std::string, fs::path, std::less<>> from_shell_;
};

const RE2& version_re() {
  static const RE2* re = [] {
    RE2::Options options;
    options.set_log_errors(false);
    auto* r = new RE2(R"(v?(\p{Nd}+\.\p{Nd}+(?:\.\p{Nd}+){0,2}))", options);
    if (!r->ok()) std::abort();  // the pattern is fixed
    return r;
  }();
  return *re;
}

std::string path_text(const fs::path& p) { return json::sanitize_utf8(p.native()); }

DetectedRuntime probe_extra(const UserExtra& extra, BinaryResolver& resolver) {
  DetectedRuntime d;
  d.name = extra.display_name;
  d.provider = extra.provider;
  d.bin = extra.bin;
  if (auto path = resolver.resolve(extra.bin)) {
    d.version = detect_version(*path);
    d.path = path_text(*path);
    d.status = RuntimeStatus::online;
  }
  return d;
}

// The custom definitions of "runtime_custom.json", looked up along PATH only
// and never run.
std::vector<DetectedRuntime> custom_entries(const fs::path& config_dir) {
  auto configs = agents::load_configs(config_dir);
  if (!configs) {
    logging::warn(kScannerLogTarget, "runtime_scanner: failed to load custom adapter list",
                  {{"error", logging::outside(configs.error().chain())}});
    return {};
  }
  std::vector<DetectedRuntime> out;
  for (const auto& c : *configs) {
    DetectedRuntime d;
    d.name = c.name;
    d.provider = c.kind;
    d.bin = c.command;
    if (auto path = path_lookup(c.command)) {
      d.path = path_text(*path);
      d.status = RuntimeStatus::online;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// ---------------------------------------------------------------------------
// SCAN_CACHE.

struct ScanCache {
  std::vector<DetectedRuntime> list;
  std::chrono::steady_clock::time_point stored;
};

// A scan in progress that stale callers wait for. `nullopt` when the scan
// was abandoned (its coroutine destroyed): the waiters then start over.
using SharedScan = Once<std::optional<std::vector<DetectedRuntime>>>;

struct CacheState {
  std::mutex mu;
  std::optional<ScanCache> cache;
  std::shared_ptr<SharedScan> in_flight;
  std::function<void()> on_change;
};

CacheState& cache_state() {
  static CacheState* s = new CacheState();
  return *s;
}

// Completes the shared scan on every way out of the scanning coroutine.
struct InFlightGuard {
  std::shared_ptr<SharedScan> scan;
  std::optional<std::vector<DetectedRuntime>> result;
  ~InFlightGuard() {
    {
      std::lock_guard lock(cache_state().mu);
      if (cache_state().in_flight == scan) cache_state().in_flight.reset();
    }
    scan->set(std::move(result));
  }
};

// Runs the scan of `mine`, stores its list and tells the listener when the
// list differs from the one it replaces.
asio::awaitable<std::vector<DetectedRuntime>> fill_cache(std::shared_ptr<SharedScan> mine) {
  auto& state = cache_state();
  InFlightGuard guard{mine, std::nullopt};
  auto scan = scan_runtimes();
  std::vector<DetectedRuntime> list = co_await std::move(scan);
  // A scan cut short by a quit found nothing worth keeping: its waiters get
  // it, the cache does not.
  if (scanning_stopped()) {
    guard.result = list;
    co_return list;
  }
  std::function<void()> notify;
  {
    std::lock_guard lock(state.mu);
    const bool changed = !state.cache || state.cache->list != list;
    state.cache = ScanCache{list, std::chrono::steady_clock::now()};
    if (changed) notify = state.on_change;
  }
  guard.result = list;
  if (notify) notify();
  co_return list;
}

agents::RuntimeDetection detection_from(const std::vector<DetectedRuntime>& list, const std::string& provider) {
  agents::RuntimeDetection d;
  auto it = std::find_if(list.begin(), list.end(), [&](const DetectedRuntime& r) { return r.provider == provider; });
  if (it == list.end()) {
    d.error = provider + " not registered in scanner";
  } else if (it->status == RuntimeStatus::online && !it->path.empty()) {
    d.available = true;
    d.version = it->version;
    d.binary_path = it->path;
    d.account = it->account;
  } else {
    d.error = provider + " binary not found on PATH";
  }
  return d;
}

}  // namespace

ScannerSettings& scanner_settings() {
  // Never destroyed: a scan still running on a pool thread while the process
  // exits reads these after the exit handlers have run.
  static ScannerSettings* s = new ScannerSettings;
  return *s;
}

std::vector<BuiltinCandidate> builtin_candidates() {
  return {
      {{"claude", "claude-code"}, "Claude Code", "claude"},
      {{"codex", "codex-cli"}, "OpenAI Codex", "codex"},
      {{"gemini", "gemini-cli"}, "Gemini CLI", "gemini"},
      {{"agent", "cursor-agent", "cursor"}, "Cursor Agent", "cursor"},
      {{"copilot", "gh-copilot", "github-copilot-cli"}, "GitHub Copilot CLI", "copilot"},
      {{"opencode"}, "OpenCode", "opencode"},
      {{"openclaw", "oc"}, "OpenClaw", "openclaw"},
      {{"hermes"}, "Hermes ACP", "hermes"},
      {{"kimi"}, "Kimi ACP", "kimi"},
      {{"pi"}, "Pi", "pi"},
      {{"aider"}, "Aider", "aider"},
      {{"cline"}, "Cline", "cline"},
      {{"continue"}, "Continue", "continue"},
      {{"cody"}, "Cody", "cody"},
  };
}

std::string normalize_provider_id(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x80) {
      char ch = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == ':';
      out.push_back(keep ? ch : '-');
      ++i;
      continue;
    }
    // One "-" for the whole multi-byte character (an invalid byte counts as one).
    std::size_t len = 1;
    while (i + len < trimmed.size() && len < 4 && (static_cast<unsigned char>(trimmed[i + len]) & 0xC0) == 0x80) ++len;
    out.push_back('-');
    i += len;
  }
  if (out.empty()) return "user:unnamed";
  if (out.starts_with("user:") || out.starts_with("custom:")) return out;
  return "user:" + out;
}

std::vector<UserExtra> load_user_extras(const fs::path& config_dir) {
  const fs::path path = config_dir / kExtrasFileName;
  auto bytes = fsutil::read_file(path);
  if (!bytes) return {};
  auto parsed = json::from_text<RawExtrasFile>(*bytes);
  if (!parsed) {
    logging::warn(kScannerLogTarget, "runtime_scanner_extras.json malformed; ignoring",
                  {{"error", logging::outside(parsed.error().chain())}, {"path", logging::outside(path_text(path))}});
    return {};
  }
  std::vector<UserExtra> out;
  for (const auto& raw : parsed->extras) {
    UserExtra e;
    e.bin = std::string(trim_unicode_space(raw.bin));
    if (e.bin.empty()) continue;
    if (raw.display_name && !trim_unicode_space(*raw.display_name).empty()) e.display_name = *raw.display_name;
    else e.display_name = e.bin;
    e.provider = normalize_provider_id(raw.provider ? std::string_view(*raw.provider) : std::string_view(e.bin));
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<fs::path> resolve_binary(std::string_view name) {
  BinaryResolver one({std::string(name)});
  return one.resolve(name);
}

std::optional<std::string> extract_version(std::string_view text) {
  const std::string clean = json::sanitize_utf8(text);
  for (std::string_view line : split_lines(clean)) {
    line = trim_unicode_space(line);
    if (line.empty()) continue;
    std::string version;
    if (RE2::PartialMatch(line, version_re(), &version)) return version;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> detect_version(const fs::path& executable) {
  std::error_code ec;
  fs::path program = fs::absolute(executable, ec);
  if (ec) program = executable;
  // One limit for all the arguments of one executable: a tool that hangs on
  // the first is not given the whole limit again for each of the others.
  const auto deadline = std::chrono::steady_clock::now() + scanner_settings().version_timeout;
  for (const char* arg : {"--version", "-v", "version"}) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    process::Command cmd;
    cmd.program = program.native();
    cmd.args = {arg};
    cmd.cwd = scanner_settings().probe_cwd;
    cmd.in = process::Stdio::Null;
    // Stderr is kept from its start: the version is on the first line there,
    // however much the tool writes after it.
    auto ran = run_probe(cmd, {.timeout = left, .stdin_data = std::nullopt, .capture_stderr = true});
    // A child that cannot start or runs past the limit tells nothing; after
    // a quit no further argument is tried.
    if (probes_stopped()) break;
    if (!ran || ran->timed_out) continue;
    if (auto v = extract_version(trim_unicode_space(json::sanitize_utf8(ran->out)))) return v;
    if (auto v = extract_version(trim_unicode_space(json::sanitize_utf8(ran->err)))) return v;
  }
  return std::nullopt;
}

namespace {

DetectedRuntime detect_with(const BuiltinCandidate& candidate, BinaryResolver& resolver) {
  DetectedRuntime d;
  d.name = candidate.display_name;
  d.provider = candidate.provider;
  for (const auto& name : candidate.bins) {
    if (auto path = resolver.resolve(name)) {
      d.version = detect_version(*path);
      d.account = agents::detect_account(candidate.provider);
      d.bin = name;
      d.path = path_text(*path);
      d.status = RuntimeStatus::online;
      return d;
    }
  }
  d.bin = candidate.bins.front();
  d.account = agents::detect_account(candidate.provider);
  return d;
}

}  // namespace

DetectedRuntime detect_for_bin(const BuiltinCandidate& candidate) {
  BinaryResolver resolver(candidate.bins);
  return detect_with(candidate, resolver);
}

asio::awaitable<std::vector<DetectedRuntime>> scan_runtimes() {
  auto config_dir = AppConfig::config_dir();
  std::optional<fs::path> dir;
  if (config_dir) dir = *config_dir;

  // GCC 12 destroys temporaries of a co_await expression twice: every
  // argument of an awaited call below is a named variable.
  asio::cancellation_state given_up = co_await asio::this_coro::cancellation_state;
  if (given_up.cancelled() != asio::cancellation_type::none) co_return std::vector<DetectedRuntime>{};
  std::vector<UserExtra> extras;
  if (dir) {
    std::function<std::vector<UserExtra>()> load = [d = *dir] { return load_user_extras(d); };
    auto op = run_one<std::vector<UserExtra>>(std::move(load));
    extras = co_await std::move(op);
  }

  // Every name the scan may look for, so that one login shell answers all.
  std::vector<BuiltinCandidate> candidates = builtin_candidates();
  std::vector<std::string> names;
  for (const auto& c : candidates)
    for (const auto& b : c.bins) names.emplace_back(b);
  for (const auto& e : extras) names.push_back(e.bin);
  auto resolver = std::make_shared<BinaryResolver>(std::move(names));
  std::vector<std::function<DetectedRuntime()>> jobs;
  for (auto& c : candidates)
    jobs.push_back([c = std::move(c), resolver] { return detect_with(c, *resolver); });
  for (auto& e : extras) jobs.push_back([e = std::move(e), resolver] { return probe_extra(e, *resolver); });
  auto probes = run_all<DetectedRuntime>(std::move(jobs));
  auto results = co_await std::move(probes);

  std::vector<DetectedRuntime> out;
  out.reserve(results.size());
  for (auto& r : results)
    if (r) out.push_back(std::move(*r));

  // A scan its caller gave up on ends here: what it found is not asked for.
  if (given_up.cancelled() != asio::cancellation_type::none) co_return out;
  if (dir) {
    std::function<std::vector<DetectedRuntime>()> load = [d = *dir] { return custom_entries(d); };
    auto op = run_one<std::vector<DetectedRuntime>>(std::move(load));
    auto custom = co_await std::move(op);
    for (auto& c : custom) out.push_back(std::move(c));
  }
  co_return out;
}

asio::awaitable<agents::RuntimeDetection> detect_by_provider(std::string provider) {
  auto& state = cache_state();
  for (;;) {
    std::shared_ptr<SharedScan> wait_for;
    std::shared_ptr<SharedScan> mine;
    std::optional<std::vector<DetectedRuntime>> cached;
    {
      std::lock_guard lock(state.mu);
      if (state.cache) {
        // What the last scan found answers at once; a list past its window
        // is refreshed behind the answer, one refresh at a time.
        cached = state.cache->list;
        const bool stale = std::chrono::steady_clock::now() - state.cache->stored >= scanner_settings().cache_window;
        if (stale && !state.in_flight) {
          mine = std::make_shared<SharedScan>();
          state.in_flight = mine;
        }
      } else if (state.in_flight) {
        wait_for = state.in_flight;
      } else {
        mine = std::make_shared<SharedScan>();
        state.in_flight = mine;
      }
    }
    if (cached) {
      if (mine) {
        auto ex = co_await asio::this_coro::executor;
        auto refresh = fill_cache(std::move(mine));
        asio::co_spawn(ex, std::move(refresh), asio::detached);
      }
      co_return detection_from(*cached, provider);
    }
    if (wait_for) {
      auto op = wait_for->get();
      auto shared = co_await std::move(op);
      if (shared) co_return detection_from(*shared, provider);
      continue;  // that scan was abandoned: look again
    }
    auto fill = fill_cache(std::move(mine));
    std::vector<DetectedRuntime> list = co_await std::move(fill);
    co_return detection_from(list, provider);
  }
}

asio::awaitable<void> warm_scan_cache() {
  auto detect = detect_by_provider("claude");
  (void)co_await std::move(detect);
}

void on_scan_cache_change(std::function<void()> listener) {
  std::lock_guard lock(cache_state().mu);
  cache_state().on_change = std::move(listener);
}

bool scan_cache_refreshing() {
  std::lock_guard lock(cache_state().mu);
  return cache_state().in_flight != nullptr;
}

void stop_scanning(std::chrono::milliseconds limit) {
  ProbeState& st = probe_state();
  std::unique_lock lock(st.mu);
  st.stopped = true;
  for (pid_t group : st.running)
    if (group > 1) ::kill(-group, SIGKILL);
  // The killed probes' jobs return at once; one busy elsewhere (a file
  // read) gets `limit`.
  st.idle.wait_for(lock, limit, [&] { return st.jobs == 0; });
}

bool scanning_stopped() {
  std::lock_guard lock(probe_state().mu);
  return probe_state().stopped;
}

void clear_scan_cache() {
  std::lock_guard lock(cache_state().mu);
  cache_state().cache.reset();
}

}  // namespace korvane::agents

namespace korvane::json {

Result<void> Codec<agents::RawExtraEntry>::read(const Node& n, agents::RawExtraEntry& out) {
  if (n.kind == Kind::Array) {
    if (n.items.empty() || n.items.size() > 3) {
      return failf("invalid length {}, expected struct RawExtraEntry with 3 elements", n.items.size());
    }
    KV_TRY(Codec<std::string>::read(n.items[0], out.bin));
    if (n.items.size() > 1) KV_TRY(Codec<std::optional<std::string>>::read(n.items[1], out.display_name));
    if (n.items.size() > 2) KV_TRY(Codec<std::optional<std::string>>::read(n.items[2], out.provider));
    return {};
  }
  RecordReader r;
  register_fields(r, out);
  return r.read(n);
}

Result<void> Codec<agents::RawExtrasFile>::read(const Node& n, agents::RawExtrasFile& out) {
  if (n.kind == Kind::Array) {
    if (n.items.size() > 1) return failf("invalid length {}, expected struct RawExtrasFile with 1 element", n.items.size());
    if (n.items.size() == 1) KV_TRY(Codec<std::vector<agents::RawExtraEntry>>::read(n.items[0], out.extras));
    return {};
  }
  RecordReader r;
  register_fields(r, out);
  return r.read(n);
}

}  // namespace korvane::json
