// A small file system of its own for a test to fill for real: a tmpfs of a
// fixed size mounted on a fresh folder, where writes fail with "No space
// left on device" once it is full. Mounting needs root (CI runs as root);
// elsewhere `mounted()` is false and `why()` says why, for the test to skip.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace korvane::testing {

class SmallFilesystem {
 public:
  explicit SmallFilesystem(std::size_t bytes);
  ~SmallFilesystem();
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // Writes `filler` in the file system's root until no byte more fits.
  void fill();
  // Removes what `fill` wrote.
  void free();

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace korvane::testing
