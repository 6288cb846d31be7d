// The user's settings and the per-user configuration directory.
#pragma once

#include <filesystem>

#include "error.hpp"

namespace korvane {

struct AppConfig {
  // `.korvane` in the user's home folder (HOME, else the password database).
  static Result<std::filesystem::path> config_dir();
};

}  // namespace korvane
