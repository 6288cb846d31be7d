// A temporary folder removed at the end of the test.
#pragma once

#include <filesystem>
#include <string>

namespace korvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // Writes an executable script at `name` inside the folder.
  std::filesystem::path script(const std::string& name, const std::string& body) const;

 private:
  std::filesystem::path path_;
};

}  // namespace korvane::testing
