/*
 * Puts an operating-system sandbox around a launch command by rewriting the command in place. The
 * entry point checks the workspace path, turns the profile name into an enum value and hands over
 * to the macOS or bubblewrap path, or leaves the command alone. Both paths do everything that can
 * fail first and rewrite the command as their last step, so an error leaves it untouched. The only
 * state kept between calls is a mutex-guarded set of bubblewrap paths that have already passed a
 * trial run.
 */
#include "runtime/sandbox.hpp"

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/fsutil.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"

namespace korvane::runtime::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "korvane::runtime::sandbox";

// How long the check that bubblewrap can create its namespaces may take.
constexpr std::chrono::milliseconds kProbeTimeout{10000};

// A requested name in double quotes, with backslash escapes for quotes,
// backslashes and control characters.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// A string literal of the profile language.
std::string profile_literal(std::string_view text) {
  // Without the escapes a quote in a path would end the literal early and change the rule around
  // it: /w/a"b must become "/w/a\"b".
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// Keeps unset (nullopt) apart from set but empty (an empty string); callers treat the two
// differently.
std::optional<std::string> env_var(const char* name) {
  const char* value = ::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

enum class Resolved { none, macos, linux_bwrap, windows_noop };

// An unknown name gives nullopt, which the caller reports as an error, so a misspelt profile never
// falls back to running without a sandbox.
std::optional<Resolved> resolve(std::string_view name) {
  // "auto" on this platform is bubblewrap.
  if (name.empty() || name == "auto") return Resolved::linux_bwrap;
  if (name == kMacos) return Resolved::macos;
  if (name == kNone) return Resolved::none;
  if (name == kLinuxBwrap) return Resolved::linux_bwrap;
  if (name == kWindowsNoop) return Resolved::windows_noop;
  return std::nullopt;
}

Result<std::string> wrap_macos(agents::LaunchCommand& command, const fs::path& workspace,
                               std::string_view session_id, const fs::path& base_dir) {
  // The session id names a file: refuse anything that could leave the folder.
  if (auto ok = ids::check_safe_id(session_id, "session id"); !ok) {
    return fail(std::move(ok).error().context("sandbox: profile file name"));
  }
  const fs::path dir = base_dir / "sandbox";
  if (auto made = fsutil::create_dirs(dir); !made) {
    return fail(std::move(made).error().context(fmt::format("sandbox: creating {}", dir.string())));
  }
  // One file per session id, so wrapping the same session again replaces its earlier profile.
  const fs::path file = dir / (std::string(session_id) + ".sb");
  if (auto written = fsutil::write_atomic(file, build_macos_profile(workspace)); !written) {
    return fail(std::move(written).error().context(fmt::format("sandbox: writing {}", file.string())));
  }
  rewrite_with_wrapper(command, "sandbox-exec", {"-f", file.string()});
  return std::string(kMacos);
}

// Whether bubblewrap at `path` can set up its namespaces here (a short run
// of `true` inside the same kind of sandbox). A success is remembered.
Result<void> probe_bwrap(const std::string& path) {
  // Shared by all calls in the process. Only successes are stored, so a failed probe is tried
  // again next time. The lock is not held while the probe runs; two callers may probe the same
  // path at once, and the second insert changes nothing.
  static std::mutex mu;
  static std::set<std::string> working;
  {
    std::lock_guard lock(mu);
    if (working.count(path)) return {};
  }
  process::Command probe;
  probe.program = path;
  // Repeats the mounts and namespace flags of bwrap_args, minus the workspace and cache bindings.
  // Change both together, or the probe stops testing what the real launch needs.
  probe.args = {"--ro-bind", "/", "/",           "--dev",         "/dev", "--proc", "/proc", "--tmpfs", "/tmp",
                "--unshare-pid", "--new-session", "--die-with-parent", "--",   "true"};
  probe.out = process::Stdio::Null;
  probe.err = process::Stdio::Pipe;
  auto out = process::run(probe, {.timeout = kProbeTimeout, .stdin_data = std::nullopt});
  if (!out) {
    return failf("sandbox_unavailable: bwrap could not be started (profile=linux-bwrap): {}", out.error().chain());
  }
  if (!out->status.success()) {
    // The error text prefers what bubblewrap wrote to stderr, without its trailing line ends; if
    // that is empty, it names the timeout or the exit status.
    std::string why = out->err_tail;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) why.pop_back();
    if (why.empty()) why = out->timed_out ? "timed out" : out->status.describe();
    return failf("sandbox_unavailable: bwrap cannot create its sandbox (profile=linux-bwrap): {}",
                 logging::outside(why));
  }
  std::lock_guard lock(mu);
  working.insert(path);
  return {};
}

Result<std::string> wrap_bwrap(agents::LaunchCommand& command, const fs::path& workspace) {
  const std::string path_var = env_var("PATH").value_or("");
  auto found = process::find_executable("bwrap", path_var);
  if (!found) return fail("sandbox_unavailable: bwrap binary not found on PATH (profile=linux-bwrap)");
  KV_TRY(probe_bwrap(*found));

  // The user's cache folder stays writable (tools keep their caches there).
  // It is created when missing so that the binding has a source.
  fs::path cache;
  // With HOME unset, empty or relative, the cache path stays empty and no binding is added.
  if (auto home = env_var("HOME"); home && !home->empty() && fs::path(*home).is_absolute()) {
    cache = fs::path(*home) / ".cache";
    if (auto made = fsutil::create_dirs(cache); !made) {
      logging::warn(kLogTarget, "sandbox: cache folder unavailable; it stays read-only",
                    {{"path", cache.string()}, {"error", made.error().chain()}});
      // An empty path makes bwrap_args leave the binding out; bubblewrap would refuse to start if
      // the source were missing.
      cache.clear();
    }
  }
  rewrite_with_wrapper(command, "bwrap", bwrap_args(workspace, cache));
  return std::string(kLinuxBwrap);
}

}  // namespace

std::vector<std::string> bwrap_args(const fs::path& workspace, const fs::path& cache_dir) {
  // Order matters, since bubblewrap applies mounts in turn. The workspace binding must follow the
  // read-only root to be writable, and follow the /tmp mount so that a workspace such as /tmp/w is
  // not hidden by it.
  std::vector<std::string> args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp",
                                   "--bind", workspace.string(), workspace.string()};
  if (!cache_dir.empty()) {
    args.insert(args.end(), {"--bind", cache_dir.string(), cache_dir.string()});
  }
  // Its own process namespace: the child sees and signals only its own
  // processes, and no /proc/<pid>/root leads back to the host's files. Its
  // own terminal session: it cannot type into a terminal it was started from.
  args.insert(args.end(), {"--unshare-pid", "--new-session", "--die-with-parent", "--"});
  // The list ends in "--", so whatever is appended next is taken as the program and its arguments,
  // even if it begins with a dash.
  return args;
}

std::string build_macos_profile(const fs::path& workspace) {
  const std::string home = env_var("HOME").value_or("/");
  std::string text;
  text += "(version 1)\n";
  // Later rules override earlier ones: allow everything, deny all writes, then allow writes again
  // below the listed folders. Moving the deny to the end would block those too.
  text += "(allow default)\n";
  text += "(deny file-write*)\n";
  text += "(allow file-write*\n";
  text += "    (subpath " + profile_literal(workspace.string()) + ")\n";
  text += "    (subpath " + profile_literal("/tmp") + ")\n";
  text += "    (subpath " + profile_literal("/private/tmp") + ")\n";
  text += "    (subpath " + profile_literal(home + "/Library/Caches") + ")\n";
  text += ")\n";
  return text;
}

void rewrite_with_wrapper(agents::LaunchCommand& command, std::string_view wrapper,
                          const std::vector<std::string>& wrapper_args) {
  // Built apart from the original because its program and arguments are still read here. Program
  // "agent" with argument "-p", wrapped by "sandbox-exec" with "-f x.sb", becomes: sandbox-exec -f
  // x.sb agent -p.
  agents::LaunchCommand wrapped;
  wrapped.program = std::string(wrapper);
  wrapped.args = wrapper_args;
  wrapped.args.push_back(command.program);
  wrapped.args.insert(wrapped.args.end(), command.args.begin(), command.args.end());
  wrapped.cwd = command.cwd;
  wrapped.env = command.env;
  command = std::move(wrapped);
}

Result<std::string> wrap(agents::LaunchCommand& command, std::string_view profile, const fs::path& workspace,
                         std::string_view session_id, const fs::path& base_dir) {
  // Checked before the profile is looked at, so even "none" needs an absolute workspace.
  if (!workspace.is_absolute()) {
    return failf("sandbox: workspace path must be absolute, got {}", excerpt(workspace.string()));
  }
  auto resolved = resolve(profile);
  if (!resolved) return failf("sandbox: unknown profile {}", quoted(std::string_view(excerpt(profile))));
  switch (*resolved) {
    case Resolved::none:
      return std::string(kNone);
    case Resolved::macos:
      return wrap_macos(command, workspace, session_id, base_dir);
    case Resolved::linux_bwrap:
      return wrap_bwrap(command, workspace);
    case Resolved::windows_noop:
      logging::warn(kLogTarget, "sandbox: windows requested noop — child runs without OS sandbox");
      return std::string(kWindowsNoop);
  }
  // Not reached for the four enum values, which all return above.
  return std::string(kNone);
}

}  // namespace korvane::runtime::sandbox
