// Shared set-up for tests that drive a real agent CLI offline: a throw-away
// HOME and the npm cache holding the CLIs (the mock model server they talk to
// is support/mock_model_server.hpp).
#pragma once

#include <filesystem>
#include <string>

namespace korvane::testing::real_cli {

// The npm cache's bin folder ($KORVANE_NPM_CACHE, else korvane/npm in the
// user's cache folder, as scripts/agent-clis installs it).
std::filesystem::path npm_bin_dir();

// A fresh HOME under /var/tmp named after `tag`, removed with everything in it.
class TempHome {
 public:
  explicit TempHome(const std::string& tag);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvane::testing::real_cli
