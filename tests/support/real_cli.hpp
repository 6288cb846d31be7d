// Shared set-up for tests that drive a real agent CLI offline: a throw-away
// HOME, the npm cache holding the CLIs, and a mock model server on 127.0.0.1.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/process.hpp"

namespace korvane::testing::real_cli {

// The npm cache's bin folder ($KORVANE_NPM_CACHE, else korvane/npm in the
// user's cache folder, as scripts/agent-clis installs it).
std::filesystem::path npm_bin_dir();

// Whether the python3 that runs the mock model server is there.
bool have_python();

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

// A mock model server: `script` (Python, prints its port on the first line)
// is written to <dir>/mock.py and run with python3.
struct MockServer {
  std::unique_ptr<process::Child> child;
  std::string port;

  static Result<MockServer> start(const std::filesystem::path& dir, const char* script);
  std::string base_url() const { return "http://127.0.0.1:" + port; }
  void stop() {
    if (child) child->stop(std::chrono::milliseconds(0));
  }
};

}  // namespace korvane::testing::real_cli
