#include "support/real_cli.hpp"

#include <stdlib.h>

#include <vector>

namespace korvane::testing::real_cli {

namespace fs = std::filesystem;

fs::path npm_bin_dir() {
  if (const char* dir = getenv("KORVANE_NPM_CACHE"); dir && *dir) return fs::path(dir) / "node_modules" / ".bin";
  return "/work/cache/npm/node_modules/.bin";
}

TempHome::TempHome(const std::string& tag) {
  std::string tmpl = "/var/tmp/kv-" + tag + "-real-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (const char* made = ::mkdtemp(buf.data())) path_ = made;
}

TempHome::~TempHome() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace korvane::testing::real_cli
