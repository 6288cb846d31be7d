// A temporary folder removed at the end of the test.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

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

// Writes `text` to `path` as it is, creating the folders above it.
void write_file(const std::filesystem::path& path, std::string_view text);

// Sets the file's last change `age` back from now (a leftover of long ago).
void age_file(const std::filesystem::path& path, std::chrono::seconds age);

// The whole of the file at `path` as it is; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace korvane::testing
