#include "hooks/claude_hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "agents/adapters/claude_gate.hpp"
#include "base/fsutil.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"
#include "base/shell_text.hpp"
#include "core/path_env.hpp"
#include "hooks/hook_server.hpp"

namespace korvane::hooks::claude_hooks {

namespace fs = std::filesystem;
namespace gate = agents::adapters::claude_gate;
using json::Value;

namespace {

constexpr const char* kClaudeHooksLog = "korvane_lib";

Result<fs::path> agent_hooks_dir() { return gate::managed_hooks_dir(); }

Result<fs::path> korvane_dir() {
  auto dir = agent_hooks_dir();
  if (!dir) return fail(std::move(dir).error());
  return dir->parent_path();
}

std::string hex_of(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// What to do with a folder of this user that others may write to.
enum class Loose {
  MakePrivate,  // its mode is set to 0700 (what is in it is checked on its own)
  MakeAnew,     // it is moved aside and made again: what is in it cannot be trusted
};

// `dir` as a private folder of this user: created 0700 when missing (its
// parent must exist); a link (unless `follow`), anything but a folder, or a
// folder of another user is refused; a folder of ours that others may write
// to is handled as `loose` says; any other mode becomes 0700.
Result<void> own_private_dir(const fs::path& dir, std::string_view what, Loose loose, bool follow = false) {
  const std::string where = dir.string();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      if (errno != ENOENT) return fail(Error::from_errno(errno).context("creating " + where));
      // A parent is missing (a home folder not made yet).
      if (auto r = fsutil::create_dirs(dir.parent_path(), fsutil::kPrivateDir); !r) {
        return fail(std::move(r).error().context("creating " + where));
      }
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(Error::from_errno(errno).context("creating " + where));
      }
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return fail(Error("the " + std::string(what) + " is a link or not a folder; refusing it").context("creating " + where));
      }
      return fail(Error::from_errno(errno).context("creating " + where));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err).context("creating " + where));
    }
    if (st.st_uid != ::geteuid()) {
      ::close(fd);
      return fail(Error(fmt::format("the {} belongs to another user (uid {}); refusing it", what, st.st_uid))
                      .context("creating " + where));
    }
    if ((st.st_mode & 022) != 0 && loose == Loose::MakeAnew && attempt == 0) {
      // Others could have put anything in it (a listener's socket, a script
      // of theirs): it is moved aside, never used, and made again.
      ::close(fd);
      fs::path aside = dir;
      aside += ".unsafe-" + fsutil::random_hex(4);
      if (::rename(dir.c_str(), aside.c_str()) != 0) {
        return fail(Error::from_errno(errno).context("moving aside " + where));
      }
      logging::warn(kClaudeHooksLog, "claude_hooks: a folder of the hook gate could be written by other users; made it anew",
                    {{"path", where}, {"moved_to", aside.string()}});
      continue;
    }
    bool chmod_ok = (st.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0;
    int err = errno;
    ::close(fd);
    if (!chmod_ok) return fail(Error::from_errno(err).context("creating " + where));
    if ((st.st_mode & 022) != 0) {
      logging::warn(kClaudeHooksLog, "claude_hooks: a folder of the hook gate could be written by other users; made it private",
                    {{"path", where}});
    }
    return {};
  }
  return fail("creating " + where + ": the " + std::string(what) + " keeps changing");
}

// `~/.korvane` (a link to a folder of this user is accepted) and in it the
// agent-hooks folder, both private and this user's.
Result<fs::path> make_hooks_dir() {
  auto top = korvane_dir();
  if (!top) return fail(std::move(top).error());
  KV_TRY(own_private_dir(*top, "app folder", Loose::MakePrivate, true));
  fs::path dir = *top / "agent-hooks";
  KV_TRY(own_private_dir(dir, "agent-hooks folder", Loose::MakeAnew));
  return dir;
}

// The hook server's socket lives in a short private folder of this user,
// so its path fits a socket address whatever the home folder is:
// `$XDG_RUNTIME_DIR/korvane` when that is a private folder of this user
// whose path leaves room, else `korvane-<uid>` in $TMPDIR (when short
// enough) or /tmp.
fs::path socket_dir_for() {
  constexpr std::size_t kRoom = sizeof(sockaddr_un::sun_path) - 1 - std::string_view("/hook-0123456789abcdef.sock").size();
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    fs::path dir = fs::path(runtime) / "korvane";
    struct stat st {};
    if (dir.native().size() <= kRoom && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
      return dir;
    }
  }
  const std::string own = "korvane-" + std::to_string(::geteuid());
  if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') {
    fs::path dir = fs::path(tmp) / own;
    if (dir.native().size() <= kRoom) return dir;
  }
  return fs::path("/tmp") / own;
}

// One socket per home folder: its name carries a digest of the agent-hooks
// path, so apps of different homes never meet.
Result<fs::path> socket_path_for() {
  auto hooks = agent_hooks_dir();
  if (!hooks) return fail(std::move(hooks).error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const std::string& key = hooks->native();
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
  return socket_dir_for() / ("hook-" + hex_of(digest, 8) + ".sock");
}

std::string new_secret() {
  std::string secret;
  for (int i = 0; i < 2; ++i) {
    for (char c : ids::new_uuid_v4()) {
      if (c != '-') secret += c;
    }
  }
  return secret;
}

std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Puts `secret` in place at `path` without ever leaving an empty or partial
// file: written and synced under a temporary name, then linked to the final
// name (which fails when the name exists) or, with `replace`, renamed over
// it. false: the file appeared meanwhile (exclusive creation only).
Result<bool> place_secret_file(const fs::path& path, const std::string& secret, bool replace) {
  fs::path temp = fsutil::temp_path_for(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::from_errno(errno).context("writing " + path.string()));
  auto failed = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(Error::from_errno(err).context("writing " + path.string()));
  };
  if (::fchmod(fd, 0600) != 0) return failed(errno);
  std::string_view rest = secret;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return failed(errno);
  ::close(fd);
  bool placed = true;
  if (replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return fail(Error::from_errno(err).context("writing " + path.string()));
    }
  } else {
    if (::link(temp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      if (err == EEXIST) return false;
      return fail(Error::from_errno(err).context("writing " + path.string()));
    }
    placed = true;
    ::unlink(temp.c_str());
  }
  (void)fsutil::sync_dir(path.parent_path());
  return placed;
}

// An existing secret file, opened without following a link: made 0600 and
// read. none: there is no file.
Result<std::optional<std::string>> read_private_secret(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return fail(Error("the hook secret file is a link; refusing it").context("reading " + path.string()));
    return fail(Error::from_errno(errno).context("reading " + path.string()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(Error("the hook secret is not a regular file of this user").context("reading " + path.string()));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err).context("reading " + path.string()));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err).context("reading " + path.string()));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 64 * 1024) break;  // no secret is this long
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<fs::path> managed_hooks_dir() { return agent_hooks_dir(); }

Result<fs::path> prepare_hooks_dir() { return make_hooks_dir(); }

Result<fs::path> managed_socket_path() { return socket_path_for(); }

Result<fs::path> prepare_socket_dir() {
  fs::path dir = socket_dir_for();
  KV_TRY(own_private_dir(dir, "hook socket folder", Loose::MakeAnew));
  return dir;
}

namespace {

// The first `name` in `dirs` that is an executable file (links resolved)
// which only root or this user can change, in a folder likewise, at a path
// the script can hold in single quotes unchanged.
std::optional<fs::path> trusted_program(std::string_view name, const std::vector<fs::path>& dirs) {
  for (const auto& d : dirs) {
    std::error_code ec;
    fs::path real = fs::canonical(d / name, ec);
    if (ec) continue;
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(real.c_str(), X_OK) != 0) continue;
    struct stat dst {};
    if (::stat(real.parent_path().c_str(), &dst) != 0) continue;
    auto safe = [](const struct stat& s) { return (s.st_uid == 0 || s.st_uid == ::geteuid()) && (s.st_mode & 022) == 0; };
    if (!safe(st) || !safe(dst)) continue;
    if (real.native().find_first_of("'\n") != std::string::npos) continue;
    return real;
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> resolve_curl() {
  std::vector<fs::path> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string_view part = rest.substr(0, colon);
      if (!part.empty() && part.front() == '/') dirs.emplace_back(std::string(part));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* d : {"/usr/bin", "/bin", "/usr/local/bin"}) dirs.emplace_back(d);
  if (auto found = trusted_program("curl", dirs)) return *found;
  return fail("the hook gate needs curl: no curl that only root or this user can change was found on PATH or in "
              "/usr/bin, /bin, /usr/local/bin");
}

Result<fs::path> resolve_env() {
  if (auto found = trusted_program("env", {"/usr/bin", "/bin"})) return *found;
  return fail("the hook gate needs env: no env that only root or this user can change was found in /usr/bin or /bin");
}

Result<fs::path> managed_script_path() { return gate::managed_script_path(); }

Result<fs::path> managed_secret_path() {
  auto dir = agent_hooks_dir();
  if (!dir) return fail(std::move(dir).error());
  return *dir / "hook-secret";
}

Result<fs::path> claude_settings_path() {
  auto home = path_env::home_dir();
  if (!home) return fail("unable to resolve $HOME for claude settings dir");
  return fs::path(*home) / ".claude" / "settings.json";
}

bool is_valid_secret(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> ensure_secret() {
  auto path = managed_secret_path();
  if (!path) return fail(std::move(path).error());
  KV_TRY(make_hooks_dir());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto existing = read_private_secret(*path);
    if (!existing) return fail(std::move(existing).error());
    std::string secret = new_secret();
    if (*existing) {
      std::string_view held = trim_ascii(**existing);
      if (is_valid_secret(held)) return std::string(held);
      logging::warn(kClaudeHooksLog, "claude_hooks: hook secret file does not hold a valid secret; replacing it",
                    {{"path", path->string()}});
      auto placed = place_secret_file(*path, secret, true);
      if (!placed) return fail(std::move(placed).error());
      return secret;
    }
    auto created = place_secret_file(*path, secret, false);
    if (!created) return fail(std::move(created).error());
    if (*created) return secret;
    // Another process created it first: use its secret.
  }
  return fail("writing " + path->string() + ": the secret file keeps changing");
}

std::string managed_script(std::string_view secret, const fs::path& socket, const fs::path& curl, const fs::path& env) {
  const std::string marker(kJudgeMarkerEnv);
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Managed by Korvane: forwards Claude Code hook calls to the Korvane app's\n";
  s += "# local hook server. Do not edit by hand: this file is rewritten on every\n";
  s += "# install_claude_hooks call.\n";
  s += "#\n";
  s += "# The server listens on a socket in a private folder of this user, so only\n";
  s += "# this user's app can answer. Whenever it does not answer 200 in time (the\n";
  s += "# app is not running, for one) the script prints nothing and exits 0, so\n";
  s += "# Claude Code falls back to its own permission checks. A waiting server\n";
  s += "# sends a blank every half second, so a silent one is given up after a few\n";
  s += "# seconds.\n";
  s += "#\n";
  s += "# The settings' command has the hook's own shell read this file (`.`), so\n";
  s += "# no second shell starts; run on its own, the file does the same.\n";
  s += "#\n";
  s += "# Nothing the session's environment says changes what runs here: curl by\n";
  s += "# the path found at install, with no configuration file of its own (-q), no\n";
  s += "# proxy and no environment, a fixed PATH, and a time limit the environment\n";
  s += "# may only lengthen.\n";
  s += "set -u\n";
  s += "PATH=/usr/bin:/bin\n";
  s += "export PATH\n";
  // What the loader and the C library obey in any program they start; env
  // below is started with the secret's descriptor open.
  s += "unset LD_PRELOAD LD_LIBRARY_PATH LD_AUDIT LD_TRACE_LOADED_OBJECTS LD_DEBUG LD_DEBUG_OUTPUT LD_PROFILE \\\n";
  s += "  LD_PROFILE_OUTPUT LD_BIND_NOT LD_DYNAMIC_WEAK LD_HWCAP_MASK LD_ORIGIN_PATH LD_SHOW_AUXV LD_USE_LOAD_BIAS \\\n";
  s += "  LD_ASSUME_KERNEL LD_WARN LD_VERBOSE GLIBC_TUNABLES GCONV_PATH LOCPATH NLSPATH MALLOC_TRACE 2>/dev/null\n";
  s += "SOCK=" + shell_text::quote(socket.native()) + "\n";
  s += "# Only a socket of this user, in a folder of this user, hears the secret.\n";
  s += "[ -O \"${SOCK%/*}\" ] && [ -S \"$SOCK\" ] && [ -O \"$SOCK\" ] || exit 0\n";
  // Above the judge's 45 s, so its answer is not cut off on the way.
  s += "MAX_TIME=" + std::to_string(kMaxTimeSeconds) + "\n";
  s += "case \"${KORVANE_HOOK_MAX_TIME:-}\" in\n";
  s += "  ''|*[!0-9]*|?????*) ;;\n";
  s += "  *) [ \"$KORVANE_HOOK_MAX_TIME\" -gt \"$MAX_TIME\" ] && MAX_TIME=$KORVANE_HOOK_MAX_TIME ;;\n";
  s += "esac\n";
  s += "# The AI judge's own run carries its pass; the server checks it.\n";
  s += "JUDGE_HEADER=\n";
  s += "case \"${" + marker + ":-}\" in\n";
  s += "  '') ;;\n";
  s += "  *[!0-9A-Za-z]*) JUDGE_HEADER='header = \"" + std::string(hook_server::kJudgeHeader) + ": invalid\"' ;;\n";
  s += "  *) JUDGE_HEADER=\"header = \\\"" + std::string(hook_server::kJudgeHeader) + ": ${" + marker + "}\\\"\" ;;\n";
  s += "esac\n";
  s += "# The secret reaches curl as a config on descriptor 3, never on its command\n";
  s += "# line; the payload is the script's own standard input. curl starts with an\n";
  s += "# empty environment, so no setting of the session's reaches it or the\n";
  s += "# libraries it loads (a TLS configuration that loads a module, for one).\n";
  s += "# env itself runs in the C locale: it reads no locale files of the\n";
  s += "# session's choosing, and starts sooner.\n";
  s += "LC_ALL=C " + shell_text::quote(env.native()) + " -i " + shell_text::quote(curl.native()) +
       " -q -sSf --noproxy '*' --connect-timeout 2 --speed-limit 1 --speed-time 4 --max-time \"$MAX_TIME\" \\\n";
  s += "  --unix-socket \"$SOCK\" -X POST http://localhost" + std::string(hook_server::kEventRoute) + " \\\n";
  s += "  -H 'Content-Type: application/json' -K /dev/fd/3 --data-binary @- 3<<KORVANE_CURL_CONFIG\n";
  s += "header = \"" + std::string(hook_server::kSecretHeader) + ": " + std::string(secret) + "\"\n";
  s += "${JUDGE_HEADER}\n";
  s += "KORVANE_CURL_CONFIG\n";
  s += "exit 0\n";
  return s;
}

Result<void> write_managed_script(const fs::path& path, std::string_view secret) {
  auto curl = resolve_curl();
  if (!curl) return fail(std::move(curl).error().context("writing " + path.string()));
  auto socket = managed_socket_path();
  if (!socket) return fail(std::move(socket).error().context("writing " + path.string()));
  return write_managed_script(path, secret, *socket, *curl);
}

Result<void> write_managed_script(const fs::path& path, std::string_view secret, const fs::path& socket,
                                  const fs::path& curl) {
  auto env = resolve_env();
  if (!env) return fail(std::move(env).error().context("writing " + path.string()));
  // Only a checked secret is ever written into shell text.
  if (!is_valid_secret(secret)) return fail("writing " + path.string() + ": the hook secret is not 64 hex characters");
  auto own = agent_hooks_dir();
  if (own && path.parent_path() == *own) {
    KV_TRY(make_hooks_dir());
  } else {
    if (auto r = fsutil::create_dirs(path.parent_path(), fsutil::kPrivateDir); !r) {
      return fail(std::move(r).error().context("creating " + path.parent_path().string()));
    }
    KV_TRY(own_private_dir(path.parent_path(), "hook script folder", Loose::MakePrivate));
  }
  if (auto r = fsutil::write_atomic(path, managed_script(secret, socket, curl, *env), {.mode = 0700}); !r) {
    return fail(std::move(r).error().context("writing " + path.string()));
  }
  return {};
}

Result<Value> read_settings(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Value::object();
  auto text = fsutil::read_file(path);
  if (!text) return fail(std::move(text).error().context("reading " + path.string()));
  auto node = json::parse(*text);
  if (!node) {
    return fail(std::move(node).error().context(
        path.string() + " is not valid JSON — refusing to overwrite an existing config; fix or remove it by hand and retry"));
  }
  if (!node->is_object()) {
    return fail(path.string() + " does not contain a JSON object at its root — refusing to overwrite");
  }
  return json::to_tree(*node);
}

Result<void> write_settings(const fs::path& path, const Value& settings) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    // Dotfile managers link the settings file; write through the link.
    auto resolved = fs::canonical(path, ec);
    if (!ec) target = resolved;
  }
  fs::path dir = target.parent_path();
  if (!dir.empty()) {
    if (auto r = fsutil::create_dirs(dir, 0755); !r) return fail(std::move(r).error().context("creating " + dir.string()));
  }
  unsigned mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string text;
  try {
    text = json::dump_pretty(settings);
  } catch (const std::exception&) {
    return fail("serializing settings.json");
  }
  if (auto r = fsutil::write_atomic(target, text, {.mode = mode, .sync_dir = true}); !r) {
    return fail(std::move(r).error().context("writing " + target.string()));
  }
  return {};
}

std::string managed_command(std::string_view script_path, bool gates) {
  return gate::managed_command(script_path, gates);
}

Value strip_managed_entries(const Value& groups, std::string_view script_path) {
  return gate::strip_commands(groups, gate::managed_command_forms(script_path));
}

Result<void> apply_managed_hooks(Value& settings, std::string_view script_path) {
  if (!settings.is_object()) return fail("settings.json root must be a JSON object");
  if (!settings.contains("hooks")) settings["hooks"] = Value::object();
  Value& hooks = settings["hooks"];
  if (!hooks.is_object()) return fail("settings.json 'hooks' field must be a JSON object");
  for (const auto& event : gate::kManagedEvents) {
    const std::string key(event.key);
    Value current = hooks.contains(key) ? hooks[key] : Value::array();
    Value groups = current.is_array() ? strip_managed_entries(current, script_path) : Value::array();
    groups.push_back(gate::managed_group(event, script_path));
    hooks[key] = std::move(groups);
  }
  return {};
}

Result<void> remove_managed_hooks(Value& settings, std::string_view script_path) {
  if (!settings.is_object()) return fail("settings.json root must be a JSON object");
  auto it = settings.find("hooks");
  if (it == settings.end()) return {};
  if (!it->is_object()) return fail("settings.json 'hooks' field must be a JSON object");
  std::vector<std::string> emptied;
  for (auto& [event, groups] : it->items()) {
    if (!groups.is_array() || groups.empty()) continue;
    Value stripped = strip_managed_entries(groups, script_path);
    if (stripped.empty()) emptied.push_back(event);
    else groups = std::move(stripped);
  }
  for (const auto& event : emptied) it->erase(event);
  return {};
}

namespace {

// Whether the settings entries are to be kept in place: from an install
// until an uninstall.
std::atomic<bool>& entries_wanted() {
  static std::atomic<bool> wanted{false};
  return wanted;
}

}  // namespace

Result<void> install() {
  auto script = managed_script_path();
  if (!script) return fail(std::move(script).error());
  // Without a script of this app in a folder of this user, the settings must
  // not name one: a folder someone else controls could hold their script.
  auto withdraw = [&](Error error) -> Result<void> {
    if (auto r = uninstall(); !r) {
      logging::warn(kClaudeHooksLog, "claude_hooks: could not remove the managed hook entries", {{"error", r.error().chain()}});
    }
    return fail(std::move(error));
  };
  auto secret = ensure_secret();
  if (!secret) return withdraw(std::move(secret).error());
  if (auto r = write_managed_script(*script, *secret); !r) return withdraw(std::move(r).error());
  auto path = claude_settings_path();
  if (!path) return fail(std::move(path).error());
  auto settings = read_settings(*path);
  if (!settings) return fail(std::move(settings).error());
  KV_TRY(apply_managed_hooks(*settings, json::sanitize_utf8(script->native())));
  KV_TRY(write_settings(*path, *settings));
  entries_wanted().store(true);
  return {};
}

Result<void> uninstall() {
  entries_wanted().store(false);
  auto script = managed_script_path();
  if (!script) return fail(std::move(script).error());
  auto path = claude_settings_path();
  if (!path) return fail(std::move(path).error());
  auto settings = read_settings(*path);
  if (!settings) return fail(std::move(settings).error());
  KV_TRY(remove_managed_hooks(*settings, json::sanitize_utf8(script->native())));
  return write_settings(*path, *settings);
}

namespace {

// What a file looked like when it was last found in order.
struct Stamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const fs::path& p, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return {};
  return {true,    st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          st.st_mode, st.st_uid};
}

struct Restored {
  std::mutex mu;
  std::string secret;
  std::vector<Stamp> verified;  // of the folders and files, when last found in order
  bool wanted = false;          // entries_wanted then
};
Restored& restored() {
  static Restored r;
  return r;
}

bool has_managed_entries(const Value& settings, std::string_view script_path) {
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return false;
  for (const auto& event : gate::kManagedEvents) {
    const std::string command = json::sanitize_utf8(managed_command(script_path, event.gates));
    auto groups = hooks->find(std::string(event.key));
    bool found = false;
    if (groups != hooks->end() && groups->is_array()) {
      for (const auto& group : *groups) {
        if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
        for (const auto& hook : group["hooks"]) {
          found = found || (hook.is_object() && hook.value("command", std::string()) == command);
        }
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> restore(std::string_view secret) {
  if (!is_valid_secret(secret)) return fail("restoring the hook gate's files: the hook secret is not 64 hex characters");
  auto top = korvane_dir();
  if (!top) return fail(std::move(top).error());
  const fs::path dir = *top / "agent-hooks";
  const fs::path secret_file = dir / "hook-secret";
  const fs::path script = dir / "claude-hook.sh";
  auto settings_path = claude_settings_path();
  if (!settings_path) return fail(std::move(settings_path).error());
  auto stamps = [&] {
    return std::vector<Stamp>{stamp_of(*top, true), stamp_of(dir, false), stamp_of(secret_file, false),
                              stamp_of(script, false), stamp_of(*settings_path, true)};
  };
  auto& state = restored();
  std::lock_guard lock(state.mu);
  const bool wanted = entries_wanted().load();
  std::vector<Stamp> now = stamps();
  if (state.secret == secret && state.wanted == wanted && state.verified == now) return std::vector<std::string>{};

  std::vector<std::string> put_back;
  if (!now[0].present || !now[1].present) put_back.push_back(dir.string());
  KV_TRY(make_hooks_dir());
  auto held = read_private_secret(secret_file);
  if (!held || !*held || trim_ascii(**held) != secret) {
    auto placed = place_secret_file(secret_file, std::string(secret), true);
    if (!placed) return fail(std::move(placed).error());
    put_back.push_back(secret_file.string());
  }
  auto curl = resolve_curl();
  auto env = resolve_env();
  auto socket = managed_socket_path();
  if (!curl || !env || !socket) {
    return fail((!curl ? curl.error() : !env ? env.error() : socket.error()).context("restoring " + script.string()));
  }
  const std::string expected = managed_script(secret, *socket, *curl, *env);
  auto text = fsutil::read_file_if_exists(script);
  struct stat st {};
  const bool plain = ::lstat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                     (st.st_mode & 07777) == 0700;
  if (!text || !*text || **text != expected || !plain) {
    KV_TRY(write_managed_script(script, secret, *socket, *curl));
    put_back.push_back(script.string());
  }
  if (wanted) {
    const std::string path_text = json::sanitize_utf8(script.native());
    auto settings = read_settings(*settings_path);
    if (!settings) {
      // The user's file, mid-edit perhaps: left alone, tried again on change.
      logging::warn(kClaudeHooksLog, "claude_hooks: cannot check the managed hook entries",
                    {{"error", settings.error().chain()}});
    } else if (!has_managed_entries(*settings, path_text)) {
      KV_TRY(apply_managed_hooks(*settings, path_text));
      KV_TRY(write_settings(*settings_path, *settings));
      put_back.push_back(settings_path->string());
    }
  }
  state.secret = std::string(secret);
  state.wanted = wanted;
  state.verified = stamps();
  return put_back;
}

}  // namespace korvane::hooks::claude_hooks
