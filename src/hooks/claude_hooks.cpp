#include "hooks/claude_hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fsutil.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"
#include "core/path_env.hpp"
#include "hooks/hook_server.hpp"

namespace korvane::hooks::claude_hooks {

namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr const char* kTarget = "korvane_lib";

struct ManagedEvent {
  const char* key;
  const char* matcher;  // nullptr: none
  int timeout;
};
constexpr std::array<ManagedEvent, 3> kManagedEvents = {{
    {"UserPromptSubmit", nullptr, 30},
    {"PreToolUse", "*", 300},
    {"PostToolUse", "*", 300},
}};

Result<fs::path> agent_hooks_dir() {
  auto home = path_env::home_dir();
  if (!home) return fail("unable to resolve $HOME for agent-hooks dir");
  return fs::path(*home) / ".korvane" / "agent-hooks";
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

// Creates the secret file exclusively (0600 from the start). false: it
// appeared meanwhile.
Result<bool> create_secret_file(const fs::path& path, const std::string& secret) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail(Error::from_errno(errno).context("writing " + path.string()));
  }
  std::string_view rest = secret;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(Error::from_errno(err).context("writing " + path.string()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err) return fail(Error::from_errno(err).context("writing " + path.string()));
  (void)fsutil::sync_dir(path.parent_path());
  return true;
}

}  // namespace

Result<fs::path> managed_script_path() {
  auto dir = agent_hooks_dir();
  if (!dir) return fail(std::move(dir).error());
  return *dir / "claude-hook.sh";
}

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
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto existing = fsutil::read_file_if_exists(*path);
    if (!existing) return fail(std::move(existing).error().context("reading " + path->string()));
    std::string secret = new_secret();
    if (*existing) {
      std::string_view held = trim_ascii(**existing);
      if (is_valid_secret(held)) return std::string(held);
      logging::warn(kTarget, "claude_hooks: hook secret file does not hold a valid secret; replacing it",
                    {{"path", path->string()}});
      if (auto r = fsutil::write_atomic(*path, secret, {.mode = fsutil::kPrivateFile, .sync_dir = true}); !r) {
        return fail(std::move(r).error().context("writing " + path->string()));
      }
      return secret;
    }
    fs::path dir = path->parent_path();
    if (auto r = fsutil::create_dirs(dir, fsutil::kPrivateDir); !r) {
      return fail(std::move(r).error().context("creating " + dir.string()));
    }
    auto created = create_secret_file(*path, secret);
    if (!created) return fail(std::move(created).error());
    if (*created) return secret;
    // Another process created it first: use its secret.
  }
  return fail("writing " + path->string() + ": the secret file keeps changing");
}

std::string managed_script(std::string_view secret) {
  std::string port = std::to_string(hook_server::kDefaultPort);
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Managed by Korvane: forwards Claude Code hook calls to the Korvane app's\n";
  s += "# local hook server. Do not edit by hand: this file is rewritten on every\n";
  s += "# install_claude_hooks call.\n";
  s += "#\n";
  s += "# Whenever the server does not answer 200 in time (the app is not running,\n";
  s += "# for one) the script prints nothing and exits 0, so Claude Code falls back\n";
  s += "# to its own permission checks.\n";
  s += "set -u\n";
  s += "# The AI judge's own Claude Code run passes straight through.\n";
  s += "if [ -n \"${" + std::string(kJudgeMarkerEnv) + ":-}\" ]; then exit 0; fi\n";
  s += "PORT=\"${" + std::string(hook_server::kPortEnv) + ":-" + port + "}\"\n";
  s += "SECRET='" + std::string(secret) + "'\n";
  s += "PAYLOAD=\"$(cat)\"\n";
  s += "EVENT_NAME=$(printf '%s\\n' \"$PAYLOAD\" | sed -n 's/.*\"hook_event_name\"[ ]*:[ ]*\"\\([^\"]*\\)\".*/\\1/p')\n";
  s += "case \"$EVENT_NAME\" in\n";
  s += "  UserPromptSubmit) ROUTE=user-prompt-submit; MAX_TIME=10 ;;\n";
  // Above the judge's 45 s, so its answer is not cut off on the way.
  s += "  PreToolUse) ROUTE=pre-tool-use; MAX_TIME=60 ;;\n";
  s += "  PostToolUse) ROUTE=post-tool-use; MAX_TIME=30 ;;\n";
  s += "  *) ROUTE=unknown; MAX_TIME=10 ;;\n";
  s += "esac\n";
  s += "if [ -n \"${KORVANE_HOOK_MAX_TIME:-}\" ]; then MAX_TIME=\"$KORVANE_HOOK_MAX_TIME\"; fi\n";
  s += "# The secret header reaches curl as a config on descriptor 3, never on its\n";
  s += "# command line.\n";
  s += "OUTPUT=$(printf '%s' \"$PAYLOAD\" | curl -sS -w '\\n%{http_code}' --connect-timeout 2 --max-time \"$MAX_TIME\" \\\n";
  s += "  -X POST \"http://127.0.0.1:${PORT}/hook/${ROUTE}\" -H 'Content-Type: application/json' \\\n";
  s += "  -K /dev/fd/3 --data-binary @- 3<<KORVANE_CURL_CONFIG\n";
  s += "header = \"" + std::string(hook_server::kSecretHeader) + ": ${SECRET}\"\n";
  s += "KORVANE_CURL_CONFIG\n";
  s += ") || exit 0\n";
  s += "HTTP_CODE=$(printf '%s\\n' \"$OUTPUT\" | tail -n1)\n";
  s += "BODY=$(printf '%s\\n' \"$OUTPUT\" | sed '$d')\n";
  s += "if [ \"$HTTP_CODE\" != \"200\" ]; then exit 0; fi\n";
  s += "printf '%s' \"$BODY\"\n";
  s += "exit 0\n";
  return s;
}

Result<void> write_managed_script(const fs::path& path, std::string_view secret) {
  // Only a checked secret is ever written into shell text.
  if (!is_valid_secret(secret)) return fail("writing " + path.string() + ": the hook secret is not 64 hex characters");
  fs::path dir = path.parent_path();
  if (auto r = fsutil::create_dirs(dir, fsutil::kPrivateDir); !r) {
    return fail(std::move(r).error().context("creating " + dir.string()));
  }
  if (auto r = fsutil::write_atomic(path, managed_script(secret), {.mode = 0700}); !r) {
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

Value strip_managed_entries(const Value& groups, std::string_view script_path) {
  Value out = Value::array();
  if (!groups.is_array()) return out;
  for (const auto& group : groups) {
    auto hooks = group.is_object() ? group.find("hooks") : group.end();
    if (!group.is_object() || hooks == group.end() || !hooks->is_array()) {
      out.push_back(group);
      continue;
    }
    Value kept = Value::array();
    for (const auto& hook : *hooks) {
      bool managed = false;
      if (hook.is_object()) {
        auto cmd = hook.find("command");
        managed = cmd != hook.end() && cmd->is_string() && cmd->get_ref<const std::string&>() == script_path;
      }
      if (!managed) kept.push_back(hook);
    }
    if (kept.size() == hooks->size()) {
      out.push_back(group);
    } else if (!kept.empty()) {
      Value shortened = group;
      shortened["hooks"] = std::move(kept);
      out.push_back(std::move(shortened));
    }
  }
  return out;
}

Result<void> apply_managed_hooks(Value& settings, std::string_view script_path) {
  if (!settings.is_object()) return fail("settings.json root must be a JSON object");
  if (!settings.contains("hooks")) settings["hooks"] = Value::object();
  Value& hooks = settings["hooks"];
  if (!hooks.is_object()) return fail("settings.json 'hooks' field must be a JSON object");
  std::string command = json::sanitize_utf8(script_path);
  for (const auto& event : kManagedEvents) {
    Value current = hooks.contains(event.key) ? hooks[event.key] : Value::array();
    Value groups = current.is_array() ? strip_managed_entries(current, script_path) : Value::array();
    Value group = {{"hooks", Value::array({{{"type", "command"}, {"command", command}, {"timeout", event.timeout}}})}};
    if (event.matcher) group["matcher"] = event.matcher;
    groups.push_back(std::move(group));
    hooks[event.key] = std::move(groups);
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

Result<void> install() {
  auto secret = ensure_secret();
  if (!secret) return fail(std::move(secret).error());
  auto script = managed_script_path();
  if (!script) return fail(std::move(script).error());
  KV_TRY(write_managed_script(*script, *secret));
  auto path = claude_settings_path();
  if (!path) return fail(std::move(path).error());
  auto settings = read_settings(*path);
  if (!settings) return fail(std::move(settings).error());
  KV_TRY(apply_managed_hooks(*settings, json::sanitize_utf8(script->native())));
  return write_settings(*path, *settings);
}

Result<void> uninstall() {
  auto script = managed_script_path();
  if (!script) return fail(std::move(script).error());
  auto path = claude_settings_path();
  if (!path) return fail(std::move(path).error());
  auto settings = read_settings(*path);
  if (!settings) return fail(std::move(settings).error());
  KV_TRY(remove_managed_hooks(*settings, json::sanitize_utf8(script->native())));
  return write_settings(*path, *settings);
}

}  // namespace korvane::hooks::claude_hooks
