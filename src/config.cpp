/*
 * Works out where the per-user configuration directory lies; the path is only computed, and
 * nothing here creates it or checks that it exists.
 */
#include "config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace korvane {

namespace {
std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // getpwuid_r also returns 0 when no entry matches, so `out` must be checked too.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir) {
    return std::filesystem::path(out->pw_dir);
  }
  return std::nullopt;
}
}  // namespace

Result<std::filesystem::path> AppConfig::config_dir() {
  auto home = home_dir();
  if (!home) return fail("unable to resolve $HOME for config dir");
  return *home / ".korvane";
}

}  // namespace korvane
