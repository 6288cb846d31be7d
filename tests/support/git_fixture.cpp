/*
 * Prepares the surroundings of git tests by running shell scripts, swapping environment variables
 * and writing a git configuration.
 */
#include "support/git_fixture.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace korvane::testing {

bool run_sh(const std::filesystem::path& dir, const std::string& script) {
  process::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "set -e\n" + script};
  cmd.cwd = dir;
  auto out = process::run(std::move(cmd));
  if (!out) {
    ADD_FAILURE() << "sh: " << out.error().chain();
    return false;
  }
  if (!out->status.success()) {
    ADD_FAILURE() << "setup script failed (" << out->status.describe() << "):\n" << script << "\n" << out->err_tail;
    return false;
  }
  return true;
}

// Keeps the `name` pointer itself, so the string must outlive the object; a literal does. A
// variable that was unset leaves `old_` empty, and the destructor then removes it.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_, old_->c_str(), 1);
  else ::unsetenv(name_);
}

// The "file" protocol entry lets git fetch submodules from local paths, which its default settings
// refuse.
void write_git_identity(const std::filesystem::path& home) {
  write_file(home / ".gitconfig",
             "[user]\n\tname = Tester\n\temail = tester@example.com\n[init]\n\tdefaultBranch = main\n"
             "[protocol \"file\"]\n\tallow = always\n");
}

}  // namespace korvane::testing
