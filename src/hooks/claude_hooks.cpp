#include "hooks/claude_hooks.hpp"

#include "core/config.hpp"
#include "base/fsutil.hpp"
#include "base/ids.hpp"
#include "core/path_env.hpp"

namespace korvane::claude_hooks {

Result<std::filesystem::path> secret_path() {
  auto dir = AppConfig::config_dir();
  if (!dir) return fail(std::move(dir).error());
  return *dir / "agent-hooks" / "hook-secret";
}

Result<std::string> ensure_secret() {
  auto path = secret_path();
  if (!path) return fail(std::move(path).error());
  auto existing = fsutil::read_file_if_exists(*path);
  if (!existing) return fail(std::move(existing).error().context("reading " + path->string()));
  if (*existing) {
    std::string trimmed(path_env::trim_unicode_space(**existing));
    if (!trimmed.empty()) return trimmed;
  }
  std::string secret;
  for (int i = 0; i < 2; ++i) {
    for (char c : ids::new_uuid_v4())
      if (c != '-') secret += c;
  }
  auto dir = path->parent_path();
  if (auto r = fsutil::create_dirs(dir, fsutil::kPrivateDir); !r) {
    return fail(std::move(r).error().context("creating " + dir.string()));
  }
  if (auto r = fsutil::write_atomic(*path, secret, {.mode = fsutil::kPrivateFile, .sync_dir = true});
      !r) {
    return fail(std::move(r).error().context("writing " + path->string()));
  }
  return secret;
}

Result<void> install() {
  auto secret = ensure_secret();
  if (!secret) return fail(std::move(secret).error());
  return {};
}

}  // namespace korvane::claude_hooks
