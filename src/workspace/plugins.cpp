/*
 * Turns a short plugin reference into a git clone on disk and finds the skills folder in it. Text
 * goes through parse_plugin_ref, which splits off a revision and lets resolve_plugin_spec choose
 * the URL; ensure_cached then runs the blocking git work on that pair. The folder name is a hash
 * of URL and revision, so different pins of one plugin live side by side. An existing clone is
 * refreshed in place, while a new one is built in a temporary sibling folder and renamed. The git
 * runs and URL checks read the shared options() on each call.
 */
#include "workspace/plugins.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <openssl/evp.h>

#include "base/async.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/url_util.hpp"

namespace korvane::workspace::plugins {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// One instance for the whole process, built on first use. It is handed out by reference, so a
// change affects git runs that start later.
Options& options() {
  static Options o;
  return o;
}

namespace {

std::string_view trim(std::string_view s) { return url_util::trim_unicode_space(s); }

struct Alias {
  std::string_view name;
  std::string_view url;
};
constexpr Alias kAliases[] = {
    {"oh-my-claudecode", "https://github.com/Yeachan-Heo/oh-my-claudecode.git"},
    {"omc", "https://github.com/Yeachan-Heo/oh-my-claudecode.git"},
    {"omx", "https://github.com/Yeachan-Heo/oh-my-codex.git"},
    {"superpowers", "https://github.com/obra/superpowers.git"},
};

// Lowercase hex, 64 characters. With a revision the hashed bytes are a, "@", b: "u" and "v1" hash
// as "u@v1", while no revision hashes just "u". Changing this layout would orphan the existing
// cache folders.
std::string sha256_hex(std::string_view a, const std::optional<std::string>& b) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (b) {
    EVP_DigestUpdate(ctx, "@", 1);
    EVP_DigestUpdate(ctx, b->data(), b->size());
  }
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// "Some(128)", or "None" for a signal or a time-out.
std::string exit_form(const process::Output& out) {
  if (!out.timed_out && out.status.exited) return fmt::format("Some({})", out.status.code);
  return "None";
}

// One git run: no prompts, stdin /dev/null, only the allowed transports, a
// time limit. Output is captured (the tail of stderr kept for messages).
Result<process::Output> run_git(std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = "git";
  // The general "never" closes every transport, and the more specific protocol.<name>.allow
  // settings reopen single ones. These -c pairs must stand before the subcommand, so the caller's
  // arguments are appended last.
  cmd.args = {"-c", "protocol.allow=never", "-c", "protocol.https.allow=always"};
  if (options().allow_ssh_urls) {
    cmd.args.push_back("-c");
    cmd.args.push_back("protocol.ssh.allow=always");
  }
  if (options().allow_file_urls) {
    cmd.args.push_back("-c");
    cmd.args.push_back("protocol.file.allow=always");
  }
  for (auto& a : args) cmd.args.push_back(std::move(a));
  cmd.in = process::Stdio::Null;
  // Without this, git could ask for credentials on the terminal and wait until the time limit.
  cmd.env.set("GIT_TERMINAL_PROMPT", "0");
  process::RunOptions opts;
  opts.timeout = options().git_timeout;
  return process::run(std::move(cmd), opts);
}

template <class... A>
std::vector<std::string> argv(A&&... a) {
  std::vector<std::string> v;
  (v.emplace_back(std::forward<A>(a)), ...);
  return v;
}

bool url_allowed(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (url.starts_with("git@")) return options().allow_ssh_urls;
  if (url.starts_with("file://")) return options().allow_file_urls;
  return false;
}

// A reference to a repository on this machine: a file: URL, an absolute,
// home or relative path, or a path with a "." or ".." part.
bool is_local_reference(std::string_view t) {
  if (t.starts_with("file:") || t.starts_with("/") || t.starts_with("~") || t.starts_with("./") ||
      t.starts_with("../") || t == "." || t == "..") {
    return true;
  }
  // Remote forms leave here, so a ".." inside a URL path does not make it local.
  if (t.find("://") != std::string_view::npos || t.starts_with("git@")) return false;
  std::size_t start = 0;
  // Checks each part between slashes: "owner/repo" passes as remote, "owner/../repo" is local. The
  // <= admits the empty part after a trailing slash, where the search finds no further slash and
  // the loop ends.
  while (start <= t.size()) {
    std::size_t slash = t.find('/', start);
    std::string_view part = t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "." || part == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

bool git_dir_present(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / ".git", ec);
}

// Fetches the pinned revision into `dir` and checks it out detached.
Result<void> checkout_pin(const fs::path& dir, const PluginRef& ref) {
  // The revision comes from the reference text, so --end-of-options keeps one that starts with "-"
  // from being read as an option.
  auto fetched = run_git(argv("-C", dir.string(), "fetch", "--depth", "1", "--end-of-options", "origin", *ref.git_ref));
  if (!fetched) return fail(std::move(fetched).error().context("git fetch ref"));
  if (fetched->timed_out || !fetched->status.success()) {
    return failf("git fetch {} from {} failed (exit {})", *ref.git_ref, ref.url, exit_form(*fetched));
  }
  // FETCH_HEAD names what was just fetched, whether the revision was a branch or a tag, so no
  // local branch is needed. The detached HEAD also marks the clone as pinned, which the refresh
  // path relies on.
  auto checked = run_git(argv("-C", dir.string(), "checkout", "--detach", "FETCH_HEAD"));
  if (!checked) return fail(std::move(checked).error().context("git checkout ref"));
  if (checked->timed_out || !checked->status.success()) {
    return failf("git checkout {} failed (exit {})", *ref.git_ref, exit_form(*checked));
  }
  return {};
}

Result<fs::path> ensure_cached_blocking(const PluginRef& ref) {
  if (is_local_reference(ref.url) && !(options().allow_file_urls && ref.url.starts_with("file://"))) {
    return failf("plugin reference {} refused: local repositories are not installed as plugins", ref.url);
  }
  auto cache = cache_dir_for_ref(ref.url, ref.git_ref);
  if (!cache) return fail(std::move(cache).error());
  const fs::path parent = cache->has_parent_path() ? cache->parent_path() : fs::path("/");
  if (auto made = fsutil::create_dirs(parent); !made) {
    return fail(std::move(made).error().context("creating plugin cache parent"));
  }

  if (git_dir_present(*cache)) {
    // Refresh; without network the cached content is used as it is.
    if (ref.git_ref) {
      if (!checkout_pin(*cache, ref)) {
        // Only a clone that sits at its pin (a detached HEAD) may be used.
        auto sym = run_git(argv("-C", cache->string(), "symbolic-ref", "-q", "HEAD"));
        // symbolic-ref succeeds when HEAD names a branch, so success is the bad case here: the
        // clone is not at a pin. A detached HEAD makes it fail, and the cached content is kept.
        if (!sym || sym->status.success()) {
          return failf("cached clone of {} is not at revision {}", ref.url, *ref.git_ref);
        }
      }
    } else {
      auto fetched = run_git(argv("-C", cache->string(), "fetch", "--depth", "1"));
      // The reset follows only a successful fetch, so it cannot act on a stale FETCH_HEAD. It
      // discards local edits to tracked files in the cached clone.
      if (fetched && !fetched->timed_out && fetched->status.success()) {
        (void)run_git(argv("-C", cache->string(), "reset", "--hard", "FETCH_HEAD"));
      }
    }
    return *cache;
  }

  if (!url_allowed(ref.url)) return failf("git clone {} refused: only https:// URLs are cloned", ref.url);
  // A fresh clone lands in the cache only when clone and pin both worked.
  const fs::path tmp = parent / (cache->filename().string() + ".tmp-" + fsutil::random_hex(8));
  // Best effort: the error code is dropped so that the git failure is what the caller sees.
  auto cleanup = [&tmp] {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  };
  auto cloned = run_git(argv("clone", "--depth", "1", "--end-of-options", ref.url, tmp.string()));
  if (!cloned) return fail(std::move(cloned).error().context("spawning git clone"));
  if (cloned->timed_out || !cloned->status.success()) {
    cleanup();
    return failf("git clone {} failed (exit {})", ref.url, exit_form(*cloned));
  }
  if (ref.git_ref) {
    if (auto pinned = checkout_pin(tmp, ref); !pinned) {
      cleanup();
      return fail(std::move(pinned).error());
    }
  }
  std::error_code ec;
  fs::remove_all(*cache, ec);  // what an earlier failed clone left
  // Both folders share a parent, so this is a plain move within one directory. The call overwrites
  // ec; if the removal left files behind, the rename onto a non-empty folder fails and is reported
  // here.
  fs::rename(tmp, *cache, ec);
  if (ec) {
    cleanup();
    return fail(Error(ec.message()).context("moving the clone into the plugin cache"));
  }
  return *cache;
}

}  // namespace

// An empty HOME counts as unset.
std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::string resolve_plugin_spec(std::string_view spec) {
  std::string_view t = trim(spec);
  for (const auto& a : kAliases) {
    if (t == a.name) return std::string(a.url);
  }
  if (t.empty()) return {};
  if (t.starts_with("http://") || t.starts_with("https://") || t.starts_with("git@")) return std::string(t);
  // Local repositories stay as written (and are refused when cloned).
  if (is_local_reference(t)) return std::string(t);
  if (t.find('/') != std::string_view::npos && t.find(' ') == std::string_view::npos) {
    return fmt::format("https://{}/{}.git", kPluginHost, t);
  }
  return std::string(t);
}

PluginRef parse_plugin_ref(std::string_view reference) {
  std::string_view t = trim(reference);
  std::size_t slash = t.rfind('/');
  std::size_t at = t.rfind('@');
  std::string_view spec = t;
  std::optional<std::string> rev;
  // In "owner/repo@stable" the "@" at 10 follows the slash at 5, so "stable" is the revision. In
  // "git@host:owner/repo" the "@" precedes the slash and stays in the URL. "omc@" yields the alias
  // with no revision.
  if (at != std::string_view::npos && (slash == std::string_view::npos || at > slash)) {
    spec = t.substr(0, at);
    std::string_view r = trim(t.substr(at + 1));
    if (!r.empty()) rev = std::string(r);
  }
  return PluginRef{resolve_plugin_spec(spec), std::move(rev)};
}

Result<fs::path> cache_dir_for_ref(std::string_view url, const std::optional<std::string>& git_ref) {
  std::string key = sha256_hex(url, git_ref);
  auto home = home_dir();
  if (!home) return fail("could not resolve home dir for plugin cache");
  return *home / ".korvane" / "plugins" / key;
}

awaitable<Result<fs::path>> ensure_cached(PluginRef ref) {
  // The job owns its copy of the reference for as long as the blocking work runs.
  auto job = [ref = std::move(ref)] { return ensure_cached_blocking(ref); };
  co_return co_await async::run_blocking(std::move(job));
}

std::optional<fs::path> locate_skills_dir(const fs::path& clone) {
  // The order is the priority: a top-level "skills" wins over the tool-specific folders. A missing
  // path or a plain file just moves on to the next name.
  for (const char* rel : {"skills", ".claude/skills", ".codex/skills", ".cursor/skills"}) {
    std::error_code ec;
    if (fs::is_directory(clone / rel, ec)) return clone / rel;
  }
  return std::nullopt;
}

}  // namespace korvane::workspace::plugins
