// Helpers for tests that build real git repositories: a /bin/sh setup script
// run in a folder, and environment variables set for a scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvane::testing {

// Runs `script` with `/bin/sh -c` (after "set -e") in `dir`; a non-zero exit
// fails the calling test (ADD_FAILURE with the script's stderr).
bool run_sh(const std::filesystem::path& dir, const std::string& script);

// Sets an environment variable of this process for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Writes `~/.gitconfig` in `home` with a user name and e-mail and "main" as
// the default branch.
void write_git_identity(const std::filesystem::path& home);

}  // namespace korvane::testing
