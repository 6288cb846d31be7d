/*
 * Finds the bin folder of the npm-installed CLIs and makes throw-away home folders, each owned by
 * a TempHome and removed by its destructor.
 */
#include "support/real_cli.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace korvane::testing::real_cli {

namespace fs = std::filesystem;

fs::path npm_bin_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = getenv("KORVANE_NPM_CACHE"); dir && *dir) return fs::path(dir) / "node_modules" / ".bin";
  // As scripts/agent-clis: the user's cache folder. The account's home, not
  // $HOME, which tests point at temporary folders.
  fs::path cache;
  // A relative path is passed over here and the account's home is tried next.
  if (const char* xdg = getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
    cache = xdg;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    cache = fs::path(pw->pw_dir) / ".cache";
  } else {
    cache = "/tmp";
  }
  return cache / "korvane" / "npm" / "node_modules" / ".bin";
}

TempHome::TempHome(const std::string& tag) {
  std::string tmpl = "/var/tmp/kv-" + tag + "-real-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // On failure path_ stays empty, which tells the destructor to remove nothing.
  if (const char* made = ::mkdtemp(buf.data())) path_ = made;
}

TempHome::~TempHome() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace korvane::testing::real_cli
