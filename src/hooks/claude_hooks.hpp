// The managed Claude Code hook: the shared hook secret and the installation.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace korvane::claude_hooks {

// `agent-hooks/hook-secret` in the configuration directory.
Result<std::filesystem::path> secret_path();

// The shared hook secret: the trimmed content of the secret file when it is
// not empty; otherwise a new secret (two random version-4 UUIDs) written to
// the file (folder 0700, file 0600). Errors carry "reading <path>",
// "creating <path>" or "writing <path>".
Result<std::string> ensure_secret();

// Installs the managed hook. For now this makes sure the secret exists; the
// hook script and the Claude settings entries are added by the hook module.
Result<void> install();

}  // namespace korvane::claude_hooks
